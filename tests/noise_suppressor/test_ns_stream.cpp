// The noise suppressor's stream on fresh instances, driven through a scripted
// engine: what the engine receives (descriptors, tensors, states), what is
// made of its outputs (states, rescaling schedule, mask, blend, clamp), the
// failure lines and the guarantee that a failed call changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio_ns_work.h"
#include "fast_math.h"
#include "hannwin.h"
#include "ns_float_start_state.h"
#include "scripted_engine.h"
#include "test_signal.h"

namespace {

using vox::kBlockSamples;
using vox::kHistorySamples;
using vox::kPlaneFloats;
using vox::kSpanSamples;
using vox::kStateValues;
using vox::ns::NoiseSuppressor;
using vox::ns::NsStreamState;
using vox_test::EngineCall;
using vox_test::EngineOp;
using vox_test::ScriptedEngine;
using Block = std::vector<int16_t>;

// Drives NoiseSuppressor against a ScriptedEngine that returns chosen arrays, then checks both
// sides of the exchange: the calls the engine recorded, and the samples, stream state and work
// buffers that result. Most tests build a Stream, script its outputs, open it and push blocks
// through the 16-bit or the float path. The two paths expect the output arrays in different orders
// but share the input history and the call counter, so several tests mix them. Expected values are
// recomputed here from the stated scaling, or taken from a second, undisturbed stream. Tests that
// provoke failures capture stdout, because the error lines are printed there.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Selects the entry point and with it the output order: hidden, cell, logits for int16, and
// logits, hidden, cell for float32.
enum class Path { int16, float32 };

// Output arrays in the order each path expects them. All three are as long
// as the mask, so either path may read them.
void set_outputs(ScriptedEngine& engine, Path path, float hidden, float cell, float logit) {
    // Fills each array with one constant, so any entry of a resulting state can stand for the
    // whole array.
    std::vector<float> h(kPlaneFloats, hidden), c(kPlaneFloats, cell), l(kPlaneFloats, logit);
    if (path == Path::int16) engine.set_outputs(h, c, l);
    else engine.set_outputs(l, h, c);
}

// A fresh suppressor with its own engine. Nothing is opened on construction, so tests can also
// exercise calls made before open.
struct Stream {
    std::unique_ptr<NoiseSuppressor> ns = std::make_unique<NoiseSuppressor>();
    std::unique_ptr<ScriptedEngine> engine = std::make_unique<ScriptedEngine>();

    // The default script is in int16 order. A float32 call on it would read 0.25 as the logits,
    // 0.5 as the hidden state and 1.0 as the cell state, so tests that look at float results
    // script the engine again.
    Stream() { set_outputs(*engine, Path::int16, 0.25f, 0.5f, 1.0f); }
    // The five host values are arbitrary here; NsOpen checks where each one goes. ASSERT_EQ
    // returns only from this function, so a test carries on after a failed open.
    void open() { ASSERT_EQ(ns->open(engine->engine(), 1, 2, 3, 4, 5), 0); }
    // Returns the raw result and expects nothing, which is what failure, retry and in-place calls
    // need.
    int call(Path path, const int16_t* in, int16_t* out, unsigned mix = 100) {
        return path == Path::int16 ? ns->process(in, out, mix) : ns->process_float32(in, out, mix);
    }
    // For calls that must succeed: a nonzero result is reported here, and the returned block then
    // holds whatever was written over the zeros.
    Block call(Path path, const Block& in, unsigned mix = 100) {
        Block out(kBlockSamples, 0);
        EXPECT_EQ(call(path, in.data(), out.data(), mix), 0);
        return out;
    }
};

Block block_of(const std::vector<int16_t>& signal, int index) {
    return Block(signal.begin() + index * kBlockSamples, signal.begin() + (index + 1) * kBlockSamples);
}

// Takes the whole object representation, padding included, so a before and after comparison of the
// same state notices a write to any field without naming the fields.
std::vector<unsigned char> bytes_of(const NsStreamState& state) {
    const auto* p = reinterpret_cast<const unsigned char*>(&state);
    return std::vector<unsigned char>(p, p + sizeof state);
}

// Copies with memcpy because the recorded tensors are plain bytes. 8224 bytes give 4112 int16
// values, and 16448 bytes give 4112 floats.
template <typename T>
std::vector<T> tensor_as(const std::vector<unsigned char>& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// ------------------------------------------------------------------- open --

// The three descriptors, byte for byte as the engine reads them on the target
// (little-endian 32-bit integers behind a zero-filled 256-byte name).
std::vector<unsigned char> expected_in_cfg_bytes() {
    struct Record {
        const char* name;
        int32_t fields[8];
    };
    const Record records[3] = {
        {"input", {8, 257, 2, 1, 16, 16, 13, 1}},
        {"h0", {1, 192, 1, 2, 16, 2, 15, 1}},
        {"c0", {1, 192, 1, 2, 16, 2, 5, 1}},
    };
    // Each record takes 256 name bytes plus 8 * 4 field bytes, 288 in all, so the three make 864.
    std::vector<unsigned char> bytes;
    for (const Record& r : records) {
        std::vector<unsigned char> name(256, 0);
        std::memcpy(name.data(), r.name, std::strlen(r.name));
        bytes.insert(bytes.end(), name.begin(), name.end());
        // Shifting writes the low byte first whatever the host's byte order: 257 becomes 01 01 00
        // 00.
        for (int32_t v : r.fields)
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<unsigned char>(static_cast<uint32_t>(v) >> shift));
    }
    return bytes;
}

TEST(NsOpen, HandsTheHostValuesAndDescriptorsToTheEngine) {
    Stream s;
    // Five distinct values, one negative and one at the int32 maximum, so that a swapped, narrowed
    // or unsigned-converted argument would show.
    ASSERT_EQ(s.ns->open(s.engine->engine(), 11, -22, 33, 44, 0x7fffffff), 0);
    const auto& calls = s.engine->calls();
    ASSERT_EQ(calls.size(), 2u);
    const EngineCall& open = calls[0];
    EXPECT_EQ(open.op, EngineOp::open_raw);
    EXPECT_EQ(open.engine, s.engine->engine());
    // Only the first host value goes to the open call; the other four go to the init call.
    EXPECT_EQ(open.host_values, std::vector<int32_t>({11}));
    EXPECT_EQ(open.input_count, 3);
    // The engine writes the handle straight into the stream state. This is why a failed open has
    // to clean that field up, as the failure tests check.
    EXPECT_EQ(open.handle_address, &s.ns->state.nn_raw_handle);
    ASSERT_EQ(open.in_cfg.size(), 3u);
    const std::vector<unsigned char> expected = expected_in_cfg_bytes();
    // Must hold before the memcmp, which reads this many bytes from the recorded descriptors.
    ASSERT_EQ(expected.size(), 3 * sizeof(NnInputConfig));
    EXPECT_EQ(std::memcmp(open.in_cfg.data(), expected.data(), expected.size()), 0);

    const EngineCall& init = calls[1];
    EXPECT_EQ(init.op, EngineOp::init_raw);
    EXPECT_EQ(init.handle, ScriptedEngine::kDefaultHandle);
    // The last 1 does not come from the host: open adds it after the four forwarded values.
    EXPECT_EQ(init.host_values, std::vector<int32_t>({-22, 33, 44, 0x7fffffff, 1}));
    EXPECT_EQ(s.ns->state.s_nn_top, s.engine->engine());
    EXPECT_EQ(s.ns->state.nn_raw_handle, ScriptedEngine::kDefaultHandle);
}

TEST(NsOpen, InitIsNotCalledWhenOpenFails) {
    Stream s;
    s.engine->fail_always(EngineOp::open_raw);
    // Capturing only keeps the error line out of the test log; NsFailure compares its text.
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.ns->open(s.engine->engine(), 1, 2, 3, 4, 5), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.engine->count(EngineOp::open_raw), 1u);
    EXPECT_EQ(s.engine->count(EngineOp::init_raw), 0u);
}

