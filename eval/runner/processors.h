// What the runner runs: our two network libraries and the peers, each behind
// one block interface with its block size and its delay, so that every output
// comes back aligned with its input and of the input's length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/aligned_stream.h"
#include "host/peers.h"
#include "nn_engine.h"
#include "synthesis.h"

namespace vox_eval {

// One block interface for all of them, the host kit's: run_aligned
// (host/aligned_stream.h) runs a whole signal through one, aligned, flushed,
// at the input's length.
using Processor = vox_host::BlockProcessor;

// The noise suppressor with 16-bit tensors (audio_net_ns_prcess) or float
// tensors (audio_net_ns_prcess_float32): the designed synthesis through the
// designed entry points, the full synthesis (the mask as a gain on the
// analysed bin) through an instance. The engine is the caller's and must
// outlive the processor.
enum class NoisePath { int16, float32 };
std::unique_ptr<Processor> make_noise_suppressor(NnEngine* engine, NoisePath path, vox::Synthesis synthesis,
                                                 unsigned mix_percent);
std::unique_ptr<Processor> make_echo_canceller(NnEngine* engine);

// What webrtc-delay is told (host/peers.h).
using vox_host::DelaySchedule;

// The peers built into this runner (speexdsp, WebRTC), by name; nullptr for
// a name that is not built in. At 16 kHz. `told_delay` is what webrtc-delay
// is told.
std::vector<std::string> noise_peer_names();
std::vector<std::string> echo_peer_names();
std::unique_ptr<Processor> make_noise_peer(const std::string& name);
std::unique_ptr<Processor> make_echo_peer(const std::string& name, const DelaySchedule& told_delay);

}  // namespace vox_eval
