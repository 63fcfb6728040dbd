// voxproc's help texts, on standard output: the general one, and one per
// command.
#pragma once

#include <string>

namespace voxproc {

void print_general_help();
// The help of `command` (vc, ns, aec or demo); false for any other name.
bool print_help_for(const std::string& command);

}  // namespace voxproc
