// The peers, set up as bench/peers.cpp times them, with two exceptions noted
// below (speexdsp's echo tail, WebRTC's stream delay), and WebRTC's echo
// canceller also as its users run it where the echo comes late: told the
// delay (webrtc-delay, set_stream_delay_ms following the host's schedule)
// and in its delay-agnostic mode with the extended filter (webrtc-agnostic).
// speexdsp in 256-sample
// frames (its preprocessor with denoise on; its echo canceller alone and with
// the preprocessor as residual-echo suppressor), WebRTC's audio processing
// 0.3 in 10 ms frames (noise suppression at its moderate level, which gave
// the best SI-SDR and STOI of its levels here; the echo canceller fed the
// reference before each capture frame). The delays are measured: an impulse
// and speech come back that much later (eval/tests/test_runner.py checks the
// alignment of every peer).
#include <algorithm>
#include <memory>
#include <utility>

#include "errors.h"
#include "processors.h"

#if VOX_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif
#if VOX_HAVE_WEBRTC
// WebRTC finds an option of its Config by the address of a static inside an
// inline template; hidden here (the build's default), this file's copy would
// not be the library's, and the library would never see the option.
#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#pragma GCC visibility pop
#endif

namespace vox_eval {
namespace {

constexpr int kRate = 16000;

#if VOX_HAVE_SPEEXDSP
constexpr int kSpeexFrame = 256;
// Echo tail of 512 ms (the bench times 64 ms): the held-out rooms ring for up
// to 1.5 s, and speexdsp's guidance of a third of the reverberation time
// measured best here (ERLE after 5 s in the 0.9 s room: 4.3, 15.0 and 17.3 dB
// with 64, 256 and 512 ms).
constexpr int kSpeexTail = 8192;

class SpeexDenoise : public Processor {
public:
    SpeexDenoise() : state_(speex_preprocess_state_init(kSpeexFrame, kRate)) {
        int on = 1;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    }
    ~SpeexDenoise() override { speex_preprocess_state_destroy(state_); }
    int block_samples() const override { return kSpeexFrame; }
    int delay_samples() const override { return kSpeexDenoiseDelay; }
    void process(const int16_t* in, const int16_t*, int16_t* out) override {
        std::copy_n(in, kSpeexFrame, out);
        speex_preprocess_run(state_, out);
    }
    // Its overlap-add synthesis gives each frame back one frame later.
    static constexpr int kSpeexDenoiseDelay = 256;

private:
    SpeexPreprocessState* state_;
};

class SpeexEcho : public Processor {
public:
    explicit SpeexEcho(bool residual) : echo_(speex_echo_state_init(kSpeexFrame, kSpeexTail)) {
        int rate = kRate;
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        if (residual) {
            residual_ = speex_preprocess_state_init(kSpeexFrame, kRate);
            speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        }
    }
    ~SpeexEcho() override {
        if (residual_) speex_preprocess_state_destroy(residual_);
        speex_echo_state_destroy(echo_);
    }
    int block_samples() const override { return kSpeexFrame; }
    int delay_samples() const override { return residual_ ? kResidualDelay : 0; }
    void process(const int16_t* mic, const int16_t* ref, int16_t* out) override {
        speex_echo_cancellation(echo_, mic, ref, out);
        if (residual_) speex_preprocess_run(residual_, out);
    }
    static constexpr int kResidualDelay = SpeexDenoise::kSpeexDenoiseDelay;

private:
    SpeexEchoState* echo_;
    SpeexPreprocessState* residual_ = nullptr;
};
#endif

#if VOX_HAVE_WEBRTC
constexpr int kWebrtcFrame = 160;

enum class WebrtcDelay { fixed, told, agnostic };

webrtc::AudioProcessing* create_apm(WebrtcDelay delay) {
    if (delay != WebrtcDelay::agnostic) return webrtc::AudioProcessing::Create();
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    return webrtc::AudioProcessing::Create(config);
}

class Webrtc : public Processor {
public:
    Webrtc(bool echo, WebrtcDelay delay = WebrtcDelay::fixed, DelaySchedule told = {})
        : apm_(create_apm(delay)), echo_(echo), delay_(delay), told_(std::move(told)) {
        if (echo) {
            apm_->echo_cancellation()->Enable(true);
        } else {
            apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
            apm_->noise_suppression()->Enable(true);
        }
    }
    int block_samples() const override { return kWebrtcFrame; }
    int delay_samples() const override { return echo_ ? kEchoDelay : kNoiseDelay; }
    void process(const int16_t* in, const int16_t* ref, int16_t* out) override {
        if (echo_) {
            fill(far_, ref);
            apm_->ProcessReverseStream(&far_);
            const double seconds = static_cast<double>(blocks_++) * kWebrtcFrame / kRate;
            apm_->set_stream_delay_ms(delay_ == WebrtcDelay::told ? told_.at(seconds) : kStreamDelayMs);
        }
        fill(near_, in);
        if (apm_->ProcessStream(&near_) != 0) throw RunError("WebRTC", "ProcessStream failed");
        std::copy_n(near_.data_, kWebrtcFrame, out);
    }
    // Measured: the noise suppressor's overlap of 96 samples; the echo
    // canceller's processing path 112 samples.
    static constexpr int kNoiseDelay = 96;
    static constexpr int kEchoDelay = 112;
    // The reference block is what the loudspeaker played during the same
    // samples, so the delay from render to capture is the room's alone (0 ms
    // measured a little better than the bench's 10 ms).
    static constexpr int kStreamDelayMs = 0;

private:
    static void fill(webrtc::AudioFrame& frame, const int16_t* samples) {
        frame.sample_rate_hz_ = kRate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = kWebrtcFrame;
        std::copy_n(samples, kWebrtcFrame, frame.data_);
    }
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    bool echo_;
    WebrtcDelay delay_;
    DelaySchedule told_;
    long blocks_ = 0;
    webrtc::AudioFrame near_, far_;
};
#endif

}  // namespace

std::vector<std::string> noise_peer_names() {
    std::vector<std::string> names;
#if VOX_HAVE_SPEEXDSP
    names.push_back("speex");
#endif
#if VOX_HAVE_WEBRTC
    names.push_back("webrtc");
#endif
    return names;
}

std::vector<std::string> echo_peer_names() {
    std::vector<std::string> names;
#if VOX_HAVE_SPEEXDSP
    names.push_back("speex");
    names.push_back("speex-residual");
#endif
#if VOX_HAVE_WEBRTC
    names.push_back("webrtc");
    names.push_back("webrtc-delay");
    names.push_back("webrtc-agnostic");
#endif
    return names;
}

std::unique_ptr<Processor> make_noise_peer(const std::string& name) {
#if VOX_HAVE_SPEEXDSP
    if (name == "speex") return std::make_unique<SpeexDenoise>();
#endif
#if VOX_HAVE_WEBRTC
    if (name == "webrtc") return std::make_unique<Webrtc>(false);
#endif
    (void)name;
    return nullptr;
}

std::unique_ptr<Processor> make_echo_peer(const std::string& name, const DelaySchedule& told_delay) {
#if VOX_HAVE_SPEEXDSP
    if (name == "speex") return std::make_unique<SpeexEcho>(false);
    if (name == "speex-residual") return std::make_unique<SpeexEcho>(true);
#endif
#if VOX_HAVE_WEBRTC
    if (name == "webrtc") return std::make_unique<Webrtc>(true);
    if (name == "webrtc-delay") return std::make_unique<Webrtc>(true, WebrtcDelay::told, told_delay);
    if (name == "webrtc-agnostic") return std::make_unique<Webrtc>(true, WebrtcDelay::agnostic);
#endif
    (void)name;
    (void)told_delay;
    return nullptr;
}

}  // namespace vox_eval