// ---------------------------------------------------------------- tensors --

struct TensorCase {
    Path path;
    // Sizes in bytes, not values: 4112 features and 384 state entries, at 2 bytes each for int16
    // and 4 for float32.
    int32_t feature_bytes, state_bytes;
};

class NsTensors : public testing::TestWithParam<TensorCase> {};

// Sizes, features and states handed to nn_forward, checked against a Denoise
// run on the same span and against the states the previous call returned.
TEST_P(NsTensors, SizesFeaturesAndStates) {
    const TensorCase c = GetParam();
    const bool is_float = c.path == Path::float32;
    Stream s;
    // Constants unlike the start tables, so the second call's state tensors show whether they came
    // from the first call's outputs.
    set_outputs(*s.engine, c.path, 0.123f, -1.75f, 0.5f);
    s.open();
    const auto signal = vox_test::varied_signal(2, 21);
    // Two calls are needed: the first shows the start tables going in, the second shows the
    // returned states and a span that carries history.
    s.call(c.path, block_of(signal, 0));
    s.call(c.path, block_of(signal, 1));
    const auto forwards = s.engine->calls_of(EngineOp::forward);
    ASSERT_EQ(forwards.size(), 2u);

    // The expected features of the second call: its span is the first
    // block's last 384 samples followed by the second block.
    std::vector<float> span(kSpanSamples);
    for (int n = 0; n < kSpanSamples; ++n)
        span[n] = static_cast<float>(signal[n + kBlockSamples - kHistorySamples]) / 32768.0f;
    // A separate Denoise run on the same span gives the reference features, so the comparison
    // below can be exact.
    auto denoise = std::make_unique<vox::Denoise>();
    denoise->preprocess(span.data());
    const float* features = &denoise->spec[0][0][0];

    for (const EngineCall* call : forwards) {
        EXPECT_EQ(call->handle, ScriptedEngine::kDefaultHandle);
        ASSERT_EQ(call->refs.size(), 3u);
        EXPECT_EQ(call->refs[0].bytes, c.feature_bytes);
        EXPECT_EQ(call->refs[1].bytes, c.state_bytes);
        EXPECT_EQ(call->refs[2].bytes, c.state_bytes);
    }
    const EngineCall& first = *forwards[0];
    const EngineCall& second = *forwards[1];
    if (is_float) {
        const auto input = tensor_as<float>(second.tensors[0]);
        ASSERT_EQ(input.size(), 4112u);
        // The float path hands over the features unscaled, and the state checks below show the
        // same for its states.
        for (int i = 0; i < 4112; ++i) ASSERT_EQ(input[i], features[i]) << i;
        EXPECT_EQ(tensor_as<float>(first.tensors[1]),
                  std::vector<float>(vox::ns::kStartH0Float, vox::ns::kStartH0Float + kStateValues));
        EXPECT_EQ(tensor_as<float>(first.tensors[2]),
                  std::vector<float>(vox::ns::kStartC0Float, vox::ns::kStartC0Float + kStateValues));
        EXPECT_EQ(tensor_as<float>(second.tensors[1]), std::vector<float>(kStateValues, 0.123f));
        EXPECT_EQ(tensor_as<float>(second.tensors[2]), std::vector<float>(kStateValues, -1.75f));
    } else {
        const auto input = tensor_as<int16_t>(second.tensors[0]);
        ASSERT_EQ(input.size(), 4112u);
        // The 16-bit path sends each feature times 8192, rounded to nearest with halves away from
        // zero: 0.5 becomes 4096.
        for (int i = 0; i < 4112; ++i) ASSERT_EQ(input[i], std::lroundf(features[i] * 8192.0f)) << i;
        EXPECT_EQ(tensor_as<int16_t>(first.tensors[1]), std::vector<int16_t>(vox::kStartH0, vox::kStartH0 + 384));
        EXPECT_EQ(tensor_as<int16_t>(first.tensors[2]), std::vector<int16_t>(vox::kStartC0, vox::kStartC0 + 384));
        EXPECT_EQ(tensor_as<int16_t>(second.tensors[1]), std::vector<int16_t>(kStateValues, 4030));  // 0.123 * 32768
        EXPECT_EQ(tensor_as<int16_t>(second.tensors[2]), std::vector<int16_t>(kStateValues, -56));   // -1.75 * 32
    }
}

// 4112 * 2 = 8224 and 384 * 2 = 768 bytes for int16; 4112 * 4 = 16448 and 384 * 4 = 1536 for
// float32.
INSTANTIATE_TEST_SUITE_P(BothPaths, NsTensors,
                         testing::Values(TensorCase{Path::int16, 8224, 768}, TensorCase{Path::float32, 16448, 1536}),
                         [](const auto& info) { return info.param.path == Path::int16 ? "int16" : "float32"; });

