// vox_engine_bench: the engine's nn_forward per block for each network and
// path, on each instruction set of its kernels this processor runs, beside
// its limit measured in the same run on the same set (engine_limit.h: the
// same matrix products as single Eigen calls, compiled with the same flags),
// and the network libraries run with the engine, for their real-time factor;
// the echo canceller also with the hosts' reference alignment in front
// (vox_ref_delay.h) beside the canceller alone; a summary table at the end.
//
//   vox_engine_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//                    --benchmark_enable_random_interleaving=true
//
// The models are the shipped ones (models/ns_designed.vxm, models/aec.vxm)
// where the source tree has them, otherwise synthetic models of the same
// shapes: the time does not depend on the weights' values. Each instruction
// set gets engines of its own, made with VOX_ENGINE_ISA set to its name.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "echo_canceller.h"
#include "engine_limit.h"
#include "noise_suppressor.h"
#include "nn_contract.h"
#include "nn_tensors.h"
#include "summary_reporter.h"
#include "test_signal.h"
#include "vox_engine.h"
#include "vox_ref_delay.h"
#include "vxm_writer.h"

namespace {

constexpr int kSignalBlocks = 64;
constexpr int kPlane = 257 * 8;

struct Network {
    NnEngine* engine = nullptr;
    uint32_t handle = 0;
    std::string model;
};

// The engines and the limit of one instruction set.
struct Isa {
    std::string name;
    const vox_bench::EngineLimitKernels* limit = nullptr;
    Network ns, aec;
};

// The shipped model, or a synthetic one written to a scratch file.
NnEngine* make_engine(const char* shipped, vox_test::ModelNetwork network, std::string& used) {
    const std::string path = std::string(VOX_SOURCE_DIR) + "/models/" + shipped;
    if (access(path.c_str(), R_OK) == 0) {
        used = path;
    } else {
        used = "synthetic (" + std::string(shipped) + " not in models/)";
        const vox_test::TempDir dir;
        const std::string scratch = dir.file(shipped);
        vox_test::write_file(
            scratch,
            vox_test::synthetic_model_bytes(
                network, network == vox_test::ModelNetwork::ns ? vox::Synthesis::designed : vox::Synthesis::none, 1));
        char err[512];
        NnEngine* engine = vox_engine_create(scratch.c_str(), err, sizeof err);
        if (engine == nullptr) std::fprintf(stderr, "%s\n", err);
        return engine;
    }
    char err[512];
    NnEngine* engine = vox_engine_create(path.c_str(), err, sizeof err);
    if (engine == nullptr) std::fprintf(stderr, "%s\n", err);
    return engine;
}

// Block tensors in the libraries' ranges: features, then states.
struct Tensors {
    std::vector<int16_t> q[4];
    std::vector<float> f[3];
    NnTensorRef refs[4] = {};
    Tensors(bool echo, bool float_path) {
        uint32_t state = 12345;
        auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return int32_t(state >> 17) - 16384;  // -16384..16383
        };
        const size_t features = echo ? 3 * kPlane : 2 * kPlane;
        for (int k = 0; k < (echo ? 2 : 1); ++k) {
            for (size_t i = 0; i < features; ++i) q[k].push_back(int16_t(next() / 2));
        }
        for (int k = echo ? 2 : 1; k < (echo ? 4 : 3); ++k) {
            for (int i = 0; i < 384; ++i) q[k].push_back(int16_t(k == (echo ? 2 : 1) ? next() : next() / 512));
        }
        for (int k = 0; k < 3 && !echo; ++k) {
            const float scale = k == 0   ? vox::contract::kNsFeatureScale
                                : k == 1 ? vox::contract::kNsHiddenScale
                                         : vox::contract::kNsCellScale;
            for (int16_t v : q[k]) f[k].push_back(float(v) / scale);
        }
        for (int k = 0; k < (echo ? 4 : 3); ++k) {
            refs[k].data = float_path ? static_cast<void*>(f[k].data()) : static_cast<void*>(q[k].data());
            refs[k].bytes = int32_t(float_path ? f[k].size() * 4 : q[k].size() * 2);
        }
    }
};

void bm_forward(benchmark::State& state, Network* net, bool echo, bool float_path) {
    Tensors t(echo, float_path);
    for (auto _ : state) {
        NnOutputs* out = net->engine->ops->nn_forward(net->engine, net->handle, t.refs);
        if (out == nullptr) state.SkipWithError("nn_forward failed");
        benchmark::DoNotOptimize(out);
    }
}

void bm_limit(benchmark::State& state, const vox_bench::EngineLimitKernels* kernels, int features, int outputs) {
    void* limit = kernels->create(features, outputs);
    for (auto _ : state) {
        kernels->run(limit);
        benchmark::DoNotOptimize(kernels->checksum(limit));
    }
    kernels->destroy(limit);
}

const std::vector<int16_t>& signal() {
    static const std::vector<int16_t> s = vox_test::varied_signal(kSignalBlocks, 2026);
    return s;
}
const std::vector<int16_t>& reference() {
    static const std::vector<int16_t> s = vox_test::varied_signal(kSignalBlocks, 7);
    return s;
}
const int16_t* block_of(const std::vector<int16_t>& s, size_t i) { return s.data() + (i % kSignalBlocks) * 1024; }

