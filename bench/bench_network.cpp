// Where the time of the two network libraries goes, and the floor under it:
// the arithmetic their design makes unavoidable, each part timed alone per
// block on the values a block of the benchmark signal gives it.
//
//   floor/ns/...   8 forward and 8 inverse transforms (with the windowing),
//                  and per bin and frame (2056 each): log1pf, powf, the atan2
//                  polynomial, pow in double, expm1f, cosf and sinf, expf
//   floor/aec/...  16 forward and 8 inverse transforms, 12336 tanh and 2056
//                  atan2 polynomials, 2056 cosf and sinf, 6168 expf
//
// The parts add up to the floor a block call cannot go below, to hold
// ns/prcess and aec/prcess against in the same run. The polynomials are the
// libraries' own vectorised batch forms; the C-library calls are made one
// value at a time, as the libraries make them. Each part cycles through eight
// blocks of the signal's sections in their proportions (voiced, tone with
// noise, silence, noise, clipped), whose arguments stay in the cache as a
// block call's own values do.
#include <benchmark/benchmark.h>

#include <math.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio_fft.h"
#include "fixed_engine.h"
#include "frame_geometry.h"
#include "hannwin.h"
#include "nn_contract.h"
#include "quandel_func.h"
#include "test_signal.h"

namespace {

using vox::kBins;
using vox::kBlockSamples;
using vox::kFrameSamples;
using vox::kFramesPerBlock;
using vox::kPlaneFloats;
using vox::kSpanSamples;

// The noise suppressor's feature in the single precision it is computed in.
constexpr float kMagNorm = static_cast<float>(vox::contract::kNsMagNorm);
constexpr float kMagPower = static_cast<float>(vox::contract::kNsMagPower);
constexpr int kSignalBlocks = 64;  // as vox_bench: two cycles of the signal's sections
constexpr int kFloorBlocks = 8;
constexpr int kFloorBlock[kFloorBlocks] = {2, 7, 12, 16, 19, 23, 28, 31};

// vox_bench's signals: a talker, and the microphone carrying it plus an echo
// of the reference 10 ms late.
struct Signals {
    std::vector<int16_t> mic, ref;
    Signals() {
        const std::vector<int16_t> talker = vox_test::varied_signal(kSignalBlocks, 2026);
        ref = vox_test::varied_signal(kSignalBlocks, 7);
        mic.resize(talker.size());
        for (size_t n = 0; n < talker.size(); ++n) {
            const double echo = n >= 160 ? 0.4 * ref[n - 160] : 0.0;
            const double v = 0.7 * talker[n] + echo;
            mic[n] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
        }
    }
};

// One block's spans and spectra, [bin][frame] as the libraries keep them.
struct BlockSpectra {
    float span[kSpanSamples];
    float re[kPlaneFloats], im[kPlaneFloats];
};

std::vector<BlockSpectra> analyse(const std::vector<int16_t>& signal) {
    std::vector<BlockSpectra> blocks(kFloorBlocks);
    float history[kSpanSamples] = {}, span[kSpanSamples];
    audiofft::AudioFFT fft;
    fft.init(kFrameSamples);
    float frame[kFrameSamples], re[kBins], im[kBins];
    for (int b = 0, kept = 0; kept < kFloorBlocks; ++b) {
        vox::advance_span(history, signal.data() + b * kBlockSamples, span);
        std::memcpy(history, span, sizeof span);
        if (b != kFloorBlock[kept]) continue;
        BlockSpectra& s = blocks[kept++];
        std::memcpy(s.span, span, sizeof span);
        for (int f = 0; f < kFramesPerBlock; ++f) {
            vox::window_frame(s.span, f, vox::hannwin, frame);
            fft.fft(frame, re, im);
            for (int k = 0; k < kBins; ++k) {
                s.re[8 * k + f] = re[k];
                s.im[8 * k + f] = im[k];
            }
        }
    }
    return blocks;
}

// The noise suppressor's per-bin gains.
float bin_gain(int bin) {
    int band = 0;
    while (bin > vox::contract::kNsGainBands[band].last_bin) ++band;
    return static_cast<float>(vox::contract::kNsGainBands[band].gain);
}

float logistic(float x) { return static_cast<float>(1.0 / (1.0 + static_cast<double>(expf(-x)))); }

// The argument of every C-library call of the noise suppressor, per block.
struct NsArguments {
    std::vector<BlockSpectra> spectra;
    std::vector<float> magnitude, compressed, phase, power_base, power, logits;  // 2056 per block
    double inverse_power = 1.0 / static_cast<double>(kMagPower);

