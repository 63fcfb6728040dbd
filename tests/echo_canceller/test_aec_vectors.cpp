// Recorded vectors: a microphone signal carrying the echo of a different
// reference signal, through a scripted engine whose outputs depend only on
// the call number. The output samples and a hash of every tensor the engine
// received must match the recordings (made from the armhf build) bit for bit.
// In the fast build (fast_math.h) the samples, which come through SLEEF's
// expf, sinf and cosf, are held to the recording within a tolerance; the
// tensors, which come through none of them, still to their hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "audio_aec_work.h"
#include "fast_math.h"
#include "scripted_engine.h"
#include "test_signal.h"
#include "vectors.h"

namespace {

using vox::kBlockSamples;
using vox::kFeatureValues;
using vox::kStateValues;

constexpr int kBlocks = 256;  // crosses the 250th call's rescaling

// Near-end talker plus an echo of the reference: two delayed, scaled taps,
// in integer arithmetic so the input is the same on every platform.
std::vector<int16_t> microphone(const std::vector<int16_t>& near, const std::vector<int16_t>& ref) {
    std::vector<int16_t> mic(near.size());
    for (size_t n = 0; n < mic.size(); ++n) {
        const int32_t tap1 = n >= 120 ? ref[n - 120] : 0;
        const int32_t tap2 = n >= 200 ? ref[n - 200] : 0;
        const int32_t v = near[n] * 5 / 8 + (3 * tap1 - tap2) / 4;
        mic[n] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
    return mic;
}

// Outputs from the call number alone: hidden state in (-1.2, 1.2) (some
// saturate), cell state in (-40, 40) with an occasional value beyond the
// int16 range, mask logits spread around the pass and suppress regions.
void script_outputs(size_t call, float* const out[3]) {
    vox_test::Lcg rng(static_cast<uint32_t>(call) * 2654435761u + 1u);
    for (int i = 0; i < kStateValues; ++i) out[0][i] = static_cast<float>(1.2 * rng.uniform());
    for (int i = 0; i < kStateValues; ++i) out[1][i] = static_cast<float>(40.0 * rng.uniform());
    if (call % 10 == 3) out[1][call % kStateValues] = 5000.0f;
    for (int i = 0; i < kFeatureValues; ++i) {
        const double u = rng.uniform();
        out[2][i] = static_cast<float>(i < 2 * 2056 ? 2.0 + 4.0 * u : -2.0 + 4.0 * u);
    }
}

TEST(EchoCancellerVectors, EchoOfADifferentReferenceThroughAScriptedEngine) {
    const std::vector<int16_t> near = vox_test::varied_signal(kBlocks, 20251);
    // The reference runs 16 blocks ahead in the signal's section cycle, so
    // talk, double talk, echo alone and silence all occur.
    const std::vector<int16_t> far_long = vox_test::varied_signal(kBlocks + 16, 7);
    const std::vector<int16_t> ref(far_long.begin() + 16 * kBlockSamples, far_long.end());
    const std::vector<int16_t> mic = microphone(near, ref);

    vox_test::ScriptedEngine engine;
    engine.set_output_sizes(kStateValues, kStateValues, kFeatureValues);
    std::vector<uint64_t> tensor_hashes;
    engine.set_output_script([&tensor_hashes](size_t call, const NnTensorRef* refs, float* const out[3]) {
        for (int i = 0; i < vox::kInputCount; ++i)
            tensor_hashes.push_back(vox_test::fnv1a(refs[i].data, static_cast<size_t>(refs[i].bytes)));
        script_outputs(call, out);
    });
    engine.set_recording(false);

    auto stream = std::make_unique<vox::EchoCanceller>();
    ASSERT_EQ(stream->open(engine.engine(), 1, 2, 3, 4, 5), 0);
    std::vector<int16_t> output(mic.size());
    for (int b = 0; b < kBlocks; ++b) {
        const size_t at = static_cast<size_t>(b) * kBlockSamples;
        ASSERT_EQ(stream->process(&mic[at], &ref[at], &output[at]), 0) << "block " << b;
    }
    if (vox_test::kFastMath) vox_test::expect_near_recording("echo_canceller_vectors.pcm", output, 1, 90.0);
    else vox_test::expect_matches_recording("echo_canceller_vectors.pcm", output);
    vox_test::expect_hashes_match_recording("echo_canceller_tensors.txt", tensor_hashes);
}

}  // namespace
