// Runs a test scenario in a fresh child process, as a host process would load
// a library: each child dlopens the library anew, so its statics start from
// their load-time values. The child's standard output (the libraries' failure
// lines and any gtest failure text) is captured for the parent.
#pragma once

#include <functional>
#include <string>

namespace vox_test {

struct ChildResult {
    int exit_code = -1;  // 0 when the body returned without a gtest failure
    int signal = 0;      // non-zero when the child died of a signal
    std::string output;  // everything the child wrote to standard output
};

// Forks; the child runs `body`, flushes stdout and exits with 1 if a gtest
// assertion failed in it (or `body` returned non-zero), 0 otherwise.
ChildResult run_in_child(const std::function<void()>& body);

// Fails the calling test unless the child ended normally with exit code 0,
// showing what it wrote.
void expect_child_ok(const ChildResult& result);

// Runs body(false) and body(true), each in a fresh child: both end well and
// print the same, non-empty text. For a stream that must come out the same
// whichever of two ways it is played (say, closed and reopened midway or not).
void expect_same_output_either_way(const std::function<void(bool)>& body);

// dlopen with RTLD_NOW | RTLD_LOCAL; aborts the child with a message on failure.
void* open_library(const char* path);

// dlsym that fails the child loudly when a symbol is missing.
void* symbol(void* library, const char* name);

}  // namespace vox_test
