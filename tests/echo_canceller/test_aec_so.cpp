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
#include "elf_file.h"
#include "library_entry_points.h"
#include "scripted_engine.h"
#include "status_texts.h"
#include "test_signal.h"

namespace {

using vox_test::EngineOp;
using vox_test::ScriptedEngine;
using Block = std::vector<int16_t>;

// The tests call this inside the child process, so the library's load-time state belongs to that
// one scenario. Called in the parent, it would let state pass from one test to the next.
vox_test::AecLibrary load_library() { return vox_test::load_echo_canceller(AEC_SO_PATH); }

// Masks 1, 1, 0: the microphone passes; hidden and cell state arbitrary.
void pass_through_engine(ScriptedEngine& engine) {
    // Each mask plane has 257 bins times 8 frames, 2056 logits. Through the logistic, 100 gives 1
    // / (1 + 4e-44), which rounds to exactly 1.
    std::vector<float> logits(3 * 2056, 100.0f);
    // The third plane covers indices 4112 to 6167. At -100 the float exponential of 100 overflows
    // to infinity, so 1 / (1 + inf) is exactly 0 and nothing rebuilt from magnitude and phase is
    // mixed in.
    for (int i = 2 * 2056; i < 3 * 2056; ++i) logits[i] = -100.0f;
    engine.set_outputs(std::vector<float>(384, 0.1f), std::vector<float>(384, 0.2f), logits);
}

using vox_test::expect_child_ok;

TEST(EchoCancellerLibrary, ExportsExactlyTheDesignedEntryPointsAndTheInstanceApi) {
    const std::set<std::string> expected = {"audio_net_aec_open", "audio_net_aec_prcess", "audio_net_aec_close",
                                            "aec_create",         "aec_process_block",    "aec_reset",
                                            "aec_destroy",        "aec_status_string",    "aec_version"};
    // Whole sets are compared, so an extra exported symbol fails just as a missing one does. Names
    // count exactly as spelled, audio_net_aec_prcess included.
    EXPECT_EQ(vox_test::exported_symbol_names(AEC_SO_PATH), expected);
}

TEST(EchoCancellerLibrary, EveryStatusHasItsOwnText) {
    expect_child_ok(vox_test::run_in_child([] {
        const vox_test::AecLibrary lib = load_library();
        // The statuses are listed by hand, so a new one is covered only once it is added here.
        vox_test::expect_own_text_per_status(
            lib.status_string,
            {AEC_OK, AEC_ERR_ARGUMENT, AEC_ERR_NO_MEMORY, AEC_ERR_ENGINE, AEC_ERR_OPEN, AEC_ERR_INIT, AEC_ERR_FORWARD});
    }));
}

TEST(EchoCancellerLibrary, CallsWithoutAnOpenNetworkReportAndWriteNothing) {
    // The order of calls matters: the child's printed text is compared as a whole below, one
    // message per failing call. The process call after the refused open shows that a failed open
    // does not leave the network half open.
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const vox_test::AecLibrary lib = load_library();
        // The fill value 77 makes writes visible: a failing call that cleared the output to
        // silence would be caught too.
        Block in(AEC_BLOCK_SAMPLES, 1000), out(AEC_BLOCK_SAMPLES, 77);
        EXPECT_EQ(lib.process(in.data(), in.data(), out.data()), -1);
        EXPECT_EQ(out, Block(AEC_BLOCK_SAMPLES, 77));
        EXPECT_EQ(lib.close(), -1);
        EXPECT_EQ(lib.open(nullptr, 1, 2, 3, 4, 5), -1);
        EXPECT_EQ(lib.process(in.data(), in.data(), out.data()), -1);
    });
    expect_child_ok(result);
    // The numbers after the function names are part of the expected text, so both process calls
    // must print the same 239. Any change to a message in the library has to be repeated here.
    EXPECT_EQ(result.output,
              "[ERR][audio_net_aec_prcess]239:not inited\n"
              "[ERR][audio_net_aec_close]354:not inited\n"
              "[ERR][audio_net_aec_open]205:nn_lib not inited\n"
              "[ERR][audio_net_aec_prcess]239:not inited\n");
}

