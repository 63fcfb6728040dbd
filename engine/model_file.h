// The model file (.vxm, MODEL_FORMAT.md): reading it whole, checking every
// field, and the weights it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "synthesis.h"

namespace vox_engine {

constexpr int kFramesPerCall = 8;
constexpr int kBins = 257;
constexpr int kHidden = 192;
constexpr int kLayers = 2;
constexpr int kGates = 4 * kHidden;  // i, f, g, o
constexpr int kStateValues = kLayers * kHidden;
constexpr uint32_t kFormatVersion = 1;
constexpr int kTensorCount = 10;

// Largest file the loader reads: far above any model of this architecture
// (the echo canceller's is about 7 MB), low enough to refuse a wrong file
// without trying to hold it.
constexpr size_t kMaxModelBytes = size_t{64} << 20;

enum class Network : uint32_t { noise_suppressor = 1, echo_canceller = 2 };

// Feature counts of each network: F inputs and O outputs per frame.
int input_features(Network network);
int output_features(Network network);

struct LayerWeights {
    std::vector<float> w_ih;  // [4H][inputs], row-major
    std::vector<float> w_hh;  // [4H][H]
    std::vector<float> bias;  // [4H], both PyTorch biases summed
};

struct Model {
    Network network = Network::noise_suppressor;
    // The header's field, in the engine's numbers (synthesis.h).
    vox::Synthesis synthesis = vox::Synthesis::designed;
    uint32_t crc = 0;  // of the file, as stored in its trailer
    int input_features = 0;
    int output_features = 0;
    std::vector<float> input_scale;  // [F]
    std::vector<float> input_bias;   // [F]
    LayerWeights layers[kLayers];
    std::vector<float> output_weight;  // [O][H]
    std::vector<float> output_bias;    // [O]
    std::string meta;                  // the JSON blob, empty when there is none
};

// Checks a whole model file held in memory and fills `model`. On failure
// returns false with `fault` saying what is wrong (without the file's name)
// and leaves `model` unspecified.
bool parse_model(const uint8_t* bytes, size_t size, Model& model, std::string& fault);

// Reads the file at `path` and parses it. On failure `error` is
// "<path>: <fault>", the path made printable (printable_text.h).
bool load_model(const char* path, Model& model, std::string& error);

}  // namespace vox_engine
