/*
 * Runs a test body in a forked child and returns what it wrote to stdout, with its exit code or
 * the signal that ended it. Test failures in the child reach the parent only as exit code 1 and
 * their printed text. The library helpers end the whole process with code 3 or 4, which a body's
 * parent then sees.
 */
#include "child_process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vox_test {

ChildResult run_in_child(const std::function<void()>& body) {
    ChildResult result;
    // Text still buffered at the fork would be copied into the child and flushed again into the
    // captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) {
        result.output = "pipe failed";
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // While the parent holds a write end, the read loop below never meets end of file.
    close(fds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, got);
    close(fds[0]);
    int status = 0;
    // Waiting comes after draining, since a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

void expect_child_ok(const ChildResult& result) {
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

void expect_same_output_either_way(const std::function<void(bool)>& body) {
    std::string printed[2];
    for (const bool other_way : {false, true}) {
        const ChildResult result = run_in_child([&] { body(other_way); });
        expect_child_ok(result);
        printed[other_way] = result.output;
    }
    // Without this, two silent runs would count as equal.
    EXPECT_FALSE(printed[0].empty());
    EXPECT_EQ(printed[1], printed[0]);
}

void* open_library(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::printf("dlopen(%s) failed: %s\n", path, dlerror());
        std::fflush(stdout);
        _exit(3);
    }
    return library;
}

void* symbol(void* library, const char* name) {
    void* address = dlsym(library, name);
    if (!address) {
        std::printf("dlsym(%s) failed: %s\n", name, dlerror());
        std::fflush(stdout);
        _exit(4);
    }
    return address;
}

}  // namespace vox_test
