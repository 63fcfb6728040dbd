// A host that runs with floating-point traps enabled (division by zero,
// invalid operation, overflow) must never be stopped by us: the libraries
// are loaded and every block function is run on ordinary input (silence,
// tone, noise, clipping, and engine outputs that include saturating logits)
// with the traps on, in a fresh process. Where the platform cannot trap
// (qemu-arm), the same run checks the sticky exception flags instead.
#include <dlfcn.h>
#include <fenv.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "audio_ns_work.h"
#include "child_process.h"
#include "host_drivers.h"
#include "quandel_func.h"

namespace {

constexpr int kTraps = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW;
constexpr char kFlagMode[] = "no trap support: checking the exception flags";

// Names the function a trap fired in, then ends the process.
void on_trap(int, siginfo_t* info, void*) {
    void* place = info->si_addr;
    Dl_info where{};
    char text[512];
    int n;
    if (!dladdr(place, &where)) {
        n = std::snprintf(text, sizeof text, "SIGFPE (code %d) at %p\n", info->si_code, place);
    } else {
        const size_t offset = static_cast<size_t>(static_cast<char*>(place) - static_cast<char*>(where.dli_fbase));
        n = std::snprintf(text, sizeof text, "SIGFPE (code %d) in %s; addr2line -f -C -e %s 0x%zx\n", info->si_code,
                          where.dli_sname ? where.dli_sname : "a hidden function", where.dli_fname, offset);
    }
    if (n > 0) (void)!write(STDOUT_FILENO, text, static_cast<size_t>(n));
    _exit(70);
}

std::string raised(int flags) {
    std::string names;
    if (flags & FE_DIVBYZERO) names += " FE_DIVBYZERO";
    if (flags & FE_INVALID) names += " FE_INVALID";
    if (flags & FE_OVERFLOW) names += " FE_OVERFLOW";
    return names;
}

TEST(FloatingPointTraps, OrdinaryInputNeverTraps) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const bool trapping = feenableexcept(kTraps) != -1;
        if (trapping) {
            struct sigaction action {};
            action.sa_sigaction = on_trap;
            action.sa_flags = SA_SIGINFO;
            sigaction(SIGFPE, &action, nullptr);
        } else {
            std::printf("%s\n", kFlagMode);
        }
        feclearexcept(FE_ALL_EXCEPT);
        // Loading (static initialisation: tables, transform plans) runs with
        // the traps on too.
        const vox_rel::VcLibrary vc = vox_rel::load_voice_changer(VC_SO_PATH);
        const vox_rel::NsLibrary ns = vox_rel::load_noise_suppressor(NS_SO_PATH);
        const vox_rel::AecLibrary aec = vox_rel::load_echo_canceller(AEC_SO_PATH);
        EXPECT_EQ(fetestexcept(kTraps), 0) << "loading raised" << raised(fetestexcept(kTraps));
        // One cycle of each driver: every block function, every path.
        for (int lib = 0; lib < 3; ++lib) {
            feclearexcept(FE_ALL_EXCEPT);
            const vox_rel::DriveReport report = lib == 0   ? vox_rel::drive_voice_changer(vc, 1, 0xF9u)
                                                : lib == 1 ? vox_rel::drive_noise_suppressor(ns, 1, 0xFAu)
                                                           : vox_rel::drive_echo_canceller(aec, 1, 0xFBu);
            EXPECT_EQ(report.problems, 0) << report.library << ": " << report.first_problem;
            EXPECT_EQ(report.blocks, static_cast<size_t>(vox_rel::kCycleBlocks)) << report.library;
            EXPECT_EQ(fetestexcept(kTraps), 0) << report.library << " raised" << raised(fetestexcept(kTraps));
        }
        if (trapping) {
            EXPECT_EQ(fegetexcept() & kTraps, kTraps) << "the traps were switched off behind our back";
        }
    });
    if (result.output.find(kFlagMode) != std::string::npos) std::printf("%s\n", kFlagMode);
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

// --- the two places that raised exceptions on ordinary input -------------

// The mask of a very negative logit: expf(-x) overflows there; the library
// takes the 0 it gives without calling it, with the same bits on both sides
// of the limit.
TEST(FloatingPointTraps, LogisticOfVeryNegativeLogitsRaisesNothing) {
    const float limit = 0x1.62e42ep6f;  // largest x with a finite expf(x)
    std::vector<float> logits;
    float x = -limit;
    for (int step = 0; step < 64; ++step) x = std::nextafter(x, 0.0f);
    for (int step = 0; step < 128; ++step, x = std::nextafter(x, -1000.0f)) logits.push_back(x);
    for (const float v : {-100.0f, -1000.0f, -3.0e38f, -std::numeric_limits<float>::infinity()}) logits.push_back(v);
    std::vector<float> mask(logits.size());
    feclearexcept(FE_ALL_EXCEPT);
    vox::logistic_n(logits.data(), mask.data(), static_cast<int>(logits.size()));
    EXPECT_EQ(fetestexcept(kTraps), 0) << "raised" << raised(fetestexcept(kTraps));
    for (size_t i = 0; i < logits.size(); ++i) {
        // The plain formula, flags aside.
        const float plain = static_cast<float>(1.0 / (1.0 + static_cast<double>(expf(-logits[i]))));
        EXPECT_EQ(std::memcmp(&mask[i], &plain, sizeof plain), 0) << logits[i] << ": " << mask[i] << " vs " << plain;
    }
}

// atan2 of a zero bin (silence): 0/0 would raise FE_INVALID.
TEST(FloatingPointTraps, Atan2OfTheOriginRaisesNothing) {
    const float y[4] = {0.0f, -0.0f, 0.0f, -0.0f};
    const float x[4] = {0.0f, 0.0f, -0.0f, -0.0f};
    float out[4];
    feclearexcept(FE_ALL_EXCEPT);
    vox::quandel_atan2f_n(y, x, out, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i], 0.0f) << y[i] << ", " << x[i];
        EXPECT_EQ(vox::quandel_atan2f(y[i], x[i]), 0.0f) << y[i] << ", " << x[i];
    }
    EXPECT_EQ(fetestexcept(kTraps), 0) << "raised" << raised(fetestexcept(kTraps));
}

}  // namespace
