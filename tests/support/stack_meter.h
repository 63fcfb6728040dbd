// Stack use of calls as a host's audio thread sees it: the calls run on a
// thread whose whole stack was painted beforehand, and the deepest byte no
// longer painted, measured from the thread function's own frame, is their
// stack use (including the frames of whatever they call, an engine's too).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vox_test {

// The budget a host's audio thread may give a block call.
constexpr size_t kStackBudgetBytes = 16 * 1024;

// Runs `calls` once on a painted 256 KiB thread stack and returns the bytes
// of stack they used; 0 if the thread could not be started.
size_t measure_stack_use(const std::function<void()>& calls);

// A stack check of a library's calls: `measure` runs in a fresh child (the
// library loaded anew, child_process.h) and sets the bytes its calls used
// (measure_stack_use), which must be some and at most `budget_bytes`. The
// child's line "<what>: N bytes of stack" goes to the test's output.
void expect_stack_within(const std::string& what, size_t budget_bytes,
                         const std::function<void(size_t& used_bytes)>& measure);

// Stack measurements mean nothing under a sanitizer, whose frames and fake
// stacks are not what a host's thread uses.
constexpr bool stack_measurable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

}  // namespace vox_test