// Each path keeps its own recurrent state; the other path's calls leave it.
TEST(NsStates, EachPathKeepsItsOwnState) {
    Stream s;
    s.open();
    const Block in(kBlockSamples, 100);
    set_outputs(*s.engine, Path::int16, 0.5f, 2.0f, 0.0f);
    s.call(Path::int16, in);
    // A full copy of the state taken between the two calls; only its 16-bit arrays are compared
    // afterwards.
    const NsStreamState after_int16 = s.ns->state;
    // These outputs differ from the first set in both states. Written to the 16-bit arrays by
    // mistake, they would give -8192 and 112 in place of 16384 and 64.
    set_outputs(*s.engine, Path::float32, -0.25f, 3.5f, 0.0f);
    s.call(Path::float32, in);
    EXPECT_EQ(std::memcmp(s.ns->state.h0, after_int16.h0, sizeof after_int16.h0), 0);
    EXPECT_EQ(std::memcmp(s.ns->state.c0, after_int16.c0, sizeof after_int16.c0), 0);
    EXPECT_EQ(s.ns->state.h0_float[0], -0.25f);
    EXPECT_EQ(s.ns->state.c0_float[383], 3.5f);
    // 0.5 * 32768 = 16384 for the hidden state, and 2.0 * 32 = 64 for the cell state below.
    EXPECT_EQ(s.ns->state.h0[0], 16384);
    EXPECT_EQ(s.ns->state.c0[383], 64);
    EXPECT_EQ(s.ns->state.audio_clac, 2);  // both paths count
}

// Scaled 16-bit states saturate; NaN gives 0.
TEST(NsStates, ScaledStatesSaturate) {
    struct Case {
        float value;
        int16_t hidden, cell;  // value * 32768, value * 32
    };
    // The small cases show rounding to nearest, halves away from zero: -0.0000152 * 32768 is about
    // -0.498 and gives 0, 0.0000153 gives about 0.501 and becomes 1, and -0.015625 * 32 = -0.5
    // becomes -1. At the top, 0.999985 * 32768 is about 32767.5, which would round to 32768 and is
    // held at 32767.
    const Case cases[] = {
        {0.999985f, 32767, 32}, {1.0f, 32767, 32},       {-1.0f, -32768, -32},
        {2.5f, 32767, 80},      {1500.0f, 32767, 32767}, {-1500.0f, -32768, -32768},
        {kInf, 32767, 32767},   {-kInf, -32768, -32768}, {kNaN, 0, 0},
        {-0.0000152f, 0, 0},    {0.0000153f, 1, 0},      {-0.015625f, -512, -1},
    };
    for (const Case& c : cases) {
        // A new stream per case, so no state or counter carries over from the previous value.
        Stream s;
        s.open();
        set_outputs(*s.engine, Path::int16, c.value, c.value, 0.0f);
        s.call(Path::int16, Block(kBlockSamples, 0));
        // The outputs are constant, so entry 7 is as good as any other.
        EXPECT_EQ(s.ns->state.h0[7], c.hidden) << c.value;
        EXPECT_EQ(s.ns->state.c0[7], c.cell) << c.value;
    }
}

// ---------------------------------------------------------- rescaling ----

// The calls (1-based, successful ones) in which the 16-bit path stores the
// cell state divided by 1024, for a sequence of paths.
std::vector<int> rescaling_calls(const std::vector<Path>& sequence) {
    Stream s;
    s.open();
    s.engine->set_recording(false);
    // The float calls in a sequence read these arrays in their own order, as logits 0, hidden 64
    // and cell 0. That does no harm here, because only the 16-bit cell state is examined.
    set_outputs(*s.engine, Path::int16, 0.0f, 64.0f, 0.0f);  // cell 64: 2048, rescaled 2
    const Block in(kBlockSamples, 0);
    Block out(kBlockSamples);
    std::vector<int> found;
    for (size_t i = 0; i < sequence.size(); ++i) {
        // A marker neither outcome can produce: after the call, 2048 means stored plainly, 2 means
        // stored rescaled, and -1 means not written.
        s.ns->state.c0[0] = -1;
        EXPECT_EQ(s.call(sequence[i], in.data(), out.data()), 0);
        if (sequence[i] == Path::int16) {
            EXPECT_TRUE(s.ns->state.c0[0] == 2048 || s.ns->state.c0[0] == 2) << i;
            // The index is 0-based, the reported call number 1-based.
            if (s.ns->state.c0[0] == 2) found.push_back(static_cast<int>(i) + 1);
        } else {
            EXPECT_EQ(s.ns->state.c0[0], -1) << "a float call touched the 16-bit state";
        }
    }
    return found;
}

// Expands runs into a flat sequence: {int16, 100}, {float32, 10} becomes 110 entries.
std::vector<Path> calls_of(std::initializer_list<std::pair<Path, int>> runs) {
    std::vector<Path> sequence;
    for (const auto& [path, count] : runs) sequence.insert(sequence.end(), count, path);
    return sequence;
}

// A 16-bit call rescales when it brings the counter to a multiple of 125, and then leaves the
// counter at 1 instead of 0. The first rescaling therefore takes 125 calls and each later one 124:
// 125 + 124 = 249, then 373 and 497.
TEST(NsRescaling, EveryHundredTwentyFourCallsAfterTheFirstHundredTwentyFive) {
    EXPECT_EQ(rescaling_calls(calls_of({{Path::int16, 500}})), std::vector<int>({125, 249, 373, 497}));
}

// A float call advances the counter but does not reset it. With a float call at position 125 the
// counter goes on from 125 to 250, so call 250 rescales and, after the reset to 1, call 374 does.
// With the float call at position 249 the counter again stands at 125, and the next multiple is
// reached 125 calls later, at call 374.
TEST(NsRescaling, FloatCallsAdvanceTheScheduleButNeverRescale) {
    // Ten float calls among the first 124 do not delay the first rescaling.
    EXPECT_EQ(rescaling_calls(calls_of({{Path::int16, 100}, {Path::float32, 10}, {Path::int16, 200}})),
              std::vector<int>({125, 249}));
    // A float call where a 16-bit call would rescale neither rescales nor
    // resets the counter: the next rescaling comes 125 calls later.
    EXPECT_EQ(rescaling_calls(calls_of({{Path::int16, 124}, {Path::float32, 1}, {Path::int16, 260}})),
              std::vector<int>({250, 374}));
    // The same at the second rescaling point: the third comes at call 374.
    EXPECT_EQ(rescaling_calls(calls_of({{Path::int16, 248}, {Path::float32, 1}, {Path::int16, 200}})),
              std::vector<int>({125, 374}));
}

