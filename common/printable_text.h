// Text that comes from outside (a file's name, a model's tensor names, what a
// library or an engine says about a file) made safe to print or post: a
// terminal must not take any of it as a command. One escaping for the
// engine's messages, the offline hosts' and the plug-ins'.
#pragma once

#include <string>

namespace vox {

// `text` with every control character (C0, DEL and, UTF-8 encoded, C1) and
// every byte that is not part of valid UTF-8 written as \xHH; the rest, other
// scripts included, as it is. Backslashes stay as they are, so escaping an
// escaped text again changes nothing (a host may escape what the engine has
// escaped already).
std::string printable_text(const std::string& text);

}  // namespace vox
