#include "peers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

#if VOX_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif
#if VOX_HAVE_WEBRTC
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#endif
#if VOX_HAVE_SOUNDTOUCH
#include <SoundTouch.h>
#endif
#if VOX_HAVE_RUBBERBAND
#include <rubberband/RubberBandStretcher.h>
#endif

namespace vox_bench {
namespace {

constexpr int kRate = 16000;
// The voice changer's "uncle" ratio, in semitones for the pitch shifters.
const double kUncleSemitones = 12.0 * std::log2(575.0 / 1023.0);

// Walks through a signal block by block, wrapping at its end.
struct Cursor {
    const std::vector<int16_t>* signal;
    size_t at = 0;
    const int16_t* next(size_t count) {
        if (at + count > signal->size()) at = 0;
        const int16_t* p = signal->data() + at;
        at += count;
        return p;
    }
};

#if VOX_HAVE_SPEEXDSP
// Frames of 256 samples (a 512-point transform, as ours), four per 1024.
constexpr int kSpeexFrame = 256;
constexpr int kSpeexTail = 1024;  // echo tail: 64 ms

void speex_denoise(benchmark::State& state, const std::vector<int16_t>* mic) {
    SpeexPreprocessState* st = speex_preprocess_state_init(kSpeexFrame, kRate);
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    Cursor in{mic};
    spx_int16_t frame[kSpeexFrame];
    for (auto _ : state) {
        for (int f = 0; f < 1024 / kSpeexFrame; ++f) {
            std::copy_n(in.next(kSpeexFrame), kSpeexFrame, frame);
            speex_preprocess_run(st, frame);
            benchmark::DoNotOptimize(frame);
        }
    }
    speex_preprocess_state_destroy(st);
}

void speex_echo(benchmark::State& state, const std::vector<int16_t>* mic, const std::vector<int16_t>* ref,
                bool residual) {
    SpeexEchoState* echo = speex_echo_state_init(kSpeexFrame, kSpeexTail);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = nullptr;
    if (residual) {
        pre = speex_preprocess_state_init(kSpeexFrame, kRate);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    Cursor near{mic}, far{ref};
    spx_int16_t out[kSpeexFrame];
    for (auto _ : state) {
        for (int f = 0; f < 1024 / kSpeexFrame; ++f) {
            speex_echo_cancellation(echo, near.next(kSpeexFrame), far.next(kSpeexFrame), out);
            if (pre) speex_preprocess_run(pre, out);
            benchmark::DoNotOptimize(out);
        }
    }
    if (pre) speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
}
#endif

#if VOX_HAVE_WEBRTC
// 10 ms frames; eight per iteration (1280 samples).
constexpr int kWebrtcFrame = 160;
constexpr int kWebrtcFrames = 8;

void fill_frame(webrtc::AudioFrame& frame, const int16_t* samples) {
    frame.sample_rate_hz_ = kRate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = kWebrtcFrame;
    std::copy_n(samples, kWebrtcFrame, frame.data_);
}

void webrtc_run(benchmark::State& state, const std::vector<int16_t>* mic, const std::vector<int16_t>* ref,
                bool aec) {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    if (aec) {
        apm->echo_cancellation()->Enable(true);
    } else {
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm->noise_suppression()->Enable(true);
    }
    Cursor near{mic}, far{ref};
    webrtc::AudioFrame near_frame, far_frame;
    for (auto _ : state) {
        for (int f = 0; f < kWebrtcFrames; ++f) {
            if (aec) {
                fill_frame(far_frame, far.next(kWebrtcFrame));
                apm->ProcessReverseStream(&far_frame);
                apm->set_stream_delay_ms(10);
            }
            fill_frame(near_frame, near.next(kWebrtcFrame));
            if (apm->ProcessStream(&near_frame) != 0) {
                state.SkipWithError("ProcessStream failed");
                return;
            }
            benchmark::DoNotOptimize(near_frame.data_);
        }
    }
}
#endif

#if VOX_HAVE_SOUNDTOUCH || VOX_HAVE_RUBBERBAND
void to_float(const int16_t* in, float* out, int count) {
    for (int i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
}
#endif

#if VOX_HAVE_SOUNDTOUCH
void soundtouch_pitch(benchmark::State& state, const std::vector<int16_t>* mic) {
    soundtouch::SoundTouch st;
    st.setSampleRate(kRate);
    st.setChannels(1);
    st.setPitchSemiTones(static_cast<float>(kUncleSemitones));
    Cursor in{mic};
    float block[1024], out[4096];
    for (auto _ : state) {
        to_float(in.next(1024), block, 1024);
        st.putSamples(block, 1024);
        while (st.receiveSamples(out, 4096) > 0) benchmark::DoNotOptimize(out);
    }
}
#endif

#if VOX_HAVE_RUBBERBAND
void rubberband_pitch(benchmark::State& state, const std::vector<int16_t>* mic, bool finer) {
    using RB = RubberBand::RubberBandStretcher;
    RB::Options options = RB::OptionProcessRealTime;
    if (finer) options |= RB::OptionEngineFiner;
    RB rb(kRate, 1, options, 1.0, 575.0 / 1023.0);
    rb.setMaxProcessSize(1024);
    Cursor in{mic};
    float block[1024], out[4096];
    float* in_channels[1] = {block};
    float* out_channels[1] = {out};
    for (auto _ : state) {
        to_float(in.next(1024), block, 1024);
        rb.process(in_channels, 1024, false);
        for (int avail = rb.available(); avail > 0; avail = rb.available()) {
            rb.retrieve(out_channels, std::min<size_t>(static_cast<size_t>(avail), 4096));
            benchmark::DoNotOptimize(out);
        }
    }
}
#endif

}  // namespace

std::vector<PeerRow> register_peer_benchmarks(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref) {
    std::vector<PeerRow> rows;
    auto add = [&rows](const char* label, const char* name, int samples, auto&& fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond);
        rows.push_back({label, name, samples});
    };
    (void)add;
    (void)mic;
    (void)ref;
#if VOX_HAVE_SPEEXDSP
    add("speexdsp preprocess (denoise), 256-sample frames", "peer/speexdsp_denoise", 1024,
        [m = &mic](benchmark::State& s) { speex_denoise(s, m); });
    add("speexdsp echo canceller, 64 ms tail", "peer/speexdsp_echo", 1024,
        [m = &mic, r = &ref](benchmark::State& s) { speex_echo(s, m, r, false); });
    add("speexdsp echo canceller + residual suppressor", "peer/speexdsp_echo_residual", 1024,
        [m = &mic, r = &ref](benchmark::State& s) { speex_echo(s, m, r, true); });
#endif
#if VOX_HAVE_WEBRTC
    add("WebRTC APM 0.3 noise suppression (moderate)", "peer/webrtc_ns", kWebrtcFrame * kWebrtcFrames,
        [m = &mic, r = &ref](benchmark::State& s) { webrtc_run(s, m, r, false); });
    add("WebRTC APM 0.3 echo cancellation (AEC)", "peer/webrtc_aec", kWebrtcFrame * kWebrtcFrames,
        [m = &mic, r = &ref](benchmark::State& s) { webrtc_run(s, m, r, true); });
#endif
#if VOX_HAVE_SOUNDTOUCH
    add("SoundTouch pitch x 575/1023", "peer/soundtouch_pitch", 1024,
        [m = &mic](benchmark::State& s) { soundtouch_pitch(s, m); });
#endif
#if VOX_HAVE_RUBBERBAND
    add("Rubber Band real-time pitch x 575/1023 (R2)", "peer/rubberband_r2", 1024,
        [m = &mic](benchmark::State& s) { rubberband_pitch(s, m, false); });
    add("Rubber Band real-time pitch x 575/1023 (R3)", "peer/rubberband_r3", 1024,
        [m = &mic](benchmark::State& s) { rubberband_pitch(s, m, true); });
#endif
    return rows;
}

}  // namespace vox_bench