TEST(NsRescaling, FailedCallsDoNotCount) {
    Stream s;
    s.open();
    s.engine->set_recording(false);
    set_outputs(*s.engine, Path::int16, 0.0f, 64.0f, 0.0f);
    const Block in(kBlockSamples, 0);
    Block out(kBlockSamples);
    testing::internal::CaptureStdout();
    // Position 60 is arbitrary; it only has to fall before the first rescaling.
    s.engine->fail_at(EngineOp::forward, 60);
    // 125 attempts with one failure make 124 successes. Had the failed one been counted, the last
    // attempt would have rescaled and left 2 in the cell state.
    for (int i = 0; i < 125; ++i) s.call(Path::int16, in.data(), out.data());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.ns->state.audio_clac, 124);  // 124 successful calls, none rescaled
    EXPECT_EQ(s.ns->state.c0[0], 2048);
    // The 125th success, though the 126th attempt: it rescales and leaves the counter at 1.
    EXPECT_EQ(s.call(Path::int16, in.data(), out.data()), 0);
    EXPECT_EQ(s.ns->state.c0[0], 2);
    EXPECT_EQ(s.ns->state.audio_clac, 1);
}

// The float path never resets the counter; it wraps at a multiple of 125
// instead of overflowing, and the 16-bit schedule carries on unchanged.
TEST(NsRescaling, CounterWrapsWithoutOverflow) {
    Stream s;
    s.open();
    const Block in(kBlockSamples, 0);
    Block out(kBlockSamples);
    // Sets the counter directly, one step short of the wrap, since reaching it by calls would take
    // too long.
    s.ns->state.audio_clac = vox::ns::kCallCounterWrap - 1;
    EXPECT_EQ(s.call(Path::float32, in.data(), out.data()), 0);
    EXPECT_EQ(s.ns->state.audio_clac, 0);
    // The wrap keeps the schedule in step only because it is a multiple of 125: the remainder is 0
    // both at the wrap value and at the 0 that replaces it.
    EXPECT_EQ(vox::ns::kCallCounterWrap % 125, 0);
    s.ns->state.audio_clac = vox::ns::kCallCounterWrap - 1;  // the 16-bit call here rescales
    set_outputs(*s.engine, Path::int16, 0.0f, 64.0f, 0.0f);
    EXPECT_EQ(s.call(Path::int16, in.data(), out.data()), 0);
    EXPECT_EQ(s.ns->state.c0[0], 2);
    EXPECT_EQ(s.ns->state.audio_clac, 1);
}

// ------------------------------------------------------------------ mask --

TEST(NsMask, LogisticOfTheLogitsAndUnitPhaseMultiplier) {
    Stream s;
    s.open();
    std::vector<float> logits(kPlaneFloats);
    // Steps of 0.5 from -10 to 10, repeated over the plane.
    for (int i = 0; i < kPlaneFloats; ++i) logits[i] = static_cast<float>(i % 41 - 20) * 0.5f;
    logits[0] = 0.0f;
    // Beyond float range: exp(200) overflows to infinity and gives a mask of exactly 0, while
    // exp(-200) underflows to 0 and gives exactly 1 for the next entry.
    logits[1] = -200.0f;
    logits[2] = 200.0f;
    s.engine->set_outputs(std::vector<float>(kPlaneFloats), std::vector<float>(kPlaneFloats), logits);
    s.call(Path::int16, Block(kBlockSamples, 5));
    // The mask of the last call stays readable in the work area. Plane 0 is the gain and plane 1
    // the phase multiplier, which is 1 for every bin.
    const vox::Denoise& d = s.ns->work.denoise;
    for (int i = 0; i < kPlaneFloats; ++i) {
        const double expected = 1.0 / (1.0 + static_cast<double>(std::exp(-logits[i])));
        // expf is SLEEF's in the fast build.
        ASSERT_TRUE(vox_test::same_or_within_ulps((&d.mask[0][0][0])[i], static_cast<float>(expected), 2)) << i;
        ASSERT_EQ((&d.mask[1][0][0])[i], 1.0f) << i;
    }
    EXPECT_EQ(d.mask[0][0][0], 0.5f);
    EXPECT_EQ(d.mask[0][0][1], 0.0f);
    EXPECT_EQ(d.mask[0][0][2], 1.0f);
    // A NaN logit is not hidden by the logistic; the NaN stays in the mask and is dealt with when
    // samples are blended.
    EXPECT_TRUE(std::isnan(vox::ns::logistic(kNaN)));
}

// ----------------------------------------------------------------- blend --

TEST(NsBlend, MixZeroIsTheInputDelayed) {
    const auto signal = vox_test::varied_signal(40, 31);  // includes clipped -32768 samples
    for (Path path : {Path::int16, Path::float32}) {
        Stream s;
        s.open();
        std::vector<float> logits(kPlaneFloats);
        // Logits from -6 to 6 make the processed signal differ clearly from the input, so any
        // share of it leaking into mix 0 would show.
        for (int i = 0; i < kPlaneFloats; ++i) logits[i] = static_cast<float>(i % 13) - 6.0f;
        const std::vector<float> states(kPlaneFloats, 0.1f);
        if (path == Path::int16) s.engine->set_outputs(states, states, logits);
        else s.engine->set_outputs(logits, states, states);
        int minimum_seen = 0;
        for (int b = 0; b < 40; ++b) {
            const Block out = s.call(path, block_of(signal, b), 0);
            for (int n = 0; n < kBlockSamples; ++n) {
                // The output lags by kHistorySamples. In block 0 the first 384 samples have a
                // negative source and are silence; after that, sample n is input sample n - 384.
                const long source = static_cast<long>(b) * kBlockSamples + n - kHistorySamples;
                const int16_t dry = source < 0 ? 0 : signal[source];
                // The output clamp is symmetric, so -32768 is the one input value that does not
                // come back unchanged.
                ASSERT_EQ(out[n], dry == -32768 ? -32767 : dry) << "block " << b << " sample " << n;
                if (dry == -32768) ++minimum_seen;
            }
        }
        // Without a -32768 in the compared range the clamp case above would pass untested.
        EXPECT_GT(minimum_seen, 0);
    }
}

