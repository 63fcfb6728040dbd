// What the engine's tests share: engines made from model bytes, the
// libraries' own descriptors, block inputs shaped like the libraries' and an
// independent slow reference of the network in double precision.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn_engine.h"
#include "vox_engine.h"
#include "vxm_writer.h"

namespace vox_engine_test {

using vox_test::ModelNetwork;
using vox_test::ModelTensors;

constexpr int kFrames = 8;
constexpr int kBins = 257;
constexpr int kPlane = kBins * kFrames;
constexpr int kStateValues = 384;

struct EngineDeleter {
    void operator()(NnEngine* engine) const { vox_engine_destroy(engine); }
};
using EnginePtr = std::unique_ptr<NnEngine, EngineDeleter>;

// Writes `bytes` as `name` into `dir` and creates an engine from it; on
// failure returns null with the engine's message in *error.
EnginePtr engine_from_bytes(const vox_test::TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                            std::string* error = nullptr);

int input_features(ModelNetwork network);
int output_features(ModelNetwork network);

// The libraries' descriptors, as they hand them to nn_open_raw.
std::vector<NnInputConfig> library_descriptors(ModelNetwork network);

// nn_open_raw and nn_init_raw with the library's descriptors and host
// values 0; returns the handle, 0 on failure.
uint32_t open_ready(NnEngine* engine, ModelNetwork network);

// How the block's tensors are handed over: the noise suppressor's 16-bit and
// float paths and the echo canceller's.
enum class Path { ns_int16, ns_float32, aec };
const char* path_name(Path path);
ModelNetwork network_of(Path path);

// One block's input tensors, owned, with refs pointing at them.
struct BlockInputs {
    BlockInputs() = default;
    BlockInputs(const BlockInputs& other) { *this = other; }
    BlockInputs& operator=(const BlockInputs& other);  // refs point at the copy's own tensors
    Path path = Path::ns_int16;
    std::vector<int16_t> q[4];  // int16 tensors in descriptor order
    std::vector<float> f[3];    // float tensors (float path)
    NnTensorRef refs[4] = {};
    void point_refs();  // fills refs from the vectors (bytes included)
    // The network's view: x [F][8], h and c [384], as doubles.
    std::vector<double> features() const;
    std::vector<double> hidden() const;
    std::vector<double> cell() const;
};

// Inputs shaped like the libraries' (compressed magnitudes, phases, states
// within range), from a seed.
BlockInputs make_inputs(Path path, uint32_t seed);

// The network in plain double-precision loops, straight from the model
// format's description.
struct ReferenceOutputs {
    std::vector<double> hidden, cell;  // [384]
    std::vector<double> logits;        // [O][8]
};
ReferenceOutputs reference_forward(const ModelTensors& model, const std::vector<double>& x,
                                   const std::vector<double>& h, const std::vector<double>& c);

// The engine's outputs of one path by meaning.
struct EngineOutputs {
    const float* hidden = nullptr;
    const float* cell = nullptr;
    const float* logits = nullptr;
};
EngineOutputs by_meaning(Path path, const NnOutputs* out);

// Largest |engine - reference| / (1 + |reference|) over n values.
double max_scaled_error(const float* engine, const std::vector<double>& reference);

}  // namespace vox_engine_test
