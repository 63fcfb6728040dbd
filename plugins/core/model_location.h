// Finds the shipped networks from where the plug-in file itself lies, so an
// installed tree works wherever its prefix is: the plug-ins sit below
// <prefix>/lib (lib/ladspa, lib/lv2/<bundle>.lv2, lib/gstreamer-1.0) and the
// networks in <prefix>/share/voicekit. The build tree stages the plug-ins and
// the networks in the same layout.
#pragma once

#include <string>

namespace voxplug {

// The directory that holds the networks: the first ancestor of the directory
// of the file this code is linked into that has share/voicekit, with
// "/share/voicekit" appended; empty when there is none.
std::string find_model_dir();

// Why `path` cannot be a model file, or empty when it may be one (or does
// not exist, which the engine reports in its own words). Only a regular file
// qualifies: reading a FIFO without a writer would block the host's thread
// for ever, and a device has no end. Never blocks: the type is looked up
// before anything is opened, and checked again on a descriptor opened with
// O_NONBLOCK, in case the name was replaced in between.
std::string model_file_fault(const std::string& path);

}  // namespace voxplug