TEST(EchoCancellerLibrary, PassesTheMicrophoneDelayedAndPrintsNothingOnSuccess) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const vox_test::AecLibrary lib = load_library();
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
                // Output sample n of block b comes from AEC_DELAY_SAMPLES earlier in the whole
                // stream, not in the block. At b = 0, n = 0 the source is -AEC_DELAY_SAMPLES,
                // before the stream began, so silence is expected; from b = 1 on, early samples
                // come from the block before.
                const long source = static_cast<long>(b) * AEC_BLOCK_SAMPLES + n - AEC_DELAY_SAMPLES;
                const int expected = source < 0 ? 0 : mic[source];
                // One step of tolerance is needed because the samples pass through float
                // transforms and the conversion back truncates: 99.9999 becomes 99, not 100.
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
        const vox_test::AecLibrary lib = load_library();
        ScriptedEngine engine;
        pass_through_engine(engine);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        // Recording keeps copies of the tensors of each call, and those allocations by the test
        // engine would be counted along with the library's.
        engine.set_recording(false);
        const std::vector<int16_t> mic = vox_test::varied_signal(4, 83);
        Block out(AEC_BLOCK_SAMPLES);
        // The count starts after the signal and output buffers exist and the network is open. The
        // first block lies inside the counted stretch, so buffers set up lazily on first use would
        // fail the test.
        const size_t before = vox_test::allocation_count();
        for (int b = 0; b < 4; ++b) lib.process(&mic[b * AEC_BLOCK_SAMPLES], &mic[b * AEC_BLOCK_SAMPLES], out.data());
        EXPECT_EQ(vox_test::allocation_count(), before);
    }));
}

// The stream continues across close and a later open: a process that
// closes and reopens midway prints the same output hash as one that does not.
TEST(EchoCancellerLibrary, StreamRunsOnAcrossCloseAndOpen) {
    vox_test::expect_same_output_either_way([](bool reopen) {
        const vox_test::AecLibrary lib = load_library();
        ScriptedEngine engine;
        std::vector<float> logits(3 * 2056);
        // The logits cycle through -3 to 3, giving masks from about 0.047 to 0.953. All three mask
        // planes therefore contribute to the output, and a lost history or overlap sum shows in
        // the hash.
        for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 7) - 3.0f;
        engine.set_outputs(std::vector<float>(384, 0.4f), std::vector<float>(384, 0.7f), logits);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        const std::vector<int16_t> mic = vox_test::varied_signal(4, 84);
        std::vector<int16_t> all;
        for (int b = 0; b < 4; ++b) {
            // Two blocks have run by now, so there is history, overlap and network state to lose.
            // The same engine is reopened, which keeps its call record in one place.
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
        // The two runs cannot compare memory directly, so each prints hashes of its results. The
        // length is doubled because the hash takes bytes and a sample has two.
        std::printf("out %llx c0 %llx\n", static_cast<unsigned long long>(vox_test::fnv1a(all.data(), all.size() * 2)),
                    static_cast<unsigned long long>(vox_test::fnv1a(c0.data(), c0.size())));
    });
}

// ------------------------------------------------------------ instances --

TEST(EchoCancellerInstance, CreateFailuresReturnTheirStatusAndPrintNothing) {
    // The field failing is used even when engine_fails is false: the close count below reads it.
    // The row without an engine must therefore not name init_raw, or two closes would be expected
    // of it.
    struct Case {
        const char* what;
        bool null_engine;
        bool engine_fails;
        EngineOp failing;
        AecStatus expected;
    };
    const Case cases[] = {
        {"no engine", true, false, EngineOp::open_raw, AEC_ERR_ENGINE},
        {"nn_open_raw fails", false, true, EngineOp::open_raw, AEC_ERR_OPEN},
        {"nn_init_raw fails", false, true, EngineOp::init_raw, AEC_ERR_INIT},
    };
    for (const Case& c : cases) {
        const vox_test::ChildResult result = vox_test::run_in_child([&c] {
            const vox_test::AecLibrary lib = load_library();
            ScriptedEngine engine;
            pass_through_engine(engine);
            // The failure has to be permanent because create is called twice below; a single
            // failure would let the second create succeed.
            if (c.engine_fails) engine.fail_always(c.failing);
            NnEngine* const e = c.null_engine ? nullptr : engine.engine();
            // Starting from AEC_OK, which no case expects, shows that create really writes the
            // status.
            AecStatus status = AEC_OK;
            EXPECT_EQ(lib.create(e, 1, 2, 3, 4, 5, &status), nullptr);
            EXPECT_EQ(status, c.expected);
            // The status pointer is optional: without it, create must still fail cleanly by
            // returning null.
            EXPECT_EQ(lib.create(e, 1, 2, 3, 4, 5, nullptr), nullptr);
            // A network opened but not readied is closed again, once per create.
            EXPECT_EQ(engine.count(EngineOp::close_raw), c.failing == EngineOp::init_raw ? 2u : 0u);
        });
        expect_child_ok(result);
        EXPECT_EQ(result.output, "") << c.what;
    }
}

