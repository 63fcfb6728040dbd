// vox_fast_deviation: how far the fast build (VOX_FAST_MATH_SLEEF) strays
// from the exact one. Loads the network libraries of two build directories
// into one process, runs the same long varied signal through both with the
// same engine, and compares what they hand the engine (the features) and
// what they return (the samples).
//
//   vox_fast_deviation <exact-build-dir> <fast-build-dir> [blocks]
//
// The engine is a small deterministic function of the features (masks that
// pass strong bins and suppress weak ones, states from the features), so
// that a difference in a feature reaches the output as it would through a
// network. Default 3000 blocks: 3 min 12 s of audio at 16 kHz.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nn_contract.h"
#include "nn_engine.h"
#include "test_signal.h"

namespace {

// A plane is 257 bins by 8 frames, 2056 values; a feature tensor holds whole planes one after the
// other.
constexpr int kBlock = 1024;
constexpr int kPlane = 2056;
constexpr int kState = 384;

// ------------------------------------------------------------ the engine

struct Engine {
    // Must stay the first member: forward gets a pointer to base and casts it back to the whole
    // Engine.
    NnEngine base;
    NnEngineOps ops;
    // Both point into the same three vectors; only the order differs, states first for 16-bit
    // features and logits first for float features.
    NnOutputs outputs, float_outputs;
    std::vector<float> hidden = std::vector<float>(kState), cell = std::vector<float>(kState);
    std::vector<float> logits = std::vector<float>(3 * kPlane);
    std::vector<unsigned char> last_features;  // the feature tensor(s) of the last call
    bool echo = false;

    // The pointers set here lead to this object's own members, so an Engine must not be copied or
    // moved once built; main keeps each one on the heap.
    explicit Engine(bool echo_canceller) : echo(echo_canceller) {
        std::memset(&ops, 0, sizeof ops);
        ops.nn_open_raw = [](NnEngine*, int32_t, int32_t, const NnInputConfig*, uint32_t* handle) {
            *handle = 1;
            return 0;
        };
        ops.nn_init_raw = [](NnEngine*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; };
        ops.nn_forward = forward;
        ops.nn_close_raw = [](NnEngine*, uint32_t) { return 0; };
        base.ops = &ops;
        outputs.out[0] = hidden.data();
        outputs.out[1] = cell.data();
        outputs.out[2] = logits.data();
        float_outputs.out[0] = logits.data();
        float_outputs.out[1] = hidden.data();
        float_outputs.out[2] = cell.data();
    }

    static NnOutputs* forward(NnEngine* base, uint32_t, NnTensorRef* refs) {
        Engine* e = reinterpret_cast<Engine*>(base);
        // No argument says which path is calling; the byte size of the first tensor tells the
        // float path from the 16-bit one.
        const bool float_features = !e->echo && refs[0].bytes == vox::contract::kNsFeatureBytesFloat32;
        // Feature value i of input 0 (and of input 1 for the echo canceller).
        auto feature = [&](int input, int i) -> double {
            if (float_features) return static_cast<const float*>(refs[input].data)[i];
            // 16-bit features are turned back into real values by dividing by their scale, so both
            // paths feed the same formulas below.
            return static_cast<const int16_t*>(refs[input].data)[i] /
                   double(e->echo ? vox::contract::kAecFeatureScale : vox::contract::kNsFeatureScale);
        };
        // Kept for compare_features, which main calls once both builds have run the same block.
        // For the echo canceller the two tensors are appended in order, microphone first and
        // reference second.
        e->last_features.clear();
        for (int input = 0; input < (e->echo ? 2 : 1); ++input) {
            const auto* bytes = static_cast<const unsigned char*>(refs[input].data);
            e->last_features.insert(e->last_features.end(), bytes, bytes + refs[input].bytes);
        }
        if (e->echo) {
            // Planes: tanh of re, im, magnitude. Keep the microphone where it
            // is stronger than the reference.
            for (int i = 0; i < kPlane; ++i) {
                // Plane 2 holds the tanh of a magnitude, from 0 to 1, so d lies within -6 to 6.
                // Values of 0.8 and 0.3 give d = 3, hence logits of 3 in the first two planes and
                // 2 in the third.
                const double d = 6.0 * (feature(0, 2 * kPlane + i) - feature(1, 2 * kPlane + i));
                e->logits[i] = static_cast<float>(d);
                e->logits[kPlane + i] = static_cast<float>(d);
                e->logits[2 * kPlane + i] = static_cast<float>(d - 1.0);
            }
        } else {
            // Plane 0: the compressed magnitude, about 0 to 1.8.
            for (int i = 0; i < kPlane; ++i) e->logits[i] = static_cast<float>(8.0 * (feature(0, i) - 0.55));
        }
        // The steps 37 and 53 share no factor with 2056, so the 384 entries of each state read 384
        // different features; j = 56 reads 2072 mod 2056 = 16. The tanh keeps hidden within -1 to
        // 1 and cell within -2 to 2.
        for (int j = 0; j < kState; ++j) {
            e->hidden[j] = static_cast<float>(std::tanh(3.0 * feature(0, (j * 37) % kPlane) - 1.0));
            e->cell[j] = static_cast<float>(2.0 * std::tanh(feature(0, (j * 53 + 11) % kPlane)));
        }
        return float_features ? &e->float_outputs : &e->outputs;
    }
};

// ------------------------------------------------------------ libraries

void* open_or_die(const std::string& path) {
    // RTLD_LOCAL keeps the symbols of the two builds, which share their names, from resolving into
    // each other; RTLD_NOW makes an unresolved function fail here rather than in the middle of a
    // run.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        std::exit(1);
    }
    return lib;
}

