// The reference alignment on its own: on synthetic echo scenes, the delay it
// applies reaches the echo's within a millisecond and within 2 s, follows a
// change, holds through double talk and without echo; a fixed delay is an
// exact delay line; the API refuses bad values without changing state; a
// block call allocates nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "echo_scene.h"
#include "vox_ref_delay.h"

namespace {

using vox_test::DelaySegment;
using vox_test::EchoScene;
using vox_test::FarEnd;
using vox_test::make_scene;
using vox_test::SceneSetup;
using vox_test::ms_to_samples;

constexpr size_t kBlock = VOX_REF_DELAY_BLOCK_SAMPLES;
constexpr double kBlockSeconds = static_cast<double>(kBlock) / vox_test::kSceneRate;
constexpr int kToleranceSamples = 16;  // 1 ms

struct AlignDeleter {
    void operator()(VoxRefDelay* align) const { vox_ref_delay_destroy(align); }
};
using AlignPtr = std::unique_ptr<VoxRefDelay, AlignDeleter>;

AlignPtr make_align(int32_t max_delay_samples, int32_t delay_samples) {
    VoxRefDelayStatus status = VOX_REF_DELAY_ERR_ARGUMENT;
    AlignPtr align(vox_ref_delay_create(max_delay_samples, delay_samples, &status));
    EXPECT_EQ(status, VOX_REF_DELAY_OK);
    return align;
}

VoxRefDelayState state_of(const VoxRefDelay* align) {
    VoxRefDelayState state{};
    EXPECT_EQ(vox_ref_delay_get_state(align, &state), VOX_REF_DELAY_OK);
    return state;
}

// The delay in use after each block, and the aligned reference.
struct Trace {
    std::vector<int32_t> delay_after_block;
    std::vector<uint32_t> changes_after_block;
    std::vector<int16_t> aligned;
};

Trace run_scene(VoxRefDelay* align, const EchoScene& scene) {
    Trace run;
    const size_t blocks = scene.mic.size() / kBlock;
    run.aligned.resize(blocks * kBlock);
    for (size_t b = 0; b < blocks; ++b) {
        EXPECT_EQ(
            vox_ref_delay_process(align, &scene.mic[b * kBlock], &scene.far[b * kBlock], &run.aligned[b * kBlock]),
            VOX_REF_DELAY_OK);
        const VoxRefDelayState state = state_of(align);
        run.delay_after_block.push_back(state.delay_samples);
        run.changes_after_block.push_back(state.delay_changes);
    }
    return run;
}

size_t block_at(double seconds) { return static_cast<size_t>(seconds / kBlockSeconds); }

// Blocks from `from_block` until the delay in use is within tolerance of
// `truth` and stays there to `to_block` (the block that brings it counts);
// -1 if it never settles.
int settling_blocks(const Trace& run, size_t from_block, size_t to_block, int truth) {
    size_t settled = to_block;
    for (size_t b = to_block; b-- > from_block;) {
        if (std::abs(run.delay_after_block[b] - truth) > kToleranceSamples) break;
        settled = b;
    }
    if (settled == to_block) return -1;
    return static_cast<int>(settled + 1 - from_block);
}

double settling_seconds(const Trace& run, size_t from_block, size_t to_block, int truth) {
    const int blocks = settling_blocks(run, from_block, to_block, truth);
    return blocks < 0 ? -1.0 : blocks * kBlockSeconds;
}

// The delay the reference can get for an echo at `echo_samples`: the
// search reaches past the maximum, the delay line does not.
int32_t delay_in_use_for(int echo_samples) { return std::min(echo_samples, VOX_REF_DELAY_DEFAULT_MAX_SAMPLES); }

struct DelayCase {
    double delay_ms;
    FarEnd far_end;
};

void PrintTo(const DelayCase& c, std::ostream* out) {
    *out << c.delay_ms << " ms, " << (c.far_end == FarEnd::noise ? "noise" : "speech");
}

std::string case_name(const testing::TestParamInfo<DelayCase>& info) {
    return std::to_string(static_cast<int>(info.param.delay_ms)) + "ms_" +
           (info.param.far_end == FarEnd::noise ? "noise" : "speech");
}

class DelayTable : public testing::TestWithParam<DelayCase> {};

// The echo's delay is the loudspeaker's plus the room's direct path: at
// 510 ms, a loudspeaker delayed by exactly the default maximum behind a
// direct path of 10 ms. The reference then gets the maximum.
TEST_P(DelayTable, SettlesOnTheEchoDelayWithin2sAndStays) {
    const int truth = ms_to_samples(GetParam().delay_ms);
    const int32_t in_use = delay_in_use_for(truth);
    const EchoScene scene = make_scene({GetParam().far_end, 6.0, {{0.0, truth}}});
    const AlignPtr align = make_align(0, VOX_REF_DELAY_AUTO);
    const Trace run = run_scene(align.get(), scene);
    const size_t end = run.delay_after_block.size();
    const double settled = settling_seconds(run, 0, end, in_use);
    EXPECT_GE(settled, 0.0) << "final delay " << run.delay_after_block.back() << " samples, truth " << truth;
    EXPECT_LE(settled, 2.0);
    // One move from the cold start's 0 to the echo's delay (none for 0 ms).
    EXPECT_EQ(run.changes_after_block.back(), truth > kToleranceSamples ? 1u : 0u);
    const VoxRefDelayState state = state_of(align.get());
    EXPECT_NEAR(state.estimate_samples, truth, kToleranceSamples);
    EXPECT_GE(state.confidence, 0.5f);
    if (GetParam().far_end == FarEnd::noise) {
        EXPECT_EQ(state.active_reference_blocks, state.blocks);
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayTable,
                         testing::Values(DelayCase{0, FarEnd::noise}, DelayCase{40, FarEnd::noise},
                                         DelayCase{80, FarEnd::noise}, DelayCase{150, FarEnd::noise},
                                         DelayCase{300, FarEnd::noise}, DelayCase{480, FarEnd::noise},
                                         DelayCase{0, FarEnd::speech}, DelayCase{40, FarEnd::speech},
                                         DelayCase{80, FarEnd::speech}, DelayCase{150, FarEnd::speech},
                                         DelayCase{300, FarEnd::speech}, DelayCase{480, FarEnd::speech},
                                         DelayCase{510, FarEnd::noise}, DelayCase{510, FarEnd::speech}),
                         case_name);

// How soon the delay is in line, in blocks: from the first block that holds
// echo to the block after which the delay in use stays within a millisecond
// of the echo's (at the start), and from the block where the echo's delay
// changes (the loudspeaker then replays what it played in the meantime).
// Until then the canceller sees the echo against a reference out of line.
struct LockCase {
    FarEnd far_end;
    double from_ms;  // the echo's delay from the start
    double to_ms;    // ... and from 4 s on
    int most_blocks;
};

void PrintTo(const LockCase& c, std::ostream* out) {
    *out << (c.far_end == FarEnd::noise ? "noise" : "speech") << ", " << c.from_ms << " -> " << c.to_ms << " ms, "
         << c.most_blocks << " blocks";
}

class LockTable : public testing::TestWithParam<LockCase> {};

TEST_P(LockTable, DelayInLineWithinBlocks) {
    const LockCase c = GetParam();
    const int from = ms_to_samples(c.from_ms), to = ms_to_samples(c.to_ms);
    const bool change = from != to;
    const double change_seconds = 4.0;
    const EchoScene scene = make_scene({c.far_end, 8.0, {{0.0, from}, {change_seconds, to}}});
    const AlignPtr align = make_align(0, VOX_REF_DELAY_AUTO);
    const Trace run = run_scene(align.get(), scene);
    const size_t change_block = block_at(change_seconds);
    const size_t onset_block = static_cast<size_t>(from) / kBlock;
    const int first = settling_blocks(run, onset_block, change ? change_block : run.delay_after_block.size(), from);
    EXPECT_GE(first, 0) << "never in line at the start";
    EXPECT_LE(first, c.most_blocks) << "blocks to the first delay";
    if (change) {
        const int second = settling_blocks(run, change_block, run.delay_after_block.size(), to);
        EXPECT_GE(second, 0) << "never in line after the change";
        EXPECT_LE(second, c.most_blocks) << "blocks to follow the change";
        EXPECT_EQ(run.changes_after_block.back(), 2u) << "a move to a wrong delay on the way";
    }
}

INSTANTIATE_TEST_SUITE_P(Locks, LockTable,
                         testing::Values(LockCase{FarEnd::noise, 150, 150, 5}, LockCase{FarEnd::speech, 150, 150, 8},
                                         LockCase{FarEnd::speech, 300, 300, 8}, LockCase{FarEnd::noise, 60, 180, 10},
                                         LockCase{FarEnd::speech, 60, 180, 12}));

TEST(RefDelay, FollowsAChangeFrom60To180msWithin2s) {
    for (FarEnd far_end : {FarEnd::noise, FarEnd::speech}) {
        SCOPED_TRACE(far_end == FarEnd::noise ? "noise" : "speech");
        const int before = ms_to_samples(60), after = ms_to_samples(180);
        const EchoScene scene = make_scene({far_end, 10.0, {{0.0, before}, {5.0, after}}});
        const AlignPtr align = make_align(0, VOX_REF_DELAY_AUTO);
        const Trace run = run_scene(align.get(), scene);
        const size_t change = block_at(5.0);
        const double first = settling_seconds(run, 0, change, before);
        EXPECT_GE(first, 0.0);
        EXPECT_LE(first, 2.0);
        const double second = settling_seconds(run, change, run.delay_after_block.size(), after);
        EXPECT_GE(second, 0.0) << "final delay " << run.delay_after_block.back();
        EXPECT_LE(second, 2.0);
        EXPECT_EQ(run.changes_after_block.back(), 2u) << "a move to a wrong delay on the way";
    }
}

// A near-end talker louder than the echo, for 3 s after the delay is known:
// the estimate may lose confidence but the delay in use stays.
TEST(RefDelay, DoubleTalkNeverMovesTheDelay) {
    for (FarEnd far_end : {FarEnd::noise, FarEnd::speech}) {
        SCOPED_TRACE(far_end == FarEnd::noise ? "noise" : "speech");
        const int truth = ms_to_samples(150);
        SceneSetup setup{far_end, 8.0, {{0.0, truth}}};
        setup.talker_from = 3.0;
        setup.talker_to = 6.0;
        setup.talker_gain = 2.0;
        const EchoScene scene = make_scene(setup);
        const AlignPtr align = make_align(0, VOX_REF_DELAY_AUTO);
        const Trace run = run_scene(align.get(), scene);
        const size_t talk = block_at(3.0);
        ASSERT_NEAR(run.delay_after_block[talk - 1], truth, kToleranceSamples);
        for (size_t b = talk; b < run.delay_after_block.size(); ++b) {
            ASSERT_EQ(run.delay_after_block[b], run.delay_after_block[talk - 1]) << "block " << b;
        }
    }
}

// A microphone with a near-end talker and no echo at all: nothing to find,
// for a few independent scenes.
TEST(RefDelay, NoEchoKeepsDelayZero) {
    for (FarEnd far_end : {FarEnd::noise, FarEnd::speech}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(far_end == FarEnd::noise ? "noise" : "speech") + ", seed " + std::to_string(seed));
            SceneSetup setup{far_end, 6.0, {{0.0, 0}}};
            setup.echo_gain = 0.0;
            setup.talker_to = 6.0;
            setup.talker_gain = 2.0;
            setup.seed = seed;
            const AlignPtr align = make_align(0, VOX_REF_DELAY_AUTO);
            const Trace run = run_scene(align.get(), make_scene(setup));
            EXPECT_EQ(run.changes_after_block.back(), 0u);
            EXPECT_EQ(state_of(align.get()).estimate_samples, -1);
        }
    }
}

