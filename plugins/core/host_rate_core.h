// An effect at the host's rate: the EffectCore at the libraries' 16 kHz with
// a libsoxr converter in front (and one for the echo canceller's reference)
// and one behind, made as every host makes them (rate_conversion.h). At
// 16 kHz there is no converter and the output is the EffectCore's.
//
// Timing: output sample t is what voxproc gives for input sample
// t - latency_samples() of the same stream (within the converters' rounding),
// silence before that. The latency is the EffectCore's (collecting the
// blocks, the library's delay) at the host's rate, plus what the two
// converters hold back: each gives its output a DFT block at a time, and the
// most a stream can wait for one is measured once per rate by running the
// converters over silence a sample at a time. The output runs that far
// behind, rounded up to a whole sample, so it never waits.
//
// The library's alignment is taken when its first block runs: with the
// voice of that block. A later change of voice moves the output by the
// difference of the voices' delays at the host's rate (1668 samples at
// 48 kHz for "uncle"), and the latency reported follows, to the nearest
// sample.
//
// Real time: construction, set_rate() and reset() allocate (the library's
// stream, the converters); process() allocates nothing, locks nothing and
// makes no system call. libsoxr grows its buffers while a stream's first
// second passes through; the converters take a second of silence when they
// are made (rate_conversion.h), which sizes those buffers for any piece of up
// to kHostPieceSamples, and process() never hands libsoxr more at once.
// `out` may be `in` (or `ref`).
#pragma once

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effect_core.h"

namespace voxplug {

// The host rates the plug-ins run at.
constexpr uint32_t kMinHostRateHz = 8000;
constexpr uint32_t kMaxHostRateHz = 192000;
constexpr uint32_t kLibraryRateHz = 16000;

// Why a host rate cannot be served (empty when it can): a whole number of
// Hz from kMinHostRateHz to kMaxHostRateHz.
std::string host_rate_fault(double rate_hz);

// One libsoxr stream with its start-up silence already through.
class StreamConverter {
public:
    StreamConverter() = default;
    ~StreamConverter();
    StreamConverter(const StreamConverter&) = delete;
    StreamConverter& operator=(const StreamConverter&) = delete;

    // Makes the converter afresh, its second of silence in, whose output is
    // dropped as it comes (rate_conversion.h). Allocates. False with
    // libsoxr's reason in `error`.
    bool open(uint32_t from_hz, uint32_t to_hz, std::string& error);
    void close();

    // Takes up to `count` samples of `in` (`used`), gives up to `capacity`
    // in `out` (`made`). Real-time safe for count <= kHostPieceSamples.
    void step(const float* in, size_t count, size_t& used, float* out, size_t capacity, size_t& made);

private:
    soxr_t soxr_ = nullptr;
    size_t to_drop_ = 0;  // start-up silence still to come out
};

// Host samples handed to the converters at once, at most.
constexpr size_t kHostPieceSamples = 256;

class HostRateCore {
public:
    // `with_reference`: the effect takes a reference (the canceller).
    // ready() is false when the library stream or the converters could not
    // be made, or the rate is not one of the plug-ins'.
    HostRateCore(const BlockStreamOps& ops, const StreamSettings& settings, bool with_reference, double rate_hz);

    bool ready() const { return core_.ready() && error_.empty(); }
    const std::string& error() const { return core_.ready() ? error_ : core_.error(); }
    uint32_t rate_hz() const { return rate_hz_; }

    // Another host rate: the stream starts afresh. Allocates. False, with
    // error(), when it cannot be served.
    bool set_rate(double rate_hz);

    // In host samples, with these controls.
    uint32_t latency_samples(const BlockControls& controls) const;
    // The largest latency any voice gives.
    uint32_t max_latency_samples() const;

    template <typename In, typename Ref, typename Out>
    void process(const In* in, const Ref* ref, Out* out, size_t frames, const BlockControls& controls);

    // Starts the stream afresh. At 16 kHz real-time safe; at other rates it
    // makes the converters again (allocates).
    void reset();

    // The input has ended: what follows is a drain. The 16 kHz stream into
    // the library and the library's aligned output then end where voxproc's
    // end for a file of this length (libsoxr's flushed length), silence
    // after, so that the drain gives voxproc's last samples rather than the
    // converter's ringing past them. Real-time safe; reset() undoes it.
    void end_input();

