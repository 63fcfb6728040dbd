// Recorded vectors: a varied signal through both block functions with a
// scripted engine whose outputs depend only on the call number, and a mix
// that changes from block to block. The output samples and a hash of every
// tensor the engine received must match the recordings (made from the armhf
// build) bit for bit. In the fast build (fast_math.h) the samples are held to
// the recording within a tolerance, the state tensors still to their hashes,
// and the feature tensors, whose magnitudes come through SLEEF's log1pf and
// powf, to the exact features recomputed here.
#include <gtest/gtest.h>

#include <math.h>

#include <cstring>
#include <memory>
#include <vector>

#include "audio_ns_work.h"
#include "fast_math.h"
#include "hannwin.h"
#include "quandel_func.h"
#include "sample_convert.h"
#include "scripted_engine.h"
#include "test_signal.h"
#include "vectors.h"

namespace {

using vox::kBlockSamples;
using vox::kPlaneFloats;
using vox::kStateValues;

const unsigned kMixes[] = {100, 100, 80, 100, 120, 100, 0, 100, 50, 100, 250};

// Hidden state in (-1.2, 1.2) (some saturate), cell state in (-3, 3) with an
// occasional value beyond the int16 range, logits that pass the low bins and
// suppress the high ones, with spread.
struct ScriptedOutputs {
    std::vector<float> hidden = std::vector<float>(kStateValues);
    std::vector<float> cell = std::vector<float>(kStateValues);
    std::vector<float> logits = std::vector<float>(kPlaneFloats);
    explicit ScriptedOutputs(size_t call) {
        vox_test::Lcg rng(static_cast<uint32_t>(call) * 2246822519u + 7u);
        for (float& h : hidden) h = static_cast<float>(1.2 * rng.uniform());
        for (float& c : cell) c = static_cast<float>(3.0 * rng.uniform());
        if (call % 9 == 4) cell[call % kStateValues] = 1500.0f;
        for (int i = 0; i < kPlaneFloats; ++i) {
            const int bin = i / 8;
            logits[i] = static_cast<float>(4.0 - 8.0 * bin / 256.0 + 2.5 * rng.uniform());
        }
    }
};

struct VectorCase {
    const char* name;
    bool float_path;
    int blocks;
    uint32_t seed;
};

void PrintTo(const VectorCase& c, std::ostream* out) { *out << c.name; }

// The features of every call of a stream, computed with the C library's
// log1pf and powf: [call][plane][bin][frame].
std::vector<float> exact_features(const std::vector<int16_t>& input, int blocks) {
    auto gains = std::make_unique<vox::Denoise>();
    audiofft::AudioFFT fft;
    fft.init(vox::kFrameSamples);
    std::vector<float> features(static_cast<size_t>(blocks) * 2 * kPlaneFloats);
    float history[vox::kSpanSamples] = {}, span[vox::kSpanSamples], frame[vox::kFrameSamples];
    float re[vox::kBins], im[vox::kBins];
    for (int b = 0; b < blocks; ++b) {
        vox::advance_span(history, &input[static_cast<size_t>(b) * kBlockSamples], span);
        std::memcpy(history, span, sizeof span);
        float* out = &features[static_cast<size_t>(b) * 2 * kPlaneFloats];
        for (int f = 0; f < vox::kFramesPerBlock; ++f) {
            vox::window_frame(span, f, vox::hannwin, frame);
            fft.fft(frame, re, im);
            for (int k = 0; k < vox::kBins; ++k) {
                const float a = sqrtf(im[k] * im[k] + re[k] * re[k]);
                out[8 * k + f] = powf(gains->bin_gain[k] * log1pf(a) / 1.35f, 0.3f);
                out[kPlaneFloats + 8 * k + f] = vox::quandel_atan2f(im[k], re[k]);
            }
        }
    }
    return features;
}

// Fast build: the feature tensors handed over against the exact features
// (16-bit: within one step; float: within a few ulps), and the states'
// hashes against the recording.
void expect_fast_tensors(const VectorCase& c, const std::vector<int16_t>& input,
                         const std::vector<std::vector<unsigned char>>& feature_tensors,
                         const std::vector<uint64_t>& hashes, const std::string& recording) {
    const std::vector<uint64_t> recorded = vox_test::recorded_hashes(recording);
    ASSERT_EQ(recorded.size(), hashes.size()) << recording;
    for (size_t i = 0; i < hashes.size(); ++i) {
        if (i % vox::ns::kInputCount == 0) continue;  // the features, checked below
        ASSERT_EQ(hashes[i], recorded[i]) << recording << " line " << i + 1;
    }
    const std::vector<float> exact = exact_features(input, c.blocks);
    int largest_step = 0;
    int64_t largest_ulps = 0;
    for (int b = 0; b < c.blocks; ++b) {
        const float* expected = &exact[static_cast<size_t>(b) * 2 * kPlaneFloats];
        const unsigned char* given = feature_tensors[static_cast<size_t>(b)].data();
        for (int i = 0; i < 2 * kPlaneFloats; ++i) {
            if (c.float_path) {
                float v;
                std::memcpy(&v, given + 4 * i, 4);
                largest_ulps = std::max(largest_ulps, vox_test::ulps_between(v, expected[i]));
            } else {
                int16_t v;
                std::memcpy(&v, given + 2 * i, 2);
                const int step = std::abs(v - vox::round_to_int16(expected[i] * vox::ns::kFeatureScale));
                largest_step = std::max(largest_step, step);
            }
        }
    }
    std::printf("%s features: largest difference %d steps, %lld ulps\n", c.name, largest_step,
                static_cast<long long>(largest_ulps));
    EXPECT_LE(largest_step, 1);
    EXPECT_LE(largest_ulps, 3);
}

class NoiseSuppressorVectors : public testing::TestWithParam<VectorCase> {};

TEST_P(NoiseSuppressorVectors, VariedSignalThroughAScriptedEngine) {
    const VectorCase c = GetParam();
    const std::vector<int16_t> input = vox_test::varied_signal(c.blocks, c.seed);

    vox_test::ScriptedEngine engine;
    engine.set_output_sizes(kPlaneFloats, kPlaneFloats, kPlaneFloats);
    std::vector<uint64_t> tensor_hashes;
    std::vector<std::vector<unsigned char>> feature_tensors;  // fast build only
    const bool float_path = c.float_path;
    engine.set_output_script(
        [&tensor_hashes, &feature_tensors, float_path](size_t call, const NnTensorRef* refs, float* const out[3]) {
            for (int i = 0; i < vox::ns::kInputCount; ++i)
                tensor_hashes.push_back(vox_test::fnv1a(refs[i].data, static_cast<size_t>(refs[i].bytes)));
            if (vox_test::kFastMath) {
                const auto* bytes = static_cast<const unsigned char*>(refs[0].data);
                feature_tensors.emplace_back(bytes, bytes + refs[0].bytes);
            }
            const ScriptedOutputs o(call);
            const std::vector<float>* order[3] = {&o.hidden, &o.cell, &o.logits};
            if (float_path) {
                order[0] = &o.logits;
                order[1] = &o.hidden;
                order[2] = &o.cell;
            }
            for (int k = 0; k < 3; ++k) std::copy(order[k]->begin(), order[k]->end(), out[k]);
        });
    engine.set_recording(false);

    auto stream = std::make_unique<vox::ns::NoiseSuppressor>();
    ASSERT_EQ(stream->open(engine.engine(), 1, 2, 3, 4, 5), 0);
    std::vector<int16_t> output(input.size());
    for (int b = 0; b < c.blocks; ++b) {
        const size_t at = static_cast<size_t>(b) * kBlockSamples;
        const unsigned mix = kMixes[b % (sizeof kMixes / sizeof kMixes[0])];
        const int result = float_path ? stream->process_float32(&input[at], &output[at], mix)
                                      : stream->process(&input[at], &output[at], mix);
        ASSERT_EQ(result, 0) << "block " << b;
    }
    const std::string base = std::string("noise_suppressor_") + c.name;
    if (vox_test::kFastMath) {
        vox_test::expect_near_recording(base + "_vectors.pcm", output, 1, 90.0);
        expect_fast_tensors(c, input, feature_tensors, tensor_hashes, base + "_tensors.txt");
        return;
    }
    vox_test::expect_matches_recording(base + "_vectors.pcm", output);
    vox_test::expect_hashes_match_recording(base + "_tensors.txt", tensor_hashes);
}

// The 16-bit stream crosses the rescaling calls 125 and 249.
INSTANTIATE_TEST_SUITE_P(BothPaths, NoiseSuppressorVectors,
                         testing::Values(VectorCase{"int16", false, 256, 20261},
                                         VectorCase{"float32", true, 200, 20262}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
