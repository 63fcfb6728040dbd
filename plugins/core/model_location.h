// Whether a file may be a model. The shipped networks themselves are found
// by the engine for every host (vox_engine_find_model: $VOICEKIT_MODEL_DIR,
// else the share/voicekit of the install its library belongs to).
#pragma once

#include <string>

namespace voxplug {

// Why `path` cannot be a model file, or empty when it may be one (or does
// not exist, which the engine reports in its own words). Only a regular file
// qualifies: reading a FIFO without a writer would block the host's thread
// for ever, and a device has no end. Never blocks: the type is looked up
// before anything is opened, and checked again on a descriptor opened with
// O_NONBLOCK, in case the name was replaced in between.
std::string model_file_fault(const std::string& path);

}  // namespace voxplug