    uint64_t failed_blocks() const { return core_.failed_blocks(); }
    // The echo canceller's reference delay (in milliseconds, whatever the
    // host's rate). Real-time safe.
    ReferenceDelayReport reference_delay() const { return core_.reference_delay(); }
    // Output samples that had to be silence because the converters had not
    // caught up (never, with the latency measured right; the stream keeps
    // its timing all the same).
    uint64_t late_samples() const { return late_samples_; }

private:
    bool converting() const { return rate_hz_ != kLibraryRateHz; }
    // The latency for a library alignment of `core_latency` samples at 16 kHz.
    uint32_t latency_for(uint32_t core_latency) const;
    void start_stream();
    // One piece of host samples, as floats s / 32768, through the chain.
    void run_piece(const float* in, const float* ref, size_t frames, const BlockControls& controls);
    void run_library(size_t frames16, const BlockControls& controls);
    void take_output(float* out, size_t frames);

    EffectCore core_;
    bool with_reference_;
    uint32_t rate_hz_ = kLibraryRateHz;
    std::string error_;
    StreamConverter down_, down_ref_, up_;
    // What the converters hold back at most, measured for this rate: 16 kHz
    // samples for down_, host samples for up_.
    double down_wait_ = 0.0, up_wait_ = 0.0;

    // The stream's state.
    bool pristine_ = true;               // nothing run since the converters were made
    uint64_t host_in_ = 0;               // host samples taken
    uint64_t input_end16_ = UINT64_MAX;  // 16 kHz samples of input, once it has ended
    uint64_t library_in_ = 0;            // 16 kHz samples into the EffectCore
    bool aligned_ = false;               // the library's first block has run
    uint32_t aligned_core_latency_ = 0;
    uint32_t aligned_latency_ = 0;  // the host latency then
    uint64_t emitted_ = 0;          // host samples given out
    uint64_t late_samples_ = 0;
    uint64_t owed_ = 0;  // converted samples to drop for those given as silence
    // Converted output not given out yet (a ring), sized at set_rate().
    std::vector<float> ring_;
    size_t ring_head_ = 0, ring_size_ = 0;

    // Scratch for one piece.
    static constexpr size_t kLibraryChunk = 512;
    std::array<float, kHostPieceSamples> in_f_{}, ref_f_{};
    std::array<float, kLibraryChunk> down_f_{}, down_ref_f_{}, up_in_f_{};
    std::array<int16_t, kLibraryChunk> lib_in_{}, lib_ref_{}, lib_out_{};
    std::array<float, 4096> up_out_f_{};
};

// Host samples to the floats the converters take: as the EffectCore takes
// them (round(x * 32768)), over 32768, as voxproc converts its 16-bit samples.
inline float to_converter_sample(float x) { return static_cast<float>(to_library_sample(x)) / 32768.0f; }
inline float to_converter_sample(int16_t x) { return static_cast<float>(x) / 32768.0f; }
// Out of the converter, in the library's range as voxproc saturates it (a
// converter rings past full scale where the library's output reaches it, and
// some hosts wrap what they convert to 16 bits).
inline void from_converter_sample(float x, float& out) { out = std::fmin(std::fmax(x, -1.0f), 32767.0f / 32768.0f); }
inline void from_converter_sample(float x, int16_t& out) { out = vox::round_to_int16(x * 32768.0f); }

template <typename In, typename Ref, typename Out>
void HostRateCore::process(const In* in, const Ref* ref, Out* out, size_t frames, const BlockControls& controls) {
    if (!converting()) {
        core_.process(in, ref, out, frames, controls);
        return;
    }
    std::array<float, kHostPieceSamples> out_f;
    while (frames > 0) {
        const size_t piece = std::min(frames, kHostPieceSamples);
        for (size_t i = 0; i < piece; ++i) in_f_[i] = to_converter_sample(in[i]);
        if (ref != nullptr) {
            for (size_t i = 0; i < piece; ++i) ref_f_[i] = to_converter_sample(ref[i]);
        } else {
            std::fill_n(ref_f_.begin(), piece, 0.0f);
        }
        run_piece(in_f_.data(), ref_f_.data(), piece, controls);
        host_in_ += piece;
        take_output(out_f.data(), piece);
        for (size_t i = 0; i < piece; ++i) from_converter_sample(out_f[i], out[i]);
        in += piece;
        out += piece;
        if (ref != nullptr) ref += piece;
        frames -= piece;
    }
}

}  // namespace voxplug