// A failed block changes nothing: a stream with failed calls (engine
// failures, NULL buffers) in between gives the outputs of one without them.
// The engine's masks follow a hash of its inputs, so whatever reaches it
// shows in the output.
TEST(EchoCancellerInstance, FailedBlocksChangeNothingAndPrintNothing) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const vox_test::AecLibrary lib = load_library();
        ScriptedEngine clean_engine, failing_engine;
        for (ScriptedEngine* engine : {&clean_engine, &failing_engine}) {
            engine->set_recording(false);
            engine->set_output_sizes(384, 384, 3 * 2056);
            // The outputs depend on the input tensors alone, not on the call number, which is
            // ignored. The failing engine sees more calls than the clean one, so a script that
            // counted calls would make the two streams differ by itself.
            engine->set_output_script([](size_t, const NnTensorRef* refs, float* const out[3]) {
                uint64_t digest = 0;
                // The shift by i makes a tensor's position matter. Without it, two tensors with
                // equal contents would cancel in the exclusive or and leave no trace in the
                // digest.
                for (int i = 0; i < 4; ++i)
                    digest ^= vox_test::fnv1a(refs[i].data, static_cast<size_t>(refs[i].bytes)) >> i;
                // The seed has 32 bits, so the upper half of the digest is folded in rather than
                // dropped.
                vox_test::Lcg rng(static_cast<uint32_t>(digest ^ (digest >> 32)));
                for (int i = 0; i < 384; ++i) out[0][i] = static_cast<float>(rng.uniform());
                for (int i = 0; i < 384; ++i) out[1][i] = static_cast<float>(2.0 * rng.uniform());
                for (int i = 0; i < 3 * 2056; ++i) out[2][i] = static_cast<float>(3.0 * rng.uniform());
            });
        }
        AecInstance* clean = lib.create(clean_engine.engine(), 1, 2, 3, 4, 5, nullptr);
        AecInstance* failing = lib.create(failing_engine.engine(), 1, 2, 3, 4, 5, nullptr);
        ASSERT_TRUE(clean && failing);
        const int blocks = 6;
        const std::vector<int16_t> mic = vox_test::varied_signal(blocks, 41), ref = vox_test::varied_signal(blocks, 42);
        for (int b = 0; b < blocks; ++b) {
            const int16_t* m = &mic[b * AEC_BLOCK_SAMPLES];
            const int16_t* r = &ref[b * AEC_BLOCK_SAMPLES];
            Block expected(AEC_BLOCK_SAMPLES), out(AEC_BLOCK_SAMPLES, 77);
            ASSERT_EQ(lib.process_block(clean, m, r, expected.data()), AEC_OK);
            // The count is taken afresh for each block so that exactly the next forward call
            // fails. For block 0 that is call 1 and the retry is call 2; for block 1 it is call 3
            // and the retry call 4.
            failing_engine.fail_at(EngineOp::forward, failing_engine.count(EngineOp::forward) + 1);
            EXPECT_EQ(lib.process_block(failing, m, r, out.data()), AEC_ERR_FORWARD);
            EXPECT_EQ(lib.process_block(failing, nullptr, r, out.data()), AEC_ERR_ARGUMENT);
            EXPECT_EQ(lib.process_block(failing, m, nullptr, out.data()), AEC_ERR_ARGUMENT);
            EXPECT_EQ(lib.process_block(failing, m, r, nullptr), AEC_ERR_ARGUMENT);
            EXPECT_EQ(lib.process_block(nullptr, m, r, out.data()), AEC_ERR_ARGUMENT);
            // One check after all five failures is enough, since a write by any of them would have
            // replaced some of the 77s.
            EXPECT_EQ(out, Block(AEC_BLOCK_SAMPLES, 77));
            // The same block is given again after the failures. If a failed call had already
            // shifted the history, added to the overlap or kept new network states, this call
            // would take the block in twice and differ from the clean stream, now or in later
            // blocks.
            ASSERT_EQ(lib.process_block(failing, m, r, out.data()), AEC_OK);
            EXPECT_EQ(out, expected) << "block " << b;
        }
        EXPECT_EQ(lib.reset(nullptr), AEC_ERR_ARGUMENT);
        // Destroying null must do nothing; the close counts below confirm that each network is
        // closed once, by its own instance.
        lib.destroy(nullptr);
        lib.destroy(clean);
        lib.destroy(failing);
        EXPECT_EQ(clean_engine.count(EngineOp::close_raw), 1u);
        EXPECT_EQ(failing_engine.count(EngineOp::close_raw), 1u);
    });
    expect_child_ok(result);
    // Unlike the audio_net_aec functions, which print a message when they fail, the instance calls
    // report through their status alone.
    EXPECT_EQ(result.output, "");
}

}  // namespace
