// The built libvoice_changer.so as a host loads it: a fresh process per
// scenario, so every scenario starts from the library's load-time state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "child_process.h"
#include "quandel_vc_lib.h"
#include "test_signal.h"
#include "voice_changer.h"

namespace {

using InitFn = int (*)();
using ProcessFn = int (*)(const short*, short*, const char*);

struct Library {
    void* handle = vox_test::open_library(VC_SO_PATH);
    InitFn vc_init = reinterpret_cast<InitFn>(vox_test::symbol(handle, "vc_init"));
    ProcessFn vc_process = reinterpret_cast<ProcessFn>(vox_test::symbol(handle, "vc_process"));
    decltype(&vc_create) create = reinterpret_cast<decltype(&vc_create)>(vox_test::symbol(handle, "vc_create"));
    decltype(&vc_process_block) process_block =
        reinterpret_cast<decltype(&vc_process_block)>(vox_test::symbol(handle, "vc_process_block"));
    decltype(&vc_reset) reset = reinterpret_cast<decltype(&vc_reset)>(vox_test::symbol(handle, "vc_reset"));
    decltype(&vc_destroy) destroy = reinterpret_cast<decltype(&vc_destroy)>(vox_test::symbol(handle, "vc_destroy"));
};

using vox_test::expect_child_ok;

TEST(VoiceChangerLibrary, AnImpulseComesOutExactly384SamplesLater) {
    expect_child_ok(vox_test::run_in_child([] {
        Library lib;
        std::vector<short> in(VC_BLOCK_SAMPLES, 0), out(VC_BLOCK_SAMPLES, 1);
        in[0] = 32767;
        EXPECT_EQ(lib.vc_process(in.data(), out.data(), "pass"), 0);
        for (int i = 0; i < VC_BLOCK_SAMPLES; ++i) {
            if (i == VC_DELAY_SAMPLES) EXPECT_NEAR(out[i], 32767, 1);
            else EXPECT_EQ(out[i], 0) << i;
        }
    }));
}

TEST(VoiceChangerLibrary, ExportedDataHoldsTheTableAndTheStreamsSearchVectors) {
    expect_child_ok(vox_test::run_in_child([] {
        Library lib;
        const auto* table = static_cast<const vox::EffectTable*>(vox_test::symbol(lib.handle, "tbl"));
        ASSERT_EQ(table->size(), 3u);
        for (const char* name : {"uncle", "robot", "joker"}) EXPECT_EQ(table->count(name), 1u) << name;
        const auto* ideal = static_cast<const float*>(vox_test::symbol(lib.handle, "ideal_overlap"));
        const auto* candidate = static_cast<const float*>(vox_test::symbol(lib.handle, "calculate_overlap"));
        ASSERT_EQ(lib.vc_init(), 0);
        const std::vector<int16_t> signal = vox_test::varied_signal(2, 1);
        std::vector<short> out(VC_BLOCK_SAMPLES);
        lib.vc_process(signal.data(), out.data(), "uncle");
        lib.vc_process(signal.data() + VC_BLOCK_SAMPLES, out.data(), "uncle");
        // ideal_overlap is the head of where the next segment goes; the
        // candidate vector is the last one tested (offset 59 of segment 1).
        bool any_nonzero = false;
        for (int k = 0; k < 288; ++k) any_nonzero |= ideal[k] != 0.0f;
        EXPECT_TRUE(any_nonzero);
        const float expected_last = static_cast<float>(signal[VC_BLOCK_SAMPLES + 512 + 59 + 287 - 572]) / 32768.0f;
        EXPECT_EQ(candidate[287], expected_last);
    }));
}

TEST(VoiceChangerLibrary, BlockCallsAllocateNothingForAnyEffectName) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting needs the plain malloc";
    expect_child_ok(vox_test::run_in_child([] {
        Library lib;
        const std::string long_name(4096, 'u');
        const char* names[] = {"robot", "joker", "uncle", "none", "", nullptr, long_name.c_str()};
        const std::vector<int16_t> signal = vox_test::varied_signal(4, 77);
        std::vector<short> out(VC_BLOCK_SAMPLES);
        for (const char* name : names) {
            const size_t before = vox_test::allocation_count();
            for (int b = 0; b < 4; ++b) lib.vc_process(signal.data() + b * VC_BLOCK_SAMPLES, out.data(), name);
            EXPECT_EQ(vox_test::allocation_count(), before) << (name ? name : "(null)");
        }
        const size_t before = vox_test::allocation_count();
        EXPECT_EQ(lib.vc_init(), 0);
        EXPECT_EQ(vox_test::allocation_count(), before) << "vc_init";
    }));
}

TEST(VoiceChangerLibrary, VcInitSucceedsQuietlyAndEveryCallReturnsZero) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        Library lib;
        EXPECT_EQ(lib.vc_init(), 0);
        EXPECT_EQ(lib.vc_init(), 0);
        std::vector<short> in(VC_BLOCK_SAMPLES, -32768), out(VC_BLOCK_SAMPLES);
        for (const char* name : {"robot", "joker", "uncle", "x", static_cast<const char*>(nullptr)})
            EXPECT_EQ(lib.vc_process(in.data(), out.data(), name), 0);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "");  // nothing printed on success
}

// An instance refuses NULL buffers without writing, prints nothing, and
// leaves the exported search vectors, which show the designed stream, alone.
TEST(VoiceChangerInstance, RefusesNullBuffersAndLeavesTheDesignedStreamAlone) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        Library lib;
        VcInstance* vc = lib.create();
        ASSERT_NE(vc, nullptr);
        const std::vector<int16_t> signal = vox_test::varied_signal(3, 5);
        std::vector<int16_t> out(VC_BLOCK_SAMPLES, 77);
        EXPECT_EQ(lib.process_block(vc, nullptr, out.data(), "uncle"), VC_ERR_ARGUMENT);
        EXPECT_EQ(lib.process_block(nullptr, signal.data(), out.data(), "uncle"), VC_ERR_ARGUMENT);
        EXPECT_EQ(out, std::vector<int16_t>(VC_BLOCK_SAMPLES, 77));
        EXPECT_EQ(lib.process_block(vc, signal.data(), nullptr, "uncle"), VC_ERR_ARGUMENT);
        EXPECT_EQ(lib.reset(nullptr), VC_ERR_ARGUMENT);
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(lib.process_block(vc, &signal[b * VC_BLOCK_SAMPLES], out.data(), "uncle"), VC_OK);
        const auto* ideal = static_cast<const float*>(vox_test::symbol(lib.handle, "ideal_overlap"));
        const auto* candidate = static_cast<const float*>(vox_test::symbol(lib.handle, "calculate_overlap"));
        for (int k = 0; k < 288; ++k) {
            EXPECT_EQ(ideal[k], 0.0f) << k;
            EXPECT_EQ(candidate[k], 0.0f) << k;
        }
        lib.destroy(vc);
        lib.destroy(nullptr);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "");
}

}  // namespace
