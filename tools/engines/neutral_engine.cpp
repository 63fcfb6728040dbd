/*
 * Serves the NnEngine interface without a network: forward returns fixed mask logits together with
 * the caller's own state tensors as float. A host creates the engine, opens it with input names
 * that select the noise or the echo network, initialises the returned handle, and may then call
 * forward until it closes the handle. One network is open at a time. Results are pointers into
 * buffers inside the engine, so the next forward overwrites them and destroying the engine ends
 * them.
 */
#include "neutral_engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "nn_contract.h"

namespace voxproc {
namespace {

namespace contract = vox::contract;
using vox::kBins;
constexpr int kFrames = vox::kFramesPerBlock;
constexpr int kPlaneValues = vox::kPlaneFloats;  // one [257][8] plane
constexpr int kStateValues = contract::kStateValues;
constexpr int kEchoMaskPlanes = contract::kAecFeaturePlanes;

enum class Network { none, noise, echo };

struct NeutralEngine {
    NnEngine base;  // first member: the libraries only read the ops pointer
    Network network = Network::none;
    uint32_t handle = 0;       // of the open network; 0 while none is open
    uint32_t last_handle = 0;  // handles count up from 1
    bool initialised = false;
    float noise_logits[kPlaneValues];  // the fixed noise mask, as logits
    float logits[kEchoMaskPlanes * kPlaneValues];
    float hidden[kStateValues];
    float cell[kStateValues];
    NnOutputs outputs;
};

// Valid only for pointers that came from neutral_engine_create, and only while base stays the
// first member of NeutralEngine.
NeutralEngine* self(NnEngine* engine) { return reinterpret_cast<NeutralEngine*>(engine); }

bool has_name(const NnInputConfig& cfg, const char* name) { return std::strncmp(cfg.name, name, sizeof cfg.name) == 0; }

// The count is compared first, so cfg is not read past the entries the caller passed; the names
// must also come in the expected order.
bool matches(const NnInputConfig* cfg, int32_t count, const char* const* names, int expected) {
    if (count != expected) return false;
    for (int i = 0; i < expected; ++i) {
        if (!has_name(cfg[i], names[i])) return false;
    }
    return true;
}

int neutral_open(NnEngine* engine, int32_t network_id, int32_t input_count, const NnInputConfig* in_cfg,
                 uint32_t* handle) {
    static const char* const noise_inputs[] = {"input", "h0", "c0"};
    static const char* const echo_inputs[] = {"mic", "lpb", "h0", "c0"};
    NeutralEngine* e = self(engine);
    if (network_id != 0 || in_cfg == nullptr || handle == nullptr) return -1;
    Network network;
    if (matches(in_cfg, input_count, noise_inputs, 3)) {
        network = Network::noise;
    } else if (matches(in_cfg, input_count, echo_inputs, 4)) {
        network = Network::echo;
    } else {
        return -1;
    }
    e->network = network;
    // When the counter wraps from 4294967295 to 0 it moves on to 1, because 0 means that nothing
    // is open.
    if (++e->last_handle == 0) e->last_handle = 1;
    e->handle = e->last_handle;
    e->initialised = false;
    *handle = e->handle;
    return 0;
}

int neutral_init(NnEngine* engine, uint32_t handle, int32_t, int32_t, int32_t, int32_t, int32_t one) {
    NeutralEngine* e = self(engine);
    if (handle == 0 || handle != e->handle || one != 1) return -1;
    e->initialised = true;
    return 0;
}

void states_to_float(const NnTensorRef& h0, const NnTensorRef& c0, float hidden_scale, float cell_scale,
                     NeutralEngine* e) {
    const auto* h = static_cast<const int16_t*>(h0.data);
    const auto* c = static_cast<const int16_t*>(c0.data);
    for (int i = 0; i < kStateValues; ++i) {
        e->hidden[i] = static_cast<float>(h[i]) / hidden_scale;
        e->cell[i] = static_cast<float>(c[i]) / cell_scale;
    }
}

NnOutputs* forward_noise(NeutralEngine* e, NnTensorRef* refs) {
    // The outputs point at this copy, so noise_logits keeps its values whatever happens to the
    // returned buffer.
    std::memcpy(e->logits, e->noise_logits, sizeof e->noise_logits);
    if (refs[0].bytes == contract::kNsFeatureBytesInt16) {
        states_to_float(refs[1], refs[2], contract::kNsHiddenScale, contract::kNsCellScale, e);
        // The output order depends on the input format: hidden, cell, mask for 16-bit input, but
        // mask, hidden, cell for float input below.
        e->outputs = {{e->hidden, e->cell, e->logits}};
    } else if (refs[0].bytes == contract::kNsFeatureBytesFloat32) {
        std::memcpy(e->hidden, refs[1].data, sizeof e->hidden);
        std::memcpy(e->cell, refs[2].data, sizeof e->cell);
        e->outputs = {{e->logits, e->hidden, e->cell}};
    } else {
        return nullptr;
    }
    return &e->outputs;
}

NnOutputs* forward_echo(NeutralEngine* e, NnTensorRef* refs) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Real- and imaginary-part masks 1, magnitude mask 0: the microphone
    // spectrum is rebuilt as it was.
    for (int i = 0; i < kEchoMaskPlanes * kPlaneValues; ++i) {
        e->logits[i] = i < 2 * kPlaneValues ? inf : -inf;
    }
    // The states start at index 2 here, not at 1 as in the noise network; refs[0] and refs[1] are
    // only checked for null, in neutral_forward.
    states_to_float(refs[2], refs[3], contract::kAecHiddenScale, contract::kAecCellScale, e);
    e->outputs = {{e->hidden, e->cell, e->logits}};
    return &e->outputs;
}

NnOutputs* neutral_forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) {
    NeutralEngine* e = self(engine);
    // Only the handle that is open now and has been through init is served; one from before a
    // close or a newer open gets nullptr.
    if (!e->initialised || handle == 0 || handle != e->handle || refs == nullptr) return nullptr;
    const int inputs = e->network == Network::noise ? 3 : 4;
    for (int i = 0; i < inputs; ++i) {
        if (refs[i].data == nullptr) return nullptr;
    }
    return e->network == Network::noise ? forward_noise(e, refs) : forward_echo(e, refs);
}

