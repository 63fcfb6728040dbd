// The three built libraries in one process: driven at the same time from
// three threads (each library from one thread, as the contract allows) they
// give the same outputs as one after the other, and under ThreadSanitizer
// without a race report; so do two instances of each library and the
// designed streams beside them, nine streams on nine threads. Loading and unloading them many times leaks
// nothing and really unloads them: every load starts from the load-time
// state again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "host_drivers.h"
#include "instance_drivers.h"
#include "scripted_engine.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
// Any race report ends the process with a failure at once.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
#endif

namespace {

using vox_rel::DriveReport;

// Per thread: 6 cycles of 250 blocks.
constexpr int kCycles = 6;

struct Libraries {
    vox_rel::VcLibrary vc = vox_rel::load_voice_changer(VC_SO_PATH);
    vox_rel::NsLibrary ns = vox_rel::load_noise_suppressor(NS_SO_PATH);
    vox_rel::AecLibrary aec = vox_rel::load_echo_canceller(AEC_SO_PATH);
};

// Prints one line per library: its output hash and its report.
void print_reports(const DriveReport (&reports)[3]) {
    for (const DriveReport& report : reports) {
        char line[768];
        report.describe(line, sizeof line);
        std::printf("hash %016llx %s\n", static_cast<unsigned long long>(report.output_hash), line);
        EXPECT_EQ(report.problems, 0) << report.first_problem;
    }
}

std::vector<std::string> hash_lines(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.rfind("hash ", 0) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

TEST(ThreeLibrariesInOneProcess, ThreeThreadsGiveTheOutputsOfOneAfterTheOther) {
    const vox_test::ChildResult sequential = vox_test::run_in_child([] {
        Libraries libs;
        DriveReport reports[3];
        reports[0] = vox_rel::drive_voice_changer(libs.vc, kCycles, 0xC0DE1u);
        reports[1] = vox_rel::drive_noise_suppressor(libs.ns, kCycles, 0xC0DE2u);
        reports[2] = vox_rel::drive_echo_canceller(libs.aec, kCycles, 0xC0DE3u);
        print_reports(reports);
    });
    const vox_test::ChildResult threaded = vox_test::run_in_child([] {
        Libraries libs;
        DriveReport reports[3];
        std::thread threads[3] = {
            std::thread([&] { reports[0] = vox_rel::drive_voice_changer(libs.vc, kCycles, 0xC0DE1u); }),
            std::thread([&] { reports[1] = vox_rel::drive_noise_suppressor(libs.ns, kCycles, 0xC0DE2u); }),
            std::thread([&] { reports[2] = vox_rel::drive_echo_canceller(libs.aec, kCycles, 0xC0DE3u); }),
        };
        for (std::thread& t : threads) t.join();
        print_reports(reports);
    });
    for (const vox_test::ChildResult* result : {&sequential, &threaded}) {
        EXPECT_EQ(result->signal, 0) << result->output;
        EXPECT_EQ(result->exit_code, 0) << result->output;
    }
    const std::vector<std::string> one_by_one = hash_lines(sequential.output);
    ASSERT_EQ(one_by_one.size(), 3u) << sequential.output;
    EXPECT_EQ(hash_lines(threaded.output), one_by_one) << threaded.output;
    for (const std::string& line : one_by_one) std::printf("%s\n", line.c_str());
}

TEST(InstancesOnThreads, NineStreamsOnNineThreadsGiveTheirOutputsOneAfterTheOther) {
    using vox_rel::Library;
    struct Job {
        Library library;
        bool instance;  // false: the library's designed stream
        uint32_t seed;
    };
    const Job jobs[] = {
        {Library::voice_changer, true, 0x1001u},    {Library::voice_changer, true, 0x1002u},
        {Library::voice_changer, false, 0x1003u},   {Library::noise_suppressor, true, 0x2001u},
        {Library::noise_suppressor, true, 0x2002u}, {Library::noise_suppressor, false, 0x2003u},
        {Library::echo_canceller, true, 0x3001u},   {Library::echo_canceller, true, 0x3002u},
        {Library::echo_canceller, false, 0x3003u},
    };
    constexpr size_t kJobs = sizeof jobs / sizeof jobs[0];
    // Each job makes its stream where it runs and plays it there. The
    // designed streams start from load-time state once per process, so the
    // two runs are two processes.
    auto run_jobs = [&jobs](bool on_threads) {
        return vox_test::run_in_child([&jobs, on_threads] {
            const vox_rel::LoadedLibraries libs = vox_rel::load_libraries(VC_SO_PATH, NS_SO_PATH, AEC_SO_PATH);
            auto run = [&libs](const Job& job) -> uint64_t {
                if (!job.instance)
                    return vox_rel::play(job.library, *vox_rel::designed_stream(job.library, libs), job.seed);
                vox_rel::InstanceStream stream(job.library, libs);
                return stream.created() ? vox_rel::play(job.library, stream, job.seed) : 0;
            };
            uint64_t hashes[kJobs] = {};
            if (on_threads) {
                std::vector<std::thread> threads;
                for (size_t j = 0; j < kJobs; ++j) threads.emplace_back([&, j] { hashes[j] = run(jobs[j]); });
                for (std::thread& t : threads) t.join();
            } else {
                for (size_t j = 0; j < kJobs; ++j) hashes[j] = run(jobs[j]);
            }
            for (size_t j = 0; j < kJobs; ++j) {
                EXPECT_NE(hashes[j], 0u) << "job " << j << " failed";
                std::printf("hash %016llx %s %s seed %x\n", static_cast<unsigned long long>(hashes[j]),
                            vox_rel::library_name(jobs[j].library), jobs[j].instance ? "instance" : "designed",
                            jobs[j].seed);
            }
        });
    };
    const vox_test::ChildResult sequential = run_jobs(false);
    const vox_test::ChildResult threaded = run_jobs(true);
    for (const vox_test::ChildResult* result : {&sequential, &threaded}) {
        EXPECT_EQ(result->signal, 0) << result->output;
        EXPECT_EQ(result->exit_code, 0) << result->output;
    }
    const std::vector<std::string> one_by_one = hash_lines(sequential.output);
    ASSERT_EQ(one_by_one.size(), kJobs) << sequential.output;
    EXPECT_EQ(hash_lines(threaded.output), one_by_one) << threaded.output;
}

// ------------------------------------------------------- load and unload --

constexpr int kLoadCycles = 200;
constexpr int kWarmupLoads = 50;
constexpr int kSessionBlocks = 3;
// The heap in use is read after the thread that ran the cycles has ended
// (see on_a_thread_of_its_own), so it counts what the process still holds;
// a leak of 28 bytes per cycle would exceed this (FFTW left behind 160 KB
// per cycle before the libraries kept it loaded). Under AddressSanitizer,
// LeakSanitizer checks for leaks exactly.
constexpr size_t kHeapSlack = 4096;
constexpr size_t kResidentSlack = 256 * 1024;

// A short session on each library: the outputs of the first blocks after a
// load, which depend on the load-time state only.
std::vector<int16_t> short_sessions(const Libraries& libs) {
    std::vector<int16_t> all;
    int16_t in[vox_rel::kBlock], ref[vox_rel::kBlock], out[vox_rel::kBlock];
    vox_rel::SignalSource source(0x10AD), ref_source(0x20AD);
    auto keep = [&all, &out] { all.insert(all.end(), out, out + vox_rel::kBlock); };

    EXPECT_EQ(libs.vc.init(), 0);
    for (int b = 0; b < kSessionBlocks; ++b) {
        source.next(in);
        libs.vc.process(in, out, b == 1 ? "uncle" : "robot");
        keep();
    }
    vox_test::ScriptedEngine ns_engine;
    ns_engine.set_outputs(std::vector<float>(2056, 0.25f), std::vector<float>(2056, 0.5f),
                          std::vector<float>(2056, 1.0f));
    EXPECT_EQ(libs.ns.open(ns_engine.engine(), 1, 2, 3, 4, 5), 0);
    for (int b = 0; b < kSessionBlocks; ++b) {
        source.next(in);
        EXPECT_EQ((b == 1 ? libs.ns.process_float32 : libs.ns.process)(in, out, 80), 0);
        keep();
    }
    EXPECT_EQ(libs.ns.close(), 0);
    vox_test::ScriptedEngine aec_engine;
    aec_engine.set_outputs(std::vector<float>(384, 0.25f), std::vector<float>(384, 1.0f),
                           std::vector<float>(6168, 0.5f));
    EXPECT_EQ(libs.aec.open(aec_engine.engine(), 1, 2, 3, 4, 5), 0);
    for (int b = 0; b < kSessionBlocks; ++b) {
        source.next(in);
        ref_source.next(ref);
        EXPECT_EQ(libs.aec.process(in, ref, out), 0);
        keep();
    }
    EXPECT_EQ(libs.aec.close(), 0);
    return all;
}

// Runs `body` on a new thread and waits for that thread to end. glibc's
// malloc keeps freed chunks in a cache per thread (tcache, up to seven per
// size), and mallinfo2 counts those as in use. Which sizes a cycle leaves
// cached depends on the sizes it allocates, among them the loader's copies
// of the libraries' paths, so on the thread that loads, the reading grew in
// steps of a few hundred bytes, by 1 to 4.5 KB over 150 cycles depending on
// the build directory's name and the working directory, with no allocation
// left over. A thread that ends hands its cache back to the arena: read
// then, the heap in use is the memory still allocated.
void on_a_thread_of_its_own(const std::function<void()>& body) { std::thread(body).join(); }

bool still_loaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(LoadAndUnload, TwoHundredCyclesLeakNothingAndEachLoadStartsAfresh) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        std::vector<int16_t> first;
        auto load_cycles = [&first](int from, int to) {
            for (int cycle = from; cycle < to; ++cycle) {
                {
                    const Libraries libs;
                    const std::vector<int16_t> outputs = short_sessions(libs);
                    if (cycle == 0) first = outputs;
                    else ASSERT_EQ(outputs, first) << "load " << cycle << " did not start from the load-time state";
                    for (void* handle : {libs.vc.handle, libs.ns.handle, libs.aec.handle})
                        ASSERT_EQ(dlclose(handle), 0) << dlerror();
                }
                for (const char* path : {VC_SO_PATH, NS_SO_PATH, AEC_SO_PATH})
                    ASSERT_FALSE(still_loaded(path)) << path << " stayed loaded after dlclose";
            }
        };
        // The warm-up on a thread as well: its arena is made then, before the mark.
        on_a_thread_of_its_own([&] { load_cycles(0, kWarmupLoads); });
        if (::testing::Test::HasFatalFailure()) return;
        // First readings bring in the pages of the reading code.
        vox_rel::resident_bytes();
        vox_rel::heap_bytes_in_use();
        const size_t heap_mark = vox_rel::heap_bytes_in_use();
        const size_t resident_mark = vox_rel::resident_bytes();
        on_a_thread_of_its_own([&] { load_cycles(kWarmupLoads, kLoadCycles); });
        if (::testing::Test::HasFatalFailure()) return;
        const size_t heap = vox_rel::heap_bytes_in_use();
        const size_t resident = vox_rel::resident_bytes();
        std::printf("load cycles %d: heap %zu -> %zu bytes, resident %zu -> %zu bytes\n", kLoadCycles, heap_mark, heap,
                    resident_mark, resident);
        EXPECT_LE(heap, heap_mark + kHeapSlack);
        if (vox_rel::kResidentSizeIsOurs) {
            EXPECT_LE(resident, resident_mark + kResidentSlack);
        }
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (see standard error)";
#endif
    });
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::printf("%s", result.output.c_str());
}

}  // namespace
