// Stack use of the built library's block calls, as a host's audio thread sees
// it: a fresh process loads the library, opens it with an engine that returns
// fixed outputs, and the calls run on a painted thread stack (the engine's own
// frames included). A host's audio thread may have a small stack: each block
// function stays within 16 KiB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "library_entry_points.h"
#include "noise_suppressor.h"
#include "scripted_engine.h"
#include "stack_meter.h"
#include "test_signal.h"

namespace {

using BlockFn = int (*)(const int16_t*, int16_t*, unsigned);

constexpr int kBlocks = 8;
constexpr int kPlaneValues = 257 * 8;

class NsStack : public testing::TestWithParam<const char*> {};

TEST_P(NsStack, StaysWithin16KiB) {
    if (!vox_test::stack_measurable()) GTEST_SKIP() << "sanitizer frames are not a host's stack use";
    const char* function = GetParam();
    vox_test::expect_stack_within(function, vox_test::kStackBudgetBytes, [function](size_t& used) {
        const vox_test::NsLibrary lib = vox_test::load_noise_suppressor(NS_SO_PATH);
        // Logits that pass some bins and suppress others, states within range;
        // the float path takes the same arrays in its own order.
        std::vector<float> a(kPlaneValues), b(kPlaneValues), c(kPlaneValues);
        for (int i = 0; i < kPlaneValues; ++i) {
            a[i] = 0.5f * static_cast<float>(i % 7) - 1.5f;
            b[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
            c[i] = static_cast<float>(i % 11) - 5.0f;
        }
        vox_test::ScriptedEngine engine;
        engine.set_recording(false);
        engine.set_outputs(a, b, c);
        ASSERT_EQ(lib.open(engine.engine(), 0, 0, 0, 0, 0), 0);
        const auto block = reinterpret_cast<BlockFn>(vox_test::symbol(lib.handle, function));
        const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 41);
        std::vector<int16_t> out(NS_BLOCK_SAMPLES);
        used = vox_test::measure_stack_use([&] {
            for (int b = 0; b < kBlocks; ++b)
                if (block(signal.data() + b * NS_BLOCK_SAMPLES, out.data(), 80) != 0) std::abort();
        });
    });
}

INSTANTIATE_TEST_SUITE_P(BothBlockFunctions, NsStack,
                         testing::Values("audio_net_ns_prcess", "audio_net_ns_prcess_float32"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