// A fixed delay is an exact delay line: the reference delayed by that many
// samples, silence before it, whatever the estimator finds.
TEST(RefDelay, FixedDelayIsExactlyTheReferenceDelayed) {
    const int fixed = ms_to_samples(150);
    const EchoScene scene = make_scene({FarEnd::speech, 4.0, {{0.0, ms_to_samples(60)}}});
    const AlignPtr align = make_align(0, fixed);
    const Trace run = run_scene(align.get(), scene);
    std::vector<int16_t> expected(run.aligned.size(), 0);
    std::copy(scene.far.begin(), scene.far.begin() + static_cast<long>(expected.size() - fixed),
              expected.begin() + fixed);
    EXPECT_EQ(run.aligned, expected);
    const VoxRefDelayState state = state_of(align.get());
    EXPECT_EQ(state.delay_samples, fixed);
    EXPECT_EQ(state.automatic, 0);
    EXPECT_EQ(state.delay_changes, 0u);
    EXPECT_NEAR(state.estimate_samples, ms_to_samples(60), kToleranceSamples) << "the estimate stays readable";
}

// A change of delay fades between the two delayed copies instead of jumping:
// on a 100 Hz sine moved by half its period (to its own inverse), no step
// between neighbouring samples exceeds twice the sine's own largest step (a
// switch without a fade jumps by about 23,000 here).
TEST(RefDelay, ChangingTheDelayCrossfadesWithoutAJump) {
    const AlignPtr align = make_align(0, 0);
    std::vector<int16_t> ref(kBlock), mic(kBlock, 0), out(kBlock), previous(kBlock);
    double phase = 0.0;
    int16_t last = 0;
    int largest_step = 0;
    for (int b = 0; b < 8; ++b) {
        for (int16_t& s : ref) {
            s = static_cast<int16_t>(std::lround(20000.0 * std::sin(phase)));
            phase += 2.0 * M_PI * 100.0 / 16000.0;
        }
        if (b == 4) {
            ASSERT_EQ(vox_ref_delay_set_delay(align.get(), 80), VOX_REF_DELAY_OK);
        }
        ASSERT_EQ(vox_ref_delay_process(align.get(), mic.data(), ref.data(), out.data()), VOX_REF_DELAY_OK);
        for (size_t n = 0; n < kBlock; ++n) {
            if (b > 0 || n > 0) largest_step = std::max(largest_step, std::abs(out[n] - last));
            last = out[n];
        }
    }
    const int sine_step = static_cast<int>(std::ceil(20000.0 * 2.0 * M_PI * 100.0 / 16000.0));
    EXPECT_LE(largest_step, 2 * sine_step);
    EXPECT_EQ(state_of(align.get()).delay_samples, 80);
    EXPECT_EQ(state_of(align.get()).delay_changes, 1u);
}

