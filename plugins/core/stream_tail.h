// The end of a stream, for the hosts that are told where it ends (the
// GStreamer elements' EOS): the last latency's worth of output is still
// inside the core when the input ends. A latency of silence run through the
// core brings it out, so that a stream of n samples gives n + latency, the
// latency being the one reported at the end (the current voice's). At a rate
// other than 16 kHz the core ends its input first (HostRateCore::end_input),
// so the tail stops where voxproc's output for a file of n samples does
// rather than with the converter ringing past it.
//
// The host keeps the room for the tail, capacity_samples() of them (the
// largest latency, since the voice may change up to the end), made before
// the stream: begin() and drain() allocate nothing, lock nothing and make no
// system call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "host_rate_core.h"

namespace voxplug {

class StreamTail {
public:
    // The room a tail needs at most, in host samples.
    static uint32_t capacity_samples(const HostRateCore& core) { return core.max_latency_samples(); }

    // `samples` of input went through the core.
    void took(uint64_t samples) { samples_in_ += samples; }
    // A stream that brought nothing owes no tail.
    bool owed() const { return samples_in_ > 0; }

    // The input has ended: returns the tail's length in host samples, the
    // latency with these controls, and ends the core's input. What then
    // goes through the core (silence, and for the canceller the rest of the
    // reference with it) is the tail.
    static uint32_t begin(HostRateCore& core, const BlockControls& controls) {
        const uint32_t tail_samples = core.latency_samples(controls);
        core.end_input();
        return tail_samples;
    }

    // The whole tail at once, for an effect without a reference: `frames`
    // samples (begin()'s length) of silence through the core, in place in
    // `tail`.
    template <typename Sample>
    static void drain(HostRateCore& core, Sample* tail, size_t frames, const BlockControls& controls) {
        std::fill_n(tail, frames, Sample{0});
        core.process(tail, static_cast<const int16_t*>(nullptr), tail, frames, controls);
    }

    // The stream starts afresh (after its tail, a flush or a new rate):
    // nothing collected in the core, nothing owed.
    void restart(HostRateCore& core) {
        core.reset();
        forget_input();
    }
    // The same for a core that has just started afresh by itself (made, or
    // set to a new rate).
    void forget_input() { samples_in_ = 0; }

private:
    uint64_t samples_in_ = 0;  // since the stream (re)started
};

}  // namespace voxplug