int neutral_close(NnEngine* engine, uint32_t handle) {
    NeutralEngine* e = self(engine);
    if (handle == 0 || handle != e->handle) return -1;
    e->handle = 0;
    e->initialised = false;
    e->network = Network::none;
    return 0;
}

const NnEngineOps kNeutralOps = {
    {}, neutral_open, neutral_init, neutral_forward, neutral_close,
};

// Logit of the mask min(1, (1.35 / gain)^0.3); +inf where the mask is 1.
float noise_logit(double gain) {
    const double mask = std::pow(contract::kNsMagNorm / gain, contract::kNsMagPower);
    // A mask of 1 would divide by zero below, and a larger one would give the logarithm a negative
    // argument. A gain of 2.7 goes on: 0.5^0.3 is about 0.812, and ln(0.812 / 0.188) is about
    // 1.46.
    if (mask >= 1.0) return std::numeric_limits<float>::infinity();
    return static_cast<float>(std::log(mask / (1.0 - mask)));
}

}  // namespace

NnEngine* neutral_engine_create(vox::Synthesis synthesis) {
    auto* e = new (std::nothrow) NeutralEngine;
    if (e == nullptr) return nullptr;
    e->base.ops = &kNeutralOps;
    const bool unity = synthesis == vox::Synthesis::full;
    // The new engine's noise_logits starts without values, so the bands together must cover every
    // bin; last_bin is inclusive.
    for (const contract::GainBand& range : contract::kNsGainBands) {
        const float logit = unity ? std::numeric_limits<float>::infinity() : noise_logit(range.gain);
        for (int b = range.first_bin; b <= range.last_bin; ++b) {
            // The frames of one bin lie side by side: with 8 frames, bin 12 fills entries 96 to
            // 103.
            for (int f = 0; f < kFrames; ++f) e->noise_logits[b * kFrames + f] = logit;
        }
    }
    return &e->base;
}

void neutral_engine_destroy(NnEngine* engine) { delete self(engine); }

}  // namespace voxproc
