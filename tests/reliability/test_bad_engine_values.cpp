// Engines that return garbage: NaN, infinities, huge and subnormal values in
// each of their three output arrays. Every conversion to an integer is
// defined, every scaled state saturates, the output stays in range, and the
// stream is back to normal as soon as the bad frames have left the
// overlap-add accumulator (the 384 samples after the bad call).
//
// What comes out, per output array:
//  - mask logits: NaN gives a NaN mask, so the call's 1024 processed samples
//    and the first 384 of the next call are NaN: the echo canceller gives 0
//    there, the noise suppressor counts them as silence in its blend (the
//    dry share of the mix alone); +inf and huge positive logits act as a
//    mask of 1, -inf and huge negative ones as 0, subnormal ones as 0.5.
//  - hidden and cell state: they do not reach the audio. Scaled to 16 bits
//    they saturate (NaN 0, +inf and huge 32767, -inf and huge -32768,
//    subnormal 0) and the engine receives that next call; the noise
//    suppressor's float path hands the engine back what it returned when it
//    is finite, and otherwise what the 16-bit path would give: NaN 0, +-inf
//    +-1 (hidden) or +-1024 (cell).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "audio_aec_work.h"
#include "audio_ns_work.h"
#include "scripted_engine.h"
#include "test_signal.h"

