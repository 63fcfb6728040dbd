// Stack use of the built library's calls, as a host's audio thread sees it:
// a fresh process loads the library, and a thread whose whole stack was
// painted beforehand makes the calls; the deepest byte no longer painted,
// measured from the thread function's own frame, is the calls' stack use.
// A host's audio thread may have a small stack: every voice must stay within
// 16 KiB.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_signal.h"
#include "voice_changer.h"

namespace {

using InitFn = int (*)();
using ProcessFn = int (*)(const short*, short*, const char*);

constexpr size_t kStackBytes = 256 * 1024;
constexpr size_t kBudgetBytes = 16 * 1024;
constexpr unsigned char kPaint = 0xA5;

struct Calls {
    InitFn vc_init;
    ProcessFn vc_process;
    const char* effect;
    const short* signal;  // kBlocks blocks
    short* out;
    unsigned char* stack;
    size_t used;
};

constexpr int kBlocks = 8;

__attribute__((noinline)) void make_calls(const Calls& calls) {
    calls.vc_init();
    for (int b = 0; b < kBlocks; ++b) calls.vc_process(calls.signal + b * VC_BLOCK_SAMPLES, calls.out, calls.effect);
}

void* thread_body(void* arg) {
    auto* calls = static_cast<Calls*>(arg);
    volatile unsigned char top = 0;
    make_calls(*calls);
    size_t low = 0;  // the stack grows down from the end of the buffer
    while (low < kStackBytes && calls->stack[low] == kPaint) ++low;
    calls->used = reinterpret_cast<uintptr_t>(&top) - reinterpret_cast<uintptr_t>(calls->stack + low);
    return nullptr;
}

class VoiceChangerStack : public testing::TestWithParam<const char*> {};

TEST_P(VoiceChangerStack, StaysWithin16KiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer frames and fake stacks are not the host's stack use";
#endif
    const char* effect = GetParam();
    const vox_test::ChildResult result = vox_test::run_in_child([effect] {
        void* lib = vox_test::open_library(VC_SO_PATH);
        const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 31);
        std::vector<short> out(VC_BLOCK_SAMPLES);
        Calls calls{reinterpret_cast<InitFn>(vox_test::symbol(lib, "vc_init")),
                    reinterpret_cast<ProcessFn>(vox_test::symbol(lib, "vc_process")),
                    effect,
                    signal.data(),
                    out.data(),
                    static_cast<unsigned char*>(std::aligned_alloc(4096, kStackBytes)),
                    0};
        ASSERT_NE(calls.stack, nullptr);
        std::memset(calls.stack, kPaint, kStackBytes);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, calls.stack, kStackBytes);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, thread_body, &calls), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        std::printf("vc_init + vc_process(\"%s\"): %zu bytes of stack\n", effect, calls.used);
        EXPECT_GT(calls.used, 0u);
        EXPECT_LE(calls.used, kBudgetBytes);
        std::free(calls.stack);
    });
    std::fputs(result.output.c_str(), stdout);
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(EveryVoice, VoiceChangerStack, testing::Values("robot", "joker", "uncle", "none"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
