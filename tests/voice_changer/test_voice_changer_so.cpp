// The built libvoice_changer.so as a host loads it: a fresh process per
// scenario, so every scenario starts from the library's load-time state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "child_process.h"
#include "library_entry_points.h"
#include "quandel_vc_lib.h"
#include "test_signal.h"
#include "voice_changer.h"

namespace {

// Tests the loaded library from outside: its list of voices, stated delays, status texts, exported
// data, allocations and printed output. Each test runs its checks in a child process that loads
// the library, then hands the child's result to expect_child_ok. Two call paths are covered:
// process takes no instance, while process_block works on one from create. The delay test joins
// the helpers above it: tone_bursts makes the input, and best_energy_lag compares the
// energy_envelope of input and output to find the delay.
vox_test::VcLibrary load_library() { return vox_test::load_voice_changer(VC_SO_PATH); }

// Tone bursts of a few pitches and levels with uneven gaps: a signal whose
// short-time energy has one clear alignment with any voice's output.
std::vector<int16_t> tone_bursts(int blocks) {
    std::vector<int16_t> out(static_cast<size_t>(blocks) * VC_BLOCK_SAMPLES, 0);
    const double pitches_hz[] = {140.0, 220.0, 330.0, 180.0};
    size_t start = 700;
    // The longest burst is 1400 samples, so a start that leaves more than 1600 keeps the writes
    // inside the vector. Zero blocks give an empty signal.
    for (int burst = 0; start + 1600 < out.size(); ++burst) {
        // Length repeats every 3 bursts, level every 2, pitch and gap every 4, so the whole
        // pattern repeats after 12 bursts. That keeps a wrong lag from matching as well as the
        // right one.
        const size_t length = 800 + 300 * static_cast<size_t>(burst % 3);
        const double level = 6000.0 + 4000.0 * (burst % 2);
        const double hz = pitches_hz[burst % 4];
        for (size_t i = 0; i < length; ++i) {
            // An 80-sample fade at both ends avoids clicks: the factor is 0 at i = 0, 0.5 at i =
            // 40 and 1 from i = 80 until 80 samples before the end.
            const double ramp = std::min(1.0, std::min(double(i), double(length - i)) / 80.0);
            out[start + i] = static_cast<int16_t>(level * ramp * std::sin(2.0 * M_PI * hz * double(i) / 16000.0));
        }
        // The first burst covers samples 700 to 1499; the second starts at 700 + 800 + 1100 =
        // 2600.
        start += length + 1100 + 500 * static_cast<size_t>(burst % 4);
    }
    return out;
}

// Short-time energy, a moving sum over 256 samples.
std::vector<double> energy_envelope(const std::vector<int16_t>& x) {
    constexpr size_t kWindow = 256;
    std::vector<double> envelope(x.size(), 0.0);
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        sum += double(x[i]) * x[i];
        // From i = 256 the oldest square leaves the sum, so the window is the 256 samples ending
        // at i. The squares are whole numbers and the sum stays at or below 2^38, which a double
        // holds exactly, so the running sum gathers no rounding error.
        if (i >= kWindow) sum -= double(x[i - kWindow]) * x[i - kWindow];
        envelope[i] = sum;
    }
    return envelope;
}

// The lag at which the output's energy follows the input's best.
int best_energy_lag(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int max_lag) {
    const std::vector<double> a = energy_envelope(in), b = energy_envelope(out);
    int best = 0;
    // Scores are never negative, so lag 0 replaces this start value at once; a silent output
    // therefore gives 0.
    double best_score = -1.0;
    for (int lag = 0; lag <= max_lag; ++lag) {
        double score = 0.0;
        // The input must be at least as long as the output, because the loop is bounded by b
        // alone. Both envelopes trail their signal equally, so the window adds nothing to the lag.
        for (size_t i = 0; i + static_cast<size_t>(lag) < b.size(); ++i) score += a[i] * b[i + lag];
        // The strict comparison keeps the smallest lag when scores tie.
        if (score > best_score) best_score = score, best = lag;
    }
    return best;
}

using vox_test::expect_child_ok;