// The library's stream is opened on the engine of the set being timed, out
// of the timed loop.
void bm_ns(benchmark::State& state, NnEngine* engine, bool float_path) {
    audio_net_close();
    if (audio_net_ns_open(engine, 0, 0, 0, 0, 0) != 0) {
        state.SkipWithError("audio_net_ns_open failed");
        return;
    }
    int16_t out[1024];
    size_t i = 0;
    for (auto _ : state) {
        const int16_t* in = block_of(signal(), i++);
        const int r = float_path ? audio_net_ns_prcess_float32(in, out, 80) : audio_net_ns_prcess(in, out, 80);
        if (r != 0) state.SkipWithError("block call failed");
        benchmark::DoNotOptimize(out);
    }
}

void bm_aec(benchmark::State& state, NnEngine* engine) {
    audio_net_aec_close();
    if (audio_net_aec_open(engine, 0, 0, 0, 0, 0) != 0) {
        state.SkipWithError("audio_net_aec_open failed");
        return;
    }
    int16_t out[1024];
    size_t i = 0;
    for (auto _ : state) {
        if (audio_net_aec_prcess(block_of(signal(), i), block_of(reference(), i), out) != 0)
            state.SkipWithError("block call failed");
        ++i;
        benchmark::DoNotOptimize(out);
    }
}

// What a host runs: the reference delayed by the estimated delay, then the
// canceller. The alignment analyses every block whose reference is active.
void bm_aec_aligned(benchmark::State& state, NnEngine* engine) {
    audio_net_aec_close();
    if (audio_net_aec_open(engine, 0, 0, 0, 0, 0) != 0) {
        state.SkipWithError("audio_net_aec_open failed");
        return;
    }
    VoxRefDelay* align = vox_ref_delay_create(0, VOX_REF_DELAY_AUTO, nullptr);
    if (align == nullptr) {
        state.SkipWithError("vox_ref_delay_create failed");
        return;
    }
    int16_t aligned[1024], out[1024];
    size_t i = 0;
    for (auto _ : state) {
        const int16_t* mic = block_of(signal(), i);
        if (vox_ref_delay_process(align, mic, block_of(reference(), i), aligned) != VOX_REF_DELAY_OK ||
            audio_net_aec_prcess(mic, aligned, out) != 0)
            state.SkipWithError("block call failed");
        ++i;
        benchmark::DoNotOptimize(out);
    }
    vox_ref_delay_destroy(align);
}

// The alignment alone.
void bm_ref_delay(benchmark::State& state) {
    VoxRefDelay* align = vox_ref_delay_create(0, VOX_REF_DELAY_AUTO, nullptr);
    int16_t aligned[1024];
    size_t i = 0;
    for (auto _ : state) {
        vox_ref_delay_process(align, block_of(signal(), i), block_of(reference(), i), aligned);
        ++i;
        benchmark::DoNotOptimize(aligned);
    }
    vox_ref_delay_destroy(align);
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::vector<Isa> isas;

struct Row {
    const char* label;
    const char* path;
    const char* limit;  // nullptr: no limit, real-time factor only
};

const Row kRows[] = {
    {"nn_forward, noise suppressor, 16-bit", "engine/ns/forward_int16", "limit/engine/ns"},
    {"nn_forward, noise suppressor, float", "engine/ns/forward_float32", "limit/engine/ns"},
    {"nn_forward, echo canceller", "engine/aec/forward", "limit/engine/aec"},
    {"audio_net_ns_prcess with the engine", "ns/prcess+engine", nullptr},
    {"audio_net_ns_prcess_float32 with the engine", "ns/prcess_float32+engine", nullptr},
    {"audio_net_aec_prcess with the engine", "aec/prcess+engine", nullptr},
    // Beside the canceller alone: the ratio is what the alignment adds.
    {"the same with the reference alignment", "aec/prcess+engine+ref_delay", "aec/prcess+engine"},
    {"the reference alignment alone", "ref_delay/process", "aec/prcess+engine"},
};

std::string named(const char* path, const std::string& isa) { return std::string(path) + "/" + isa; }

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    }
    return "unknown processor";
}
// The real-time factor the canceller with the alignment must reach on one
// core.
constexpr double kAlignedRealTimeGoal = 50.0;

