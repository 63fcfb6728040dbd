// Stack use of the built library's block call, as a host's audio thread sees
// it: a fresh process loads the library, opens it with an engine that returns
// fixed outputs, and the calls run on a painted thread stack (the engine's
// own frames included). A host's audio thread may have a small stack: the
// block call stays within 16 KiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "child_process.h"
#include "echo_canceller.h"
#include "scripted_engine.h"
#include "stack_meter.h"
#include "test_signal.h"

namespace {

using OpenFn = int (*)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t);
using BlockFn = int (*)(const int16_t*, const int16_t*, int16_t*);

constexpr int kBlocks = 8;
constexpr int kMaskValues = 3 * 257 * 8;

TEST(AecStack, BlockCallStaysWithin16KiB) {
    if (!vox_test::stack_measurable()) GTEST_SKIP() << "sanitizer frames are not a host's stack use";
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        void* lib = vox_test::open_library(AEC_SO_PATH);
        // Logits that pass some bins and suppress others, states within range.
        std::vector<float> hidden(384), cell(384), logits(kMaskValues);
        for (int i = 0; i < kMaskValues; ++i) logits[i] = static_cast<float>(i % 11) - 5.0f;
        for (int i = 0; i < 384; ++i) {
            hidden[i] = 0.5f * static_cast<float>(i % 7) - 1.5f;
            cell[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
        }
        vox_test::ScriptedEngine engine;
        engine.set_recording(false);
        engine.set_outputs(hidden, cell, logits);
        ASSERT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_aec_open"))(engine.engine(), 0, 0, 0, 0, 0), 0);
        const auto block = reinterpret_cast<BlockFn>(vox_test::symbol(lib, "audio_net_aec_prcess"));
        const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 41);
        std::vector<int16_t> out(AEC_BLOCK_SAMPLES);
        const size_t used = vox_test::measure_stack_use([&] {
            for (int b = 0; b < kBlocks; ++b) {
                const int16_t* mic = signal.data() + b * AEC_BLOCK_SAMPLES;
                const int16_t* ref = signal.data() + ((b + 3) % kBlocks) * AEC_BLOCK_SAMPLES;
                if (block(mic, ref, out.data()) != 0) std::abort();
            }
        });
        std::printf("audio_net_aec_prcess: %zu bytes of stack\n", used);
        EXPECT_GT(used, 0u);
        EXPECT_LE(used, vox_test::kStackBudgetBytes);
    });
    std::fputs(result.output.c_str(), stdout);
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
