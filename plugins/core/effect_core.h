// The part every plug-in format shares: one effect stream fed with whatever
// number of samples the host hands over per callback, collected into the
// library's 1024-sample blocks, with the latency that costs reported once.
//
// Timing: output sample t is processed input sample t - latency_samples(),
// with latency_samples() = kBlockSamples - 1 + where the library's output
// lines up with its input (384 samples, 940 for "uncle"). A block is
// processed in the callback that brings its last sample, so the collecting
// costs 1023 samples, not 1024, whatever the host's block size.
//
// Real time: construction allocates (the library's stream and the model);
// process() and reset() allocate nothing, lock nothing and make no system
// call. `out` may be `in` (or `ref`): each piece of input is read before the
// matching piece of output is written.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "block_stream.h"
#include "sample_convert.h"

namespace voxplug {

// Host sample formats: float in [-1, 1) as LADSPA, LV2 and GStreamer's F32LE
// carry it, and 16-bit PCM. Floats are taken as round(x * 32768) saturated
// (NaN gives 0), the conversion voxproc applies to float files, so a float
// that holds k / 32768 reaches the library as k exactly.
inline int16_t to_library_sample(float x) { return vox::round_to_int16(x * 32768.0f); }
inline int16_t to_library_sample(int16_t x) { return x; }
inline void from_library_sample(int16_t s, float& x) { x = static_cast<float>(s) * (1.0f / 32768.0f); }
inline void from_library_sample(int16_t s, int16_t& x) { x = s; }

class EffectCore {
public:
    EffectCore(const BlockStreamOps& ops, const StreamSettings& settings);
    ~EffectCore();
    EffectCore(const EffectCore&) = delete;
    EffectCore& operator=(const EffectCore&) = delete;

    // False when the library stream could not be made; error() says why, in
    // one line with any control character escaped (printable_text.h).
    bool ready() const { return stream_ != nullptr; }
    const std::string& error() const { return error_; }

    // With these controls (a new voice applies from the next block).
    uint32_t latency_samples(const BlockControls& controls) const {
        return static_cast<uint32_t>(kBlockSamples - 1 + ops_.delay_samples(controls));
    }
    // The largest latency any voice gives: what a buffer for the stream's
    // last latency of output must hold, made before the voice is known.
    uint32_t max_latency_samples() const {
        uint32_t largest = 0;
        BlockControls controls;
        for (controls.voice = 0; controls.voice < kVoiceCount; ++controls.voice)
            largest = std::max(largest, latency_samples(controls));
        return largest;
    }

    // Processes `frames` samples. `ref` is the echo canceller's reference,
    // nullptr for silence (and for the other effects). The controls apply
    // from the next block the library runs.
    template <typename In, typename Ref, typename Out>
    void process(const In* in, const Ref* ref, Out* out, size_t frames, const BlockControls& controls);

    // Starts the stream afresh: silence out for the latency, then the input.
    void reset();

    // The echo canceller's reference delay (the default report for the
    // other effects). Real-time safe.
    ReferenceDelayReport reference_delay() const {
        ReferenceDelayReport report;
        if (stream_ != nullptr && ops_.reference_delay != nullptr) ops_.reference_delay(stream_, report);
        return report;
    }

    // Blocks the library refused since construction (their output is silence).
    uint64_t failed_blocks() const { return failed_blocks_; }

private:
    void run_block(const BlockControls& controls);

    const BlockStreamOps& ops_;
    void* stream_ = nullptr;
    std::string error_;
    std::array<int16_t, kBlockSamples> in_block_{};
    std::array<int16_t, kBlockSamples> ref_block_{};
    // The last processed block; out_block_[p + 1] is what leaves while input
    // position p is being filled.
    std::array<int16_t, kBlockSamples> out_block_{};
    size_t fill_ = 0;  // input samples collected in the current block
    uint64_t failed_blocks_ = 0;
};

template <typename In, typename Ref, typename Out>
void EffectCore::process(const In* in, const Ref* ref, Out* out, size_t frames, const BlockControls& controls) {
    while (frames > 0) {
        const size_t piece = std::min(frames, kBlockSamples - fill_);
        for (size_t i = 0; i < piece; ++i) in_block_[fill_ + i] = to_library_sample(in[i]);
        if (ref != nullptr) {
            for (size_t i = 0; i < piece; ++i) ref_block_[fill_ + i] = to_library_sample(ref[i]);
        } else {
            std::fill_n(ref_block_.begin() + fill_, piece, int16_t{0});
        }
        const bool completes = fill_ + piece == kBlockSamples;
        const size_t from_last_block = completes ? piece - 1 : piece;
        for (size_t i = 0; i < from_last_block; ++i) from_library_sample(out_block_[fill_ + 1 + i], out[i]);
        if (completes) {
            run_block(controls);
            from_library_sample(out_block_[0], out[piece - 1]);
            fill_ = 0;
        } else {
            fill_ += piece;
        }
        in += piece;
        out += piece;
        if (ref != nullptr) ref += piece;
        frames -= piece;
    }
}

}  // namespace voxplug