template <typename F>
F symbol_or_die(void* lib, const char* name) {
    void* s = dlsym(lib, name);
    if (!s) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(1);
    }
    return reinterpret_cast<F>(s);
}

using OpenFn = int (*)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t);
using NsBlockFn = int (*)(const int16_t*, int16_t*, unsigned);
using AecBlockFn = int (*)(const int16_t*, const int16_t*, int16_t*);

// ------------------------------------------------------------ comparison

struct Deviation {
    size_t values = 0, differing = 0;
    double largest = 0.0;
    // A NaN on either side counts as differing but leaves largest alone, since std::max keeps its
    // first argument when the comparison is false.
    void add(double exact, double fast) {
        ++values;
        if (exact != fast) ++differing;
        largest = std::max(largest, std::fabs(exact - fast));
    }
};

struct Samples {
    Deviation d;
    double signal = 0.0, noise = 0.0;
    void add(int16_t exact, int16_t fast) {
        d.add(exact, fast);
        signal += static_cast<double>(exact) * exact;
        // The difference can reach 65535, whose square does not fit a 32-bit int, so one factor is
        // made double before the product.
        noise += static_cast<double>(exact - fast) * (exact - fast);
    }
    // Identical output has no noise and gives infinity instead of a division by zero; a signal
    // energy a million times that of the noise gives 60 dB.
    double snr_db() const { return noise > 0 ? 10.0 * std::log10(signal / noise) : INFINITY; }
};

// Compares two feature tensors of int16 (steps) or float values.
void compare_features(const std::vector<unsigned char>& exact, const std::vector<unsigned char>& fast, bool floats,
                      Deviation& d, uint32_t& largest_ulps) {
    // The loops are bounded by the exact tensor, so the fast one must be at least as long.
    if (floats) {
        for (size_t i = 0; i + 4 <= exact.size(); i += 4) {
            float a, b;
            std::memcpy(&a, &exact[i], 4);
            std::memcpy(&b, &fast[i], 4);
            d.add(a, b);
            int32_t ia, ib;
            std::memcpy(&ia, &a, 4);
            std::memcpy(&ib, &b, 4);
            // For floats of one sign, the bit patterns read as integers step by 1 from each value
            // to its neighbour, so 1.0f against the next float above it counts as 1 ulp.
            largest_ulps = std::max(largest_ulps, static_cast<uint32_t>(std::abs(ia - ib)));
        }
    } else {
        for (size_t i = 0; i + 2 <= exact.size(); i += 2) {
            int16_t a, b;
            std::memcpy(&a, &exact[i], 2);
            std::memcpy(&b, &fast[i], 2);
            d.add(a, b);
        }
    }
}

void report(const char* what, const Deviation& features, uint32_t ulps, bool floats, const Samples& out) {
    std::printf("%s\n", what);
    if (floats)
        std::printf("  features: %zu of %zu values differ; largest difference %.3g (%u ulps)\n", features.differing,
                    features.values, features.largest, ulps);
    else
        std::printf("  features: %zu of %zu values differ; largest difference %.0f steps of the 16-bit tensor\n",
                    features.differing, features.values, features.largest);
    std::printf("  output:   %zu of %zu samples differ; largest difference %.0f; SNR against the exact build %.1f dB\n",
                out.d.differing, out.d.values, out.d.largest, out.snr_db());
}

}  // namespace

