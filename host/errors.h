// The two kinds of failure an offline host reports, each as one line on
// stderr, and how text from outside (file names, what a file, a library or
// an engine says) is made safe to print.
#pragma once

#include <stdexcept>
#include <string>

namespace vox_host {

// Something is wrong with a file or with what a library or engine did with it:
// "<host>: <subject>: <message>", exit status 1.
struct FileError : std::runtime_error {
    std::string subject;  // usually a file name
    FileError(std::string subject_, const std::string& message)
        : std::runtime_error(message), subject(std::move(subject_)) {}
};

// The command line is wrong: "<host>: <message>", exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `text` safe to print on a terminal: control characters (C0, DEL and C1,
// also UTF-8-encoded), and bytes that are not UTF-8 as "\xHH"; the rest of
// UTF-8 as it is. A file name or a model's tensor name may carry escape
// sequences that would retitle or clear the terminal.
std::string printable(const std::string& text);

// What an errno value means, in words for a message ("no space left on the
// device" for ENOSPC).
std::string errno_text(int error);

}  // namespace vox_host
