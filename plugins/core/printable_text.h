// Text that comes from files (a model's path, the engine's account of what is
// wrong with a model, tensor names inside it) made safe to print or post: a
// terminal must not take any of it as a command.
#pragma once

#include <string>

namespace voxplug {

// `text` with every control character (C0, DEL and, UTF-8 encoded, C1) and
// every byte that is not part of valid UTF-8 written as \xHH; the rest, other
// scripts included, as it is. Backslashes stay as they are, so escaping an
// escaped text again changes nothing.
std::string printable_text(const std::string& text);

}  // namespace voxplug
