// Stack use of the built library's block call, as a host's audio thread sees
// it: a fresh process loads the library, opens it with an engine that returns
// fixed outputs, and the calls run on a painted thread stack (the engine's
// own frames included). A host's audio thread may have a small stack: the
// block call stays within 16 KiB, and with the hosts' reference alignment in
// front of it (vox_ref_delay.h) within 8 KiB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "child_process.h"
#include "library_entry_points.h"
#include "echo_canceller.h"
#include "scripted_engine.h"
#include "stack_meter.h"
#include "test_signal.h"
#include "vox_ref_delay.h"

namespace {

constexpr int kBlocks = 8;
constexpr int kMaskValues = 3 * 257 * 8;

// Opens the built library's network with an engine whose logits pass some
// bins and suppress others, states within range.
void open_scripted(const vox_test::AecLibrary& lib, vox_test::ScriptedEngine& engine) {
    std::vector<float> hidden(384), cell(384), logits(kMaskValues);
    for (int i = 0; i < kMaskValues; ++i) logits[i] = static_cast<float>(i % 11) - 5.0f;
    for (int i = 0; i < 384; ++i) {
        hidden[i] = 0.5f * static_cast<float>(i % 7) - 1.5f;
        cell[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
    }
    engine.set_recording(false);
    engine.set_outputs(hidden, cell, logits);
    ASSERT_EQ(lib.open(engine.engine(), 0, 0, 0, 0, 0), 0);
}

TEST(AecStack, BlockCallStaysWithin16KiB) {
    if (!vox_test::stack_measurable()) GTEST_SKIP() << "sanitizer frames are not a host's stack use";
    vox_test::expect_stack_within("audio_net_aec_prcess", vox_test::kStackBudgetBytes, [](size_t& used) {
        const vox_test::AecLibrary lib = vox_test::load_echo_canceller(AEC_SO_PATH);
        vox_test::ScriptedEngine engine;
        open_scripted(lib, engine);
        const auto block = lib.process;
        const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 41);
        std::vector<int16_t> out(AEC_BLOCK_SAMPLES);
        used = vox_test::measure_stack_use([&] {
            for (int b = 0; b < kBlocks; ++b) {
                const int16_t* mic = signal.data() + b * AEC_BLOCK_SAMPLES;
                const int16_t* ref = signal.data() + ((b + 3) % kBlocks) * AEC_BLOCK_SAMPLES;
                if (block(mic, ref, out.data()) != 0) std::abort();
            }
        });
    });
}

constexpr size_t kAlignedBudgetBytes = 8 * 1024;
constexpr int kAlignedBlocks = 32;

// What a host runs per block: the alignment (which analyses every block and,
// on this echo two blocks late, moves its delay with a crossfade), then the
// canceller.
TEST(AecStack, BlockCallWithTheReferenceAlignmentStaysWithin8KiB) {
    if (!vox_test::stack_measurable()) GTEST_SKIP() << "sanitizer frames are not a host's stack use";
    const char* what = "vox_ref_delay_process + audio_net_aec_prcess";
    vox_test::expect_stack_within(what, kAlignedBudgetBytes, [](size_t& used) {
        const vox_test::AecLibrary lib = vox_test::load_echo_canceller(AEC_SO_PATH);
        void* align_lib = vox_test::open_library(REF_DELAY_SO_PATH);
        vox_test::ScriptedEngine engine;
        open_scripted(lib, engine);
        const auto block = lib.process;
        const auto create =
            reinterpret_cast<decltype(&vox_ref_delay_create)>(vox_test::symbol(align_lib, "vox_ref_delay_create"));
        const auto align =
            reinterpret_cast<decltype(&vox_ref_delay_process)>(vox_test::symbol(align_lib, "vox_ref_delay_process"));
        const auto get_state = reinterpret_cast<decltype(&vox_ref_delay_get_state)>(
            vox_test::symbol(align_lib, "vox_ref_delay_get_state"));
        VoxRefDelay* aligner = create(0, VOX_REF_DELAY_AUTO, nullptr);
        ASSERT_NE(aligner, nullptr);
        const std::vector<int16_t> far = vox_test::varied_signal(kAlignedBlocks, 43);
        std::vector<int16_t> mic(far.size(), 0), aligned(AEC_BLOCK_SAMPLES), out(AEC_BLOCK_SAMPLES);
        std::copy(far.begin(), far.end() - 2 * AEC_BLOCK_SAMPLES, mic.begin() + 2 * AEC_BLOCK_SAMPLES);
        used = vox_test::measure_stack_use([&] {
            for (int b = 0; b < kAlignedBlocks; ++b) {
                const size_t at = static_cast<size_t>(b) * AEC_BLOCK_SAMPLES;
                if (align(aligner, &mic[at], &far[at], aligned.data()) != VOX_REF_DELAY_OK) std::abort();
                if (block(&mic[at], aligned.data(), out.data()) != 0) std::abort();
            }
        });
        VoxRefDelayState state{};
        get_state(aligner, &state);
        EXPECT_EQ(state.delay_samples, 2 * AEC_BLOCK_SAMPLES) << "the blocks should have moved the delay";
    });
}

}  // namespace