// Mix 100 is the normalised synthesis alone, and mix 200 twice it minus the
// input (both truncated, so within one step of each other).
TEST(NsBlend, MixHundredIsTheSynthesisAndAboveHundredExtrapolates) {
    const auto signal = vox_test::varied_signal(12, 32);
    Stream wet, doubled;
    // Both streams get the same input and the same script, so they hold the same synthesis and
    // differ only in the mix applied to it.
    for (Stream* s : {&wet, &doubled}) {
        s->open();
        set_outputs(*s->engine, Path::int16, 0.0f, 0.0f, 3.0f);
    }
    int compared = 0;
    for (int b = 0; b < 12; ++b) {
        const Block in = block_of(signal, b);
        const Block out100 = wet.call(Path::int16, in, 100);
        const Block out200 = doubled.call(Path::int16, in, 200);
        for (int n = 0; n < kBlockSamples; ++n) {
            // Must be read before the next wet call replaces the buffer. The constant 1.5 can
            // stand for the window sum because the weight table holds 1.5 over a whole block, as
            // NsWeight checks.
            const float synthesis = wet.ns->state.outbuffer[n] / 1.5f * 32768.0f;
            const double expected = std::trunc(static_cast<double>(synthesis));
            ASSERT_EQ(out100[n], std::fmax(-32767.0, std::fmin(32767.0, expected))) << b << ":" << n;
            const long source = static_cast<long>(b) * kBlockSamples + n - kHistorySamples;
            const double dry = source < 0 ? 0 : signal[source];
            // The blend (1 - r) * dry + r * wet with r = 200 / 100 = 2. For example, wet 1000 and
            // dry 400 give 1600.
            const double twice = 2.0 * synthesis - dry;
            // Values between 32766 and 32768 in size are left out, because there truncation and
            // the clamp meet and a rounding difference could decide the result.
            if (std::fabs(twice) < 32766.0) {
                ASSERT_NEAR(out200[n], twice, 1.0) << b << ":" << n;
                ++compared;
            } else if (std::fabs(twice) > 32768.0) {
                ASSERT_EQ(out200[n], twice > 0 ? 32767 : -32767) << b << ":" << n;
            }
        }
    }
    // Shows that enough samples took the precise comparison and were not merely clamped or
    // skipped.
    EXPECT_GT(compared, 8000);
}

// The clamp and the truncation, with a zero mask so that only the dry share
// remains: y = (1 - mix/100) * input.
TEST(NsBlend, ClampAndTruncationTowardZero) {
    struct Case {
        unsigned mix;
        int16_t in, out;
    };
    // Mix 50 halves: -32767 gives -16383.5, cut to -16383. Mix 10 keeps 0.9 of the input: -2 gives
    // -1.8, cut to -1. Mix 200 gives factor -1, so -32768 becomes 32768 and is clamped to 32767.
    // The last row checks that mix stays unsigned: the factor is about -4e7 and the result -32767,
    // while a mix read as a negative int would end at the positive limit.
    const Case cases[] = {
        {0, -32768, -32767},  {0, 32767, 32767},  {0, -1, -1},
        {50, -32767, -16383}, {50, 32767, 16383}, {50, -1, 0},
        {50, 1, 0},           {50, 3, 1},         {10, -1, 0},
        {10, 1, 0},           {10, -2, -1},       {200, -32768, 32767},
        {200, 32767, -32767}, {200, 5, -5},       {300, -32768, 32767},
        {300, 32767, -32767}, {300, 1, -2},       {4000000000u, 1, -32767},
    };
    for (const Case& c : cases) {
        Stream s;
        s.open();
        set_outputs(*s.engine, Path::int16, 0.0f, 0.0f, -kInf);  // mask 0: no processed signal
        // The first call only fills the history. Its early output is still silence, so the check
        // uses the second block, where both ends are fed by the constant input.
        s.call(Path::int16, Block(kBlockSamples, c.in), c.mix);
        const Block out = s.call(Path::int16, Block(kBlockSamples, c.in), c.mix);
        EXPECT_EQ(out[0], c.out) << "mix " << c.mix << " in " << c.in;
        EXPECT_EQ(out[1023], c.out) << "mix " << c.mix << " in " << c.in;
    }
}

