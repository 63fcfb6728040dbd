// The peers our libraries are measured against, each set up once here as a
// BlockProcessor at 16 kHz for the evaluation runner (which runs them on its
// material, aligned) and the bench (which times them): speexdsp's
// preprocessor and echo canceller in 256-sample frames, WebRTC's audio
// processing 0.3 in 10 ms frames. Each is built in where its Debian package
// was found at configure time; a factory returns nullptr for one that is not.
//
// Each one's delay_samples() is measured: an impulse and speech come back
// that much later (eval/tests/test_runner.py checks the alignment of every
// peer).
#pragma once

#include <memory>
#include <vector>

#include "aligned_stream.h"

namespace vox_host {

bool have_speexdsp();
bool have_webrtc();

// speexdsp's preprocessor with denoise on.
std::unique_ptr<BlockProcessor> make_speex_denoise();
// speexdsp's echo canceller with an echo tail of `tail_samples`; with
// `residual`, its preprocessor after it as the residual-echo suppressor.
std::unique_ptr<BlockProcessor> make_speex_echo(int tail_samples, bool residual);

// WebRTC's noise suppression at its moderate level.
std::unique_ptr<BlockProcessor> make_webrtc_noise();

// The delay from the reference to its echo that a host tells WebRTC's echo
// canceller, over the stream: delay_ms from at_s seconds on, in order; 0
// before the first change (and for an empty schedule).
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

// WebRTC's echo canceller, fed the reference block before each capture block
// and told the delay of `told` (set_stream_delay_ms) at each block; with
// `delay_agnostic`, in its delay-agnostic mode with the extended filter.
std::unique_ptr<BlockProcessor> make_webrtc_echo(const DelaySchedule& told, bool delay_agnostic);

}  // namespace vox_host