void print_summary(const SummaryReporter& rep) {
    auto find = [](const std::map<std::string, double>& m, const std::string& name) {
        const auto it = m.find(name);
        return it == m.end() ? -1.0 : it->second;
    };
    constexpr double kBlockMicroseconds = 1024.0 / 16000.0 * 1e6;
    std::printf("\nProcessor: %s\nModels: %s; %s\n", cpu_model().c_str(), isas[0].ns.model.c_str(),
                isas[0].aec.model.c_str());
    std::printf(
        "Summary (medians of CPU time; real-time factor = 64 ms of audio per block / cost;\n"
        "ratio (min): of the fastest repetitions)\n");
    std::printf("%-46s %-8s %10s %10s %8s %10s %11s\n", "path", "isa", "us/block", "limit us", "ratio", "RT factor",
                "ratio (min)");
    for (const Row& row : kRows) {
        for (const Isa& isa : isas) {
            const double t = find(rep.us, named(row.path, isa.name));
            const double l = row.limit ? find(rep.us, named(row.limit, isa.name)) : -1.0;
            if (t < 0) continue;
            std::printf("%-46s %-8s %10.2f ", row.label, isa.name.c_str(), t);
            if (l > 0) std::printf("%10.2f %8.2f", l, t / l);
            else std::printf("%10s %8s", "-", "-");
            std::printf(" %10.0f", kBlockMicroseconds / t);
            const double tm = find(rep.min_us, named(row.path, isa.name));
            const double lm = row.limit ? find(rep.min_us, named(row.limit, isa.name)) : -1.0;
            if (tm > 0 && lm > 0) std::printf(" %11.2f", tm / lm);
            std::printf("\n");
        }
    }
    for (const Isa& isa : isas) {
        const double aligned = find(rep.us, named("aec/prcess+engine+ref_delay", isa.name));
        if (aligned <= 0) continue;
        const double factor = kBlockMicroseconds / aligned;
        std::printf("echo canceller with the reference alignment, %s: %.0fx real time (at least %.0fx: %s)\n",
                    isa.name.c_str(), factor, kAlignedRealTimeGoal, factor >= kAlignedRealTimeGoal ? "met" : "NOT MET");
    }
}

bool open(Network& net, vox_test::ModelNetwork kind, const char* shipped) {
    net.engine = make_engine(shipped, kind, net.model);
    return net.engine != nullptr;
}

// Engines for one instruction set, and a handle of each for the forward
// benchmarks, opened with the libraries' descriptors. False when the set
// cannot run here.
bool open_isa(Isa& isa) {
    using vox_test::ModelNetwork;
    setenv("VOX_ENGINE_ISA", isa.name.c_str(), 1);
    const bool opened =
        open(isa.ns, ModelNetwork::ns, "ns_designed.vxm") && open(isa.aec, ModelNetwork::aec, "aec.vxm");
    unsetenv("VOX_ENGINE_ISA");
    if (!opened) return false;
    const NnInputConfig* ns_inputs = vox::contract::kNsInputs;
    const NnInputConfig* aec_inputs = vox::contract::kAecInputs;
    for (Network* net : {&isa.ns, &isa.aec}) {
        const bool echo = net == &isa.aec;
        NnEngine* e = net->engine;
        if (e->ops->nn_open_raw(e, 0, echo ? 4 : 3, echo ? aec_inputs : ns_inputs, &net->handle) != 0 ||
            e->ops->nn_init_raw(e, net->handle, 0, 0, 0, 0, 1) != 0) {
            return false;
        }
    }
    return true;
}

void register_isa(Isa& isa) {
    auto add = [&isa](const char* name, auto&& fn) {
        benchmark::RegisterBenchmark(named(name, isa.name).c_str(), fn)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", min_of);
    };
    Isa* i = &isa;
    add("engine/ns/forward_int16", [i](benchmark::State& s) { bm_forward(s, &i->ns, false, false); });
    add("engine/ns/forward_float32", [i](benchmark::State& s) { bm_forward(s, &i->ns, false, true); });
    add("limit/engine/ns", [i](benchmark::State& s) { bm_limit(s, i->limit, 514, 257); });
    add("engine/aec/forward", [i](benchmark::State& s) { bm_forward(s, &i->aec, true, false); });
    add("limit/engine/aec", [i](benchmark::State& s) { bm_limit(s, i->limit, 1542, 771); });
    add("ns/prcess+engine", [i](benchmark::State& s) { bm_ns(s, i->ns.engine, false); });
    add("ns/prcess_float32+engine", [i](benchmark::State& s) { bm_ns(s, i->ns.engine, true); });
    add("aec/prcess+engine", [i](benchmark::State& s) { bm_aec(s, i->aec.engine); });
    add("aec/prcess+engine+ref_delay", [i](benchmark::State& s) { bm_aec_aligned(s, i->aec.engine); });
    add("ref_delay/process", [](benchmark::State& s) { bm_ref_delay(s); });
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int count = 0;
    const vox_bench::EngineLimitKernels* const* limits = vox_bench::engine_limits(count);
    isas.reserve(size_t(count));  // the benchmarks keep pointers to the elements
    for (int k = 0; k < count; ++k) {
        Isa isa;
        isa.name = limits[k]->isa;
        isa.limit = limits[k];
        if (open_isa(isa)) {
            isas.push_back(isa);
        } else {
            std::fprintf(stderr, "%s: not timed (this processor cannot run it)\n", isa.name.c_str());
        }
    }
    if (isas.empty()) return 1;
    for (Isa& isa : isas) register_isa(isa);

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    benchmark::Shutdown();
    audio_net_close();
    audio_net_aec_close();
    return 0;
}
