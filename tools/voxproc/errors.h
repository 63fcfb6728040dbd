// How voxproc reports a failure: one line on stderr, "voxproc: <subject>:
// <message>". The kinds of failure, the line and the escaping of foreign
// text are the host kit's (host/errors.h), under the name main() gives it.
#pragma once

#include "host/errors.h"

namespace voxproc {

using vox_host::errno_text;
using vox_host::FileError;
using vox_host::print_error_line;
using vox_host::UsageError;

}  // namespace voxproc