namespace {

using vox_test::EngineOp;
using vox_test::ScriptedEngine;
using Block = std::vector<int16_t>;

constexpr int kBlock = 1024;
constexpr int kDelay = 384;
constexpr int kCalls = 3;
constexpr unsigned kMix = 60;  // noise suppressor: a blend of both signals

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct BadValue {
    const char* name;
    float value;
    int16_t state16;     // the value as a saturated 16-bit state, any scale
    float finite_logit;  // a finite logit giving the same mask (not for NaN)
    float hidden_float;  // what the float path feeds back as hidden state
    float cell_float;    // and as cell state
};
const BadValue kBadValues[] = {
    {"NaN", kNaN, 0, 0.0f, 0.0f, 0.0f},
    {"+inf", kInf, 32767, 100.0f, 1.0f, 1024.0f},
    {"-inf", -kInf, -32768, -1000.0f, -1.0f, -1024.0f},
    {"huge", 3.0e38f, 32767, 100.0f, 3.0e38f, 3.0e38f},
    {"-huge", -3.0e38f, -32768, -1000.0f, -3.0e38f, -3.0e38f},
    {"subnormal", 1.0e-40f, 0, 0.0f, 1.0e-40f, 1.0e-40f},
    {"-subnormal", -1.0e-40f, 0, 0.0f, -1.0e-40f, -1.0e-40f},
};

enum Role { kHidden = 0, kCell = 1, kLogits = 2 };
const char* const kRoleNames[] = {"hidden state", "cell state", "mask logits"};

enum class Lib { ns_int16, ns_float32, aec };

struct Run {
    Block out[kCalls];
    std::vector<unsigned char> hidden_seen, cell_seen;  // state tensors of the second call
};

// Three calls on a voiced signal; in the first the engine returns `value`
// in every place of the array of `role` (role -1: all outputs ordinary).
Run run(Lib lib, int role, float value) {
    const int logits_count = lib == Lib::aec ? 3 * 2056 : 2056;
    const int state_count = lib == Lib::aec ? 384 : 2056;
    // Where each role sits among the engine's outputs.
    int slot[3] = {0, 1, 2};
    if (lib == Lib::ns_float32) slot[kLogits] = 0, slot[kHidden] = 1, slot[kCell] = 2;

    ScriptedEngine engine;
    engine.set_output_sizes(slot[kLogits] == 0 ? logits_count : state_count, state_count,
                            slot[kLogits] == 2 ? logits_count : state_count);
    engine.set_output_script([=](size_t call, const NnTensorRef*, float* const out[3]) {
        for (int i = 0; i < state_count; ++i) {
            out[slot[kHidden]][i] = 0.25f;
            out[slot[kCell]][i] = 0.5f;
        }
        for (int i = 0; i < logits_count; ++i)
            out[slot[kLogits]][i] = static_cast<float>((i * 5 + call) % 23) * 0.25f - 2.5f;
        if (call == 0 && role >= 0) {
            const int count = role == kLogits ? logits_count : state_count;
            for (int i = 0; i < count; ++i) out[slot[role]][i] = value;
        }
    });

    const std::vector<int16_t> signal = vox_test::varied_signal(kCalls, 0xBADu);
    Run result;
    if (lib == Lib::aec) {
        auto stream = std::make_unique<vox::EchoCanceller>();
        EXPECT_EQ(stream->open(engine.engine(), 1, 2, 3, 4, 5), 0);
        for (int c = 0; c < kCalls; ++c) {
            result.out[c].assign(kBlock, 0);
            EXPECT_EQ(stream->process(&signal[c * kBlock], &signal[((c + 1) % kCalls) * kBlock], result.out[c].data()),
                      0);
        }
    } else {
        auto stream = std::make_unique<vox::ns::NoiseSuppressor>();
        EXPECT_EQ(stream->open(engine.engine(), 1, 2, 3, 4, 5), 0);
        for (int c = 0; c < kCalls; ++c) {
            result.out[c].assign(kBlock, 0);
            const int16_t* in = &signal[c * kBlock];
            EXPECT_EQ(lib == Lib::ns_int16 ? stream->process(in, result.out[c].data(), kMix)
                                           : stream->process_float32(in, result.out[c].data(), kMix),
                      0);
        }
    }
    const auto forwards = engine.calls_of(EngineOp::forward);
    EXPECT_EQ(forwards.size(), static_cast<size_t>(kCalls));
    const size_t first_state = lib == Lib::aec ? 2 : 1;  // after the feature tensors
    result.hidden_seen = forwards[1]->tensors[first_state];
    result.cell_seen = forwards[1]->tensors[first_state + 1];
    return result;
}

Block slice(const Block& block, int from, int to) { return Block(block.begin() + from, block.begin() + to); }

// The noise suppressor's output of call `call` with no processed signal: the
// dry share (1 - mix/100) of the input delayed by 384 samples.
Block dry_share(int call) {
    const std::vector<int16_t> signal = vox_test::varied_signal(kCalls, 0xBADu);
    Block out(kBlock);
    for (int n = 0; n < kBlock; ++n) {
        const long source = long(call) * kBlock + n - kDelay;
        const float dry = source < 0 ? 0.0f : static_cast<float>(signal[size_t(source)]) * (1.0f / 32768.0f);
        out[size_t(n)] = vox::ns::blend_sample(0.0f, 1.5f, dry, static_cast<float>(kMix) / 100.0f);
    }
    return out;
}

void check_library(Lib lib) {
    const Run ordinary = run(lib, -1, 0.0f);
    for (int c = 0; c < kCalls; ++c)
        ASSERT_NE(ordinary.out[c], Block(kBlock, 0)) << "the ordinary run must not be silent";
    for (const BadValue& bad : kBadValues) {
        for (int role = kHidden; role <= kLogits; ++role) {
            SCOPED_TRACE(testing::Message() << bad.name << " in the " << kRoleNames[role]);
            const Run got = run(lib, role, bad.value);
            for (const Block& out : got.out)
                for (int16_t s : out) ASSERT_GT(s, -32768) << "out of range";

            if (role != kLogits) {
                // The audio does not depend on the states.
                for (int c = 0; c < kCalls; ++c) EXPECT_EQ(got.out[c], ordinary.out[c]) << "call " << c;
                const std::vector<unsigned char>& seen = role == kHidden ? got.hidden_seen : got.cell_seen;
                if (lib == Lib::ns_float32) {
                    ASSERT_EQ(seen.size(), 384 * sizeof(float));
                    const float want = role == kHidden ? bad.hidden_float : bad.cell_float;
                    for (int i = 0; i < 384; ++i)
                        EXPECT_EQ(std::memcmp(&seen[i * sizeof(float)], &want, sizeof(float)), 0)
                            << "the float state handed back, place " << i;
                } else {
                    ASSERT_EQ(seen.size(), 384 * sizeof(int16_t));
                    std::vector<int16_t> values(384);
                    std::memcpy(values.data(), seen.data(), seen.size());
                    EXPECT_EQ(values, std::vector<int16_t>(384, bad.state16));
                }
            } else if (std::isnan(bad.value)) {
                // Where the processed signal is NaN: silence from the echo
                // canceller, the dry share of the blend from the suppressor.
                const Block silent = lib == Lib::aec ? Block(kBlock, 0) : dry_share(0);
                EXPECT_EQ(got.out[0], silent);
                EXPECT_EQ(slice(got.out[1], 0, kDelay),
                          lib == Lib::aec ? Block(kDelay, 0) : slice(dry_share(1), 0, kDelay));
                EXPECT_EQ(slice(got.out[1], kDelay, kBlock), slice(ordinary.out[1], kDelay, kBlock));
                EXPECT_EQ(got.out[2], ordinary.out[2]);
            } else {
                const Run finite = run(lib, role, bad.finite_logit);
                for (int c = 0; c < kCalls; ++c) EXPECT_EQ(got.out[c], finite.out[c]) << "call " << c;
            }
        }
    }
}

TEST(BadEngineValues, NoiseSuppressor16BitPath) { check_library(Lib::ns_int16); }
TEST(BadEngineValues, NoiseSuppressorFloatPath) { check_library(Lib::ns_float32); }
TEST(BadEngineValues, EchoCanceller) { check_library(Lib::aec); }

}  // namespace
