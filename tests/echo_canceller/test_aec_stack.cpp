// Stack use of the built library's block calls, as a host's audio thread sees
// it: a fresh process loads the library, opens it with a small engine, and a
// thread whose whole stack was painted beforehand makes the calls; the
// deepest byte no longer painted, measured from the thread function's own
// frame, is the calls' stack use (the engine's own frames included). A host's
// audio thread may have a small stack: the block function stays within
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
#include "nn_engine.h"
#include "echo_canceller.h"
#include "test_signal.h"

namespace {

using OpenFn = int (*)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t);
using BlockFn = int (*)(const int16_t*, const int16_t*, int16_t*);

constexpr size_t kStackBytes = 256 * 1024;
constexpr size_t kBudgetBytes = 16 * 1024;
constexpr unsigned char kPaint = 0xA5;
constexpr int kBlocks = 8;

// Returns the same outputs at once: logits that pass some bins and suppress
// others, states within range.
struct Engine {
    NnEngine base{};
    NnEngineOps ops{};
    std::vector<float> a = std::vector<float>(6168), b = std::vector<float>(6168), c = std::vector<float>(6168);
    NnOutputs outputs{};
    Engine() {
        for (int i = 0; i < 6168; ++i) {
            a[i] = 0.5f * static_cast<float>(i % 7) - 1.5f;
            b[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
            c[i] = static_cast<float>(i % 11) - 5.0f;
        }
        outputs.out[0] = a.data();
        outputs.out[1] = b.data();
        outputs.out[2] = c.data();
        ops.nn_open_raw = [](NnEngine*, int32_t, int32_t, const NnInputConfig*, uint32_t* handle) {
            *handle = 1;
            return 0;
        };
        ops.nn_init_raw = [](NnEngine*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; };
        ops.nn_forward = [](NnEngine* e, uint32_t, NnTensorRef*) { return &reinterpret_cast<Engine*>(e)->outputs; };
        ops.nn_close_raw = [](NnEngine*, uint32_t) { return 0; };
        base.ops = &ops;
    }
};

struct Calls {
    BlockFn block;
    const int16_t* signal;
    int16_t* out;
    unsigned char* stack;
    size_t used;
};

__attribute__((noinline)) void make_calls(const Calls& calls) {
    for (int b = 0; b < kBlocks; ++b) {
        const int16_t* mic = calls.signal + b * AEC_BLOCK_SAMPLES;
        const int16_t* ref = calls.signal + ((b + 3) % kBlocks) * AEC_BLOCK_SAMPLES;
        if (calls.block(mic, ref, calls.out) != 0) std::abort();
    }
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

class AecStack : public testing::TestWithParam<const char*> {};

TEST_P(AecStack, StaysWithin16KiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer frames and fake stacks are not the host's stack use";
#endif
    const char* function = GetParam();
    const vox_test::ChildResult result = vox_test::run_in_child([function] {
        void* lib = vox_test::open_library(AEC_SO_PATH);
        Engine engine;
        ASSERT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_aec_open"))(&engine.base, 0, 0, 0, 0, 0), 0);
        const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 41);
        std::vector<int16_t> out(AEC_BLOCK_SAMPLES);
        Calls calls{reinterpret_cast<BlockFn>(vox_test::symbol(lib, function)), signal.data(), out.data(),
                    static_cast<unsigned char*>(std::aligned_alloc(4096, kStackBytes)), 0};
        ASSERT_NE(calls.stack, nullptr);
        std::memset(calls.stack, kPaint, kStackBytes);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, calls.stack, kStackBytes);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, thread_body, &calls), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        std::printf("%s: %zu bytes of stack\n", function, calls.used);
        EXPECT_GT(calls.used, 0u);
        EXPECT_LE(calls.used, kBudgetBytes);
        std::free(calls.stack);
    });
    std::fputs(result.output.c_str(), stdout);
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(BlockFunction, AecStack, testing::Values("audio_net_aec_prcess"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