// Infinite processed values saturate; a NaN one counts as silence, and with
// mix 0 the processed value is not used at all: the input comes out whatever
// the network returned.
TEST(NsBlend, NonFiniteValuesConvertSafely) {
    struct Case {
        float acc, window_sum, dry, r;
        int16_t out;
    };
    // Finite results are (1 - r) * dry + r * acc / window_sum, times 32768. With a NaN acc, dry
    // 0.5 and r 2, only -1 * 0.5 remains, giving -16384. A window sum of 0 leaves acc undivided,
    // so 0.5 gives 16384. The 3e38 row overflows to infinity while scaling and still saturates,
    // and -0.999985 gives about -32767.5, which ends at -32767.
    const Case cases[] = {
        {kInf, 1.5f, 0.0f, 1.0f, 32767},
        {-kInf, 1.5f, 0.0f, 1.0f, -32767},
        {kNaN, 1.5f, 0.5f, 1.0f, 0},
        {kInf, 1.5f, 0.5f, 0.0f, 16384},
        {-kInf, 1.5f, -0.5f, 0.0f, -16384},
        {kNaN, 1.5f, 0.5f, 0.0f, 16384},
        {kNaN, 0.0f, -0.25f, 0.0f, -8192},
        {kNaN, 1.5f, 0.5f, 0.5f, 8192},
        {kNaN, 1.5f, 0.5f, 2.0f, -16384},
        {0.5f, 0.0f, 0.0f, 1.0f, 16384},
        {3e38f, 1.5f, 0.0f, 2.0f, 32767},
        {-0.999985f, 1.0f, 0.0f, 1.0f, -32767},
        {-0.9f / 32768.0f, 1.0f, 0.0f, 1.0f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vox::ns::blend_sample(c.acc, c.window_sum, c.dry, c.r), c.out)
            << c.acc << " / " << c.window_sum << ", dry " << c.dry << ", r " << c.r;
}

// The stated truncation examples: -32766.5 gives -32766, -0.9 gives 0.
TEST(NsBlend, StatedTruncationExamples) {
    // Multiplying by 1.5 cancels the division by the window sum. In the next line, dividing by 0.5
    // cancels the dry share of 1 - 0.5.
    EXPECT_EQ(vox::ns::blend_sample(-32766.5f / 32768.0f * 1.5f, 1.5f, 0.0f, 1.0f), -32766);
    EXPECT_EQ(vox::ns::blend_sample(0.0f, 1.5f, -0.9f / 32768.0f / 0.5f, 0.5f), 0);
}

// A host may pass one buffer for both directions, so the input has to be taken in before any
// output is written over it. Mix 70 uses both the dry and the processed share, so damage to either
// would show.
TEST(NsBlend, OutputMayBeTheInput) {
    const auto signal = vox_test::varied_signal(6, 33);
    for (Path path : {Path::int16, Path::float32}) {
        Stream apart, in_place;
        apart.open();
        in_place.open();
        for (int b = 0; b < 6; ++b) {
            const Block out = apart.call(path, block_of(signal, b), 70);
            // Built anew from the signal for each block, since the call overwrites it.
            Block buffer = block_of(signal, b);
            ASSERT_EQ(in_place.call(path, buffer.data(), buffer.data(), 70), 0);
            ASSERT_EQ(buffer, out) << "block " << b;
        }
    }
}

// ------------------------------------------------------- weight table ----

TEST(NsWeight, SquaredWindowSumsAtSixDecimals) {
    const auto& w = vox::ns::weight;
    // Up to 1023, four windows overlap and their squares add up to 1.5. From 1024 on, the next
    // window is missing, but its first squares are too small to show at six decimals until 1029.
    for (int n = 0; n <= 1028; ++n) ASSERT_EQ(w[n], 1.5f) << n;
    // Only the window starting at 896 still covers 1280. It is at index 384 there, where the Hann
    // value is 0.5, and the square is 0.25.
    EXPECT_EQ(w[1280], 0.25f);
    for (int n = 1404; n < kSpanSamples; ++n) EXPECT_EQ(w[n], 0.0f) << n;
    for (int n = 0; n < kSpanSamples; ++n) {
        float sum = 0.0f;
        // Eleven 512-sample windows, 128 apart. Those starting before 0 reach in from the history
        // side, so sample 0 is covered by the ones at -384, -256, -128 and 0.
        for (int s = -384; s <= 896; s += 128)
            if (n >= s && n < s + 512) sum = sum + vox::hannwin[n - s] * vox::hannwin[n - s];
        char text[32];
        // The table holds the sums as six-decimal literals, so the float sum is printed and parsed
        // again before the exact comparison.
        std::snprintf(text, sizeof text, "%.6f", static_cast<double>(sum));
        ASSERT_EQ(w[n], std::strtof(text, nullptr)) << n;
    }
}

// --------------------------------------------------- failures and state ----

struct FailureCase {
    // Also becomes the test's name through the suite's generator, so it must be unique and contain
    // only letters, digits or underscores.
    const char* name;
    // Brings the stream into the state before the failing call.
    void (*setup)(Stream&);
    // The failing call; returns its result.
    int (*fail)(Stream&, int16_t* out);
    // The exact stdout text of the failing call, newline included; a second line or a changed
    // number fails the test.
    const char* line;
};

// Leaves the stream as constructed, with no network open.
void nothing(Stream&) {}
// The middle block takes the float path, so both pairs of recurrent states, the counter and the
// history have moved away from their start values before the failure.
void opened_and_running(Stream& s) {
    s.open();
    const auto signal = vox_test::varied_signal(3, 41);
    for (int b = 0; b < 3; ++b) s.call(b == 1 ? Path::float32 : Path::int16, block_of(signal, b));
}
// Close drops only the network. The stream state that the blocks built up remains, and a failed
// open must leave it alone.
void opened_then_closed(Stream& s) {
    opened_and_running(s);
    ASSERT_EQ(s.ns->close(), 0);
}

// The samples after the first three are zero.
const int16_t kInput[kBlockSamples] = {1000, -2000, 3000};

const FailureCase kFailures[] = {
    {"ProcessBeforeOpen", nothing, [](Stream& s, int16_t* out) { return s.ns->process(kInput, out, 100); },
     "[ERR][audio_net_ns_prcess]542:not inited\n"},
    {"FloatBeforeOpen", nothing, [](Stream& s, int16_t* out) { return s.ns->process_float32(kInput, out, 100); },
     "[ERR][audio_net_ns_prcess_float32]658:not inited\n"},
    {"CloseBeforeOpen", nothing, [](Stream& s, int16_t*) { return s.ns->close(); },
     "[ERR][audio_net_close]764:not inited\n"},
    {"OpenWithoutEngine", opened_then_closed, [](Stream& s, int16_t*) { return s.ns->open(nullptr, 1, 2, 3, 4, 5); },
     "[ERR][audio_net_ns_open]509:nn_lib not inited\n"},
    {"OpenWithoutEngineWhileOpen", opened_and_running,
     [](Stream& s, int16_t*) { return s.ns->open(nullptr, 1, 2, 3, 4, 5); },
     "[ERR][audio_net_ns_open]509:nn_lib not inited\n"},
    {"OpenEngineWithoutOperations", nothing,
     [](Stream& s, int16_t*) {
         // A non-null engine whose operation pointers are all null. Open must refuse it without
         // calling through them.
         static const NnEngineOps empty_ops{};
         static NnEngine empty{&empty_ops};
         return s.ns->open(&empty, 1, 2, 3, 4, 5);
     },
     "[ERR][audio_net_ns_open]509:nn_lib not inited\n"},
    {"OpenRawFailsOnFreshStream", nothing,
     [](Stream& s, int16_t*) {
         s.engine->fail_always(EngineOp::open_raw);
         return s.ns->open(s.engine->engine(), 1, 2, 3, 4, 5);
     },
     "[ERR][audio_net_ns_open]515:nn_raw_init failed\n"},
    {"OpenRawFails", opened_then_closed,
     [](Stream& s, int16_t*) {
         s.engine->fail_always(EngineOp::open_raw);
         // The engine gets the address of the state's own handle field, so this value lands in the
         // state. The byte comparison then passes only if open sets the field back to 0.
         s.engine->set_handle_on_failure(true, 0xBAD);  // a half-written handle
         return s.ns->open(s.engine->engine(), 1, 2, 3, 4, 5);
     },
     "[ERR][audio_net_ns_open]515:nn_raw_init failed\n"},
    {"InitRawFails", opened_then_closed,
     [](Stream& s, int16_t*) {
         // Here open_raw has succeeded, so open must also close that network and clear its handle
         // for the state to match the one before.
         s.engine->fail_always(EngineOp::init_raw);
         return s.ns->open(s.engine->engine(), 1, 2, 3, 4, 5);
     },
     "[ERR][audio_net_ns_open]522:nn_raw_init failed\n"},
    {"ForwardFails", opened_and_running,
     [](Stream& s, int16_t* out) {
         s.engine->fail_always(EngineOp::forward);
         return s.ns->process(kInput, out, 100);
     },
     "[ERR][audio_net_ns_prcess]574:nn_t fail\n"},
    {"FloatForwardFails", opened_and_running,
     [](Stream& s, int16_t* out) {
         s.engine->fail_always(EngineOp::forward);
         return s.ns->process_float32(kInput, out, 100);
     },
     "[ERR][audio_net_ns_prcess_float32]692:nn_t fail\n"},
    {"ForwardReturnsNullArray", opened_and_running,
     [](Stream& s, int16_t* out) {
         // A non-null result with one null array counts as a failed forward. Index 1 is the cell
         // state in int16 order, and index 2 is the cell state in the float32 case below.
         s.engine->set_null_output(1, true);
         return s.ns->process(kInput, out, 100);
     },
     "[ERR][audio_net_ns_prcess]574:nn_t fail\n"},
    {"FloatForwardReturnsNullArray", opened_and_running,
     [](Stream& s, int16_t* out) {
         s.engine->set_null_output(2, true);
         return s.ns->process_float32(kInput, out, 100);
     },
     "[ERR][audio_net_ns_prcess_float32]692:nn_t fail\n"},
    {"ProcessAfterClose", opened_then_closed, [](Stream& s, int16_t* out) { return s.ns->process(kInput, out, 100); },
     "[ERR][audio_net_ns_prcess]542:not inited\n"},
    {"SecondClose", opened_then_closed, [](Stream& s, int16_t*) { return s.ns->close(); },
     "[ERR][audio_net_close]764:not inited\n"},
};

class NsFailure : public testing::TestWithParam<FailureCase> {};

// Every failure writes its one line, returns -1, leaves `out` unwritten and
// changes no byte of the stream state (a failed open only closes the network,
// which in these cases is already closed).
TEST_P(NsFailure, ReportsAndChangesNothing) {
    const FailureCase& c = GetParam();
    Stream s;
    c.setup(s);
    // Taken after setup, so only changes made by the failing call can show.
    const std::vector<unsigned char> before = bytes_of(s.ns->state);
    // A pattern that marks untouched samples: zeros could not be told from silence written by the
    // call.
    std::vector<int16_t> out(kBlockSamples, 0x5A5A);
    // Starts after setup, so the captured text belongs to the failing call alone.
    testing::internal::CaptureStdout();
    const int result = c.fail(s, out.data());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, c.line);
    EXPECT_EQ(out, std::vector<int16_t>(kBlockSamples, 0x5A5A));
    EXPECT_TRUE(bytes_of(s.ns->state) == before) << "the stream state changed";
    // In this case a network is open beforehand. The missing engine is noticed before that network
    // is given up, so its handle must still be nonzero. The comparison goes through std::string to
    // compare the characters and not the pointers.
    if (std::string(c.name) == "OpenWithoutEngineWhileOpen") {
        EXPECT_NE(s.ns->state.nn_raw_handle, 0u) << "the open network stays usable";
    }
}

