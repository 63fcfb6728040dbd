/*
 * Implements the engine table with masks computed from a known target instead of a network. The
 * engine keeps the whole input and target; each forward call analyses the next block of both,
 * finds a mask for each bin and frame, and stores its logit for the library to turn back into the
 * mask. The block is found by counting calls, not from the tensors passed in, so there must be one
 * call per block, in order. The count runs for the engine's life, so one engine serves one pass
 * over its signals.
 */
#include "oracle_engines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "block_spectra.h"
#include "fed_back_states.h"
#include "frame_geometry.h"
#include "nn_contract.h"

namespace vox_eval {
namespace {

using vox::kBins;
using vox::kFramesPerBlock;
using vox::kPlaneFloats;
namespace contract = vox::contract;
constexpr int kStateValues = contract::kStateValues;
constexpr int kEchoPlanes = contract::kAecFeaturePlanes;

// The noise suppressor's normaliser and power in the single precision it
// computes its feature in.
constexpr float kNoiseMagNorm = static_cast<float>(contract::kNsMagNorm);
constexpr float kNoiseMagPower = static_cast<float>(contract::kNsMagPower);

struct OracleEngine {
    NnEngine base;  // first member: the libraries only read the ops pointer
    OracleKind kind;
    std::vector<int16_t> input, target;
    uint32_t handle = 0;  // 0 while no network is open
    bool initialised = false;
    // Advanced by oracle_forward alone; opening, initialising and closing leave it as it is.
    size_t next_block = 0;
    BlockAnalyser analyser;
    BlockSpectrum input_spectrum, target_spectrum;
    float noise_gain[kBins];
    // Room for the echo canceller's three planes; the noise suppressor fills only the first.
    float logits[kEchoPlanes * kPlaneFloats];
    float hidden[kStateValues];
    float cell[kStateValues];
    NnOutputs outputs;
};

OracleEngine* self(NnEngine* engine) { return reinterpret_cast<OracleEngine*>(engine); }

// The count is compared first, so cfg is never read past its end. strncmp stops at the field's
// width, so a name that fills it without a terminator is not overrun.
bool names_are(const NnInputConfig* cfg, int32_t count, std::initializer_list<const char*> names) {
    if (count != static_cast<int32_t>(names.size())) return false;
    int i = 0;
    for (const char* name : names) {
        if (std::strncmp(cfg[i++].name, name, sizeof cfg->name) != 0) return false;
    }
    return true;
}

int oracle_open(NnEngine* engine, int32_t, int32_t input_count, const NnInputConfig* in_cfg, uint32_t* handle) {
    OracleEngine* e = self(engine);
    if (in_cfg == nullptr || handle == nullptr) return -1;
    const bool fits = e->kind == OracleKind::echo ? names_are(in_cfg, input_count, {"mic", "lpb", "h0", "c0"})
                                                  : names_are(in_cfg, input_count, {"input", "h0", "c0"});
    if (!fits) return -1;
    // There is a single network, so the handle is a constant; it is not 0, which marks a closed
    // one. Opening again gives the same handle but calls for a new init.
    e->handle = 1;
    e->initialised = false;
    *handle = e->handle;
    return 0;
}

int oracle_init(NnEngine* engine, uint32_t handle, int32_t, int32_t, int32_t, int32_t, int32_t) {
    OracleEngine* e = self(engine);
    if (handle == 0 || handle != e->handle) return -1;
    e->initialised = true;
    return 0;
}

voxproc::EngineArrays arrays_of(OracleEngine* e) { return {e->hidden, e->cell, e->logits}; }

// Logit of a mask in [0, 1]; the libraries' logistic maps +-inf to exactly 1 and 0.
float logit(double mask) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Written as a negation so that a NaN also becomes mask 0. Between the ends, 0.75 gives
    // log(3), about 1.10.
    if (!(mask > 0.0)) return -inf;
    if (mask >= 1.0) return inf;
    return static_cast<float>(std::log(mask / (1.0 - mask)));
}

// The mask of one noise-suppressor bin for noisy bin (re, im) and clean |S|.
double noise_mask(OracleKind kind, float gain, float re, float im, float clean_magnitude) {
    const float noisy_magnitude = std::sqrt(im * im + re * re);
    // Here the mask scales the magnitude itself, so it is the plain ratio: clean 1 in noisy 4
    // gives 0.25. It is capped at 1 where the clean bin is the louder, and a silent bin gets 0
    // instead of a division by zero.
    if (kind == OracleKind::noise_full) {
        return noisy_magnitude > 0.0f ? std::min(1.0, static_cast<double>(clean_magnitude) / noisy_magnitude) : 0.0;
    }
    // The feature as the library computes it, in single precision.
    const float feature = std::pow(gain * std::log1p(noisy_magnitude) / kNoiseMagNorm, kNoiseMagPower);
    // No mask can raise a zero feature, and the division below needs a positive one.
    if (!(feature > 0.0f)) return 0.0;
    // The synthesis raises to 1 / 0.3f taken in double, so the inverse uses that power.
    const double wanted =
        std::pow(std::log1p(static_cast<double>(clean_magnitude)), static_cast<double>(kNoiseMagPower));
    // The mask multiplies the feature, so the quotient is what turns it into the wanted value; a
    // target above the feature is held at 1.
    return std::clamp(wanted / feature, 0.0, 1.0);
}

NnOutputs* forward_noise(OracleEngine* e, NnTensorRef* refs) {
    const BlockSpectrum& y = e->input_spectrum;
    const BlockSpectrum& s = e->target_spectrum;
    for (int b = 0; b < kBins; ++b) {
        for (int f = 0; f < kFramesPerBlock; ++f) {
            const float clean_magnitude = std::sqrt(s.im[f][b] * s.im[f][b] + s.re[f][b] * s.re[f][b]);
            const double mask = noise_mask(e->kind, e->noise_gain[b], y.re[f][b], y.im[f][b], clean_magnitude);
            // The spectra are indexed by frame, then bin, but the logits by bin, then frame: with
            // 8 frames, bin 2 of frame 3 lands at 19.
            e->logits[b * kFramesPerBlock + f] = logit(mask);
        }
    }
    return voxproc::noise_outputs(refs, arrays_of(e), e->outputs);
}

NnOutputs* forward_echo(OracleEngine* e, NnTensorRef* refs) {
    const BlockSpectrum& y = e->input_spectrum;
    const BlockSpectrum& s = e->target_spectrum;
    for (int k = 0; k < kBins; ++k) {
        for (int t = 0; t < kFramesPerBlock; ++t) {
            // Both parts of a bin are solved together, because the third mask acts on the real and
            // the imaginary gain alike.
            const EchoMasks m = best_echo_masks(y.re[t][k], y.im[t][k], s.re[t][k], s.im[t][k]);
            const int at = k * kFramesPerBlock + t;
            e->logits[at] = logit(m.m0);
            e->logits[kPlaneFloats + at] = logit(m.m1);
            e->logits[2 * kPlaneFloats + at] = logit(m.m2);
        }
    }
    return voxproc::echo_outputs(refs, arrays_of(e), e->outputs);
}

NnOutputs* oracle_forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) {
    OracleEngine* e = self(engine);
    if (!e->initialised || handle != e->handle || refs == nullptr) return nullptr;
    // Counted only after the checks, so a refused call does not shift later blocks. Past the end
    // of the signals the analyser supplies silence.
    const size_t block = e->next_block++;
    e->analyser.analyse(e->input, block, e->input_spectrum);
    e->analyser.analyse(e->target, block, e->target_spectrum);
    return e->kind == OracleKind::echo ? forward_echo(e, refs) : forward_noise(e, refs);
}

