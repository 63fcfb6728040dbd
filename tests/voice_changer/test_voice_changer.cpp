// The voice changer on fresh stream objects: dispatch, conversion, the
// spectral voices, the pitch shifter and the stream's continuity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "audio_vc.h"
#include "test_signal.h"
#include "voice_changer.h"

namespace {

using vox::kBins;
using vox::kBlockSamples;
using vox::kFramesPerBlock;
using vox::SpectrumBlock;
using Block = std::vector<int16_t>;

// Builds a new stream for each use, so that no history passes from one test to another. With
// `initialised` false init() is left out, for the case where the first "uncle" call has to prepare
// the tables.
std::unique_ptr<vox::VoiceChanger> fresh_stream(bool initialised = true) {
    auto stream = std::make_unique<vox::VoiceChanger>();
    if (initialised) {
        EXPECT_EQ(stream->init(), 0);
    }
    return stream;
}

Block run(vox::VoiceChanger& stream, const Block& in, const char* effect) {
    Block out(kBlockSamples);
    stream.process(in.data(), out.data(), effect);
    return out;
}

Block constant_block(int16_t value) { return Block(kBlockSamples, value); }

// A spectrum pair (real plane, imaginary plane), zero.
struct SpectrumPair {
    SpectrumBlock planes[2] = {};
    SpectrumBlock* data() { return planes; }
};

float total_energy(SpectrumPair& pair) { return vox::calculate_energy(pair.data()); }

// ------------------------------------------------------------ stream and dispatch

TEST(VoiceChangerStream, FirstPassThroughCallOfAConstantBlock) {
    // A new stream has no history, so the first kDelaySamples outputs are zero. From there on the
    // constant returns, and since the conversion truncates toward zero, a value just under 1000
    // comes out as 999.
    auto stream = fresh_stream();
    const Block out = run(*stream, constant_block(1000), "none");
    for (int i = 0; i < vox::kDelaySamples; ++i) ASSERT_EQ(out[i], 0) << i;
    for (int i = vox::kDelaySamples; i < kBlockSamples; ++i)
        ASSERT_TRUE(out[i] == 1000 || out[i] == 999) << i << ": " << out[i];
}

TEST(VoiceChangerStream, NamesNotInTheTableAllPassThroughIdentically) {
    const Block signal = vox_test::varied_signal(4, 11);
    auto reference = fresh_stream();
    // One reference stream runs the four blocks in order; each name then gets a stream of its own
    // and the same blocks, since the output depends on earlier blocks as well.
    std::vector<Block> expected;
    for (int b = 0; b < 4; ++b)
        expected.push_back(run(
            *reference, Block(signal.begin() + b * kBlockSamples, signal.begin() + (b + 1) * kBlockSamples), "none"));
    const std::string long_name(5000, 'x');
    // Near misses of the real names in case, spaces and length, then empty, null, 5000 characters
    // and a byte outside ASCII. long_name has to outlive the pointer stored here.
    const char* names[] = {"Robot", "robot ", " joker", "UNCLE", "uncl", "", nullptr, long_name.c_str(), "robot\xff"};
    for (const char* name : names) {
        auto stream = fresh_stream();
        for (int b = 0; b < 4; ++b) {
            const Block in(signal.begin() + b * kBlockSamples, signal.begin() + (b + 1) * kBlockSamples);
            EXPECT_EQ(run(*stream, in, name), expected[b]) << "name " << (name ? name : "(null)") << " block " << b;
        }
    }
}

TEST(VoiceChangerStream, PassThroughDelaysAnImpulseByExactly384Samples) {
    auto stream = fresh_stream();
    Block in(kBlockSamples, 0);
    in[100] = 20000;
    const Block first = run(*stream, in, "none");
    for (int i = 0; i < kBlockSamples; ++i) {
        if (i == 100 + vox::kDelaySamples) EXPECT_NEAR(first[i], 20000, 1);
        else EXPECT_EQ(first[i], 0) << i;
    }
    in[100] = 0;
    in[900] = -12345;  // lands in the next block at 900 + 384 - 1024
    // The output of this call is dropped: the impulse at 900 is due at 1284, which is place 260 of
    // the next block.
    run(*stream, in, "none");
    const Block next = run(*stream, Block(kBlockSamples, 0), "none");
    for (int i = 0; i < kBlockSamples; ++i) {
        if (i == 900 + vox::kDelaySamples - kBlockSamples) EXPECT_NEAR(next[i], -12345, 1);
        else EXPECT_EQ(next[i], 0) << i;
    }
}

TEST(VoiceChangerStream, OutputMayBeTheInputBuffer) {
    const Block signal = vox_test::varied_signal(3, 5);
    for (const char* effect : {"robot", "joker", "uncle", "none"}) {
        auto separate = fresh_stream();
        auto in_place = fresh_stream();
        for (int b = 0; b < 3; ++b) {
            Block in(signal.begin() + b * kBlockSamples, signal.begin() + (b + 1) * kBlockSamples);
            // Comes first because the in-place call overwrites `in`, which then holds the output
            // to compare with what a separate buffer received.
            const Block expected = run(*separate, in, effect);
            in_place->process(in.data(), in.data(), effect);
            EXPECT_EQ(in, expected) << effect << " block " << b;
        }
    }
}

TEST(VoiceChangerStream, SpectralPathsContinueSeamlesslyAfterUncle) {
    // The analysis and synthesis advance on every call (and "uncle" leaves
    // the spectra alone), so a stream that switches from "uncle" gives exactly
    // what a stream that passed the audio through before the switch gives: no
    // start-up gap.
    const Block signal = vox_test::varied_signal(5, 3);
    auto block = [&](int b) {
        return Block(signal.begin() + b * kBlockSamples, signal.begin() + (b + 1) * kBlockSamples);
    };
    for (const char* next : {"robot", "none"}) {
        auto switched = fresh_stream();
        auto steady = fresh_stream();
        // Three blocks give both streams the same audio history under different effects; blocks 3
        // and 4 must then agree exactly under the same effect.
        for (int b = 0; b < 3; ++b) {
            run(*switched, block(b), "uncle");
            run(*steady, block(b), "none");
        }
        for (int b = 3; b < 5; ++b) EXPECT_EQ(run(*switched, block(b), next), run(*steady, block(b), next)) << next;
    }
}

TEST(VoiceChangerStream, VcInitTwiceKeepsTheHistory) {
    auto stream = fresh_stream();
    // Gives the buffers and the shifter something to lose; on a stream still at zero, an init()
    // that cleared them would go unnoticed.
    run(*stream, constant_block(3000), "uncle");
    auto before = fresh_stream();
    // `before` serves as a container for a snapshot, taken after the audio and before the repeated
    // init() calls. memcmp compares bytes, so even a zero of the other sign would count as a
    // change.
    std::memcpy(before->inbuffer, stream->inbuffer, sizeof before->inbuffer);
    std::memcpy(before->outbuffer, stream->outbuffer, sizeof before->outbuffer);
    before->shifter = stream->shifter;
    EXPECT_EQ(stream->init(), 0);
    EXPECT_EQ(stream->init(), 0);
    EXPECT_EQ(std::memcmp(stream->inbuffer, before->inbuffer, sizeof before->inbuffer), 0);
    EXPECT_EQ(std::memcmp(stream->outbuffer, before->outbuffer, sizeof before->outbuffer), 0);
    EXPECT_EQ(std::memcmp(&stream->shifter, &before->shifter, sizeof before->shifter), 0);
}

TEST(VoiceChangerStream, UncleBeforeVcInitPreparesItsTablesOnFirstUse) {
    const Block signal = vox_test::varied_signal(3, 9);
    auto early = fresh_stream(false);
    auto initialised = fresh_stream(true);
    for (int b = 0; b < 3; ++b) {
        const Block in(signal.begin() + b * kBlockSamples, signal.begin() + (b + 1) * kBlockSamples);
        EXPECT_EQ(run(*early, in, "uncle"), run(*initialised, in, "uncle")) << b;
    }
}

TEST(VoiceChangerConversion, SaturatesAndTruncatesTowardZero) {
    struct Case {
        float x;
        int16_t expected;
    };
    // Scaling by 32768 puts 1.0 one past the int16 range, so it saturates to 32767, while -1.0
    // gives -32768 exactly. Truncation takes 0.99999 (32767.67) to 32767 and -1.5 steps to -1,
    // where rounding down would give -2. NaN has no order to clamp by and is pinned to 0.
    const Case cases[] = {
        {1.0f, 32767},
        {1.5f, 32767},
        {0.99999f, 32767},
        {32767.0f / 32768.0f, 32767},
        {-1.0f, -32768},
        {-1.0001f, -32768},
        {-7.0f, -32768},
        {0.5f / 32768.0f, 0},
        {-0.5f / 32768.0f, 0},
        {-1.5f / 32768.0f, -1},
        {1.5f / 32768.0f, 1},
        {0.0f, 0},
        {-0.0f, 0},
        {INFINITY, 32767},
        {-INFINITY, -32768},
        {NAN, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(vox::vc_output_sample(c.x), c.expected) << c.x;
}

// ------------------------------------------------------------ Convertor

TEST(Convertor, ZeroSpectraOnlyShiftTheAccumulator) {
    vox::Convertor convertor;
    std::vector<float> acc(vox::kSpanSamples);
    // Value i + 1 at place i makes the shift readable: after one block place 0 holds 1025, which
    // stood at place 1024. The places behind the history are cleared, and the zero spectra add
    // nothing to them.
    for (int i = 0; i < vox::kSpanSamples; ++i) acc[i] = static_cast<float>(i + 1);
    convertor.postprocess(acc.data());
    for (int i = 0; i < vox::kHistorySamples; ++i) EXPECT_EQ(acc[i], static_cast<float>(i + 1025)) << i;
    for (int i = vox::kHistorySamples; i < vox::kSpanSamples; ++i) EXPECT_EQ(acc[i], 0.0f) << i;
}

TEST(Convertor, AnImpulseComesBackAtItsPlaceTimesOneAndAHalf) {
    vox::Convertor convertor;
    std::vector<float> span(vox::kSpanSamples, 0.0f), acc(vox::kSpanSamples, 0.0f);
    span[700] = 1.0f;
    const std::vector<float> span_before = span;
    convertor.preprocess(span.data());
    // preprocess has to leave its input alone, and postprocess the spectra; both are compared with
    // copies taken before.
    EXPECT_EQ(span, span_before);
    SpectrumBlock spec_before[2];
    std::memcpy(spec_before, convertor.spec, sizeof spec_before);
    convertor.postprocess(acc.data());
    EXPECT_EQ(std::memcmp(spec_before, convertor.spec, sizeof spec_before), 0);
    for (int i = 0; i < vox::kSpanSamples; ++i) EXPECT_NEAR(acc[i], i == 700 ? 1.5f : 0.0f, 1e-6) << i;
}

TEST(Convertor, AConstantSpanComesBackTimesOneAndAHalf) {
    vox::Convertor convertor;
    std::vector<float> span(vox::kSpanSamples, 0.25f), acc(vox::kSpanSamples, 0.0f);
    for (int call = 0; call < 2; ++call) {
        convertor.reset();
        convertor.preprocess(span.data());
        convertor.postprocess(acc.data());
        // The first 384 places of the first call lack the frames of an earlier block. `acc` is
        // kept through reset(), so the second call completes them from the tail of the first, and
        // 0.25 comes back as 0.25 * 1.5 = 0.375 from place 0.
        for (int i = call == 0 ? 384 : 0; i < kBlockSamples; ++i)
            EXPECT_NEAR(acc[i], 0.375f, 2e-7) << "call " << call << " place " << i;
    }
}

// ------------------------------------------------------------ robot and joker

TEST(SpectralVoices, RobotMovesBinFiveToBinNine) {
    SpectrumPair pair;
    // One bin with parts 3 and 4 is moved up by four and nothing is removed, so the gain is 1
    // within rounding and both parts keep their values.
    pair.planes[0][5][0] = 3.0f;
    pair.planes[1][5][0] = 4.0f;
    vox::VC_robot(pair.data(), nullptr, *std::make_unique<vox::PitchShifter>());
    for (int b = 0; b < kBins; ++b)
        for (int f = 0; f < kFramesPerBlock; ++f) {
            const bool target = b == 9 && f == 0;
            EXPECT_NEAR(pair.planes[0][b][f], target ? 3.0f : 0.0f, 3e-7) << b << "," << f;
            EXPECT_NEAR(pair.planes[1][b][f], target ? 4.0f : 0.0f, 4e-7) << b << "," << f;
        }
}

TEST(SpectralVoices, JokerStretchesBinFortyToSixtyFourAndSixtyFive) {
    SpectrumPair pair;
    // Targets 64 and 65 both read source 40, since 64 / 1.6 = 40 and 65 / 1.6 = 40.6. Each is
    // multiplied by 3, the root of the summed squares grows from 1 to 4.243, and the gain 1 /
    // 4.243 turns 3 into 0.7071.
    pair.planes[0][40][3] = 1.0f;
    vox::VC_joker(pair.data(), nullptr, *std::make_unique<vox::PitchShifter>());
    for (int b = 0; b < kBins; ++b)
        for (int f = 0; f < kFramesPerBlock; ++f) {
            const bool target = (b == 64 || b == 65) && f == 3;
            EXPECT_NEAR(pair.planes[0][b][f], target ? 0.70710677f : 0.0f, 1e-6) << b << "," << f;
            EXPECT_EQ(pair.planes[1][b][f], 0.0f);
        }
    EXPECT_NEAR(total_energy(pair), 1.0f, 1e-6);
}

TEST(SpectralVoices, WhatTheVoicesRemoveLeavesSilence) {
    struct Case {
        const char* effect;
        vox::EffectFn fn;
        int first, last;
    };
    // The robot drops bins 0..4 and those from 150 up. For the joker, sources 0..5 feed targets
    // 0..9, which it clears: target 9 reads source 5 and target 10 already reads 6.
    const Case cases[] = {
        {"robot", vox::VC_robot, 0, 4},
        {"robot", vox::VC_robot, 150, 256},
        {"joker", vox::VC_joker, 0, 5},
    };
    for (const Case& c : cases) {
        SpectrumPair pair;
        for (int b = c.first; b <= c.last; ++b)
            for (int f = 0; f < kFramesPerBlock; ++f) {
                pair.planes[0][b][f] = 0.5f + b;
                pair.planes[1][b][f] = -0.25f * f;
            }
        c.fn(pair.data(), nullptr, *std::make_unique<vox::PitchShifter>());
        const float* values = &pair.planes[0][0][0];
        // With nothing left the gain is the old energy over 1e-7, large but finite, and zero times
        // it stays zero; an infinite gain would give NaN here.
        for (int n = 0; n < 2 * vox::kPlaneFloats; ++n)
            ASSERT_EQ(values[n], 0.0f) << c.effect << " bins " << c.first << ".." << c.last;
    }
}

TEST(SpectralVoices, BothVoicesKeepTheBlockEnergy) {
    const unsigned seed = 4242;
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (vox::EffectFn fn : {vox::VC_robot, vox::VC_joker}) {
        SpectrumPair pair;
        float* values = &pair.planes[0][0][0];
        for (int n = 0; n < 2 * vox::kPlaneFloats; ++n) values[n] = normal(rng);
        const float before = total_energy(pair);
        fn(pair.data(), nullptr, *std::make_unique<vox::PitchShifter>());
        EXPECT_NEAR(total_energy(pair) / before, 1.0f, 1e-5) << "seed " << seed;
    }
}

TEST(SpectralVoices, InterpolateMapsTargetBinsToTheirSources) {
    struct Case {
        float ratio;
        int limit;
    };
    // `limit` is the first target bin that must be zero. At 0.5 it is 257 * 0.5 cut to 128, at
    // ratios of 1 and above it is capped at the 257 bins, and at zero, negative or NaN ratios the
    // whole spectrum is cleared.
    const Case cases[] = {{1.6f, 257}, {1.0f, 257}, {2.5f, 257}, {0.5f, 128}, {0.0f, 0}, {-1.0f, 0}, {NAN, 0}};
    for (const Case& c : cases) {
        SpectrumPair pair;
        for (int b = 0; b < kBins; ++b)
            for (int f = 0; f < kFramesPerBlock; ++f) {
                // The real plane carries the bin number and the imaginary plane the bin and the
                // frame, so a value taken from a wrong bin, frame or plane shows. The 1000 per
                // frame exceeds the highest bin, 256, which keeps the two apart.
                pair.planes[0][b][f] = static_cast<float>(b);
                pair.planes[1][b][f] = static_cast<float>(-b - 1000 * f);
            }
        vox::interpolate(pair.data(), c.ratio);
        for (int j = 0; j < kBins; ++j)
            for (int f = 0; f < kFramesPerBlock; ++f) {
                if (j >= c.limit) {
                    ASSERT_EQ(pair.planes[0][j][f], 0.0f) << c.ratio << " bin " << j;
                    ASSERT_EQ(pair.planes[1][j][f], 0.0f) << c.ratio << " bin " << j;
                    continue;
                }
                const int source = static_cast<int>(static_cast<float>(j) / c.ratio);
                ASSERT_EQ(pair.planes[0][j][f], static_cast<float>(source)) << c.ratio << " bin " << j;
                ASSERT_EQ(pair.planes[1][j][f], static_cast<float>(-source - 1000 * f)) << c.ratio;
            }
    }
    // The joker's ratio: source bin floor(5 j / 8) for every target bin.
    for (int j = 0; j < kBins; ++j) EXPECT_EQ(static_cast<int>(static_cast<float>(j) / 1.6f), 5 * j / 8) << j;
}

// ------------------------------------------------------------ pitch shifter

TEST(PitchShifter, VcInitTables) {
    auto shifter = std::make_unique<vox::PitchShifter>();
    ASSERT_EQ(vox::vc_lib_init(*shifter), 0);
    EXPECT_NEAR(shifter->i_hann_win[0], 1.7817f, 1e-4);
    EXPECT_NEAR(shifter->i_hann_win[287], 1.78241f, 1e-5);
    EXPECT_NEAR(shifter->i_hann_win[80], 1.752472f, 1e-6);
    EXPECT_NEAR(shifter->i_hann_win[224], 1.804910f, 1e-6);
    for (int i = 0; i < 288; ++i) {
        EXPECT_GE(shifter->i_hann_win[i], shifter->i_hann_win[80]);
        EXPECT_LE(shifter->i_hann_win[i], shifter->i_hann_win[224]);
    }
    // The 1024 output places are spread over inputs 0..575 at a step of 575 / 1023, about 0.562.
    // The last one is compared exactly: it has to fall on the last input sample.
    EXPECT_EQ(shifter->xp[575], 575.0f);
    EXPECT_NEAR(shifter->interpolate_xp[1022], 574.4379f, 1e-4);
    EXPECT_EQ(shifter->interpolate_xp[1023], 575.0f);
    EXPECT_EQ(shifter->interpolate_xp[1], 575.0f / 1023.0f);
}

TEST(PitchShifter, ResamplingARampGivesTheOutputPlaces) {
    auto shifter = std::make_unique<vox::PitchShifter>();
    vox::vc_lib_init(*shifter);
    std::vector<float> ramp(576);
    // Each sample equals its own place, so interpolation has to return the place it was asked for.
    // Between 512 and 575 neighbouring floats are about 6.1e-5 apart, so the tolerance of 6e-5
    // accepts no deviation there.
    for (int i = 0; i < 576; ++i) ramp[i] = static_cast<float>(i);
    vox::interpolate_signal(*shifter, ramp.data(), 1024);
    EXPECT_EQ(shifter->new_yp[0], 0.0f);
    EXPECT_EQ(shifter->new_yp[1023], 575.0f);
    for (int i = 0; i < 1024; ++i) EXPECT_NEAR(shifter->new_yp[i], shifter->interpolate_xp[i], 6e-5) << i;
}

TEST(PitchShifter, MoveBuffer) {
    // `keep` values move from index `from` to the front and `fill` values of `src` follow. In the
    // first case 4 and 5 come from index 3, then 10, 11 and 12 go behind them, and the 6 at the
    // end stays.
    struct Case {
        int keep, from, fill;
        std::vector<float> expected;
    };
    const std::vector<float> src = {10, 11, 12};
    const Case cases[] = {
        {2, 3, 3, {4, 5, 10, 11, 12, 6}},  // move two, refill three, rest untouched
        {2, 3, 0, {4, 5, 0, 0, 0, 0}},     // no fill: the rest is cleared
        {6, 0, 0, {1, 2, 3, 4, 5, 6}},     // keep = length: nothing cleared
        {2, 4, -1, {5, 6, 3, 4, 5, 6}},    // negative fill: only moves
    };
    for (const Case& c : cases) {
        std::vector<float> buf = {1, 2, 3, 4, 5, 6};
        vox::move_buffer(buf.data(), 6, c.keep, c.from, c.fill, src.data());
        EXPECT_EQ(buf, c.expected) << "keep " << c.keep << " fill " << c.fill;
    }
}

TEST(PitchShifter, SilenceStaysSilentAndLeavesTheStateZero) {
    auto stream = fresh_stream();
    for (int b = 0; b < 3; ++b) EXPECT_EQ(run(*stream, constant_block(0), "uncle"), constant_block(0));
    // Silent output alone could hide leftovers in the shifter, so its buffers are checked as well.
    const vox::PitchShifter& s = stream->shifter;
    for (float v : s.in_buffer) ASSERT_EQ(v, 0.0f);
    for (float v : s.OLA_buffer) ASSERT_EQ(v, 0.0f);
    for (float v : s.OLA_no_win_buffer) ASSERT_EQ(v, 0.0f);
    for (float v : s.ideal_overlap) ASSERT_EQ(v, 0.0f);
}

TEST(PitchShifter, AConstantInputComesBackConstantFromTheThirdCall) {
    // On the second call places 0..283 still lack one segment of the first
    // call's missing history, so the output is constant from the third on.
    constexpr int16_t kValue = 8000;
    auto stream = fresh_stream();
    for (int call = 1; call <= 5; ++call) {
        const Block out = run(*stream, constant_block(kValue), "uncle");
        if (call < 3) continue;
        for (int i = 0; i < kBlockSamples; ++i) ASSERT_NEAR(out[i], kValue, 1) << "call " << call << " i " << i;
    }
}

TEST(PitchShifter, LowersTheFrequencyOfAToneBy575Over1023) {
    // Count rising zero crossings of a steady tone before and after "uncle":
    // their rate falls by the resampling ratio, the duration stays.
    constexpr int kBlocks = 24;
    constexpr double kToneHz = 400.0;
    // After four blocks of settling, 20 blocks of 1024 samples at 16 kHz last 1.28 s: about 512
    // rising crossings at 400 Hz and 288 at 224.8 Hz. The tolerance of 0.01 is some five
    // crossings.
    auto stream = fresh_stream();
    long crossings_in = 0, crossings_out = 0;
    int16_t previous_in = 0, previous_out = 0;
    for (int b = 0; b < kBlocks; ++b) {
        Block in(kBlockSamples);
        for (int i = 0; i < kBlockSamples; ++i)
            in[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * kToneHz * (b * kBlockSamples + i) / 16000.0));
        const Block out = run(*stream, in, "uncle");
        if (b < 4) continue;  // let the stream settle
        for (int i = 0; i < kBlockSamples; ++i) {
            // The comparison adds 1 when the sign turns from negative to non-negative. The
            // previous samples carry over from block to block, so a crossing at a block edge is
            // counted too.
            crossings_in += previous_in < 0 && in[i] >= 0;
            crossings_out += previous_out < 0 && out[i] >= 0;
            previous_in = in[i];
            previous_out = out[i];
        }
    }
    const double ratio = static_cast<double>(crossings_out) / static_cast<double>(crossings_in);
    EXPECT_NEAR(ratio, 575.0 / 1023.0, 0.01) << crossings_out << " / " << crossings_in;
}

TEST(PitchShifter, SimilaritySearchChoosesTheStart) {
    struct Case {
        const char* what;
        int base;
        int target_offset;  // ideal_overlap copies in_buffer from base + this (-1: zero)
        float target_bias;  // added to every target value
        int expected;
    };
    // A match returns base + offset, 512 + 41 = 553. In the last case the samples lie within
    // -0.3..0.3 and the target is raised by 2, so each difference is at least 1.4; no candidate
    // gets under the limit and the base comes back.
    const Case cases[] = {
        {"zero target, zero history: offset 0 wins the tie", 0, -1, 0.0f, 0},
        {"exact match at offset 17", 0, 17, 0.0f, 17},
        {"exact match in the second segment", 512, 41, 0.0f, 553},
        {"every error at or above the limit: nominal start", 512, 17, 2.0f, 512},
    };
    for (const Case& c : cases) {
        auto shifter = std::make_unique<vox::PitchShifter>();
        vox::vc_lib_init(*shifter);
        // The first case keeps in_buffer as built, where the offsets fit equally well and the
        // lowest has to win. The others get an uneven signal, so that neighbouring offsets look
        // different.
        if (c.target_offset >= 0 || c.base > 0)
            for (int i = 0; i < vox::kInBufferSamples; ++i)
                shifter->in_buffer[i] = 0.3f * std::sin(0.05f * static_cast<float>(i * i % 1000));
        for (int k = 0; k < 288; ++k)
            shifter->ideal_overlap[k] =
                (c.target_offset < 0 ? 0.0f : shifter->in_buffer[c.base + c.target_offset + k]) + c.target_bias;
        EXPECT_EQ(vox::best_segment_start(*shifter, c.base), c.expected) << c.what;
    }
}

}  // namespace
