// vox_block_driver: runs blocks of one path, for instruction counts under
// callgrind and for stack measurements.
//
//   vox_block_driver <path> [blocks]   warm-up blocks, then `blocks` blocks
//                                       (default 32) with callgrind's
//                                       collection switched on around them
//   vox_block_driver --stack           the deepest stack use of one block
//                                       call of every path, in bytes
//   vox_block_driver --list            the path names
//
// Paths: vc_robot vc_joker vc_uncle vc_none ns_prcess ns_prcess_float32
// aec_prcess, and each with the prefix limit_ for its limit.
#include <pthread.h>
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "echo_canceller.h"
#include "fixed_engine.h"
#include "limits.h"
#include "noise_suppressor.h"
#include "test_signal.h"
#include "voice_changer.h"

namespace {

using vox_bench::Voice;

constexpr int kSignalBlocks = 64;
constexpr int kWarmupBlocks = 4;
constexpr unsigned kMix = 80;

struct Path {
    const char* name;
    std::function<void(size_t block)> run;
};

std::vector<int16_t> g_mic = vox_test::varied_signal(kSignalBlocks, 2026);
std::vector<int16_t> g_ref = vox_test::varied_signal(kSignalBlocks, 7);
int16_t g_out[1024];

const int16_t* mic(size_t b) { return g_mic.data() + (b % kSignalBlocks) * 1024; }
const int16_t* ref(size_t b) { return g_ref.data() + (b % kSignalBlocks) * 1024; }

std::vector<Path> make_paths() {
    static vox_bench::FixedEngine ns_engine(2056), aec_engine(6168);
    static auto* vc_lim = new vox_bench::VcLimit;
    static auto* ns_lim = new vox_bench::NsLimit;
    static auto* aec_lim = new vox_bench::AecLimit;
    ns_lim->engine = ns_engine.engine();
    aec_lim->engine = aec_engine.engine();
    if (vc_init() != 0 || audio_net_ns_open(ns_engine.engine(), 0, 0, 0, 0, 0) != 0 ||
        audio_net_aec_open(aec_engine.engine(), 0, 0, 0, 0, 0) != 0) {
        std::fprintf(stderr, "cannot initialise the libraries\n");
        std::exit(1);
    }
    std::vector<Path> paths;
    const std::pair<const char*, Voice> voices[] = {
        {"robot", Voice::robot}, {"joker", Voice::joker}, {"uncle", Voice::uncle}, {"none", Voice::passthrough}};
    for (const auto& [name, voice] : voices) {
        const char* effect = name;
        const Voice v = voice;
        paths.push_back(
            {strdup((std::string("vc_") + name).c_str()), [effect](size_t b) { vc_process(mic(b), g_out, effect); }});
        paths.push_back(
            {strdup((std::string("limit_vc_") + name).c_str()), [v](size_t b) { vc_lim->process(mic(b), g_out, v); }});
    }
    paths.push_back({"ns_prcess", [](size_t b) { audio_net_ns_prcess(mic(b), g_out, kMix); }});
    paths.push_back({"limit_ns_prcess", [](size_t b) { ns_lim->process(mic(b), g_out, kMix, false); }});
    paths.push_back({"ns_prcess_float32", [](size_t b) { audio_net_ns_prcess_float32(mic(b), g_out, kMix); }});
    paths.push_back({"limit_ns_prcess_float32", [](size_t b) { ns_lim->process(mic(b), g_out, kMix, true); }});
    paths.push_back({"aec_prcess", [](size_t b) { audio_net_aec_prcess(mic(b), ref(b), g_out); }});
    paths.push_back({"limit_aec_prcess", [](size_t b) { aec_lim->process(mic(b), ref(b), g_out); }});
    return paths;
}

// ---------------------------------------------------------------- stack

constexpr size_t kStackBytes = 1 << 20;
constexpr unsigned char kPaint = 0xA5;

struct StackRun {
    const Path* path;
    size_t blocks;
    unsigned char* stack;
    size_t used;
};

__attribute__((noinline)) void run_blocks(const Path& path, size_t first, size_t count) {
    for (size_t b = first; b < first + count; ++b) path.run(b);
}

void* stack_thread(void* arg) {
    auto* run = static_cast<StackRun*>(arg);
    volatile unsigned char top_marker = 0;
    const auto top = reinterpret_cast<uintptr_t>(&top_marker);
    run_blocks(*run->path, kWarmupBlocks, run->blocks);
    // The stack grows down: the lowest byte no longer painted is the deepest
    // point any call reached.
    size_t low = 0;
    while (low < kStackBytes && run->stack[low] == kPaint) ++low;
    run->used = top - reinterpret_cast<uintptr_t>(run->stack + low);
    return nullptr;
}

// Deepest stack use, below the thread function's frame, of `blocks` blocks
// of a path that has already run (its lazily bound symbols resolved).
size_t measure_stack(const Path& path, size_t blocks) {
    StackRun run{&path, blocks, static_cast<unsigned char*>(std::aligned_alloc(4096, kStackBytes)), 0};
    std::memset(run.stack, kPaint, kStackBytes);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, run.stack, kStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, stack_thread, &run) != 0) {
        std::fprintf(stderr, "pthread_create failed\n");
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::free(run.stack);
    return run.used;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path> [blocks] | --stack | --list\n", argv[0]);
        return 2;
    }
    const std::vector<Path> paths = make_paths();
    const std::string what = argv[1];
    if (what == "--list") {
        for (const Path& p : paths) std::printf("%s\n", p.name);
        return 0;
    }
    if (what == "--stack") {
        std::printf("%-26s %12s\n", "path", "stack bytes");
        for (const Path& p : paths) {
            run_blocks(p, 0, kWarmupBlocks);
            std::printf("%-26s %12zu\n", p.name, measure_stack(p, 8));
        }
        return 0;
    }
    const long blocks = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 32;
    for (const Path& p : paths) {
        if (what != p.name) continue;
        run_blocks(p, 0, kWarmupBlocks);
        CALLGRIND_TOGGLE_COLLECT;
        run_blocks(p, kWarmupBlocks, static_cast<size_t>(blocks));
        CALLGRIND_TOGGLE_COLLECT;
        return 0;
    }
    std::fprintf(stderr, "unknown path %s (see --list)\n", what.c_str());
    return 2;
}
