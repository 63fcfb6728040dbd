// The two kinds of failure voxproc reports, each as one line on stderr.
#pragma once

#include <stdexcept>
#include <string>

namespace voxproc {

// Something is wrong with a file or with what a library or engine did with it:
// "voxproc: <subject>: <message>", exit status 1.
struct FileError : std::runtime_error {
    std::string subject;  // usually a file name
    FileError(std::string subject_, const std::string& message)
        : std::runtime_error(message), subject(std::move(subject_)) {}
};

// The command line is wrong: "voxproc: <message>", exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace voxproc
