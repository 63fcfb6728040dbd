// The built libnoise_suppressor.so as a host loads it: a fresh process per
// scenario, so every scenario starts from the library's load-time state.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "child_process.h"
#include "noise_suppressor.h"
#include "scripted_engine.h"
#include "test_signal.h"

namespace {

using vox_test::EngineOp;
using vox_test::ScriptedEngine;
using Block = std::vector<int16_t>;

using OpenFn = int (*)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t);
using ProcessFn = int (*)(const int16_t*, int16_t*, unsigned);
using CloseFn = int (*)();

struct Library {
    void* handle = vox_test::open_library(NS_SO_PATH);
    OpenFn open = reinterpret_cast<OpenFn>(vox_test::symbol(handle, "audio_net_ns_open"));
    ProcessFn process = reinterpret_cast<ProcessFn>(vox_test::symbol(handle, "audio_net_ns_prcess"));
    ProcessFn process_float32 =
        reinterpret_cast<ProcessFn>(vox_test::symbol(handle, "audio_net_ns_prcess_float32"));
    CloseFn close = reinterpret_cast<CloseFn>(vox_test::symbol(handle, "audio_net_close"));
};

constexpr int kPlane = 257 * 8;

// Output arrays long enough for either path's reading order; logits vary by
// place so the mask is not flat.
void varied_engine(ScriptedEngine& engine) {
    engine.set_output_sizes(kPlane, kPlane, kPlane);
    engine.set_output_script([](size_t call, const NnTensorRef*, float* const out[3]) {
        for (int i = 0; i < kPlane; ++i) {
            const float v = static_cast<float>((i * 5 + call) % 23) * 0.25f - 2.5f;
            out[0][i] = v * 0.3f;
            out[1][i] = v;
            out[2][i] = v;
        }
    });
}

void expect_child_ok(const vox_test::ChildResult& result) {
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(NoiseSuppressorLibrary, CallsWithoutAnOpenNetworkReportAndWriteNothing) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        Library lib;
        Block in(NS_BLOCK_SAMPLES, 1000), out(NS_BLOCK_SAMPLES, 77);
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), -1);
        EXPECT_EQ(lib.process_float32(in.data(), out.data(), 100), -1);
        EXPECT_EQ(out, Block(NS_BLOCK_SAMPLES, 77));
        EXPECT_EQ(lib.close(), -1);
        EXPECT_EQ(lib.open(nullptr, 1, 2, 3, 4, 5), -1);
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), -1);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output,
              "[ERR][audio_net_ns_prcess]542:not inited\n"
              "[ERR][audio_net_ns_prcess_float32]658:not inited\n"
              "[ERR][audio_net_close]764:not inited\n"
              "[ERR][audio_net_ns_open]509:nn_lib not inited\n"
              "[ERR][audio_net_ns_prcess]542:not inited\n");
}

TEST(NoiseSuppressorLibrary, EngineFailuresReportTheirLines) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        Library lib;
        ScriptedEngine engine;
        varied_engine(engine);
        Block in(NS_BLOCK_SAMPLES, -300), out(NS_BLOCK_SAMPLES, 77);
        engine.fail_at(EngineOp::open_raw, 1);
        EXPECT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), -1);
        engine.fail_at(EngineOp::init_raw, 1);
        EXPECT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), -1);
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), -1);  // nothing open
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        engine.fail_at(EngineOp::forward, 1);
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), -1);
        engine.fail_at(EngineOp::forward, 2);
        EXPECT_EQ(lib.process_float32(in.data(), out.data(), 100), -1);
        EXPECT_EQ(out, Block(NS_BLOCK_SAMPLES, 77));
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), 0);
        EXPECT_EQ(lib.close(), 0);
        EXPECT_EQ(lib.close(), -1);
        EXPECT_EQ(engine.count(EngineOp::close_raw), 1u);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output,
              "[ERR][audio_net_ns_open]515:nn_raw_init failed\n"
              "[ERR][audio_net_ns_open]522:nn_raw_init failed\n"
              "[ERR][audio_net_ns_prcess]542:not inited\n"
              "[ERR][audio_net_ns_prcess]574:nn_t fail\n"
              "[ERR][audio_net_ns_prcess_float32]692:nn_t fail\n"
              "[ERR][audio_net_close]764:not inited\n");
}

