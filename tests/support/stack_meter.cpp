/*
 * Measures stack use by painting a heap buffer, running the calls on a thread that has it as its
 * stack, and scanning up for the lowest byte that lost its paint. A second function checks such a
 * figure against a budget in a child process.
 */
#include "stack_meter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_process.h"

namespace vox_test {
namespace {

constexpr size_t kStackBytes = 256 * 1024;
constexpr unsigned char kPaint = 0xA5;

struct Run {
    const std::function<void()>* calls;
    unsigned char* stack;
    size_t used;
};

void* thread_body(void* arg) {
    auto* run = static_cast<Run*>(arg);
    // Its address is the upper end of the measured range, so stack used above this frame is not
    // counted.
    volatile unsigned char top = 0;
    (*run->calls)();
    size_t low = 0;  // the stack grows down from the end of the buffer
    while (low < kStackBytes && run->stack[low] == kPaint) ++low;
    run->used = reinterpret_cast<uintptr_t>(&top) - reinterpret_cast<uintptr_t>(run->stack + low);
    return nullptr;
}

}  // namespace

size_t measure_stack_use(const std::function<void()>& calls) {
    Run run{&calls, static_cast<unsigned char*>(std::aligned_alloc(4096, kStackBytes)), 0};
    if (!run.stack) return 0;
    std::memset(run.stack, kPaint, kStackBytes);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, run.stack, kStackBytes);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, thread_body, &run) == 0;
    // The join must precede the free and the read of run.used: the thread stands on this buffer
    // and writes that field.
    if (started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::free(run.stack);
    return started ? run.used : 0;
}

void expect_stack_within(const std::string& what, size_t budget_bytes,
                         const std::function<void(size_t& used_bytes)>& measure) {
    const ChildResult result = run_in_child([&] {
        size_t used = 0;
        measure(used);
        // A fatal assertion inside measure returns only from measure, so without this test the
        // checks would go on with an unset figure.
        if (::testing::Test::HasFatalFailure()) return;
        std::printf("%s: %zu bytes of stack\n", what.c_str(), used);
        EXPECT_GT(used, 0u);
        EXPECT_LE(used, budget_bytes);
    });
    std::fputs(result.output.c_str(), stdout);
    expect_child_ok(result);
}

}  // namespace vox_test
