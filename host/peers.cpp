/*
 * Adapts the C states of speexdsp and WebRTC's AudioProcessing object to the block-in, block-out
 * interface of BlockProcessor. A caller takes a processor from one of the make_ functions, checks
 * it for null, asks its block size and delay, and then passes consecutive blocks to process().
 * Filter state carries over from block to block, so one object serves one stream, in order. The
 * adapter classes are local and compiled only where their library was found, which is why the
 * factories are the only way in.
 */
#include "peers.h"

#include <algorithm>
#include <utility>

#include "errors.h"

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

namespace vox_host {
namespace {

constexpr int kRate = 16000;

#if VOX_HAVE_SPEEXDSP
// Frames of 256 samples: a 512-point transform, as ours.
constexpr int kSpeexFrame = 256;

class SpeexDenoise : public BlockProcessor {
public:
    SpeexDenoise() : state_(speex_preprocess_state_init(kSpeexFrame, kRate)) {
        int on = 1;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    }
    ~SpeexDenoise() override { speex_preprocess_state_destroy(state_); }
    int block_samples() const override { return kSpeexFrame; }
    int delay_samples() const override { return kSpeexDenoiseDelay; }
    void process(const int16_t* in, const int16_t*, int16_t* out) override {
        // The preprocessor works in place, so the const input is copied to the output first and
        // denoised there.
        std::copy_n(in, kSpeexFrame, out);
        speex_preprocess_run(state_, out);
    }
    // Its overlap-add synthesis gives each frame back one frame later.
    static constexpr int kSpeexDenoiseDelay = 256;

private:
    SpeexPreprocessState* state_;
};

class SpeexEcho : public BlockProcessor {
public:
    SpeexEcho(int tail_samples, bool residual) : echo_(speex_echo_state_init(kSpeexFrame, tail_samples)) {
        int rate = kRate;
        // speex_echo_state_init takes no rate and assumes 8000 Hz, so the real one has to be set
        // before the first frame.
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        if (residual) {
            residual_ = speex_preprocess_state_init(kSpeexFrame, kRate);
            // Links the two states: the preprocessor takes its estimate of the remaining echo from
            // echo_ when it runs.
            speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        }
    }
    ~SpeexEcho() override {
        // The preprocessor refers to echo_, so it goes first.
        if (residual_) speex_preprocess_state_destroy(residual_);
        speex_echo_state_destroy(echo_);
    }
    int block_samples() const override { return kSpeexFrame; }
    int delay_samples() const override { return residual_ ? kResidualDelay : 0; }
    void process(const int16_t* mic, const int16_t* ref, int16_t* out) override {
        speex_echo_cancellation(echo_, mic, ref, out);
        // Runs in place on the frame just cancelled, and must follow the cancellation because it
        // uses the echo estimate left by it.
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

webrtc::AudioProcessing* create_apm(bool delay_agnostic) {
    if (!delay_agnostic) return webrtc::AudioProcessing::Create();
    webrtc::Config config;
    // Options are read when the object is created, so they are set beforehand; the Config takes
    // ownership of these raw pointers.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    return webrtc::AudioProcessing::Create(config);
}

// Runs either the echo canceller or the noise suppressor, chosen once at construction. Without
// echo, ref is not read and the delay schedule is not consulted.
class Webrtc : public BlockProcessor {
public:
    Webrtc(bool echo, DelaySchedule told = {}, bool delay_agnostic = false)
        : apm_(create_apm(delay_agnostic)), echo_(echo), told_(std::move(told)) {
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
            // Start time of this block in the stream: block 150 begins at 150 * 160 / 16000 = 1.5
            // s. The schedule is looked up with it.
            const double seconds = static_cast<double>(blocks_++) * kWebrtcFrame / kRate;
            // With echo cancellation on, WebRTC expects the delay to be set anew before each
            // ProcessStream call.
            apm_->set_stream_delay_ms(told_.at(seconds));
        }
        fill(near_, in);
        // ProcessStream replaces the samples in near_ with the processed ones, which are then
        // copied out.
        if (apm_->ProcessStream(&near_) != 0) throw FileError("WebRTC", "ProcessStream failed");
        std::copy_n(near_.data_, kWebrtcFrame, out);
    }
    // Measured: the noise suppressor's overlap of 96 samples; the echo
    // canceller's processing path 112 samples.
    static constexpr int kNoiseDelay = 96;
    static constexpr int kEchoDelay = 112;

private:
    static void fill(webrtc::AudioFrame& frame, const int16_t* samples) {
        frame.sample_rate_hz_ = kRate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = kWebrtcFrame;
        std::copy_n(samples, kWebrtcFrame, frame.data_);
    }
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    bool echo_;
    DelaySchedule told_;
    long blocks_ = 0;
    webrtc::AudioFrame near_, far_;
};
#endif

}  // namespace

// The macro is used as a value, so the build must define it as 0, not leave it undefined, when the
// library is absent.
bool have_speexdsp() { return VOX_HAVE_SPEEXDSP; }
bool have_webrtc() { return VOX_HAVE_WEBRTC; }

std::unique_ptr<BlockProcessor> make_speex_denoise() {
#if VOX_HAVE_SPEEXDSP
    return std::make_unique<SpeexDenoise>();
#else
    return nullptr;
#endif
}

std::unique_ptr<BlockProcessor> make_speex_echo(int tail_samples, bool residual) {
#if VOX_HAVE_SPEEXDSP
    return std::make_unique<SpeexEcho>(tail_samples, residual);
#else
    (void)tail_samples;
    (void)residual;
    return nullptr;
#endif
}

std::unique_ptr<BlockProcessor> make_webrtc_noise() {
#if VOX_HAVE_WEBRTC
    return std::make_unique<Webrtc>(false);
#else
    return nullptr;
#endif
}

std::unique_ptr<BlockProcessor> make_webrtc_echo(const DelaySchedule& told, bool delay_agnostic) {
#if VOX_HAVE_WEBRTC
    return std::make_unique<Webrtc>(true, told, delay_agnostic);
#else
    (void)told;
    (void)delay_agnostic;
    return nullptr;
#endif
}

}  // namespace vox_host