TEST(RefDelay, RefusesBadValuesAndChangesNothing) {
    VoxRefDelayStatus status = VOX_REF_DELAY_OK;
    EXPECT_EQ(vox_ref_delay_create(0, -2, &status), nullptr);
    EXPECT_EQ(status, VOX_REF_DELAY_ERR_RANGE);
    EXPECT_EQ(vox_ref_delay_create(0, VOX_REF_DELAY_DEFAULT_MAX_SAMPLES + 1, &status), nullptr);
    EXPECT_EQ(status, VOX_REF_DELAY_ERR_RANGE);
    EXPECT_EQ(vox_ref_delay_create(-5, VOX_REF_DELAY_AUTO, &status), nullptr);
    EXPECT_EQ(status, VOX_REF_DELAY_ERR_RANGE);
    EXPECT_EQ(vox_ref_delay_create(VOX_REF_DELAY_LIMIT_MAX_SAMPLES + 1, VOX_REF_DELAY_AUTO, &status), nullptr);
    EXPECT_EQ(status, VOX_REF_DELAY_ERR_RANGE);

    // A raised maximum takes the larger delay.
    const AlignPtr raised = make_align(16000, 12000);
    EXPECT_EQ(vox_ref_delay_max_samples(raised.get()), 16000);

    const AlignPtr align = make_align(0, 100);
    EXPECT_EQ(vox_ref_delay_max_samples(align.get()), VOX_REF_DELAY_DEFAULT_MAX_SAMPLES);
    const VoxRefDelayState before = state_of(align.get());
    EXPECT_EQ(vox_ref_delay_set_delay(align.get(), -3), VOX_REF_DELAY_ERR_RANGE);
    EXPECT_EQ(vox_ref_delay_set_delay(align.get(), VOX_REF_DELAY_DEFAULT_MAX_SAMPLES + 1), VOX_REF_DELAY_ERR_RANGE);
    EXPECT_EQ(vox_ref_delay_set_delay(nullptr, 0), VOX_REF_DELAY_ERR_ARGUMENT);
    std::vector<int16_t> block(kBlock, 5), out(kBlock, 77);
    EXPECT_EQ(vox_ref_delay_process(align.get(), nullptr, block.data(), out.data()), VOX_REF_DELAY_ERR_ARGUMENT);
    EXPECT_EQ(vox_ref_delay_process(align.get(), block.data(), block.data(), nullptr), VOX_REF_DELAY_ERR_ARGUMENT);
    EXPECT_EQ(out, std::vector<int16_t>(kBlock, 77));
    const VoxRefDelayState after = state_of(align.get());
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(vox_ref_delay_get_state(align.get(), nullptr), VOX_REF_DELAY_ERR_ARGUMENT);
    EXPECT_EQ(vox_ref_delay_max_samples(nullptr), 0);
    vox_ref_delay_destroy(nullptr);
}

