/*
 * Builds engines from model bytes, makes block inputs for the three paths, and computes in plain
 * double precision what an engine should return for them. An input set starts as real values in
 * make_inputs, is stored as int16 or float tensors, and is turned back into doubles by features,
 * hidden and cell, so the reference sees the quantised numbers the engine gets. by_meaning and
 * max_scaled_error then line up the engine's outputs with that reference. The scales used to write
 * the tensors and to read them back must stay inverse to each other.
 */
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "nn_contract.h"
#include "nn_tensors.h"

namespace vox_engine_test {
namespace {

constexpr int kHidden = 192, kGates = 4 * kHidden;

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Halves round away from zero before the clamp, so 2.5 becomes 3 and 40000 becomes 32767 instead
// of wrapping in the cast.
int16_t saturate(double v) { return int16_t(std::max(-32768.0, std::min(32767.0, std::round(v)))); }

// CTest runs the engine's tests once per instruction set of its kernels
// (VOX_ENGINE_ISA); on a processor that cannot run the set every test of the
// run skips, saying why. Any other refusal is left for the tests to report.
class RequestedInstructionSet : public testing::Environment {
public:
    void SetUp() override {
        const char* isa = std::getenv("VOX_ENGINE_ISA");
        if (isa == nullptr || isa[0] == '\0') return;
        vox_test::TempDir dir;
        std::string error;
        const EnginePtr engine = engine_from_bytes(
            dir, "model.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 1), &error);
        // The probe engine is built only to learn whether creation is refused, and the refusal is
        // recognised by its wording. If the engine's message changes, the run no longer skips.
        if (engine == nullptr && error.find("this processor cannot run") != std::string::npos) GTEST_SKIP() << error;
    }
};

// Initialising this namespace-scope variable registers the environment before main runs the tests.
// GoogleTest takes ownership of the object, so nothing here deletes it.
testing::Environment* const requested_instruction_set = testing::AddGlobalTestEnvironment(new RequestedInstructionSet);

}  // namespace

EnginePtr engine_from_bytes(const vox_test::TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                            std::string* error) {
    const std::string path = dir.file(name);
    vox_test::write_file(path, bytes);
    char message[512] = "";
    EnginePtr engine(vox_engine_create(path.c_str(), message, sizeof message));
    if (error != nullptr) *error = message;
    return engine;
}

// The suppressor has a magnitude and a phase per bin, 514 rows; the echo canceller has real,
// imaginary and magnitude parts for two signals, 1542 rows.
int input_features(ModelNetwork network) { return network == ModelNetwork::ns ? 2 * kBins : 6 * kBins; }
int output_features(ModelNetwork network) { return network == ModelNetwork::ns ? kBins : 3 * kBins; }

std::vector<NnInputConfig> library_descriptors(ModelNetwork network) {
    if (network == ModelNetwork::ns) {
        return {std::begin(vox::contract::kNsInputs), std::end(vox::contract::kNsInputs)};
    }
    return {std::begin(vox::contract::kAecInputs), std::end(vox::contract::kAecInputs)};
}

uint32_t open_ready(NnEngine* engine, ModelNetwork network) {
    const std::vector<NnInputConfig> cfg = library_descriptors(network);
    uint32_t handle = 0;
    if (engine->ops->nn_open_raw(engine, 0, int32_t(cfg.size()), cfg.data(), &handle) != 0) return 0;
    if (engine->ops->nn_init_raw(engine, handle, 0, 0, 0, 0, 1) != 0) return 0;
    return handle;
}

const char* path_name(Path path) {
    switch (path) {
        case Path::ns_int16: return "ns_int16";
        case Path::ns_float32: return "ns_float32";
        case Path::aec: return "aec";
    }
    return "?";
}

ModelNetwork network_of(Path path) { return path == Path::aec ? ModelNetwork::aec : ModelNetwork::ns; }

// Memberwise copying would leave refs aimed at the other object's vectors, so they are rebuilt
// after the tensors are copied. The copy constructor comes through here, and since no move
// operations are declared, moves do too.
BlockInputs& BlockInputs::operator=(const BlockInputs& other) {
    path = other.path;
    for (int i = 0; i < 4; ++i) q[i] = other.q[i];
    for (int i = 0; i < 3; ++i) f[i] = other.f[i];
    point_refs();
    return *this;
}

// Call this again after anything that resizes or refills q or f, because refs hold raw pointers
// and byte counts. On the two suppressor paths the fourth entry stays cleared.
void BlockInputs::point_refs() {
    for (int i = 0; i < 4; ++i) refs[i] = NnTensorRef{};
    const int count = path == Path::aec ? 4 : 3;
    for (int i = 0; i < count; ++i) {
        if (path == Path::ns_float32) {
            refs[i].data = f[i].data();
            refs[i].bytes = int32_t(f[i].size() * sizeof(float));
        } else {
            refs[i].data = q[i].data();
            refs[i].bytes = int32_t(q[i].size() * sizeof(int16_t));
        }
    }
}

std::vector<double> BlockInputs::features() const {
    std::vector<double> x;
    if (path == Path::ns_float32) {
        x.assign(f[0].begin(), f[0].end());
        return x;
    }
    // Undoes the feature scale of make_inputs: a stored 8192 reads back as 1.0 on the 16-bit
    // suppressor path and as 0.5 on the echo canceller's.
    const double scale = path == Path::aec ? 1.0 / 16384 : 1.0 / 8192;
    const int tensors = path == Path::aec ? 2 : 1;  // mic rows, then lpb rows
    for (int t = 0; t < tensors; ++t) {
        for (int16_t v : q[t]) x.push_back(v * scale);
    }
    return x;
}

std::vector<double> BlockInputs::hidden() const {
    const int index = path == Path::aec ? 2 : 1;
    if (path == Path::ns_float32) return std::vector<double>(f[1].begin(), f[1].end());
    std::vector<double> h;
    for (int16_t v : q[index]) h.push_back(v / 32768.0);
    return h;
}

std::vector<double> BlockInputs::cell() const {
    const int index = path == Path::aec ? 3 : 2;
    if (path == Path::ns_float32) return std::vector<double>(f[2].begin(), f[2].end());
    const double scale = path == Path::aec ? 1.0 / 16 : 1.0 / 32;
    std::vector<double> c;
    for (int16_t v : q[index]) c.push_back(v * scale);
    return c;
}

// Both suppressor paths draw the same random numbers in the same order, so one seed gives them the
// same values up to quantisation. Adding or reordering a draw changes every value after it.
BlockInputs make_inputs(Path path, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double pi = 3.14159265358979323846;
    // A falling spectral envelope with texture, in [0, top).
    auto magnitudes = [&](double top) {
        std::vector<double> m(kPlane);
        for (int b = 0; b < kBins; ++b) {
            for (int t = 0; t < kFrames; ++t) {
                const double envelope = 0.85 * std::exp(-b / 110.0) + 0.12;
                // The envelope peaks at 0.97 and the texture factor stays below 1.3, so values
                // stay under about 1.261. The cap therefore acts for top 1.0 (at 0.999) but is not
                // reached for top 1.4.
                m[b * kFrames + t] = std::min(top * 0.999, envelope * (0.4 + 0.9 * unit(rng)));
            }
        }
        return m;
    };
    BlockInputs in;
    in.path = path;
    std::vector<double> planes;  // the feature tensors' values, in tensor order
    if (path == Path::aec) {
        for (int s = 0; s < 2; ++s) {
            const std::vector<double> m = magnitudes(1.0);
            std::vector<double> re(kPlane), im(kPlane);
            for (int i = 0; i < kPlane; ++i) {
                const double angle = (2 * unit(rng) - 1) * pi;
                re[i] = m[i] * std::cos(angle);
                im[i] = m[i] * std::sin(angle);
            }
            planes.insert(planes.end(), re.begin(), re.end());
            planes.insert(planes.end(), im.begin(), im.end());
            planes.insert(planes.end(), m.begin(), m.end());
        }
    } else {
        planes = magnitudes(1.4);
        for (int i = 0; i < kPlane; ++i) planes.push_back((2 * unit(rng) - 1) * pi);
    }
    std::vector<double> h(kStateValues), c(kStateValues);
    for (double& v : h) v = (2 * unit(rng) - 1) * 0.9;
    for (double& v : c) v = (2 * unit(rng) - 1) * 1.5;

    if (path == Path::ns_float32) {
        in.f[0].assign(planes.begin(), planes.end());
        in.f[1].assign(h.begin(), h.end());
        in.f[2].assign(c.begin(), c.end());
    } else {
        // Phases reach pi, which at 8192 is about 25736 and fits int16; at 16384 it would be
        // clipped. The echo canceller's features stay below 1, so they can use the finer scale.
        const double feature_scale = path == Path::aec ? 16384 : 8192;
        const int tensors = path == Path::aec ? 2 : 1;
        const size_t per_tensor = planes.size() / size_t(tensors);
        for (int t = 0; t < tensors; ++t) {
            for (size_t i = 0; i < per_tensor; ++i)
                in.q[t].push_back(saturate(planes[t * per_tensor + i] * feature_scale));
        }
        const double cell_scale = path == Path::aec ? 16 : 32;
        // The feature tensors come first, so their count is also the index of the hidden tensor: 1
        // for the suppressor, 2 for the echo canceller. The cell tensor follows it.
        for (double v : h) in.q[tensors].push_back(saturate(v * 32768));
        for (double v : c) in.q[tensors + 1].push_back(saturate(v * cell_scale));
    }
    in.point_refs();
    return in;
}

// The tensors are taken by position: 0 and 1 are the input scale and bias, 2 to 4 and 5 to 7 the
// weights and bias of the two LSTM layers, 8 and 9 the output weights and bias. x is laid out by
// feature, then frame.
ReferenceOutputs reference_forward(const ModelTensors& model, const std::vector<double>& x,
                                   const std::vector<double>& h_in, const std::vector<double>& c_in) {
    const int features = input_features(model.network), outputs = output_features(model.network);
    const auto& t = model.values;
    // Frame inputs x_f, normalised.
    std::vector<std::vector<double>> layer_in(kFrames, std::vector<double>(size_t(features)));
    for (int r = 0; r < features; ++r) {
        for (int f = 0; f < kFrames; ++f) layer_in[f][r] = x[size_t(r) * kFrames + f] * t[0][r] + t[1][r];
    }
    ReferenceOutputs out;
    out.hidden.resize(kStateValues);
    out.cell.resize(kStateValues);
    for (int layer = 0; layer < 2; ++layer) {
        const std::vector<float>& w_ih = t[2 + 3 * layer];
        const std::vector<float>& w_hh = t[3 + 3 * layer];
        const std::vector<float>& bias = t[4 + 3 * layer];
        const int inputs = layer == 0 ? features : kHidden;
        std::vector<double> h(h_in.begin() + layer * kHidden, h_in.begin() + (layer + 1) * kHidden);
        std::vector<double> c(c_in.begin() + layer * kHidden, c_in.begin() + (layer + 1) * kHidden);
        for (int f = 0; f < kFrames; ++f) {
            // All 768 gate sums are finished before any state changes, because each sum reads the
            // whole hidden state of the previous frame.
            std::vector<double> g(kGates);
            for (int j = 0; j < kGates; ++j) {
                double sum = bias[j];
                for (int k = 0; k < inputs; ++k) sum += double(w_ih[size_t(j) * inputs + k]) * layer_in[f][k];
                for (int k = 0; k < kHidden; ++k) sum += double(w_hh[size_t(j) * kHidden + k]) * h[k];
                g[j] = sum;
            }
            for (int u = 0; u < kHidden; ++u) {
                // The gates lie in blocks of 192 in the order input, forget, candidate, output;
                // unit 5 reads sums 5, 197, 389 and 581.
                const double i = logistic(g[u]), fg = logistic(g[kHidden + u]);
                const double gg = std::tanh(g[2 * kHidden + u]), o = logistic(g[3 * kHidden + u]);
                // The cell is updated first because the hidden value is computed from the new
                // cell, not the old one.
                c[u] = fg * c[u] + i * gg;
                h[u] = o * std::tanh(c[u]);
            }
            // This frame's input is no longer needed, so its slot takes the layer's output. The
            // row shrinks from the feature count to 192 and feeds the second layer, then the
            // output layer.
            layer_in[f].assign(h.begin(), h.end());
        }
        std::copy(h.begin(), h.end(), out.hidden.begin() + layer * kHidden);
        std::copy(c.begin(), c.end(), out.cell.begin() + layer * kHidden);
    }
    out.logits.resize(size_t(outputs) * kFrames);
    for (int o = 0; o < outputs; ++o) {
        for (int f = 0; f < kFrames; ++f) {
            double sum = t[9][o];
            for (int k = 0; k < kHidden; ++k) sum += double(t[8][size_t(o) * kHidden + k]) * layer_in[f][k];
            out.logits[size_t(o) * kFrames + f] = sum;
        }
    }
    return out;
}

// The float path returns logits, hidden, cell; the other two return hidden, cell, logits. The
// result only borrows the engine's pointers, and out must not be null.
EngineOutputs by_meaning(Path path, const NnOutputs* out) {
    if (path == Path::ns_float32) return {out->out[1], out->out[2], out->out[0]};
    return {out->out[0], out->out[1], out->out[2]};
}

// The error is nearly absolute for small references and relative for large ones: being off by 1 at
// a reference of 99 counts as 0.01. The engine array must hold at least as many values as the
// reference.
double max_scaled_error(const float* engine, const std::vector<double>& reference) {
    double worst = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double e = std::fabs(double(engine[i]) - reference[i]) / (1.0 + std::fabs(reference[i]));
        // std::max(worst, e) would keep worst when e is NaN and hide it, so NaN becomes infinity,
        // which no later value can lower and no finite tolerance accepts.
        worst = std::isnan(e) ? INFINITY : std::max(worst, e);
    }
    return worst;
}

}  // namespace vox_engine_test