int oracle_close(NnEngine* engine, uint32_t handle) {
    OracleEngine* e = self(engine);
    if (handle == 0 || handle != e->handle) return -1;
    e->handle = 0;
    e->initialised = false;
    return 0;
}

// The reserved entries stay empty, so this table does not offer the synthesis query that the
// project's engine does.
const NnEngineOps kOracleOps = {{}, oracle_open, oracle_init, oracle_forward, oracle_close};

}  // namespace

// Finds the masks whose output, re * (m0 + m2) and im * (m1 + m2), lies nearest the target in
// squared error. It solves for the two sums a and b first and splits them into masks at the end.
// For bin (1, 1) and target (3, 0.5) the free optimum is (3, 0.5), the nearest reachable point (2,
// 1), and the masks 1, 0, 1.
EchoMasks best_echo_masks(double re, double im, double s_re, double s_im) {
    const double w_re = re * re, w_im = im * im;
    if (w_re + w_im == 0.0) return {0.0, 0.0, 0.0};  // a silent bin stays silent
    // The unconstrained best part gains; a part that is 0 has no say.
    const double a0 = w_re > 0.0 ? s_re / re : 0.0;
    const double b0 = w_im > 0.0 ? s_im / im : 0.0;
    auto cost = [&](double a, double b) { return w_re * (a - a0) * (a - a0) + w_im * (b - b0) * (b - b0); };
    // The sums that three masks in [0, 1] can form: each at most 2, and at most 1 apart because m2
    // is common to both.
    auto feasible = [](double a, double b) {
        return a >= 0.0 && a <= 2.0 && b >= 0.0 && b <= 2.0 && std::abs(a - b) <= 1.0;
    };
    double a = a0, b = b0;
    if (!feasible(a, b)) {
        // The nearest point of each of the hexagon's six edges (the cost is
        // convex along an edge, so clamping its line minimum is enough).
        const double w = w_re + w_im;
        // On the diagonal edges a = b + 1 and b = a + 1 the weighted line minimum.
        const double below = std::clamp((w_re * (a0 - 1.0) + w_im * b0) / w, 0.0, 1.0);
        const double above = std::clamp((w_im * (b0 - 1.0) + w_re * a0) / w, 0.0, 1.0);
        const std::pair<double, double> edges[] = {
            {0.0, std::clamp(b0, 0.0, 1.0)},
            {std::clamp(a0, 0.0, 1.0), 0.0},
            {2.0, std::clamp(b0, 1.0, 2.0)},
            {std::clamp(a0, 1.0, 2.0), 2.0},
            {below + 1.0, below},
            {above, above + 1.0},
        };
        double best = std::numeric_limits<double>::infinity();
        for (const auto& [ea, eb] : edges) {
            const double c = cost(ea, eb);
            if (c < best) best = c, a = ea, b = eb;
        }
    }
    // The smallest shared mask that leaves both remainders at most 1: a = 1.6 and b = 0.9 give m2
    // = 0.6 and masks 1.0 and 0.3. The clamps then only take off rounding.
    const double m2 = std::max({0.0, a - 1.0, b - 1.0});
    return {std::clamp(a - m2, 0.0, 1.0), std::clamp(b - m2, 0.0, 1.0), m2};
}

// Takes the signals by value and keeps them, so the caller's own may go. Returns null if the
// engine can't be allocated; otherwise the caller must pass it to oracle_engine_destroy.
NnEngine* oracle_engine_create(OracleKind kind, std::vector<int16_t> input, std::vector<int16_t> target) {
    auto* e = new (std::nothrow) OracleEngine;
    if (e == nullptr) return nullptr;
    e->base.ops = &kOracleOps;
    e->kind = kind;
    e->input = std::move(input);
    e->target = std::move(target);
    for (const contract::GainBand& range : contract::kNsGainBands) {
        for (int b = range.first_bin; b <= range.last_bin; ++b) e->noise_gain[b] = static_cast<float>(range.gain);
    }
    return &e->base;
}

// Accepts only an engine from oracle_engine_create, or null, which does nothing.
void oracle_engine_destroy(NnEngine* engine) { delete self(engine); }

}  // namespace vox_eval