TEST(NoiseSuppressorLibrary, MixZeroPassesTheInputDelayedAndSuccessPrintsNothing) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        Library lib;
        ScriptedEngine engine;
        varied_engine(engine);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        const int blocks = 4;
        const std::vector<int16_t> signal = vox_test::varied_signal(blocks, 91);
        for (int b = 0; b < blocks; ++b) {
            Block out(NS_BLOCK_SAMPLES);
            const ProcessFn fn = b % 2 ? lib.process_float32 : lib.process;
            ASSERT_EQ(fn(&signal[b * NS_BLOCK_SAMPLES], out.data(), 0), 0);
            for (int n = 0; n < NS_BLOCK_SAMPLES; ++n) {
                const long source = static_cast<long>(b) * NS_BLOCK_SAMPLES + n - NS_DELAY_SAMPLES;
                const int dry = source < 0 ? 0 : signal[source];
                ASSERT_EQ(out[n], dry == -32768 ? -32767 : dry) << "block " << b << " sample " << n;
            }
        }
        EXPECT_EQ(lib.close(), 0);
        EXPECT_EQ(engine.count(EngineOp::forward), 4u);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "");
}

TEST(NoiseSuppressorLibrary, BlockCallsAllocateNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting needs the plain malloc";
    expect_child_ok(vox_test::run_in_child([] {
        Library lib;
        ScriptedEngine engine;
        varied_engine(engine);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        engine.set_recording(false);
        const std::vector<int16_t> signal = vox_test::varied_signal(4, 92);
        Block out(NS_BLOCK_SAMPLES);
        const size_t before = vox_test::allocation_count();
        for (int b = 0; b < 4; ++b) {
            const ProcessFn fn = b % 2 ? lib.process_float32 : lib.process;
            ASSERT_EQ(fn(&signal[b * NS_BLOCK_SAMPLES], out.data(), 100), 0);
        }
        EXPECT_EQ(vox_test::allocation_count(), before);
    }));
}

// History, accumulator, counter and both recurrent states continue across
// close and a later open: a process that closes and reopens midway prints the
// same hashes (output and the last tensors the engine saw) as one that does not.
TEST(NoiseSuppressorLibrary, StreamRunsOnAcrossCloseAndOpen) {
    std::string printed[2];
    for (int reopen = 0; reopen < 2; ++reopen) {
        const vox_test::ChildResult result = vox_test::run_in_child([reopen] {
            Library lib;
            ScriptedEngine engine;
            varied_engine(engine);
            ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
            const int blocks = 6;
            const std::vector<int16_t> signal = vox_test::varied_signal(blocks, 93);
            std::vector<int16_t> all;
            for (int b = 0; b < blocks; ++b) {
                if (reopen && b == 3) {
                    ASSERT_EQ(lib.close(), 0);
                    ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
                }
                Block out(NS_BLOCK_SAMPLES);
                const ProcessFn fn = b % 3 == 1 ? lib.process_float32 : lib.process;
                ASSERT_EQ(fn(&signal[b * NS_BLOCK_SAMPLES], out.data(), 100), 0);
                all.insert(all.end(), out.begin(), out.end());
            }
            std::printf("out %llx", static_cast<unsigned long long>(vox_test::fnv1a(all.data(), all.size() * 2)));
            const auto forwards = engine.calls_of(EngineOp::forward);
            for (const auto* call : {forwards[forwards.size() - 1], forwards[forwards.size() - 2]})
                for (const auto& tensor : call->tensors)
                    std::printf(" %llx", static_cast<unsigned long long>(vox_test::fnv1a(tensor.data(), tensor.size())));
            std::printf("\n");
        });
        expect_child_ok(result);
        printed[reopen] = result.output;
    }
    EXPECT_FALSE(printed[0].empty());
    EXPECT_EQ(printed[1], printed[0]);
}

}  // namespace
