// The peers by the names the evaluation gives them, on the host kit's peers
// (host/peers.h, where each is set up as the bench times it), with the
// evaluation's own settings: speexdsp's echo tail and WebRTC's stream delay.
//   ns   speex            speexdsp's preprocessor, denoise on
//        webrtc           WebRTC's noise suppression at its moderate level,
//                         which gave the best SI-SDR and STOI of its levels here
//   aec  speex            speexdsp's echo canceller alone
//        speex-residual   with its preprocessor as residual-echo suppressor
//        webrtc           WebRTC's echo canceller told a stream delay of 0 ms
//        webrtc-delay     told the delay the host knows (--stream-delay), as
//                         its users run it where the echo comes late
//        webrtc-agnostic  in its delay-agnostic mode with the extended filter
#include "host/peers.h"

#include "processors.h"

namespace vox_eval {
namespace {

// Echo tail of 512 ms (the bench times 64 ms): the held-out rooms ring for up
// to 1.5 s, and speexdsp's guidance of a third of the reverberation time
// measured best here (ERLE after 5 s in the 0.9 s room: 4.3, 15.0 and 17.3 dB
// with 64, 256 and 512 ms).
constexpr int kSpeexTail = 8192;

// The reference block is what the loudspeaker played during the same
// samples, so the delay from render to capture is the room's alone: WebRTC
// is told 0 ms (which measured a little better than the bench's 10 ms).
const DelaySchedule kNoStreamDelay{};

}  // namespace

std::vector<std::string> noise_peer_names() {
    std::vector<std::string> names;
    if (vox_host::have_speexdsp()) names.push_back("speex");
    if (vox_host::have_webrtc()) names.push_back("webrtc");
    return names;
}

std::vector<std::string> echo_peer_names() {
    std::vector<std::string> names;
    if (vox_host::have_speexdsp()) names.insert(names.end(), {"speex", "speex-residual"});
    if (vox_host::have_webrtc()) names.insert(names.end(), {"webrtc", "webrtc-delay", "webrtc-agnostic"});
    return names;
}

std::unique_ptr<Processor> make_noise_peer(const std::string& name) {
    if (name == "speex") return vox_host::make_speex_denoise();
    if (name == "webrtc") return vox_host::make_webrtc_noise();
    return nullptr;
}

std::unique_ptr<Processor> make_echo_peer(const std::string& name, const DelaySchedule& told_delay) {
    if (name == "speex") return vox_host::make_speex_echo(kSpeexTail, false);
    if (name == "speex-residual") return vox_host::make_speex_echo(kSpeexTail, true);
    if (name == "webrtc") return vox_host::make_webrtc_echo(kNoStreamDelay, false);
    if (name == "webrtc-delay") return vox_host::make_webrtc_echo(told_delay, false);
    if (name == "webrtc-agnostic") return vox_host::make_webrtc_echo(kNoStreamDelay, true);
    return nullptr;
}

}  // namespace vox_eval