INSTANTIATE_TEST_SUITE_P(All, NsFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed open while a network is open leaves none open: the handle is not
// left half-written and no later call reaches the engine with it.
TEST(NsReopen, FailedReopenLeavesNoNetworkOpen) {
    // The two stages need different clean-up: a failed open_raw leaves nothing to close, while a
    // failed init_raw leaves a network that has just been opened.
    for (EngineOp failing : {EngineOp::open_raw, EngineOp::init_raw}) {
        Stream s;
        s.open();
        // Set only after the first open has succeeded, so the failure hits the second one.
        s.engine->fail_always(failing);
        s.engine->set_handle_on_failure(true, 0xBAD);
        testing::internal::CaptureStdout();
        EXPECT_EQ(s.ns->open(s.engine->engine(), 1, 2, 3, 4, 5), -1);
        Block out(kBlockSamples);
        // Process and close must both refuse because the handle is 0. The forward count below
        // confirms that process did not reach the engine.
        EXPECT_EQ(s.ns->process(kInput, out.data(), 100), -1);
        EXPECT_EQ(s.ns->close(), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.ns->state.nn_raw_handle, 0u);
        EXPECT_EQ(s.engine->count(EngineOp::forward), 0u);
        // Only the network opened for the failed nn_init_raw is closed (the
        // one open before belongs to whoever opened it).
        const auto closes = s.engine->calls_of(EngineOp::close_raw);
        ASSERT_EQ(closes.size(), failing == EngineOp::init_raw ? 1u : 0u);
        if (!closes.empty()) {
            EXPECT_EQ(closes[0]->handle, ScriptedEngine::kDefaultHandle);
        }
    }
}

// An engine that overwrites the tensors it is lent and then fails: the stream
// lends copies, so its states stay as they were.
TEST(NsLentTensors, AnEngineWritingItsInputsCannotChangeTheState) {
    // Wraps a scripted engine: the first two forwards pass through unchanged, and later ones
    // overwrite the lent tensors and report failure.
    class ScribblingEngine : public vox_test::ForwardingEngine {
    public:
        explicit ScribblingEngine(ScriptedEngine& inner) : ForwardingEngine(inner.engine()), inner_(inner) {}

    protected:
        NnOutputs* forward(NnEngine* engine, uint32_t h, NnTensorRef* refs) override {
            // Called first, so the inner engine's count already includes this call when it is
            // tested below.
            NnOutputs* result = ForwardingEngine::forward(engine, h, refs);
            if (inner_.count(EngineOp::forward) > 2) {  // the third call on
                for (int i = 0; i < 3; ++i) std::memset(refs[i].data, 0x7F, static_cast<size_t>(refs[i].bytes));
                return nullptr;
            }
            return result;
        }

    private:
        ScriptedEngine& inner_;
    };
    // Declared before the wrapper, which keeps a reference to it and so must not outlive it.
    ScriptedEngine inner;
    set_outputs(inner, Path::int16, 0.3f, 2.0f, 1.0f);
    ScribblingEngine engine(inner);

    auto ns = std::make_unique<NoiseSuppressor>();
    ASSERT_EQ(ns->open(engine.engine(), 1, 2, 3, 4, 5), 0);
    Block out(kBlockSamples);
    // One good call on each path, so both 16-bit and float states hold network outputs before the
    // snapshot.
    ASSERT_EQ(ns->process(kInput, out.data(), 100), 0);
    ASSERT_EQ(ns->process_float32(kInput, out.data(), 100), 0);
    const std::vector<unsigned char> before = bytes_of(ns->state);
    testing::internal::CaptureStdout();
    // Tried on both paths, because each lends its own pair of state tensors.
    EXPECT_EQ(ns->process(kInput, out.data(), 100), -1);
    EXPECT_EQ(ns->process_float32(kInput, out.data(), 100), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bytes_of(ns->state) == before);
}

TEST(NsClose, ClosesTheHandleOnceAndPrintsNothing) {
    Stream s;
    // Set before open, so that close can be seen to pass on the handle this engine gave out and
    // not a fixed value.
    s.engine->set_handle(0xC0FFEE);
    testing::internal::CaptureStdout();
    s.open();
    s.call(Path::int16, Block(kBlockSamples, 1));
    EXPECT_EQ(s.ns->close(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto closes = s.engine->calls_of(EngineOp::close_raw);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]->handle, 0xC0FFEEu);
    EXPECT_EQ(closes[0]->engine, s.engine->engine());
    // Zero means that no network is open; later block and close calls are refused on it.
    EXPECT_EQ(s.ns->state.nn_raw_handle, 0u);
}

// A failed block call leaves the stream where it was: retrying the same block
// gives what an undisturbed stream gives, and so does close and a later open.
TEST(NsContinuity, FailedCallsAndReopeningDoNotDisturbTheStream) {
    const auto signal = vox_test::varied_signal(10, 51);
    // The answers depend only on the call number, and they change from call to call, so a block
    // that got the wrong answer or an altered state would give different output. The float path
    // reads the same arrays in its own order, which is fine because both streams do so alike.
    auto script = [](size_t call, const NnTensorRef*, float* const out[3]) {
        for (int i = 0; i < kPlaneFloats; ++i) out[2][i] = static_cast<float>((i + 3 * call) % 17) * 0.5f - 4.0f;
        for (int i = 0; i < kStateValues; ++i) {
            out[0][i] = static_cast<float>((i + call) % 9) * 0.1f - 0.4f;
            out[1][i] = static_cast<float>((i * 7 + call) % 11) - 5.0f;
        }
    };
    Stream plain, disturbed;
    for (Stream* s : {&plain, &disturbed}) {
        // All three arrays get the full plane length, since either path may read any of them as
        // logits.
        s->engine->set_output_sizes(kPlaneFloats, kPlaneFloats, kPlaneFloats);
        s->open();
    }
    plain.engine->set_output_script(script);
    // The disturbed engine fails its 4th forward; the script sees successful
    // calls only, so both engines answer the same per delivered block.
    size_t delivered = 0;
    disturbed.engine->set_output_script(
        [&](size_t, const NnTensorRef* refs, float* const out[3]) { script(delivered++, refs, out); });
    // Blocks 0 to 2 use forwards 1 to 3, so the failure falls on block 3. That is a 16-bit block,
    // since 3 % 3 is 0, hence the 16-bit error line expected below.
    disturbed.engine->fail_at(EngineOp::forward, 4);
    testing::internal::CaptureStdout();
    for (int b = 0; b < 10; ++b) {
        const Path path = b % 3 == 2 ? Path::float32 : Path::int16;
        const Block in = block_of(signal, b);
        const Block expected = plain.call(path, in, 90);
        Block out(kBlockSamples, 0);
        int result = disturbed.call(path, in.data(), out.data(), 90);
        // The retry passes the same input again. It can match only if the failed call left the
        // history, states and counter as they were.
        if (result != 0) result = disturbed.call(path, in.data(), out.data(), 90);  // retry
        ASSERT_EQ(result, 0);
        ASSERT_EQ(out, expected) << "block " << b;
        // Closing in mid-stream, with one refused call in between, must not cost a sample: blocks
        // 6 to 9 still have to match after the new open.
        if (b == 5) {
            ASSERT_EQ(disturbed.ns->close(), 0);
            ASSERT_EQ(disturbed.ns->process(in.data(), out.data(), 90), -1);
            disturbed.open();
        }
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "[ERR][audio_net_ns_prcess]574:nn_t fail\n[ERR][audio_net_ns_prcess]542:not inited\n");
    // Apart from the engine handle history, the two streams are the same.
    EXPECT_EQ(std::memcmp(&plain.ns->state.audio_clac, &disturbed.ns->state.audio_clac,
                          sizeof(NsStreamState) - offsetof(NsStreamState, audio_clac)),
              0);
}

// ----------------------------------------------------------- real time ----

TEST(NsRealTime, BlockCallsAllocateNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting needs the plain allocator";
    Stream s;
    s.open();
    // Recording copies the tensors into vectors, which would allocate and be counted against the
    // block call.
    s.engine->set_recording(false);
    const Block in(kBlockSamples, 1234);
    Block out(kBlockSamples);
    for (Path path : {Path::int16, Path::float32}) {
        // Anything set up once on the first use of a path happens before the count is read.
        ASSERT_EQ(s.call(path, in.data(), out.data()), 0);  // warm-up
        const size_t before = vox_test::allocation_count();
        for (int i = 0; i < 5; ++i) ASSERT_EQ(s.call(path, in.data(), out.data()), 0);
        // Counted for each path by itself, so a failure names the one that allocated during its
        // five calls.
        EXPECT_EQ(vox_test::allocation_count(), before) << (path == Path::int16 ? "int16" : "float32");
    }
}

}  // namespace
