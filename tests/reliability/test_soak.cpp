// Soak: each built library, loaded as a host loads it, runs 100,000 blocks
// (about 1.8 hours of 16 kHz audio) in a fresh process. The drivers check
// every block (range, delay, failed calls, rescaling schedule, repetition of
// every cycle); here the run must end without a problem, without a single
// allocation after the warm-up cycle and without the process growing.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "alloc_counter.h"
#include "child_process.h"
#include "host_drivers.h"

namespace {

using vox_rel::DriveReport;

constexpr int kSoakCycles = 400;  // x 250 blocks = 100,000 blocks
// Slack for pages the C library or the kernel's accounting may add; a leak
// of even one allocation per block would show in the counters instead.
constexpr size_t kResidentSlack = 64 * 1024;

enum class Lib { voice_changer, noise_suppressor, echo_canceller };

struct SoakCase {
    const char* name;
    Lib lib;
    uint32_t seed;
    // Exact text of the lines a failed call prints (none for the voice changer).
    const char* failure_lines[2];
};

const SoakCase kCases[] = {
    {"VoiceChanger", Lib::voice_changer, 0x50A4u, {nullptr, nullptr}},
    {"NoiseSuppressor",
     Lib::noise_suppressor,
     0x50A5u,
     {"[ERR][audio_net_ns_prcess]574:nn_t fail", "[ERR][audio_net_ns_prcess_float32]692:nn_t fail"}},
    {"EchoCanceller", Lib::echo_canceller, 0x50A6u, {"[ERR][audio_net_aec_prcess]281:nn_t fail", nullptr}},
};

DriveReport run(const SoakCase& c) {
    switch (c.lib) {
        case Lib::voice_changer:
            return vox_rel::drive_voice_changer(vox_rel::load_voice_changer(VC_SO_PATH), kSoakCycles, c.seed);
        case Lib::noise_suppressor:
            return vox_rel::drive_noise_suppressor(vox_rel::load_noise_suppressor(NS_SO_PATH), kSoakCycles, c.seed);
        case Lib::echo_canceller:
            return vox_rel::drive_echo_canceller(vox_rel::load_echo_canceller(AEC_SO_PATH), kSoakCycles, c.seed);
    }
    return DriveReport{};
}

bool expected_failure_line(const SoakCase& c, const std::string& line) {
    static const char* const kBeforeOpen[] = {"[ERR][audio_net_ns_prcess]542:not inited",
                                              "[ERR][audio_net_ns_prcess_float32]658:not inited",
                                              "[ERR][audio_net_aec_prcess]239:not inited"};
    for (const char* text : c.failure_lines)
        if (text && line == text) return true;
    if (c.lib == Lib::voice_changer) return false;
    for (const char* text : kBeforeOpen)
        if (line == text) return true;
    return false;
}

void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

class Soak : public testing::TestWithParam<SoakCase> {};

TEST_P(Soak, HundredThousandBlocksStayExactAndGrowNothing) {
    const SoakCase& c = GetParam();
    const vox_test::ChildResult result = vox_test::run_in_child([&c] {
        const DriveReport report = run(c);
        char line[768];
        report.describe(line, sizeof line);
        std::printf("soak %s\n", line);
        std::printf("soak memory: allocations +%zu, resident %zu -> %zu bytes, heap %zu -> %zu bytes\n",
                    report.allocations_at_end - report.allocations_after_warmup, report.resident_after_warmup,
                    report.resident_at_end, report.heap_after_warmup, report.heap_at_end);
        std::printf("soak failed calls %zu\n", report.failed_calls);
        EXPECT_EQ(report.problems, 0) << report.first_problem;
        EXPECT_EQ(report.blocks, static_cast<size_t>(kSoakCycles) * vox_rel::kCycleBlocks);
        EXPECT_EQ(report.cycles_compared, static_cast<size_t>(kSoakCycles - 2));
        EXPECT_GE(report.impulses, static_cast<size_t>(kSoakCycles) * 3);
        if (c.lib != Lib::voice_changer) {
            // Each rescale was checked against the model in the engine; these
            // only show that the schedule was exercised all along.
            EXPECT_GT(report.rescales, 300u);
            EXPECT_GT(report.state_checks, report.blocks / 2);
        }
        if (vox_test::counting_available()) {
            EXPECT_EQ(report.allocations_at_end, report.allocations_after_warmup);
            EXPECT_EQ(report.heap_at_end, report.heap_after_warmup);
        }
        if (vox_rel::kResidentSizeIsOurs) {
            EXPECT_LE(report.resident_at_end, report.resident_after_warmup + kResidentSlack);
        }
    });
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;

    // Everything else the child printed is the failure line of an injected
    // failure (or of the calls before open), as many as it counted.
    std::istringstream lines(result.output);
    std::string line;
    size_t failure_lines = 0, counted = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("soak ", 0) == 0) {
            std::printf("%s\n", line.c_str());
            std::sscanf(line.c_str(), "soak failed calls %zu", &counted);
            continue;
        }
        EXPECT_TRUE(expected_failure_line(c, line)) << "unexpected output: " << line;
        ++failure_lines;
    }
    EXPECT_EQ(failure_lines, counted);
}

INSTANTIATE_TEST_SUITE_P(EachLibrary, Soak, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SoakCase>& info) { return info.param.name; });

}  // namespace
