// The two kinds of failure the runner reports, each as one line on stderr.
#pragma once

#include <stdexcept>
#include <string>

namespace vox_eval {

// A file, a library or an engine failed: "vox_eval_run: <subject>: <message>", exit 1.
struct RunError : std::runtime_error {
    std::string subject;
    RunError(std::string subject_, const std::string& message)
        : std::runtime_error(message), subject(std::move(subject_)) {}
};

// The command line is wrong: "vox_eval_run: <message>", exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace vox_eval
