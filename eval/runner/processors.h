// What the runner runs: our two network libraries and the peers, each behind
// one block interface with its block size and its delay, so that every output
// comes back aligned with its input and of the input's length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn_engine.h"

namespace vox_eval {

class Processor {
public:
    virtual ~Processor() = default;
    virtual int block_samples() const = 0;
    // How many samples the output lags behind the input.
    virtual int delay_samples() const = 0;
    // One block of block_samples(): `in` (and `ref`, the echo canceller's
    // loudspeaker reference, or nullptr) into `out`. Throws RunError.
    virtual void process(const int16_t* in, const int16_t* ref, int16_t* out) = 0;
};

// Runs `in` (and `ref`, cut or padded with silence to the length of `in`)
// through `processor`: padded with silence to whole blocks and past the delay,
// the first delay_samples() of output dropped.
std::vector<int16_t> run_aligned(Processor& processor, const std::vector<int16_t>& in,
                                 const std::vector<int16_t>* ref);

// The noise suppressor with 16-bit tensors (audio_net_ns_prcess) or float
// tensors (audio_net_ns_prcess_float32): the designed synthesis through the
// designed entry points, the full synthesis (the mask as a gain on the
// analysed bin) through an instance. The engine is the caller's and must
// outlive the processor.
enum class NoisePath { int16, float32 };
enum class NoiseSynthesis { designed, full };
std::unique_ptr<Processor> make_noise_suppressor(NnEngine* engine, NoisePath path, NoiseSynthesis synthesis,
                                                 unsigned mix_percent);
std::unique_ptr<Processor> make_echo_canceller(NnEngine* engine);

// The delay from the reference to its echo that a host tells an echo
// canceller, over the stream: delay_ms from at_s seconds on, in order; 0
// before the first change.
struct DelaySchedule {
    struct Change {
        double at_s;
        int delay_ms;
    };
    std::vector<Change> changes;
    int at(double seconds) const {
        int delay_ms = 0;
        for (const Change& c : changes) {
            if (seconds >= c.at_s) delay_ms = c.delay_ms;
        }
        return delay_ms;
    }
};

// The peers built into this runner (speexdsp, WebRTC), by name; nullptr for
// a name that is not built in. At 16 kHz. `told_delay` is what webrtc-delay
// is told.
std::vector<std::string> noise_peer_names();
std::vector<std::string> echo_peer_names();
std::unique_ptr<Processor> make_noise_peer(const std::string& name);
std::unique_ptr<Processor> make_echo_peer(const std::string& name, const DelaySchedule& told_delay);

}  // namespace vox_eval