TEST(RefDelay, ResetStartsAfreshInItsMode) {
    const EchoScene scene = make_scene({FarEnd::noise, 3.0, {{0.0, ms_to_samples(100)}}});
    const AlignPtr align = make_align(0, VOX_REF_DELAY_AUTO);
    const Trace first = run_scene(align.get(), scene);
    ASSERT_EQ(vox_ref_delay_reset(align.get()), VOX_REF_DELAY_OK);
    EXPECT_EQ(state_of(align.get()).delay_samples, 0);
    EXPECT_EQ(state_of(align.get()).estimate_samples, -1);
    const Trace second = run_scene(align.get(), scene);
    EXPECT_EQ(first.aligned, second.aligned);
    EXPECT_EQ(first.delay_after_block, second.delay_after_block);
}

// Every block path (cold start, analysis, a move with its crossfade, a
// silent reference, a fixed delay) without one allocation.
TEST(RefDelay, BlockCallsAllocateNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting unavailable under a sanitizer";
    const EchoScene scene = make_scene({FarEnd::noise, 3.0, {{0.0, ms_to_samples(200)}, {1.5, ms_to_samples(90)}}});
    const AlignPtr align = make_align(0, VOX_REF_DELAY_AUTO);
    std::vector<int16_t> out(kBlock), silent(kBlock, 0);
    VoxRefDelayState state{};
    const size_t before = vox_test::allocation_count();
    for (size_t b = 0; b + 1 < scene.mic.size() / kBlock; ++b) {
        vox_ref_delay_process(align.get(), &scene.mic[b * kBlock], &scene.far[b * kBlock], out.data());
        vox_ref_delay_get_state(align.get(), &state);
    }
    vox_ref_delay_process(align.get(), silent.data(), silent.data(), out.data());
    vox_ref_delay_set_delay(align.get(), 500);
    vox_ref_delay_process(align.get(), &scene.mic[0], &scene.far[0], out.data());
    vox_ref_delay_reset(align.get());
    const size_t after = vox_test::allocation_count();
    EXPECT_EQ(after, before);
    EXPECT_GE(state.delay_changes, 2u) << "the scene should have exercised a move";
}

}  // namespace