// The library's own list of voices and their delays is what hosts align by:
// each voice's output must follow its input at the delay the library states
// (the spectral paths exactly, "uncle" within its 911-970-sample range).
TEST(VoiceChangerLibrary, EveryVoiceLinesUpWithItsInputAtTheDelayTheLibraryStates) {
    expect_child_ok(vox_test::run_in_child([] {
        const vox_test::VcLibrary lib = load_library();
        ASSERT_EQ(lib.init(), 0);
        // This must stop the test on failure: the loop below indexes the four expected names by
        // voice number.
        ASSERT_EQ(lib.voice_count(), 4);
        EXPECT_EQ(lib.voice_name(-1), nullptr);
        EXPECT_EQ(lib.voice_name(lib.voice_count()), nullptr);
        EXPECT_EQ(lib.voice_delay_samples(nullptr), VC_DELAY_SAMPLES);
        EXPECT_EQ(lib.voice_delay_samples("Uncle"), VC_DELAY_SAMPLES);  // not a voice: the pass-through
        const std::vector<int16_t> in = tone_bursts(24);
        const char* expected_names[] = {"robot", "joker", "uncle", "none"};
        for (int v = 0; v < lib.voice_count(); ++v) {
            const char* name = lib.voice_name(v);
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, expected_names[v]);
            // A new instance for each voice keeps the previous voice's stream history out of the
            // measurement.
            VcInstance* vc = lib.create();
            ASSERT_NE(vc, nullptr);
            std::vector<int16_t> out(in.size());
            for (size_t b = 0; b < in.size(); b += VC_BLOCK_SAMPLES)
                ASSERT_EQ(lib.process_block(vc, &in[b], &out[b], name), VC_OK);
            lib.destroy(vc);
            const int stated = lib.voice_delay_samples(name);
            const bool uncle = std::strcmp(name, "uncle") == 0;
            EXPECT_EQ(stated, uncle ? VC_UNCLE_DELAY_SAMPLES : VC_DELAY_SAMPLES) << name;
            // The search runs to 1500, well beyond the 970 samples "uncle" can reach, so an output
            // that comes too late shows up as a larger lag. "uncle" gets the wider tolerance
            // because its delay varies.
            EXPECT_NEAR(best_energy_lag(in, out, 1500), stated, uncle ? 40 : 8) << name;
        }
    }));
}

TEST(VoiceChangerLibrary, StatusStringsNameEveryStatus) {
    expect_child_ok(vox_test::run_in_child([] {
        const vox_test::VcLibrary lib = load_library();
        EXPECT_STREQ(lib.status_string(VC_OK), "ok");
        EXPECT_STREQ(lib.status_string(VC_ERR_ARGUMENT), "a NULL instance or buffer");
        // A value that is no status must still give a readable text.
        EXPECT_STREQ(lib.status_string(static_cast<VcStatus>(-77)), "unknown status");
    }));
}

TEST(VoiceChangerLibrary, AnImpulseComesOutExactly384SamplesLater) {
    expect_child_ok(vox_test::run_in_child([] {
        const vox_test::VcLibrary lib = load_library();
        // The output starts as ones, so the zeros expected below must have been written by the
        // library.
        std::vector<short> in(VC_BLOCK_SAMPLES, 0), out(VC_BLOCK_SAMPLES, 1);
        // With the impulse at sample 0, its delayed copy at 384 falls in the same block and one
        // call is enough. vc_init is not called first.
        in[0] = 32767;
        EXPECT_EQ(lib.process(in.data(), out.data(), "pass"), 0);
        for (int i = 0; i < VC_BLOCK_SAMPLES; ++i) {
            if (i == VC_DELAY_SAMPLES) EXPECT_NEAR(out[i], 32767, 1);
            else EXPECT_EQ(out[i], 0) << i;
        }
    }));
}

TEST(VoiceChangerLibrary, ExportedDataHoldsTheTableAndTheStreamsSearchVectors) {
    expect_child_ok(vox_test::run_in_child([] {
        const vox_test::VcLibrary lib = load_library();
        const auto* table = static_cast<const vox::EffectTable*>(vox_test::symbol(lib.handle, "tbl"));
        // The table has three entries although the library lists four voices: "none" is not in it.
        ASSERT_EQ(table->size(), 3u);
        for (const char* name : {"uncle", "robot", "joker"}) EXPECT_EQ(table->count(name), 1u) << name;
        const auto* ideal = static_cast<const float*>(vox_test::symbol(lib.handle, "ideal_overlap"));
        const auto* candidate = static_cast<const float*>(vox_test::symbol(lib.handle, "calculate_overlap"));
        ASSERT_EQ(lib.init(), 0);
        const std::vector<int16_t> signal = vox_test::varied_signal(2, 1);
        std::vector<short> out(VC_BLOCK_SAMPLES);
        lib.process(signal.data(), out.data(), "uncle");
        lib.process(signal.data() + VC_BLOCK_SAMPLES, out.data(), "uncle");
        // ideal_overlap is the head of where the next segment goes; the
        // candidate vector is the last one tested (offset 59 of segment 1).
        bool any_nonzero = false;
        for (int k = 0; k < 288; ++k) any_nonzero |= ideal[k] != 0.0f;
        EXPECT_TRUE(any_nonzero);
        // With 1024-sample blocks the index is 1024 + 512 + 59 + 287 - 572 = 1310, inside the
        // second block, hence the two calls above. Dividing a 16-bit value by 32768 is exact in
        // float, so the comparison can be exact.
        const float expected_last = static_cast<float>(signal[VC_BLOCK_SAMPLES + 512 + 59 + 287 - 572]) / 32768.0f;
        EXPECT_EQ(candidate[287], expected_last);
    }));
}

