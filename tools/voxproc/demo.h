// `voxproc demo DIR`: synthetic example input through every library.
#pragma once

#include <string>

namespace voxproc {

// Writes the example files into `dir` (created if missing) and prints one
// line per file. Returns the exit status; throws FileError.
int run_demo(const std::string& dir);

}  // namespace voxproc