    NsArguments() : spectra(analyse(Signals().mic)) {
        const size_t n = static_cast<size_t>(kFloorBlocks) * kPlaneFloats;
        magnitude.resize(n), compressed.resize(n), phase.resize(n), power_base.resize(n), power.resize(n);
        vox_bench::FixedEngine engine(kPlaneFloats);
        logits.assign(engine.logits(), engine.logits() + kPlaneFloats);
        for (int b = 0; b < kFloorBlocks; ++b)
            for (int i = 0; i < kPlaneFloats; ++i) {
                const size_t at = static_cast<size_t>(b) * kPlaneFloats + i;
                const float re = spectra[b].re[i], im = spectra[b].im[i];
                const float gain = bin_gain(i / 8);
                magnitude[at] = sqrtf(im * im + re * re);
                compressed[at] = gain * log1pf(magnitude[at]) / kMagNorm;
                phase[at] = vox::quandel_atan2f(im, re);
                power_base[at] = logistic(logits[i]) * powf(compressed[at], kMagPower);
                power[at] = static_cast<float>(pow(static_cast<double>(power_base[at]), inverse_power));
            }
    }
};

const NsArguments& ns_arguments() {
    static const NsArguments* made = new NsArguments;
    return *made;
}

struct AecArguments {
    std::vector<BlockSpectra> mic, ref;
    std::vector<float> phase;     // 2056 per block
    std::vector<float> features;  // re, im, mag of both signals: 12336 per block
    std::vector<float> logits;
    AecArguments() {
        const Signals s;
        mic = analyse(s.mic);
        ref = analyse(s.ref);
        phase.resize(static_cast<size_t>(kFloorBlocks) * kPlaneFloats);
        features.resize(static_cast<size_t>(kFloorBlocks) * 6 * kPlaneFloats);
        for (int b = 0; b < kFloorBlocks; ++b) {
            float* f = &features[static_cast<size_t>(b) * 6 * kPlaneFloats];
            for (int i = 0; i < kPlaneFloats; ++i) {
                phase[static_cast<size_t>(b) * kPlaneFloats + i] = vox::quandel_atan2f(mic[b].im[i], mic[b].re[i]);
                const BlockSpectra* sig[2] = {&mic[b], &ref[b]};
                for (int g = 0; g < 2; ++g) {
                    const float re = sig[g]->re[i], im = sig[g]->im[i];
                    f[(3 * g + 0) * kPlaneFloats + i] = re;
                    f[(3 * g + 1) * kPlaneFloats + i] = im;
                    f[(3 * g + 2) * kPlaneFloats + i] = std::sqrt(re * re + im * im);
                }
            }
        }
        vox_bench::FixedEngine engine(3 * kPlaneFloats);
        logits.assign(engine.logits(), engine.logits() + 3 * kPlaneFloats);
    }
};

const AecArguments& aec_arguments() {
    static const AecArguments* made = new AecArguments;
    return *made;
}

// Work areas the timed loops write to, so nothing is optimised away.
struct Sink {
    audiofft::AudioFFT fft;
    alignas(32) float frame[kFrameSamples];
    alignas(32) float re[kBins + 7], im[kBins + 7];
    alignas(32) float out[6 * kPlaneFloats];
    alignas(32) float out2[kPlaneFloats];
    Sink() { fft.init(kFrameSamples); }
};

Sink& sink() {
    static Sink* made = new Sink;
    return *made;
}

// ------------------------------------------------------------------ parts

void transforms(const BlockSpectra& s, int forward_spans, const BlockSpectra* second, int inverse) {
    Sink& k = sink();
    for (int pass = 0; pass < forward_spans; ++pass) {
        const float* span = pass == 0 ? s.span : second->span;
        for (int f = 0; f < kFramesPerBlock; ++f) {
            vox::window_frame(span, f, vox::hannwin, k.frame);
            k.fft.fft(k.frame, k.re, k.im);
        }
    }
    for (int f = 0; f < inverse; ++f) k.fft.ifft(k.frame, k.re, k.im);
    benchmark::DoNotOptimize(k.frame);
}

void ns_log1pf(size_t at) {
    const float* a = &ns_arguments().magnitude[at];
    float* out = sink().out;
    for (int i = 0; i < kPlaneFloats; ++i) out[i] = log1pf(a[i]);
}
void ns_powf(size_t at) {
    const float* c = &ns_arguments().compressed[at];
    float* out = sink().out;
    for (int i = 0; i < kPlaneFloats; ++i) out[i] = powf(c[i], kMagPower);
}
void ns_atan2(int b) {
    const BlockSpectra& s = ns_arguments().spectra[b];
    vox::quandel_atan2f_n(s.im, s.re, sink().out, kPlaneFloats);
}
void ns_pow(size_t at) {
    const NsArguments& a = ns_arguments();
    const float* g = &a.power_base[at];
    float* out = sink().out;
    for (int i = 0; i < kPlaneFloats; ++i) out[i] = static_cast<float>(pow(static_cast<double>(g[i]), a.inverse_power));
}
void ns_expm1f(size_t at) {
    const float* p = &ns_arguments().power[at];
    float* out = sink().out;
    for (int i = 0; i < kPlaneFloats; ++i) out[i] = expm1f(p[i]);
}
void sincos_plane(const float* theta) {
    float* out = sink().out;
    float* out2 = sink().out2;
    for (int i = 0; i < kPlaneFloats; ++i) {
        out[i] = cosf(theta[i]);
        out2[i] = sinf(theta[i]);
    }
}
void expf_plane(const float* logits, int n) {
    float* out = sink().out;
    for (int i = 0; i < n; ++i) out[i] = expf(-logits[i]);
}

using Part = void (*)(int block);

void ns_fft(int b) { transforms(ns_arguments().spectra[b], 1, nullptr, kFramesPerBlock); }
size_t plane_at(int b) { return static_cast<size_t>(b) * kPlaneFloats; }
void ns_log1pf_b(int b) { ns_log1pf(plane_at(b)); }
void ns_powf_b(int b) { ns_powf(plane_at(b)); }
void ns_pow_b(int b) { ns_pow(plane_at(b)); }
void ns_expm1f_b(int b) { ns_expm1f(plane_at(b)); }
void ns_sincos_b(int b) { sincos_plane(&ns_arguments().phase[plane_at(b)]); }
void ns_expf_b(int) { expf_plane(ns_arguments().logits.data(), kPlaneFloats); }

void aec_fft(int b) {
    const AecArguments& a = aec_arguments();
    transforms(a.mic[b], 2, &a.ref[b], kFramesPerBlock);
}
void aec_tanh(int b) {
    const float* f = &aec_arguments().features[static_cast<size_t>(b) * 6 * kPlaneFloats];
    vox::quandel_tanh_n(f, sink().out, 6 * kPlaneFloats);
}
void aec_atan2(int b) {
    const BlockSpectra& s = aec_arguments().mic[b];
    vox::quandel_atan2f_n(s.im, s.re, sink().out, kPlaneFloats);
}
void aec_sincos(int b) { sincos_plane(&aec_arguments().phase[plane_at(b)]); }
void aec_expf(int) { expf_plane(aec_arguments().logits.data(), 3 * kPlaneFloats); }

void run_part(benchmark::State& state, Part part) {
    int b = 0;
    for (auto _ : state) {
        part(b);
        benchmark::ClobberMemory();
        b = (b + 1) % kFloorBlocks;
    }
}

struct Registration {
    const char* name;
    Part part;
};

const Registration kParts[] = {
    {"floor/ns/fft", ns_fft},          {"floor/ns/log1pf", ns_log1pf_b}, {"floor/ns/powf", ns_powf_b},
    {"floor/ns/atan2", ns_atan2},      {"floor/ns/pow", ns_pow_b},       {"floor/ns/expm1f", ns_expm1f_b},
    {"floor/ns/sincosf", ns_sincos_b}, {"floor/ns/expf", ns_expf_b},     {"floor/aec/fft", aec_fft},
    {"floor/aec/tanh", aec_tanh},      {"floor/aec/atan2", aec_atan2},   {"floor/aec/sincosf", aec_sincos},
    {"floor/aec/expf", aec_expf},
};

const bool registered = [] {
    for (const Registration& r : kParts)
        benchmark::RegisterBenchmark(r.name, run_part, r.part)->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