TEST(VoiceChangerLibrary, BlockCallsAllocateNothingForAnyEffectName) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting needs the plain malloc";
    expect_child_ok(vox_test::run_in_child([] {
        const vox_test::VcLibrary lib = load_library();
        // A name this long would need heap memory if it were copied into a std::string, so such a
        // copy would show in the count.
        const std::string long_name(4096, 'u');
        const char* names[] = {"robot", "joker", "uncle", "none", "", nullptr, long_name.c_str()};
        const std::vector<int16_t> signal = vox_test::varied_signal(4, 77);
        std::vector<short> out(VC_BLOCK_SAMPLES);
        for (const char* name : names) {
            // The count is read after the signal and output buffers exist, leaving the four block
            // calls as the measured part.
            const size_t before = vox_test::allocation_count();
            for (int b = 0; b < 4; ++b) lib.process(signal.data() + b * VC_BLOCK_SAMPLES, out.data(), name);
            EXPECT_EQ(vox_test::allocation_count(), before) << (name ? name : "(null)");
        }
        const size_t before = vox_test::allocation_count();
        EXPECT_EQ(lib.init(), 0);
        EXPECT_EQ(vox_test::allocation_count(), before) << "vc_init";
    }));
}

TEST(VoiceChangerLibrary, VcInitSucceedsQuietlyAndEveryCallReturnsZero) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const vox_test::VcLibrary lib = load_library();
        EXPECT_EQ(lib.init(), 0);
        // A repeated vc_init must succeed as well.
        EXPECT_EQ(lib.init(), 0);
        // -32768 is the 16-bit extreme that has no positive counterpart.
        std::vector<short> in(VC_BLOCK_SAMPLES, -32768), out(VC_BLOCK_SAMPLES);
        // The cast gives the list a single element type; a bare nullptr beside string literals
        // would not compile here.
        for (const char* name : {"robot", "joker", "uncle", "x", static_cast<const char*>(nullptr)})
            EXPECT_EQ(lib.process(in.data(), out.data(), name), 0);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "");  // nothing printed on success
}

// An instance refuses NULL buffers without writing, prints nothing, and
// leaves the exported search vectors, which show the designed stream, alone.
TEST(VoiceChangerInstance, RefusesNullBuffersAndLeavesTheDesignedStreamAlone) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const vox_test::VcLibrary lib = load_library();
        VcInstance* vc = lib.create();
        ASSERT_NE(vc, nullptr);
        const std::vector<int16_t> signal = vox_test::varied_signal(3, 5);
        // The value 77 marks the buffer, so a write by either of the refused calls below would be
        // seen.
        std::vector<int16_t> out(VC_BLOCK_SAMPLES, 77);
        EXPECT_EQ(lib.process_block(vc, nullptr, out.data(), "uncle"), VC_ERR_ARGUMENT);
        EXPECT_EQ(lib.process_block(nullptr, signal.data(), out.data(), "uncle"), VC_ERR_ARGUMENT);
        EXPECT_EQ(out, std::vector<int16_t>(VC_BLOCK_SAMPLES, 77));
        EXPECT_EQ(lib.process_block(vc, signal.data(), nullptr, "uncle"), VC_ERR_ARGUMENT);
        EXPECT_EQ(lib.reset(nullptr), VC_ERR_ARGUMENT);
        // The same instance must still work after its refusals. "uncle" is the voice that fills
        // the search vectors when run through process, so zeros afterwards show that instances
        // leave them untouched.
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(lib.process_block(vc, &signal[b * VC_BLOCK_SAMPLES], out.data(), "uncle"), VC_OK);
        const auto* ideal = static_cast<const float*>(vox_test::symbol(lib.handle, "ideal_overlap"));
        const auto* candidate = static_cast<const float*>(vox_test::symbol(lib.handle, "calculate_overlap"));
        for (int k = 0; k < 288; ++k) {
            EXPECT_EQ(ideal[k], 0.0f) << k;
            EXPECT_EQ(candidate[k], 0.0f) << k;
        }
        lib.destroy(vc);
        // Destroying a null instance must be harmless.
        lib.destroy(nullptr);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "");
}

}  // namespace
