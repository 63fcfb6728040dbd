// Synthetic echo scenes for the reference alignment: a far-end signal, its
// echo through a short room response at a chosen delay (which may change
// mid-stream), near-end noise and, optionally, a near-end talker.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "test_signal.h"

namespace vox_test {

constexpr int kSceneRate = 16000;

inline int ms_to_samples(double ms) { return static_cast<int>(std::lround(ms * kSceneRate / 1000.0)); }

enum class FarEnd { noise, speech };

// Speech-like: glottal pulses at a moving pitch through three formant
// resonators, in syllables of 180 ms with gaps of 70-130 ms (the rhythm and
// the first pulse depend on the seed, so two talkers are independent).
inline std::vector<double> speech_like(size_t samples, uint32_t seed, double base_pitch_hz) {
    std::vector<double> out(samples);
    Lcg rng(seed);
    const double formants[3] = {700.0, 1200.0, 2600.0};
    double state[3][2] = {};
    double phase = 0.37 * (seed % 3);
    const double syllable_seconds = 0.25 + 0.02 * (seed % 4);
    for (size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / kSceneRate;
        const int syllable = static_cast<int>(t / syllable_seconds);
        const double in_syllable = t - syllable * syllable_seconds;
        const double pitch = base_pitch_hz * (1.0 + 0.15 * std::sin(2.0 * M_PI * 0.9 * t + seed));
        phase += pitch / kSceneRate;
        double x = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            x = 1.0;
        }
        x += 0.05 * rng.uniform();  // breath noise
        double y = 0.0;
        for (int f = 0; f < 3; ++f) {
            // Formants shift per syllable, as vowels do.
            const double freq = formants[f] * (1.0 + 0.2 * std::sin(1.7 * syllable + f + seed));
            const double r = 0.97, w = 2.0 * M_PI * freq / kSceneRate;
            const double v = x + 2.0 * r * std::cos(w) * state[f][0] - r * r * state[f][1];
            state[f][1] = state[f][0];
            state[f][0] = v;
            y += v * (1.0 - r);
        }
        const double envelope = in_syllable < 0.18 ? std::sin(M_PI * in_syllable / 0.18) : 0.0;
        out[n] = 0.3 * envelope * y;
    }
    return out;
}

inline std::vector<double> white_noise(size_t samples, uint32_t seed, double amplitude) {
    std::vector<double> out(samples);
    Lcg rng(seed);
    for (double& x : out) x = amplitude * rng.uniform();
    return out;
}

// A short room: the direct path, then reflections decaying over about 30 ms.
inline std::vector<double> room_response(uint32_t seed) {
    std::vector<double> h(480, 0.0);
    Lcg rng(seed);
    h[0] = 0.6;
    for (size_t k = 24; k < h.size(); ++k) h[k] = 0.25 * std::exp(-static_cast<double>(k) / 120.0) * rng.uniform();
    return h;
}

struct EchoScene {
    std::vector<int16_t> far;  // the reference
    std::vector<int16_t> mic;  // echo + near-end noise (+ near-end talker)
};

struct DelaySegment {
    double from_seconds;
    int delay_samples;
};

struct SceneSetup {
    FarEnd far_end = FarEnd::noise;
    double seconds = 4.0;
    std::vector<DelaySegment> delays;  // the echo's delay, the first from 0 s
    double echo_gain = 1.0;            // 0: no echo at all
    // A near-end talker from talker_from to talker_to seconds (none when
    // equal), talker_gain times the level of the echo of a speech far end.
    double talker_from = 0.0;
    double talker_to = 0.0;
    double talker_gain = 1.0;
    uint32_t seed = 1;
};

inline EchoScene make_scene(const SceneSetup& setup) {
    const double seconds = setup.seconds;
    const FarEnd far_end = setup.far_end;
    const uint32_t seed = setup.seed;
    const std::vector<DelaySegment>& delays = setup.delays;
    const size_t samples = static_cast<size_t>(seconds * kSceneRate);
    const std::vector<double> far =
        far_end == FarEnd::noise ? white_noise(samples, seed, 0.15) : speech_like(samples, seed, 120.0);
    const std::vector<double> h = room_response(seed + 7);
    const std::vector<double> noise = white_noise(samples, seed + 13, 0.001);
    const std::vector<double> talker = speech_like(samples, seed + 29, 210.0);
    EchoScene scene;
    scene.far.resize(samples);
    scene.mic.resize(samples);
    auto to_pcm = [](double x) { return static_cast<int16_t>(std::clamp(std::lround(x * 32768.0), -32768L, 32767L)); };
    size_t segment = 0;
    for (size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / kSceneRate;
        while (segment + 1 < delays.size() && t >= delays[segment + 1].from_seconds) ++segment;
        const long delay = delays[segment].delay_samples;
        double echo = 0.0;
        for (size_t k = 0; k < h.size(); ++k) {
            const long i = static_cast<long>(n) - delay - static_cast<long>(k);
            if (i >= 0) echo += h[k] * far[static_cast<size_t>(i)];
        }
        double mic = setup.echo_gain * echo + noise[n];
        if (t >= setup.talker_from && t < setup.talker_to) mic += setup.talker_gain * talker[n];
        scene.far[n] = to_pcm(far[n]);
        scene.mic[n] = to_pcm(mic);
    }
    return scene;
}

}  // namespace vox_test
