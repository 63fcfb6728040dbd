// The command line of voxproc: parses the arguments and runs the command.
#pragma once

namespace voxproc {

// Returns the exit status; throws FileError and UsageError for main to report.
int run_command_line(int argc, char** argv);

}  // namespace voxproc
