// The two kinds of failure the runner reports, each as one line on stderr:
// the host kit's (host/errors.h), under the runner's names (its own set in
// main()).
//   RunError    a file, a library or an engine failed:
//               "vox_eval_run: <subject>: <message>", exit 1
//   UsageError  the command line is wrong: "vox_eval_run: <message>", exit 2
#pragma once

#include "host/errors.h"

namespace vox_eval {

using RunError = vox_host::FileError;
using vox_host::print_error_line;
using vox_host::UsageError;

}  // namespace vox_eval
