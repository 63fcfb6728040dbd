// Stack use of the built library's calls, as a host's audio thread sees it:
// a fresh process loads the library and the calls run on a painted thread
// stack. A host's audio thread may have a small stack: every voice must stay
// within 16 KiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "stack_meter.h"
#include "test_signal.h"
#include "voice_changer.h"

namespace {

using InitFn = int (*)();
using ProcessFn = int (*)(const short*, short*, const char*);

constexpr int kBlocks = 8;

class VoiceChangerStack : public testing::TestWithParam<const char*> {};

TEST_P(VoiceChangerStack, StaysWithin16KiB) {
    if (!vox_test::stack_measurable()) GTEST_SKIP() << "sanitizer frames are not a host's stack use";
    const char* effect = GetParam();
    const vox_test::ChildResult result = vox_test::run_in_child([effect] {
        void* lib = vox_test::open_library(VC_SO_PATH);
        const auto vc_init = reinterpret_cast<InitFn>(vox_test::symbol(lib, "vc_init"));
        const auto vc_process = reinterpret_cast<ProcessFn>(vox_test::symbol(lib, "vc_process"));
        const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 31);
        std::vector<short> out(VC_BLOCK_SAMPLES);
        const size_t used = vox_test::measure_stack_use([&] {
            vc_init();
            for (int b = 0; b < kBlocks; ++b) vc_process(signal.data() + b * VC_BLOCK_SAMPLES, out.data(), effect);
        });
        std::printf("vc_init + vc_process(\"%s\"): %zu bytes of stack\n", effect, used);
        EXPECT_GT(used, 0u);
        EXPECT_LE(used, vox_test::kStackBudgetBytes);
    });
    std::fputs(result.output.c_str(), stdout);
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(EveryVoice, VoiceChangerStack, testing::Values("robot", "joker", "uncle", "none"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
