// One stream of a block library, seen through a small table of operations:
// the plug-in core drives every effect the same way, and the table is the one
// place that knows which library call makes, runs, resets or frees a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "synthesis.h"
#include "vox_ref_delay.h"

namespace voxplug {

// Samples per library call, for every effect.
constexpr size_t kBlockSamples = 1024;

// The echo canceller's reference delay: estimated (kReferenceDelayAuto) or
// fixed, in samples up to kMaxReferenceDelaySamples (500 ms, the default
// maximum of vox_ref_delay.h).
constexpr int32_t kReferenceDelayAuto = -1;
constexpr int32_t kMaxReferenceDelaySamples = 8000;
constexpr float kMaxReferenceDelayMs = 500.0f;
// The estimate may lie past the maximum by the search's margin (the room's
// direct path behind a loudspeaker delayed by the maximum).
constexpr float kMaxReferenceDelayEstimateMs =
    kMaxReferenceDelayMs + static_cast<float>(VOX_REF_DELAY_SEARCH_MARGIN_SAMPLES) / 16.0f;

// A host's control in milliseconds as a BlockControls::ref_delay_samples:
// negative (the controls' -1) or NaN is auto, above the maximum the maximum.
inline int32_t reference_delay_control(float ms) {
    if (!(ms >= 0.0f)) return kReferenceDelayAuto;
    if (ms >= kMaxReferenceDelayMs) return kMaxReferenceDelaySamples;
    return static_cast<int32_t>(ms * 16.0f + 0.5f);
}

// What the host may change between blocks; read once per block.
struct BlockControls {
    int voice = 1;                                    // voice changer: index into voice_names()
    unsigned mix_percent = 100;                       // noise suppressor: 0 = input, 100 = fully processed
    int32_t ref_delay_samples = kReferenceDelayAuto;  // echo canceller (crossfaded to on a change)
};

// The echo canceller's reference delay as a host shows it, in milliseconds.
struct ReferenceDelayReport {
    float estimate_ms = -1.0f;  // the trusted estimate; -1 before the first
    float in_use_ms = 0.0f;     // what the reference gets now
};

// What a stream is made with: the noise suppressor's synthesis (designed or
// full, synthesis.h), each with its own shipped network. The streams ask the
// engine for their model (vox_engine_create_shipped), which finds it as for
// every host.
struct StreamSettings {
    vox::Synthesis synthesis = vox::Synthesis::full;
};

struct BlockStreamOps {
    // Where the library's output lines up with its input, in samples, with
    // these controls (the voice changer's depends on the voice). Real-time
    // safe.
    size_t (*delay_samples)(const BlockControls& controls);
    // A stream in its start state, or nullptr with a one-line reason in
    // `error`. Allocates: called from the host's instantiate, never from the
    // audio callback.
    void* (*create)(const StreamSettings& settings, std::string& error);
    // One block of kBlockSamples: `ref` is the echo canceller's reference and
    // nullptr for the others. Returns false when the library refused the
    // block; `out` is then unspecified. Real-time safe.
    bool (*process)(void* stream, const int16_t* in, const int16_t* ref, int16_t* out, const BlockControls& controls);
    // Back to the start state. Real-time safe.
    void (*reset)(void* stream);
    void (*destroy)(void* stream);
    // The echo canceller's reference delay; nullptr for the others.
    // Real-time safe.
    void (*reference_delay)(const void* stream, ReferenceDelayReport& report);
};

const BlockStreamOps& voice_changer_ops();
const BlockStreamOps& noise_suppressor_ops();
const BlockStreamOps& echo_canceller_ops();

// The voices in control-port order (0 is the pass-through); the index is what
// BlockControls::voice and the hosts' voice controls hold.
constexpr int kVoiceCount = 4;
const char* voice_name(int voice);

}  // namespace voxplug
