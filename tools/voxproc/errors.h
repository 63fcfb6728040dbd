// How voxproc reports a failure: one line on stderr, "voxproc: <subject>:
// <message>". The kinds of failure and the escaping of foreign text are the
// host kit's (host/errors.h).
#pragma once

#include <string>

#include "host/errors.h"

namespace voxproc {

using vox_host::errno_text;
using vox_host::FileError;
using vox_host::printable;
using vox_host::UsageError;

// "voxproc: <subject>: <message>" (or "voxproc: <message>" for an empty
// subject) on stderr, both made printable.
void print_error_line(const std::string& subject, const std::string& message);

}  // namespace voxproc