// Exit status 2 means wrong usage, 1 a failed load, open or block, and 0 a finished comparison,
// however large the reported deviation is.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <exact-build-dir> <fast-build-dir> [blocks]\n", argv[0]);
        return 2;
    }
    const std::string dirs[2] = {argv[1], argv[2]};
    const int blocks = argc > 3 ? std::atoi(argv[3]) : 3000;
    const std::vector<int16_t> talker = vox_test::varied_signal(blocks, 2026);
    const std::vector<int16_t> ref = vox_test::varied_signal(blocks, 7);
    std::vector<int16_t> mic(talker.size());
    for (size_t n = 0; n < mic.size(); ++n) {
        // The reference returns in the microphone 160 samples (10 ms) late at 0.4 of its level.
        // Talker and reference both at 30000 would sum to 33000, hence the clamp to 32767 before
        // the cast.
        const double echo = n >= 160 ? 0.4 * ref[n - 160] : 0.0;
        mic[n] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, 0.7 * talker[n] + echo)));
    }
    std::printf("%d blocks (%.1f s at 16 kHz) of the varied test signal; exact %s, fast %s\n", blocks,
                blocks * kBlock / 16000.0, dirs[0].c_str(), dirs[1].c_str());

    // The noise suppressor, one stream per path and build (a fresh load each).
    for (int path = 0; path < 2; ++path) {
        void* lib[2];
        Engine* engine[2];
        NsBlockFn block[2];
        for (int b = 0; b < 2; ++b) {
            lib[b] = open_or_die(dirs[b] + "/noise_suppressor/libnoise_suppressor.so");
            engine[b] = new Engine(false);
            if (symbol_or_die<OpenFn>(lib[b], "audio_net_ns_open")(&engine[b]->base, 0, 0, 0, 0, 0) != 0) return 1;
            block[b] = symbol_or_die<NsBlockFn>(lib[b], path ? "audio_net_ns_prcess_float32" : "audio_net_ns_prcess");
        }
        Deviation features;
        uint32_t ulps = 0;
        Samples out;
        int16_t y[2][kBlock];
        for (int n = 0; n < blocks; ++n) {
            for (int b = 0; b < 2; ++b)
                if (block[b](&talker[static_cast<size_t>(n) * kBlock], y[b], 80) != 0) return 1;
            // Must come after both calls for this block and before the next one: each forward
            // replaces its engine's last_features.
            compare_features(engine[0]->last_features, engine[1]->last_features, path == 1, features, ulps);
            for (int i = 0; i < kBlock; ++i) out.add(y[0][i], y[1][i]);
        }
        report(path ? "audio_net_ns_prcess_float32 (mix 80)" : "audio_net_ns_prcess (mix 80)", features, ulps,
               path == 1, out);
        for (int b = 0; b < 2; ++b) dlclose(lib[b]);
    }

    // The echo canceller.
    {
        void* lib[2];
        Engine* engine[2];
        AecBlockFn block[2];
        for (int b = 0; b < 2; ++b) {
            lib[b] = open_or_die(dirs[b] + "/echo_canceller/libecho_canceller.so");
            engine[b] = new Engine(true);
            if (symbol_or_die<OpenFn>(lib[b], "audio_net_aec_open")(&engine[b]->base, 0, 0, 0, 0, 0) != 0) return 1;
            block[b] = symbol_or_die<AecBlockFn>(lib[b], "audio_net_aec_prcess");
        }
        Deviation features;
        uint32_t ulps = 0;
        Samples out;
        int16_t y[2][kBlock];
        for (int n = 0; n < blocks; ++n) {
            // Widened before multiplying, so that the sample offset does not overflow int in a
            // long run.
            const size_t at = static_cast<size_t>(n) * kBlock;
            for (int b = 0; b < 2; ++b)
                if (block[b](&mic[at], &ref[at], y[b]) != 0) return 1;
            // The features are 16-bit here, so ulps stays 0 and report prints steps of the tensor
            // instead.
            compare_features(engine[0]->last_features, engine[1]->last_features, false, features, ulps);
            for (int i = 0; i < kBlock; ++i) out.add(y[0][i], y[1][i]);
        }
        report("audio_net_aec_prcess", features, ulps, false, out);
        for (int b = 0; b < 2; ++b) dlclose(lib[b]);
    }
    return 0;
}
