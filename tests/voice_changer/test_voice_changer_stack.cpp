// Stack use of the built library's calls, as a host's audio thread sees it:
// a fresh process loads the library and the calls run on a painted thread
// stack. A host's audio thread may have a small stack: every voice must stay
// within 16 KiB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "library_entry_points.h"
#include "stack_meter.h"
#include "test_signal.h"
#include "voice_changer.h"

namespace {

constexpr int kBlocks = 8;

class VoiceChangerStack : public testing::TestWithParam<const char*> {};

TEST_P(VoiceChangerStack, StaysWithin16KiB) {
    if (!vox_test::stack_measurable()) GTEST_SKIP() << "sanitizer frames are not a host's stack use";
    const char* effect = GetParam();
    const std::string what = std::string("vc_init + vc_process(\"") + effect + "\")";
    vox_test::expect_stack_within(what, vox_test::kStackBudgetBytes, [effect](size_t& used) {
        const vox_test::VcLibrary lib = vox_test::load_voice_changer(VC_SO_PATH);
        const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 31);
        std::vector<short> out(VC_BLOCK_SAMPLES);
        used = vox_test::measure_stack_use([&] {
            lib.init();
            for (int b = 0; b < kBlocks; ++b) lib.process(signal.data() + b * VC_BLOCK_SAMPLES, out.data(), effect);
        });
    });
}

INSTANTIATE_TEST_SUITE_P(EveryVoice, VoiceChangerStack, testing::Values("robot", "joker", "uncle", "none"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
