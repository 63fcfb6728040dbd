// The echo canceller's stream object with a scripted engine: what it hands
// the engine, what it makes of the engine's outputs, the failure lines and
// the guarantee that a failed call changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio_aec_work.h"
#include "child_process.h"
#include "echo_canceller.h"
#include "fast_math.h"
#include "scripted_engine.h"
#include "test_signal.h"

namespace {

using vox::AecStreamState;
using vox::EchoCanceller;
using vox::kBlockSamples;
using vox::kFeatureValues;
using vox::kStateValues;
using vox_test::EngineOp;
using vox_test::ScriptedEngine;
using Block = std::vector<int16_t>;

// For logit 100, exp(-100) is about 3.7e-44, far below the last bit of 1.0, so 1 / (1 + exp(-100))
// is exactly 1 and a mask built from it multiplies without rounding.
constexpr float kLogitOne = 100.0f;    // logistic gives exactly 1
// exp(100) is about 2.7e43 and overflows float to infinity, so the quotient becomes exactly 0.
// This holds because the exponential is taken in float; in double the result would be a tiny
// nonzero value.
constexpr float kLogitZero = -100.0f;  // ... and exactly 0

// Mask logits: one constant per plane (real part, imaginary part, magnitude).
std::vector<float> plane_logits(float l0, float l1, float l2) {
    std::vector<float> logits(kFeatureValues);
    // The 6168 values split into three planes of 2056 (257 x 8): indexes 0 to 2055 take l0, 2056
    // to 4111 take l1 and 4112 to 6167 take l2.
    for (int i = 0; i < kFeatureValues; ++i) logits[i] = i < 2056 ? l0 : (i < 4112 ? l1 : l2);
    return logits;
}

// An engine whose outputs are fixed: hidden and cell state constant, masks
// from the given logits.
void set_fixed_outputs(ScriptedEngine& engine, std::vector<float> logits, float hidden = 0.25f, float cell = 1.0f) {
    // The argument order is hidden state, cell state, mask logits, the same numbering 0, 1, 2 that
    // act_forward_lacks_output uses to drop one of them.
    engine.set_outputs(std::vector<float>(kStateValues, hidden), std::vector<float>(kStateValues, cell),
                       std::move(logits));
}

// Returns the stream on the heap, so the state's address that open handed to the engine stays
// valid when the pointer is moved to the caller. The values 11 to 15 are distinct so that a
// swapped argument shows. A failed open is recorded here but does not stop the test.
std::unique_ptr<EchoCanceller> opened_stream(ScriptedEngine& engine) {
    auto stream = std::make_unique<EchoCanceller>();
    EXPECT_EQ(stream->open(engine.engine(), 11, 12, 13, 14, 15), 0);
    return stream;
}

// Copies one block out of a longer signal. There is no range check, so the signal must hold at
// least (index + 1) * kBlockSamples samples.
Block block_of(const std::vector<int16_t>& signal, int index) {
    return Block(signal.begin() + index * kBlockSamples, signal.begin() + (index + 1) * kBlockSamples);
}

// The output starts as the pattern 0x5A5A rather than zeros, so a sample that process did not
// write cannot pass for silence. When a failure is expected, the returned block is that untouched
// pattern.
Block run(EchoCanceller& stream, const Block& mic, const Block& ref, int expected_result = 0) {
    Block out(kBlockSamples, 0x5A5A);
    EXPECT_EQ(stream.process(mic.data(), ref.data(), out.data()), expected_result);
    return out;
}

// Compares raw bytes, so a change in any part of the state counts, including parts that no test
// names. Floating-point contents must match bit for bit, not merely compare equal.
bool same_state(const AecStreamState& a, const AecStreamState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using vox_test::expect_child_ok;

// ----------------------------------------------------------- what the engine sees

TEST(AecOpen, PassesHostValuesAndTheFourInputDescriptors) {
    ScriptedEngine engine;
    auto stream = opened_stream(engine);
    // One open makes two engine calls, open_raw and then init_raw. The assertion stops the test
    // before calls() is indexed past its end.
    ASSERT_EQ(engine.calls().size(), 2u);
    const vox_test::EngineCall& open = engine.calls()[0];
    EXPECT_EQ(open.op, EngineOp::open_raw);
    EXPECT_EQ(open.engine, engine.engine());
    // The first of the five host values goes to open_raw by itself; the other four go to init_raw.
    EXPECT_EQ(open.host_values, std::vector<int32_t>{11});
    EXPECT_EQ(open.input_count, 4);
    // The engine gets the address of the handle inside the stream state and writes there directly.
    // That is why a failed open has to clear whatever was left in it.
    EXPECT_EQ(open.handle_address, &stream->state.nn_raw_handle);
    const vox_test::EngineCall& init = engine.calls()[1];
    EXPECT_EQ(init.op, EngineOp::init_raw);
    EXPECT_EQ(init.handle, ScriptedEngine::kDefaultHandle);
    // The last value, 1, does not come from the caller; the stream appends it after the four host
    // values.
    EXPECT_EQ(init.host_values, (std::vector<int32_t>{12, 13, 14, 15, 1}));
    EXPECT_EQ(stream->state.nn_raw_handle, ScriptedEngine::kDefaultHandle);
}

// The records as an engine reads them: 288 bytes each, little-endian words.
TEST(AecOpen, InputDescriptorsByteForByte) {
    struct Record {
        const char* name;
        int32_t words[8];  // dims[4], param_a, param_b, frac_bits, param_c
    };
    // The dimensions match the tensor sizes: 8 x 257 x 3 x 1 is 6168 values of 16 bits, or 12336
    // bytes, and 192 x 2 is 384 values, or 768 bytes. The fractional bits 14 and 4 match the
    // scales 16384 and 16 used for features and cell state; the hidden state declares 15 but is
    // scaled by 32767.
    const Record expected[4] = {
        {"mic", {8, 257, 3, 1, 16, 16, 14, 1}},
        {"lpb", {8, 257, 3, 1, 16, 16, 14, 1}},
        {"h0", {1, 192, 1, 2, 16, 2, 15, 1}},
        {"c0", {1, 192, 1, 2, 16, 2, 4, 1}},
    };
    ScriptedEngine engine;
    auto stream = opened_stream(engine);
    const auto& records = engine.calls()[0].in_cfg;
    ASSERT_EQ(records.size(), 4u);
    for (int r = 0; r < 4; ++r) {
        // Starting from zeros makes the rest of the 256-byte name field part of the comparison, so
        // leftover bytes after the name would fail. The eight words follow at offset 256 and end
        // at 256 + 32 = 288.
        unsigned char bytes[288] = {};
        std::memcpy(bytes, expected[r].name, std::strlen(expected[r].name));
        for (int w = 0; w < 8; ++w) {
            const uint32_t v = static_cast<uint32_t>(expected[r].words[w]);
            // Shifting writes the low byte first on a host of either byte order. For example 257
            // is 0x101 and becomes the bytes 1, 1, 0, 0.
            for (int b = 0; b < 4; ++b) bytes[256 + 4 * w + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        static_assert(sizeof(NnInputConfig) == 288, "record size");
        EXPECT_EQ(std::memcmp(&records[r], bytes, 288), 0) << "record " << r << " (" << expected[r].name << ")";
    }
}

// Checks pointers as well as sizes: the refs must point into the stream's work buffers, not into
// its state. This is what lets an engine overwrite its inputs without touching the stored hidden
// and cell states.
TEST(AecForward, TensorRefsCarryDataAndSizesInInputOrder) {
    ScriptedEngine engine;
    set_fixed_outputs(engine, plane_logits(0, 0, 0));
    auto stream = opened_stream(engine);
    const std::vector<int16_t> signal = vox_test::varied_signal(1, 3);
    run(*stream, block_of(signal, 0), block_of(signal, 0));
    const auto forwards = engine.calls_of(EngineOp::forward);
    ASSERT_EQ(forwards.size(), 1u);
    const auto& refs = forwards[0]->refs;
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_EQ(forwards[0]->handle, ScriptedEngine::kDefaultHandle);
    const void* data[4] = {stream->work.mic, stream->work.lpb, stream->work.h0, stream->work.c0};
    // 12336 is 6168 feature values of two bytes each and 768 is 384 state values of two bytes
    // each.
    const int32_t bytes[4] = {12336, 12336, 768, 768};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(refs[i].data, data[i]) << i;
        EXPECT_EQ(refs[i].bytes, bytes[i]) << i;
        EXPECT_EQ(refs[i].reserved0, 0) << i;
        EXPECT_EQ(refs[i].reserved12, 0) << i;
        EXPECT_EQ(refs[i].reserved16, 0) << i;
    }
}

// The features of each signal, from an AEC run on the spans by the test:
// 14 fractional bits, nearest with halves away from zero.
TEST(AecForward, FeaturesAreEachSignalsTanhPlanesInFixedPoint) {
    ScriptedEngine engine;
    set_fixed_outputs(engine, plane_logits(0, 0, 0));
    auto stream = opened_stream(engine);
    const std::vector<int16_t> mic = vox_test::varied_signal(2, 5);
    const std::vector<int16_t> ref = vox_test::varied_signal(2, 6);
    // These spans play the part of the stream's own history: zeros before the first block, then
    // moved on by one block per call.
    std::vector<float> mic_span(vox::kSpanSamples, 0.0f), ref_span(vox::kSpanSamples, 0.0f);
    auto expected = std::make_unique<vox::AEC>();
    for (int b = 0; b < 2; ++b) {
        run(*stream, block_of(mic, b), block_of(ref, b));
        // Source and destination are the same buffer, so advance_span has to work in place. The
        // second block's features then depend on the first block too, which tests the history and
        // not just one call.
        vox::advance_span(mic_span.data(), &mic[b * kBlockSamples], mic_span.data());
        vox::advance_span(ref_span.data(), &ref[b * kBlockSamples], ref_span.data());
        // The reset clears the reference AEC between blocks, so the spans are the sole carrier of
        // history and each block's expected features come from its span alone.
        expected->reset();
        expected->preprocess(mic_span.data(), ref_span.data());
        const auto& tensors = engine.calls_of(EngineOp::forward)[b]->tensors;
        // Each pointer starts at plane 3 and is read on through 6168 values, that is planes 3, 4
        // and 5 as one contiguous run.
        const float* planes[2] = {&expected->mic_feat[3][0][0], &expected->lpb_feat[3][0][0]};
        for (int input = 0; input < 2; ++input) {
            // The recorded tensors are byte vectors. Their length must be confirmed first because
            // the copy below reads exactly 12336 bytes.
            ASSERT_EQ(tensors[input].size(), 12336u);
            std::vector<int16_t> got(kFeatureValues);
            std::memcpy(got.data(), tensors[input].data(), 12336);
            for (int i = 0; i < kFeatureValues; ++i)
                ASSERT_EQ(got[i], std::lroundf(planes[input][i] * 16384.0f))
                    << "block " << b << " input " << input << " at " << i;
        }
    }
}

// ------------------------------------------------------- what it makes of the outputs

struct StateCase {
    // The same value is given to the engine as hidden and as cell output, so each row tests both
    // scales at once.
    float value;
    int16_t hidden;  // value * 32767, rounded and saturated
    int16_t cell;    // value * 16
};

// Places each case in its own position of both state outputs, runs one call and reads the stored
// fixed-point states, then runs a second call to see what the engine is handed back.
TEST(AecStates, ScaledRoundedAndSaturatedAndHandedBackNextCall) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows separate the two scales. 1.5 * 32767 is 49150.5 and saturates, while 1.5 * 16 is 24
    // and fits; 3000 * 16 is 48000, so there the cell saturates too. -1.0 gives -32767, and -32768
    // appears only by saturation. NaN becomes 0.
    const StateCase cases[] = {
        {0.0f, 0, 0},
        {0.5f, 16384, 8},        // 16383.5 rounds away from zero
        {-0.03125f, -1024, -1},  // -1023.97; cell -0.5 away from zero
        {1.0f, 32767, 16},
        {-1.0f, -32767, -16},
        {1.5f, 32767, 24},  // hidden saturates
        {-1.5f, -32768, -24},
        {3000.0f, 32767, 32767},  // both saturate
        {-3000.0f, -32768, -32768},
        {inf, 32767, 32767},
        {-inf, -32768, -32768},
        {nan, 0, 0},
    };
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    ScriptedEngine engine;
    std::vector<float> hidden(kStateValues, 0.0f), cell(kStateValues, 0.0f);
    for (int i = 0; i < n; ++i) hidden[i] = cell[i] = cases[i].value;
    engine.set_outputs(hidden, cell, plane_logits(0, 0, 0));
    auto stream = opened_stream(engine);
    const Block silence(kBlockSamples, 0);
    run(*stream, silence, silence);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(stream->state.h0[i], cases[i].hidden) << "value " << cases[i].value;
        EXPECT_EQ(stream->state.c0[i], cases[i].cell) << "value " << cases[i].value;
    }
    // The first call hands the engine the starting tables, the second the
    // states the first stored.
    run(*stream, silence, silence);
    // By now the state holds what the second call stored, yet it can stand for the first call's
    // result: the scripted outputs are fixed, so both calls store the same values.
    const auto forwards = engine.calls_of(EngineOp::forward);
    EXPECT_EQ(std::memcmp(forwards[0]->tensors[2].data(), vox::kStartH0, 768), 0);
    EXPECT_EQ(std::memcmp(forwards[0]->tensors[3].data(), vox::kStartC0, 768), 0);
    EXPECT_EQ(std::memcmp(forwards[1]->tensors[2].data(), stream->state.h0, 768), 0);
    EXPECT_EQ(std::memcmp(forwards[1]->tensors[3].data(), stream->state.c0, 768), 0);
}

// Gives nearly every position its own logit, so a mask written to the wrong plane, row or column
// shows up as a wrong value. The first three positions hold the cases with exact answers.
TEST(AecMasksFromLogits, LogisticInDoublePerPlaneAndPosition) {
    ScriptedEngine engine;
    std::vector<float> logits(kFeatureValues);
    // The ramp runs from -9 to just under 9 in steps of about 0.003, covering the bend of the
    // logistic as well as its flat ends.
    for (int i = 0; i < kFeatureValues; ++i) logits[i] = -9.0f + 18.0f * static_cast<float>(i) / kFeatureValues;
    logits[0] = 0.0f;
    logits[1] = kLogitOne;
    logits[2] = kLogitZero;
    engine.set_outputs(std::vector<float>(kStateValues), std::vector<float>(kStateValues), logits);
    auto stream = opened_stream(engine);
    const Block silence(kBlockSamples, 0);
    run(*stream, silence, silence);
    // The masks stay in planes 3..5 of the call's AEC.
    const auto& planes = stream->work.aec.mic_feat;
    // Logit 0 gives 1 / (1 + 1), exactly 0.5. These three checks allow no tolerance, unlike the
    // loop below.
    EXPECT_EQ(planes[3][0][0], 0.5f);
    EXPECT_EQ(planes[3][0][1], 1.0f);
    EXPECT_EQ(planes[3][0][2], 0.0f);
    for (int i = 3; i < kFeatureValues; ++i) {
        // The last index runs fastest: i = p * 2056 + k * 8 + t. For example i = 4500 gives p = 2,
        // and the remaining 388 gives k = 48 and t = 4, so it is compared with plane 5, row 48,
        // column 4.
        const int p = i / 2056, k = (i % 2056) / 8, t = i % 8;
        // The order of precisions matters: the exponential is taken in float, the sum and the
        // division are done in double, and the result is then narrowed to float.
        const float expected = static_cast<float>(1.0 / (1.0 + static_cast<double>(std::exp(-logits[i]))));
        // expf is SLEEF's in the fast build.
        ASSERT_TRUE(vox_test::same_or_within_ulps(planes[3 + p][k][t], expected, 2))
            << "logit " << logits[i] << " at " << i;
    }
}

// One choice of masks and the output it must lead to. The logits are the saturating constants, so
// each mask is exactly 0 or 1 and one path through the resynthesis can be tested without the
// others.
struct PathCase {
    const char* name;
    float l0, l1, l2;
    int tolerance;  // in output samples, against the delayed microphone
    bool silent;    // the output is all zeros instead
};
// Without this, GoogleTest prints the parameter as raw bytes, which include pointer values and so
// can differ from run to run.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class AecPaths : public ::testing::TestWithParam<PathCase> {};

// Microphone and reference are different signals; the output follows the
// microphone delayed by 384 samples, with zeros before the stream began,
// and does not change when the reference does.
TEST_P(AecPaths, OutputFollowsTheDelayedMicrophone) {
    const PathCase& c = GetParam();
    const int blocks = 4;
    const std::vector<int16_t> mic = vox_test::varied_signal(blocks, 21);
    // With 384 zeros in front, delayed[i] is mic[i - 384] and the first 384 expected samples are
    // silence. The vector ends up longer than the output, so its last 384 samples are never
    // compared.
    std::vector<int16_t> delayed(vox::kDelaySamples, 0);
    delayed.insert(delayed.end(), mic.begin(), mic.end());
    std::vector<Block> outputs[2];
    // Both variants use the same microphone signal, but a fresh engine and stream and a different
    // reference, so the reference is the one thing that could make the outputs differ.
    for (int variant = 0; variant < 2; ++variant) {
        ScriptedEngine engine;
        set_fixed_outputs(engine, plane_logits(c.l0, c.l1, c.l2));
        auto stream = opened_stream(engine);
        const std::vector<int16_t> ref = vox_test::varied_signal(blocks, 100 + variant);
        for (int b = 0; b < blocks; ++b) {
            const Block out = run(*stream, block_of(mic, b), block_of(ref, b));
            for (int n = 0; n < kBlockSamples; ++n) {
                const int expected = c.silent ? 0 : delayed[b * kBlockSamples + n];
                // Position 0 of the first call has weight 0 and nothing in
                // it; the next few have tiny weights that magnify rounding
                // noise to about one step.
                const int tolerance = (b == 0 && n == 0) ? 0 : c.tolerance;
                // The subtraction is done in int, so samples at opposite ends of the 16-bit range
                // cannot overflow it.
                ASSERT_LE(std::abs(out[n] - expected), tolerance) << "block " << b << " sample " << n;
            }
            outputs[variant].push_back(out);
        }
    }
    // This comparison is exact. Each run may be one step away from the delayed microphone, but
    // both must be off in the same way.
    EXPECT_EQ(outputs[0], outputs[1]) << "the reference changed the output";
}

// 110 passes the microphone's real and imaginary parts and drops the magnitude path; 001 does the
// reverse. Both allow one step of rounding. 000 allows none, because nothing is left to round. The
// lambda turns each case name into the test's name, so names are limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Masks, AecPaths,
                         ::testing::Values(PathCase{"PartsPassed_110", kLogitOne, kLogitOne, kLogitZero, 1, false},
                                           PathCase{"RebuiltFromMagnitudeAndPhase_001", kLogitZero, kLogitZero,
                                                    kLogitOne, 1, false},
                                           PathCase{"AllMasksZero_000", kLogitZero, kLogitZero, kLogitZero, 0, true}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(AecOutput, ConversionOfResynthesisedValues) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float acc, weight;
        int16_t expected;
    };
    // The quotient is scaled by 32768, cut toward zero and limited to 32767 either way. 0.75 / 1.5
    // is 0.5 and gives 16384; 0.9999 * 32768 is 32764.7 and gives 32764. Exactly 1.0 would be
    // 32768, so it hits the limit. Infinities are limited the same way and NaN gives 0.
    const Case cases[] = {
        {1.5f, 1.5f, 32767},    // exactly 1.0
        {-1.5f, 1.5f, -32767},  // exactly -1.0: -32768 never occurs
        {3.0f, 1.5f, 32767},      {-3.0f, 1.5f, -32767}, {inf, 1.5f, 32767},     {-inf, 1.5f, -32767},
        {std::nanf(""), 1.5f, 0}, {0.75f, 1.5f, 16384},  {0.9999f, 1.0f, 32764},  // 32764.7 truncated toward zero
        {-0.9999f, 1.0f, -32764}, {-0.00002f, 1.0f, 0},                           // -0.66 truncated toward zero
        {0.25f, 0.0f, 8192},                                                      // weight 0: taken undivided
        {0.0f, 0.0f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vox::output_sample(c.acc, c.weight), c.expected) << c.acc << " / " << c.weight;
}

// out may be either input: same bits as with a separate output buffer.
TEST(AecOutput, InPlaceOnEitherInput) {
    const int blocks = 3;
    const std::vector<int16_t> mic = vox_test::varied_signal(blocks, 31);
    const std::vector<int16_t> ref = vox_test::varied_signal(blocks, 32);
    std::vector<Block> results[3];
    for (int mode = 0; mode < 3; ++mode) {
        ScriptedEngine engine;
        set_fixed_outputs(engine, plane_logits(1.0f, -0.5f, 0.3f));
        auto stream = opened_stream(engine);
        for (int b = 0; b < blocks; ++b) {
            // The blocks are copied afresh for each call because modes 1 and 2 overwrite one of
            // them; the source signals must stay intact for the other modes.
            Block m = block_of(mic, b), r = block_of(ref, b), out(kBlockSamples);
            int16_t* target = mode == 0 ? out.data() : (mode == 1 ? m.data() : r.data());
            ASSERT_EQ(stream->process(m.data(), r.data(), target), 0);
            results[mode].push_back(Block(target, target + kBlockSamples));
        }
    }
    EXPECT_EQ(results[1], results[0]) << "out = mic_in";
    EXPECT_EQ(results[2], results[0]) << "out = ref_in";
}

// Counts heap allocations over four block calls. Everything the test itself needs, including the
// output block, is allocated before the first reading of the counter.
TEST(AecBlockCall, AllocatesNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting needs the plain malloc";
    ScriptedEngine engine;
    set_fixed_outputs(engine, plane_logits(2.0f, 2.0f, -1.0f));
    auto stream = opened_stream(engine);
    // Recording stores each call's refs and tensors in vectors, and those allocations would be
    // counted against the stream.
    engine.set_recording(false);
    const std::vector<int16_t> mic = vox_test::varied_signal(4, 41);
    Block out(kBlockSamples);
    const size_t before = vox_test::allocation_count();
    // The results are not checked here. The forward count below shows that all four calls got as
    // far as the engine, so the zero was not reached by failing early.
    for (int b = 0; b < 4; ++b) stream->process(&mic[b * kBlockSamples], &mic[b * kBlockSamples], out.data());
    EXPECT_EQ(vox_test::allocation_count(), before);
    EXPECT_EQ(engine.count(EngineOp::forward), 4u);
}

// ------------------------------------------------------------- failures

struct FailureCase {
    const char* name;
    const char* line;  // exactly what standard output receives
    // Brings the stream and engine to the scenario's starting point.
    void (*setup)(EchoCanceller& stream, ScriptedEngine& engine);
    // The failing call; returns its result.
    int (*act)(EchoCanceller& stream, ScriptedEngine& engine, int16_t* out);
    // 0 means the call was refused before any engine operation; 1 means that forward was reached
    // and the failure came from its result.
    size_t engine_calls_during;  // engine operations the failing call makes
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Built once, on first use, and kept until the process ends, so the returned reference and its
// data pointer stay valid for all callers.
const Block& test_mic() {
    static const Block mic = block_of(vox_test::varied_signal(1, 51), 0);
    return mic;
}

// Three successful calls fill the history, move the counter on and store states from nonzero
// outputs, so a failing call that cleared or advanced any of them would be noticed. It returns
// void because ASSERT_EQ needs that, and a failed assertion leaves just this function.
void open_and_run_three(EchoCanceller& stream, ScriptedEngine& engine) {
    set_fixed_outputs(engine, plane_logits(1.0f, 1.0f, -1.0f), 0.3f, 2.0f);
    ASSERT_EQ(stream.open(engine.engine(), 1, 2, 3, 4, 5), 0);
    for (int i = 0; i < 3; ++i) run(stream, test_mic(), test_mic());
}
void nothing(EchoCanceller&, ScriptedEngine&) {}
// Leaves a used stream without a network: the handle is 0 again, but history, states and counter
// keep their values from the three calls.
void open_run_and_close(EchoCanceller& stream, ScriptedEngine& engine) {
    open_and_run_three(stream, engine);
    ASSERT_EQ(stream.close(), 0);
}

int act_process(EchoCanceller& stream, ScriptedEngine&, int16_t* out) {
    return stream.process(test_mic().data(), test_mic().data(), out);
}
int act_close(EchoCanceller& stream, ScriptedEngine&, int16_t*) { return stream.close(); }
int act_open_null(EchoCanceller& stream, ScriptedEngine&, int16_t*) { return stream.open(nullptr, 1, 2, 3, 4, 5); }
// Engines without a complete table of operations count as no engine.
int act_open_without_table(EchoCanceller& stream, ScriptedEngine&, int16_t*) {
    // The null pointer is the engine's table of operations. The object is static, so its address
    // stays valid after this function returns.
    static NnEngine no_table{nullptr};
    return stream.open(&no_table, 1, 2, 3, 4, 5);
}
int act_open_without_forward(EchoCanceller& stream, ScriptedEngine& engine, int16_t*) {
    return stream.open(engine.engine_without(EngineOp::forward), 1, 2, 3, 4, 5);
}
int act_forward_fails(EchoCanceller& stream, ScriptedEngine& engine, int16_t* out) {
    engine.fail_always(EngineOp::forward);
    return act_process(stream, engine, out);
}
// The output index is a template argument so that each version is a plain function that fits the
// act pointer; a lambda capturing the index would not. Index 0 drops the hidden state, 1 the cell
// state and 2 the mask logits.
template <int k>
int act_forward_lacks_output(EchoCanceller& stream, ScriptedEngine& engine, int16_t* out) {
    engine.set_null_output(k, true);
    return act_process(stream, engine, out);
}
class AecFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AecFailures, OneLineMinusOneAndNothingChanged) {
    const FailureCase& c = GetParam();
    // Each case runs in a child process so that everything written to standard output can be
    // captured and compared as a whole. The child's own failed expectations reach this test
    // through expect_child_ok.
    const vox_test::ChildResult result = vox_test::run_in_child([&c] {
        ScriptedEngine engine;
        auto stream = std::make_unique<EchoCanceller>();
        c.setup(*stream, engine);
        const AecStreamState before = stream->state;
        const size_t calls_before = engine.calls().size();
        std::fflush(stdout);
        // The brackets mark where the failing call begins and ends. Since the entire output must
        // equal "<", the line and ">", text printed by the setup or a second line from the call
        // fails the test as well.
        std::printf("<");
        Block out(kBlockSamples, 0x5A5A);
        const int rc = c.act(*stream, engine, out.data());
        std::printf(">");
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(same_state(before, stream->state)) << "the failed call changed the stream state";
        EXPECT_EQ(out, Block(kBlockSamples, 0x5A5A)) << "the failed call wrote out";
        EXPECT_EQ(engine.calls().size() - calls_before, c.engine_calls_during);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, std::string("<") + c.line + ">");
}

// Cases that start from open_run_and_close check that nothing changes in a stream with real
// history, not just in a fresh one. A missing hidden state, cell state or mask output is reported
// with the same line as a forward that fails outright.
INSTANTIATE_TEST_SUITE_P(
    Lines, AecFailures,
    ::testing::Values(
        FailureCase{"ProcessBeforeOpen", "[ERR][audio_net_aec_prcess]239:not inited\n", nothing, act_process, 0},
        FailureCase{"ProcessAfterClose", "[ERR][audio_net_aec_prcess]239:not inited\n", open_run_and_close, act_process,
                    0},
        FailureCase{"CloseBeforeOpen", "[ERR][audio_net_aec_close]354:not inited\n", nothing, act_close, 0},
        FailureCase{"SecondClose", "[ERR][audio_net_aec_close]354:not inited\n", open_run_and_close, act_close, 0},
        FailureCase{"OpenWithoutEngine", "[ERR][audio_net_aec_open]205:nn_lib not inited\n", nothing, act_open_null, 0},
        FailureCase{"OpenWithoutEngineAfterClose", "[ERR][audio_net_aec_open]205:nn_lib not inited\n",
                    open_run_and_close, act_open_null, 0},
        FailureCase{"OpenWithoutOperationTable", "[ERR][audio_net_aec_open]205:nn_lib not inited\n", nothing,
                    act_open_without_table, 0},
        FailureCase{"OpenWithIncompleteTable", "[ERR][audio_net_aec_open]205:nn_lib not inited\n", open_run_and_close,
                    act_open_without_forward, 0},
        FailureCase{"ForwardFails", "[ERR][audio_net_aec_prcess]281:nn_t fail\n", open_and_run_three, act_forward_fails,
                    1},
        FailureCase{"ForwardWithoutHiddenState", "[ERR][audio_net_aec_prcess]281:nn_t fail\n", open_and_run_three,
                    act_forward_lacks_output<0>, 1},
        FailureCase{"ForwardWithoutCellState", "[ERR][audio_net_aec_prcess]281:nn_t fail\n", open_and_run_three,
                    act_forward_lacks_output<1>, 1},
        FailureCase{"ForwardWithoutMasks", "[ERR][audio_net_aec_prcess]281:nn_t fail\n", open_and_run_three,
                    act_forward_lacks_output<2>, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A failed open reports its line and leaves no network open (the handle 0),
// whatever the engine wrote; history and states are untouched.
TEST(AecFailedOpen, ReportsAndLeavesNoNetworkOpen) {
    struct Case {
        const char* name;
        EngineOp failing;
        const char* line;
    };
    const Case cases[] = {
        {"open_raw", EngineOp::open_raw, "[ERR][audio_net_aec_open]211:nn_raw_init failed\n"},
        {"init_raw", EngineOp::init_raw, "[ERR][audio_net_aec_open]218:nn_raw_init failed\n"},
    };
    for (const Case& c : cases) {
        const vox_test::ChildResult result = vox_test::run_in_child([&c] {
            // The first engine gives the stream a history and is closed again; the second is the
            // one whose open fails. Counts on the second therefore hold nothing from the setup.
            ScriptedEngine first, second;
            auto stream = std::make_unique<EchoCanceller>();
            open_run_and_close(*stream, first);
            second.set_handle(0x77);
            // On failure the engine still writes 0x99 as a handle. If the stream kept it, the
            // later process and close calls would take the network for open.
            second.set_handle_on_failure(true, 0x99);
            second.fail_always(c.failing);
            // Taken after the close, so the handle in it is already 0. Comparing the whole state
            // afterwards proves both that the handle was cleared and that the history is
            // unchanged.
            AecStreamState expected = stream->state;
            std::fflush(stdout);
            std::printf("<");
            EXPECT_EQ(stream->open(second.engine(), 1, 2, 3, 4, 5), -1);
            std::printf(">");
            EXPECT_TRUE(same_state(expected, stream->state));
            // init_raw is reached only if open_raw succeeded, so the count is 1 when init_raw is
            // the failing step and 0 when open_raw is.
            EXPECT_EQ(second.count(EngineOp::init_raw), c.failing == EngineOp::init_raw ? 1u : 0u);
            // No network open: a block call and close report "not inited".
            Block out(kBlockSamples, 7);
            // This call and the close below print their own lines after the closing bracket, which
            // is why the expected output ends with two "not inited" lines.
            EXPECT_EQ(stream->process(test_mic().data(), test_mic().data(), out.data()), -1);
            EXPECT_EQ(stream->close(), -1);
            EXPECT_EQ(second.count(EngineOp::forward), 0u);
            // The network opened for the failed nn_init_raw was closed again,
            // and nothing else.
            const auto closes = second.calls_of(EngineOp::close_raw);
            ASSERT_EQ(closes.size(), c.failing == EngineOp::init_raw ? 1u : 0u);
            if (!closes.empty()) {
                // The handle closed must be the 0x77 that the successful open_raw supplied, not
                // the 0x99 the engine leaves on failure.
                EXPECT_EQ(closes[0]->handle, 0x77u);
            }
        });
        expect_child_ok(result);
        EXPECT_EQ(result.output, std::string("<") + c.line + ">" + "[ERR][audio_net_aec_prcess]239:not inited\n" +
                                     "[ERR][audio_net_aec_close]354:not inited\n")
            << c.name;
    }
}

TEST(AecClose, ClosesTheNetworkOfTheOpenAndClearsTheHandle) {
    ScriptedEngine engine;
    // A handle other than the default shows that close passes on what open received.
    engine.set_handle(0xABCD);
    auto stream = opened_stream(engine);
    EXPECT_EQ(stream->close(), 0);
    const auto closes = engine.calls_of(EngineOp::close_raw);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]->engine, engine.engine());
    EXPECT_EQ(closes[0]->handle, 0xABCDu);
    // Handle 0 is what marks the stream as having no network, so a second close or a block call is
    // refused.
    EXPECT_EQ(stream->state.nn_raw_handle, 0u);
}

// History, accumulators, states and counter run on across close and open:
// the same output as a stream that was never closed.
TEST(AecClose, StreamRunsOnAcrossCloseAndOpen) {
    const std::vector<int16_t> mic = vox_test::varied_signal(4, 61);
    const std::vector<int16_t> ref = vox_test::varied_signal(4, 62);
    std::vector<Block> results[2];
    for (int reopen = 0; reopen < 2; ++reopen) {
        ScriptedEngine engine;
        set_fixed_outputs(engine, plane_logits(1.5f, 0.5f, -0.5f));
        auto stream = opened_stream(engine);
        for (int b = 0; b < 4; ++b) {
            // The second run closes and reopens between its second and third block. The first run
            // goes straight through and serves as the reference.
            if (reopen && b == 2) {
                ASSERT_EQ(stream->close(), 0);
                ASSERT_EQ(stream->open(engine.engine(), 11, 12, 13, 14, 15), 0);
            }
            results[reopen].push_back(run(*stream, block_of(mic, b), block_of(ref, b)));
        }
    }
    EXPECT_EQ(results[1], results[0]);
}

// A failed block call's samples never enter the history: the stream joins on
// to the last successful call, as if the failed one had not happened.
TEST(AecFailedCall, NextCallJoinsTheLastSuccessfulOne) {
    const std::vector<int16_t> mic = vox_test::varied_signal(3, 71);
    const Block other = block_of(vox_test::varied_signal(1, 72), 0);
    std::vector<Block> results[2];
    for (int with_failure = 0; with_failure < 2; ++with_failure) {
        ScriptedEngine engine;
        set_fixed_outputs(engine, plane_logits(1.0f, 1.0f, -2.0f));
        auto stream = opened_stream(engine);
        for (int b = 0; b < 3; ++b) {
            if (with_failure && b == 1) {
                // Block 0 used forward call 1, so call 2 is the next one and fails. The real block
                // 1 then goes out as call 3 and succeeds.
                engine.fail_at(EngineOp::forward, 2);
                // The failing call gets a different signal. Had its samples entered the history,
                // the blocks after it would no longer match the run without a failure.
                run(*stream, other, other, -1);
            }
            results[with_failure].push_back(run(*stream, block_of(mic, b), block_of(mic, b)));
        }
    }
    EXPECT_EQ(results[1], results[0]);
}

// An engine that overwrites every tensor it was lent and then fails: the
// stream state is still unchanged, because the engine only saw copies.
class ScribblingEngine : public vox_test::ForwardingEngine {
public:
    explicit ScribblingEngine(ScriptedEngine& engine) : ForwardingEngine(engine.engine()) {}
    // Off at first, so the calls that build up the state go through to the scripted engine
    // unchanged.
    bool scribble = false;

protected:
    NnOutputs* forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) override {
        if (!scribble) return ForwardingEngine::forward(engine, handle, refs);
        // Fills exactly the bytes each ref declares. Every 16-bit value becomes 0x7F7F, or 32639,
        // which differs from the states stored by the earlier calls.
        for (int i = 0; i < 4; ++i) std::memset(refs[i].data, 0x7F, static_cast<size_t>(refs[i].bytes));
        // A null result counts as a failed forward, so process returns -1 after the engine has
        // already overwritten all four tensors.
        return nullptr;
    }
};

TEST(AecFailedCall, AnEngineWritingItsInputsCannotChangeTheState) {
    ScriptedEngine inner;
    set_fixed_outputs(inner, plane_logits(1.0f, 1.0f, -1.0f), 0.3f, 2.0f);
    ScribblingEngine engine(inner);
    auto stream = std::make_unique<EchoCanceller>();
    ASSERT_EQ(stream->open(engine.engine(), 1, 2, 3, 4, 5), 0);
    for (int i = 0; i < 2; ++i) run(*stream, test_mic(), test_mic());
    const AecStreamState before = stream->state;
    engine.scribble = true;
    run(*stream, test_mic(), test_mic(), -1);
    EXPECT_TRUE(same_state(before, stream->state));
}

// ------------------------------------------------------ cell-state rescaling

// An engine whose cell output is 128: stored as 2048 normally and as 1 in
// every 250th successful call.
constexpr float kCellOutput = 128.0f;
// 128 * 16 = 2048, the ordinary cell scale.
constexpr int16_t kCellNormal = 2048;
constexpr int16_t kCellRescaled = 1;

// Follows the counter and the stored states through 251 successful calls, one past the rescaling,
// so that the return to the normal value is seen as well. Silence is enough as input because the
// engine's outputs are fixed.
TEST(AecRescaling, The250thSuccessfulCallRescalesAndAFailedCallDoesNotCount) {
    ScriptedEngine engine;
    set_fixed_outputs(engine, plane_logits(1.0f, 1.0f, -1.0f), 0.5f, kCellOutput);
    auto stream = opened_stream(engine);
    // Otherwise the engine would keep the tensors of all 252 forward calls, about 26 kB each.
    engine.set_recording(false);
    const Block silence(kBlockSamples, 0);
    for (int call = 1; call <= 251; ++call) {
        if (call == 250) {
            // A failed call just before the 250th success changes nothing.
            engine.fail_at(EngineOp::forward, engine.count(EngineOp::forward) + 1);
            run(*stream, silence, silence, -1);
            ASSERT_EQ(stream->state.audio_clac, 249);
            ASSERT_EQ(stream->state.c0[0], kCellNormal);
        }
        run(*stream, silence, silence);
        ASSERT_EQ(stream->state.audio_clac, call);
        ASSERT_EQ(stream->state.c0[0], call == 250 ? kCellRescaled : kCellNormal) << "call " << call;
        ASSERT_EQ(stream->state.h0[0], 16384) << "the hidden state is never rescaled";
    }
}

// Started near the counter's limit, the schedule keeps to every 250th
// successful call, counted from load, and the counter never overflows (from
// kCallCounterWrap - 3 the run crosses the wrap and the next rescale too).
TEST(AecRescaling, ScheduleStaysExactAtTheCountersLimit) {
    // The starts are held in 64 bits because the loop counts on past INT32_MAX, while the stream's
    // own counter has just 32.
    const int64_t starts[] = {vox::kCallCounterWrap - 3, int64_t{INT32_MAX} - 1};
    for (const int64_t start : starts) {
        ScriptedEngine engine;
        set_fixed_outputs(engine, plane_logits(1.0f, 1.0f, -1.0f), 0.5f, kCellOutput);
        auto stream = opened_stream(engine);
        engine.set_recording(false);
        // Sets the counter directly instead of running billions of calls. Both starts fit in 32
        // bits, so the cast loses nothing.
        stream->state.audio_clac = static_cast<int32_t>(start);
        const Block silence(kBlockSamples, 0);
        int rescaled = 0;
        // 253 consecutive numbers must contain a multiple of 250, so each start sees at least one
        // rescaling.
        for (int64_t done = start + 1; done <= start + 253; ++done) {
            // The failed call comes just before the fifth success and does not advance done. If
            // the stream counted it, every later rescaling would come one call early.
            if (done == start + 5) {
                engine.fail_at(EngineOp::forward, engine.count(EngineOp::forward) + 1);
                run(*stream, silence, silence, -1);
            }
            run(*stream, silence, silence);
            // done is the true count and never wraps. From INT32_MAX - 1 = 2147483646 the next
            // multiple of 250 is 2147483750, the 104th success, which no longer fits in 32 bits;
            // the stream must still rescale exactly there.
            const bool expect_rescale = done % 250 == 0;
            rescaled += expect_rescale;
            ASSERT_EQ(stream->state.c0[0], expect_rescale ? kCellRescaled : kCellNormal)
                << "start " << start << ", successful call " << done;
            // A counter running over its 32-bit limit would typically show up here as a negative
            // value.
            ASSERT_GE(stream->state.audio_clac, 0);
        }
        EXPECT_GE(rescaled, 1) << "start " << start;
    }
}

}  // namespace
