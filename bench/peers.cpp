/*
 * Times other audio libraries on the shared test signal, so that their cost can be set beside the
 * project's own paths. Peers from the host kit go through one common frame loop; SoundTouch and
 * Rubber Band have loops of their own, which convert to float and drain whatever output is ready.
 * Registration only stores closures with pointers to the caller's signals, and the benchmark
 * runner builds and feeds the peers later.
 */
#include "peers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "host/errors.h"
#include "host/peers.h"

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
        // A tail shorter than count is skipped, so a returned run never crosses the end: in a
        // 65536-sample signal read in frames of 160, the last 96 samples are left out. count must
        // not exceed the signal's length.
        if (at + count > signal->size()) at = 0;
        const int16_t* p = signal->data() + at;
        at += count;
        return p;
    }
};

// One peer of the host kit (host/peers.h) over `samples` samples per
// iteration, in its own frames.
void run_peer(benchmark::State& state, vox_host::BlockProcessor& peer, int samples, const std::vector<int16_t>* mic,
              const std::vector<int16_t>* ref) {
    const int frame = peer.block_samples();
    // Both cursors advance by the same frame, so microphone and reference stay aligned as long as
    // the two signals are equally long.
    Cursor near{mic}, far{ref};
    std::vector<int16_t> out(static_cast<size_t>(frame));
    try {
        for (auto _ : state) {
            // samples must be a multiple of the frame, because the division drops a remainder
            // while the summary scales by the full count: 1024 / 256 gives 4 calls, 1280 / 160
            // gives 8.
            for (int f = 0; f < samples / frame; ++f) {
                peer.process(near.next(frame), far.next(frame), out.data());
                benchmark::DoNotOptimize(out.data());
            }
        }
    } catch (const vox_host::FileError& e) {
        // SummaryReporter ignores runs marked with an error, so this peer then gets no line in the
        // table.
        state.SkipWithError(e.what());
    }
}

// speexdsp's echo tail: 64 ms.
constexpr int kSpeexTail = 1024;
// WebRTC in 10 ms frames, eight per iteration (1280 samples), its echo
// canceller told a stream delay of 10 ms.
constexpr int kWebrtcSamples = 1280;
const vox_host::DelaySchedule kWebrtcStreamDelay{{{0.0, 10}}};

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
    // 575 / 1023 is about 0.562, which makes this about -9.97 semitones.
    st.setPitchSemiTones(static_cast<float>(kUncleSemitones));
    Cursor in{mic};
    float block[1024], out[4096];
    for (auto _ : state) {
        to_float(in.next(1024), block, 1024);
        // The loop below empties the output each time, so that it does not pile up inside st from
        // one iteration to the next.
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
    // Has to come before the first process call and cover the 1024 samples that each call passes.
    rb.setMaxProcessSize(1024);
    Cursor in{mic};
    float block[1024], out[4096];
    float* in_channels[1] = {block};
    float* out_channels[1] = {out};
    for (auto _ : state) {
        to_float(in.next(1024), block, 1024);
        rb.process(in_channels, 1024, false);
        // Output can lag behind input, so a pass may find nothing; more than 4096 ready samples
        // are fetched in pieces that fit out.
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
        // The reporter stores times in the benchmark's own unit and the tables print them as
        // microseconds, so this unit must stay.
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond);
        rows.push_back({label, name, samples});
    };
    // The peers of the host kit where they are built in, each made for its
    // benchmark's run.
    auto add_peer = [&](const char* label, const char* name, int samples, bool built_in, auto make) {
        if (!built_in) return;
        // The signals are read after this function has returned, so the caller's vectors must
        // outlive the run. The runner may call the closure several times, and each call makes a
        // fresh peer outside the timed loop.
        add(label, name, samples, [m = &mic, r = &ref, samples, make](benchmark::State& s) {
            const std::unique_ptr<vox_host::BlockProcessor> peer = make();
            run_peer(s, *peer, samples, m, r);
        });
    };
    add_peer("speexdsp preprocess (denoise), 256-sample frames", "peer/speexdsp_denoise", 1024,
             vox_host::have_speexdsp(), [] { return vox_host::make_speex_denoise(); });
    add_peer("speexdsp echo canceller, 64 ms tail", "peer/speexdsp_echo", 1024, vox_host::have_speexdsp(),
             [] { return vox_host::make_speex_echo(kSpeexTail, false); });
    add_peer("speexdsp echo canceller + residual suppressor", "peer/speexdsp_echo_residual", 1024,
             vox_host::have_speexdsp(), [] { return vox_host::make_speex_echo(kSpeexTail, true); });
    add_peer("WebRTC APM 0.3 noise suppression (moderate)", "peer/webrtc_ns", kWebrtcSamples, vox_host::have_webrtc(),
             [] { return vox_host::make_webrtc_noise(); });
    add_peer("WebRTC APM 0.3 echo cancellation (AEC)", "peer/webrtc_aec", kWebrtcSamples, vox_host::have_webrtc(),
             [] { return vox_host::make_webrtc_echo(kWebrtcStreamDelay, false); });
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
