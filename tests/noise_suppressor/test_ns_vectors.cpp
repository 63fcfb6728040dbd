// Recorded vectors: a varied signal through both block functions with a
// scripted engine whose outputs depend only on the call number, and a mix
// that changes from block to block. The output samples and a hash of every
// tensor the engine received must match the recordings (made from the armhf
// build) bit for bit.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio_ns_work.h"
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

class NoiseSuppressorVectors : public testing::TestWithParam<VectorCase> {};

TEST_P(NoiseSuppressorVectors, VariedSignalThroughAScriptedEngine) {
    const VectorCase c = GetParam();
    const std::vector<int16_t> input = vox_test::varied_signal(c.blocks, c.seed);

    vox_test::ScriptedEngine engine;
    engine.set_output_sizes(kPlaneFloats, kPlaneFloats, kPlaneFloats);
    std::vector<uint64_t> tensor_hashes;
    const bool float_path = c.float_path;
    engine.set_output_script([&tensor_hashes, float_path](size_t call, const NnTensorRef* refs, float* const out[3]) {
        for (int i = 0; i < vox::ns::kInputCount; ++i)
            tensor_hashes.push_back(vox_test::fnv1a(refs[i].data, static_cast<size_t>(refs[i].bytes)));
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
    vox_test::expect_matches_recording(base + "_vectors.pcm", output);
    vox_test::expect_hashes_match_recording(base + "_tensors.txt", tensor_hashes);
}

// The 16-bit stream crosses the rescaling calls 125 and 249.
INSTANTIATE_TEST_SUITE_P(BothPaths, NoiseSuppressorVectors,
                         testing::Values(VectorCase{"int16", false, 256, 20261},
                                         VectorCase{"float32", true, 200, 20262}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
