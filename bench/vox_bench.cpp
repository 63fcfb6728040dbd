// vox_bench: the per-block cost of every path through the exported functions
// of the built libraries, each path's limit (limits.h) and the peers, all in
// one run, with a summary table of medians at the end.
//
//   vox_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// Before timing anything it checks that every limit reproduces its library's
// output bits over a stretch of the test signal (a limit that computed less
// would not be a limit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "echo_canceller.h"
#include "fixed_engine.h"
#include "limits.h"
#include "noise_suppressor.h"
#include "peers.h"
#include "summary_reporter.h"
#include "test_signal.h"
#include "voice_changer.h"

namespace {

using vox_bench::Voice;

constexpr int kSignalBlocks = 64;  // two cycles of the varied signal's sections
constexpr unsigned kMix = 80;      // noise suppressor: 80 % processed signal

// Both signals start at the same instant and are walked with the same block index, so they need
// equal lengths.
struct Signals {
    std::vector<int16_t> mic, ref;
};

// The microphone carries a talker plus an echo of the reference 10 ms late.
Signals make_signals() {
    Signals s;
    const std::vector<int16_t> talker = vox_test::varied_signal(kSignalBlocks, 2026);
    s.ref = vox_test::varied_signal(kSignalBlocks, 7);
    s.mic.resize(talker.size());
    for (size_t n = 0; n < talker.size(); ++n) {
        // 160 samples are 10 ms at 16 kHz. The first 160 samples have no earlier reference to draw
        // on and carry the talker alone.
        const double echo = n >= 160 ? 0.4 * s.ref[n - 160] : 0.0;
        const double v = 0.7 * talker[n] + echo;
        // The gains add up to 1.1, so the sum can leave the 16-bit range: two samples of 32767
        // give about 36044, which is held at 32767. Converting an out-of-range double to int16_t
        // would be undefined. The cast drops the fraction.
        s.mic[n] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
    }
    return s;
}

// Built on the first call and kept until the program ends, so pointers into the vectors stay valid
// for the registered benchmarks.
const Signals& signals() {
    static const Signals s = make_signals();
    return s;
}

const int16_t* block_of(const std::vector<int16_t>& signal, size_t index) {
    // The index wraps after 64 blocks, so callers can count up without end: block 70 is block 6
    // again, at sample 6144.
    return signal.data() + (index % kSignalBlocks) * vox::kBlockSamples;
}

// Gives the string that vc_process takes for a voice, also used in benchmark names and check
// messages; pass-through is called "none" there.
const char* voice_name(Voice v) {
    switch (v) {
        case Voice::robot: return "robot";
        case Voice::joker: return "joker";
        case Voice::uncle: return "uncle";
        case Voice::passthrough: return "none";
    }
    return "none";
}

// One engine per network library, opened once.
vox_bench::FixedEngine& ns_engine() {
    // The library and its limit share this engine: main hands it to the open call, and ns_limit()
    // stores the same pointer in the limit.
    static vox_bench::FixedEngine e(2056);
    return e;
}
vox_bench::FixedEngine& aec_engine() {
    static vox_bench::FixedEngine e(6168);
    return e;
}

// The limits, each with its own stream.
vox_bench::VcLimit& vc_limit() {
    // Never deleted, so the stream state lives on from the start-up check through all the
    // benchmarks that use it.
    static auto* l = new vox_bench::VcLimit;
    return *l;
}
vox_bench::NsLimit& ns_limit() {
    static auto* l = [] {
        auto* made = new vox_bench::NsLimit;
        // Set inside the static's initialiser, so the engine is in place before a caller can reach
        // process.
        made->engine = ns_engine().engine();
        return made;
    }();
    return *l;
}
vox_bench::AecLimit& aec_limit() {
    static auto* l = [] {
        auto* made = new vox_bench::AecLimit;
        made->engine = aec_engine().engine();
        return made;
    }();
    return *l;
}

// ---------------------------------------------------------------- checks

int mismatches = 0;

// Reports only the first differing sample of a block and counts the block once. check_limits stops
// at that point, since one difference is enough to void the ratios.
bool same_block(const char* what, int block, const int16_t* lib, const int16_t* lim) {
    for (int i = 0; i < vox::kBlockSamples; ++i)
        if (lib[i] != lim[i]) {
            std::fprintf(stderr, "limit check: %s differs at block %d sample %d (library %d, limit %d)\n", what, block,
                         i, lib[i], lim[i]);
            ++mismatches;
            return false;
        }
    return true;
}

// Runs each library and its limit side by side from the load-time state.
void check_limits() {
    const Signals& s = signals();
    int16_t lib[1024], lim[1024];
    // Voices change without a reset, so the state carried from one voice into the next is compared
    // too. Eight entries of 16 blocks make 128 blocks, two passes over the signal.
    const Voice schedule[] = {Voice::robot, Voice::joker, Voice::uncle, Voice::passthrough,
                              Voice::uncle, Voice::joker, Voice::robot, Voice::uncle};
    int block = 0;
    for (Voice v : schedule)
        for (int b = 0; b < 16; ++b, ++block) {
            vc_process(block_of(s.mic, block), lib, voice_name(v));
            vc_limit().process(block_of(s.mic, block), lim, v);
            if (!same_block(voice_name(v), block, lib, lim)) return;
        }
    // The 16-bit path runs for 40 blocks, then the float path for 40 more on the same streams. The
    // block counter keeps running from the voice check, so this part covers blocks 128 to 207.
    for (int path = 0; path < 2; ++path)
        for (int b = 0; b < 40; ++b, ++block) {
            const int16_t* in = block_of(s.mic, block);
            const int rc = path == 0 ? audio_net_ns_prcess(in, lib, kMix) : audio_net_ns_prcess_float32(in, lib, kMix);
            ns_limit().process(in, lim, kMix, path == 1);
            if (rc != 0 || !same_block(path == 0 ? "ns_prcess" : "ns_prcess_float32", block, lib, lim)) return;
        }
    // Blocks 208 to 247, which wrap to signal blocks 16 to 55. The library and the limit get the
    // same microphone and reference block on each pass.
    for (int b = 0; b < 40; ++b, ++block) {
        const int rc = audio_net_aec_prcess(block_of(s.mic, block), block_of(s.ref, block), lib);
        aec_limit().process(block_of(s.mic, block), block_of(s.ref, block), lim);
        if (rc != 0 || !same_block("aec_prcess", block, lib, lim)) return;
    }
    std::fprintf(stderr, "limit check: every limit reproduces its library's output bits\n");
}

// ---------------------------------------------------------------- benchmarks

void bm_vc(benchmark::State& state, Voice v) {
    // Looked up once before the loop, which keeps the lookup out of the measured time.
    const char* name = voice_name(v);
    int16_t out[1024];
    // Each run starts again at the first signal block, while the library's stream state carries on
    // from whatever ran before.
    size_t i = 0;
    for (auto _ : state) {
        vc_process(block_of(signals().mic, i++), out, name);
        benchmark::DoNotOptimize(out);
    }
}
void bm_vc_limit(benchmark::State& state, Voice v) {
    int16_t out[1024];
    size_t i = 0;
    for (auto _ : state) {
        // Walks the signal just as bm_vc does, so the ratio compares equal input and equal loop
        // overhead.
        vc_limit().process(block_of(signals().mic, i++), out, v);
        benchmark::DoNotOptimize(out);
    }
}
void bm_ns(benchmark::State& state, bool float_path) {
    int16_t out[1024];
    size_t i = 0;
    for (auto _ : state) {
        const int16_t* in = block_of(signals().mic, i++);
        const int rc = float_path ? audio_net_ns_prcess_float32(in, out, kMix) : audio_net_ns_prcess(in, out, kMix);
        // Ends the run with an error, which SummaryReporter leaves out, so a failed call cannot
        // put a time in the summary.
        if (rc != 0) state.SkipWithError("block call failed");
        benchmark::DoNotOptimize(out);
    }
}
void bm_ns_limit(benchmark::State& state, bool float_path) {
    int16_t out[1024];
    size_t i = 0;
    for (auto _ : state) {
        ns_limit().process(block_of(signals().mic, i++), out, kMix, float_path);
        benchmark::DoNotOptimize(out);
    }
}
void bm_aec(benchmark::State& state) {
    int16_t out[1024];
    size_t i = 0;
    for (auto _ : state) {
        if (audio_net_aec_prcess(block_of(signals().mic, i), block_of(signals().ref, i), out) != 0)
            state.SkipWithError("block call failed");
        // Advanced once after the call, because both signals must be read at the same index; an
        // i++ in each argument would pull them apart.
        ++i;
        benchmark::DoNotOptimize(out);
    }
}
void bm_aec_limit(benchmark::State& state) {
    int16_t out[1024];
    size_t i = 0;
    for (auto _ : state) {
        aec_limit().process(block_of(signals().mic, i), block_of(signals().ref, i), out);
        ++i;
        benchmark::DoNotOptimize(out);
    }
}

// path and limit are registered benchmark names and serve as the keys under which print_summary
// finds the times.
struct PathRow {
    std::string label, path, limit;
};

// The fastest repetition: what a block costs when nothing else disturbs it.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::vector<PathRow> register_paths() {
    std::vector<PathRow> rows;
    auto add = [&rows](const std::string& label, const std::string& path, const std::string& limit, auto&& fn,
                       auto&& limit_fn) {
        // The statistic's name must stay "min", which SummaryReporter looks for, and the unit must
        // stay microseconds, because the reporter stores times in the benchmark's unit.
        benchmark::RegisterBenchmark(path.c_str(), fn)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
        benchmark::RegisterBenchmark(limit.c_str(), limit_fn)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", min_of);
        rows.push_back({label, path, limit});
    };
    for (Voice v : {Voice::robot, Voice::joker, Voice::uncle, Voice::passthrough}) {
        const std::string name = voice_name(v);
        // v is captured by value, since the closures run long after this loop has ended.
        add(
            std::string("vc_process \"") + name + "\"" + (v == Voice::passthrough ? " (pass-through)" : ""),
            "vc/" + name, "limit/vc/" + name, [v](benchmark::State& s) { bm_vc(s, v); },
            [v](benchmark::State& s) { bm_vc_limit(s, v); });
    }
    add(
        "audio_net_ns_prcess", "ns/prcess", "limit/ns/prcess", [](benchmark::State& s) { bm_ns(s, false); },
        [](benchmark::State& s) { bm_ns_limit(s, false); });
    add(
        "audio_net_ns_prcess_float32", "ns/prcess_float32", "limit/ns/prcess_float32",
        [](benchmark::State& s) { bm_ns(s, true); }, [](benchmark::State& s) { bm_ns_limit(s, true); });
    add(
        "audio_net_aec_prcess", "aec/prcess", "limit/aec/prcess", [](benchmark::State& s) { bm_aec(s); },
        [](benchmark::State& s) { bm_aec_limit(s); });
    return rows;
}

