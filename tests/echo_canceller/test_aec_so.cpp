// The built libecho_canceller.so as a host loads it: a fresh process per
// scenario, so every scenario starts from the library's load-time state.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "child_process.h"
#include "echo_canceller.h"
#include "elf_exports.h"
#include "scripted_engine.h"
#include "test_signal.h"

namespace {

using vox_test::EngineOp;
using vox_test::ScriptedEngine;
using Block = std::vector<int16_t>;

using OpenFn = int (*)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t);
using ProcessFn = int (*)(const int16_t*, const int16_t*, int16_t*);
using CloseFn = int (*)();

struct Library {
    void* handle = vox_test::open_library(AEC_SO_PATH);
    OpenFn open = reinterpret_cast<OpenFn>(vox_test::symbol(handle, "audio_net_aec_open"));
    ProcessFn process = reinterpret_cast<ProcessFn>(vox_test::symbol(handle, "audio_net_aec_prcess"));
    CloseFn close = reinterpret_cast<CloseFn>(vox_test::symbol(handle, "audio_net_aec_close"));
};

// Masks 1, 1, 0: the microphone passes; hidden and cell state arbitrary.
void pass_through_engine(ScriptedEngine& engine) {
    std::vector<float> logits(3 * 2056, 100.0f);
    for (int i = 2 * 2056; i < 3 * 2056; ++i) logits[i] = -100.0f;
    engine.set_outputs(std::vector<float>(384, 0.1f), std::vector<float>(384, 0.2f), logits);
}

void expect_child_ok(const vox_test::ChildResult& result) {
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(EchoCancellerLibrary, ExportsExactlyTheThreeEntryPoints) {
    const std::set<std::string> expected = {"audio_net_aec_open", "audio_net_aec_prcess",
                                            "audio_net_aec_close"};
    EXPECT_EQ(vox_test::exported_symbols(AEC_SO_PATH), expected);
}

TEST(EchoCancellerLibrary, CallsWithoutAnOpenNetworkReportAndWriteNothing) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        Library lib;
        Block in(AEC_BLOCK_SAMPLES, 1000), out(AEC_BLOCK_SAMPLES, 77);
        EXPECT_EQ(lib.process(in.data(), in.data(), out.data()), -1);
        EXPECT_EQ(out, Block(AEC_BLOCK_SAMPLES, 77));
        EXPECT_EQ(lib.close(), -1);
        EXPECT_EQ(lib.open(nullptr, 1, 2, 3, 4, 5), -1);
        EXPECT_EQ(lib.process(in.data(), in.data(), out.data()), -1);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output,
              "[ERR][audio_net_aec_prcess]239:not inited\n"
              "[ERR][audio_net_aec_close]354:not inited\n"
              "[ERR][audio_net_aec_open]205:nn_lib not inited\n"
              "[ERR][audio_net_aec_prcess]239:not inited\n");
}

TEST(EchoCancellerLibrary, PassesTheMicrophoneDelayedAndPrintsNothingOnSuccess) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        Library lib;
        ScriptedEngine engine;
        pass_through_engine(engine);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        const int blocks = 3;
        const std::vector<int16_t> mic = vox_test::varied_signal(blocks, 81);
        const std::vector<int16_t> ref = vox_test::varied_signal(blocks, 82);
        for (int b = 0; b < blocks; ++b) {
            Block out(AEC_BLOCK_SAMPLES);
            ASSERT_EQ(lib.process(&mic[b * AEC_BLOCK_SAMPLES], &ref[b * AEC_BLOCK_SAMPLES], out.data()), 0);
            for (int n = 0; n < AEC_BLOCK_SAMPLES; ++n) {
                const long source = static_cast<long>(b) * AEC_BLOCK_SAMPLES + n - AEC_DELAY_SAMPLES;
                const int expected = source < 0 ? 0 : mic[source];
                ASSERT_LE(std::abs(out[n] - expected), 1) << "block " << b << " sample " << n;
            }
        }
        EXPECT_EQ(lib.close(), 0);
        EXPECT_EQ(engine.count(EngineOp::close_raw), 1u);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "");
}

TEST(EchoCancellerLibrary, BlockCallsAllocateNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting needs the plain malloc";
    expect_child_ok(vox_test::run_in_child([] {
        Library lib;
        ScriptedEngine engine;
        pass_through_engine(engine);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        engine.set_recording(false);
        const std::vector<int16_t> mic = vox_test::varied_signal(4, 83);
        Block out(AEC_BLOCK_SAMPLES);
        const size_t before = vox_test::allocation_count();
        for (int b = 0; b < 4; ++b)
            lib.process(&mic[b * AEC_BLOCK_SAMPLES], &mic[b * AEC_BLOCK_SAMPLES], out.data());
        EXPECT_EQ(vox_test::allocation_count(), before);
    }));
}

// The stream continues across close and a later open: a process that
// closes and reopens midway prints the same output hash as one that does not.
TEST(EchoCancellerLibrary, StreamRunsOnAcrossCloseAndOpen) {
    std::string hashes[2];
    for (int reopen = 0; reopen < 2; ++reopen) {
        const vox_test::ChildResult result = vox_test::run_in_child([reopen] {
            Library lib;
            ScriptedEngine engine;
            std::vector<float> logits(3 * 2056);
            for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 7) - 3.0f;
            engine.set_outputs(std::vector<float>(384, 0.4f), std::vector<float>(384, 0.7f), logits);
            ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
            const std::vector<int16_t> mic = vox_test::varied_signal(4, 84);
            std::vector<int16_t> all;
            for (int b = 0; b < 4; ++b) {
                if (reopen && b == 2) {
                    ASSERT_EQ(lib.close(), 0);
                    ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
                }
                Block out(AEC_BLOCK_SAMPLES);
                ASSERT_EQ(lib.process(&mic[b * AEC_BLOCK_SAMPLES], &mic[b * AEC_BLOCK_SAMPLES], out.data()), 0);
                all.insert(all.end(), out.begin(), out.end());
            }
            // The engine sees the states run on too.
            std::vector<unsigned char> c0 = engine.calls_of(EngineOp::forward).back()->tensors[3];
            std::printf("out %llx c0 %llx\n",
                        static_cast<unsigned long long>(vox_test::fnv1a(all.data(), all.size() * 2)),
                        static_cast<unsigned long long>(vox_test::fnv1a(c0.data(), c0.size())));
        });
        expect_child_ok(result);
        hashes[reopen] = result.output;
    }
    EXPECT_FALSE(hashes[0].empty());
    EXPECT_EQ(hashes[1], hashes[0]);
}

}  // namespace