// ---------------------------------------------------------------- summary

void print_summary(const SummaryReporter& rep, const std::vector<PathRow>& paths,
                   const std::vector<vox_bench::PeerRow>& peers) {
    // Returns -1 for a benchmark without a recorded time, such as one filtered out on the command
    // line or ended by an error. Real times are not negative, so callers test the sign.
    auto find = [&rep](const std::string& name) {
        const auto it = rep.us.find(name);
        return it == rep.us.end() ? -1.0 : it->second;
    };
    auto find_min = [&rep](const std::string& name) {
        const auto it = rep.min_us.find(name);
        return it == rep.min_us.end() ? -1.0 : it->second;
    };
    // Comes to 64000; a block that costs 100 us therefore has a real-time factor of 640.
    constexpr double kBlockMicroseconds = 1024.0 / 16000.0 * 1e6;  // 64 ms of audio
    std::printf(
        "\nSummary (medians of CPU time; real-time factor = 64 ms of audio per block / cost;\n"
        "ratio (min): of the fastest repetitions, the figure least disturbed by other load)%s\n",
        mismatches ? "  ** A LIMIT DOES NOT REPRODUCE ITS LIBRARY: ratios are void **" : "");
    std::printf("%-40s %10s %10s %8s %10s %11s\n", "path", "us/block", "limit us", "ratio", "RT factor", "ratio (min)");
    for (const PathRow& row : paths) {
        const double t = find(row.path), l = find(row.limit);
        if (t < 0) continue;
        std::printf("%-40s %10.2f ", row.label.c_str(), t);
        // A ratio of 1 means the library is as fast as its limit; 120 us against 100 us gives
        // 1.20.
        if (l > 0) std::printf("%10.2f %8.2f", l, t / l);
        else std::printf("%10s %8s", "-", "-");
        std::printf(" %10.0f", kBlockMicroseconds / t);
        // Minima exist only when the benchmarks are repeated, so a single run leaves this column
        // empty.
        const double tm = find_min(row.path), lm = find_min(row.limit);
        if (tm > 0 && lm > 0) std::printf(" %11.2f", tm / lm);
        std::printf("\n");
    }
    if (!peers.empty()) {
        std::printf("\n%-50s %10s %10s\n", "peer (same audio)", "us/1024", "RT factor");
        for (const vox_bench::PeerRow& row : peers) {
            const double t = find(row.benchmark);
            if (t < 0) continue;
            // Brings peers with other iteration sizes to one block: 80 us for 1280 samples becomes
            // 64 us for 1024.
            const double per_block = t * 1024.0 / row.samples;
            std::printf("%-50s %10.2f %10.0f\n", row.label.c_str(), per_block, kBlockMicroseconds / per_block);
        }
    }
    struct Versus {
        const char* ours;
        const char* label;
        const char* peer;
        // Must equal the samples value in the peer's PeerRow, or the ratio is scaled wrongly.
        int samples;
    };
    const Versus versus[] = {
        {"vc/uncle", "\"uncle\" / SoundTouch", "peer/soundtouch_pitch", 1024},
        {"vc/uncle", "\"uncle\" / Rubber Band R2", "peer/rubberband_r2", 1024},
        {"ns/prcess", "ns_prcess / speexdsp preprocess", "peer/speexdsp_denoise", 1024},
        {"ns/prcess", "ns_prcess / WebRTC NS", "peer/webrtc_ns", 1280},
        {"aec/prcess", "aec_prcess / speexdsp echo", "peer/speexdsp_echo", 1024},
        {"aec/prcess", "aec_prcess / speexdsp echo + residual", "peer/speexdsp_echo_residual", 1024},
        {"aec/prcess", "aec_prcess / WebRTC AEC", "peer/webrtc_aec", 1280},
    };
    // The heading waits for the first pair with both times, so nothing is printed when no peer was
    // timed.
    bool header = false;
    for (const Versus& v : versus) {
        const double ours = find(v.ours), peer = find(v.peer);
        if (ours < 0 || peer < 0) continue;
        if (!header) std::printf("\n%-50s %10s\n", "ours / peer (per 1024 samples)", "ratio");
        header = true;
        // Below 1, our path is cheaper than the peer for the same amount of audio.
        std::printf("%-50s %10.2f\n", v.label, ours / (peer * 1024.0 / v.samples));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows, so whatever is left is a mistyped or foreign
    // argument.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // The libraries must be set up before check_limits makes the first block calls.
    if (vc_init() != 0) return 1;
    if (audio_net_ns_open(ns_engine().engine(), 0, 0, 0, 0, 0) != 0) return 1;
    if (audio_net_aec_open(aec_engine().engine(), 0, 0, 0, 0, 0) != 0) return 1;
    // Has to run before any benchmark: the check needs library and limit at the same point of
    // their streams, and timing moves them on by different numbers of blocks.
    check_limits();

    const std::vector<PathRow> paths = register_paths();
    const std::vector<vox_bench::PeerRow> peers = vox_bench::register_peer_benchmarks(signals().mic, signals().ref);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter, paths, peers);
    benchmark::Shutdown();
    // A mismatch still lets the tables print, marked as void, but the exit code of 2 lets a
    // calling script notice it.
    return mismatches ? 2 : 0;
}
