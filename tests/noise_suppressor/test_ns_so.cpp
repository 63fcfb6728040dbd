// The built libnoise_suppressor.so as a host loads it: a fresh process per
// scenario, so every scenario starts from the library's load-time state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "child_process.h"
#include "library_entry_points.h"
#include "noise_suppressor.h"
#include "scripted_engine.h"
#include "status_texts.h"
#include "test_signal.h"

namespace {

using vox_test::EngineOp;
using vox_test::ScriptedEngine;
using Block = std::vector<int16_t>;

using ProcessFn = decltype(vox_test::NsLibrary::process);

// Called inside each child's body rather than in the test itself, so the loading happens in the
// process that runs the scenario and the library's state ends with it.
vox_test::NsLibrary load_library() { return vox_test::load_noise_suppressor(NS_SO_PATH); }

// 2056 floats: one logit for each of 257 bins in 8 frames.
constexpr int kPlane = 257 * 8;

// Output arrays long enough for either path's reading order; logits vary by
// place so the mask is not flat.
void varied_engine(ScriptedEngine& engine) {
    // The 16-bit path reads its logits from the third output and the float path from the first, so
    // all three get the size of a logit plane, the larger of the two kinds. A state needs only 384
    // values.
    engine.set_output_sizes(kPlane, kPlane, kPlane);
    // The remainder runs from 0 to 22, so v runs from -2.5 to 3.0 in steps of 0.25: place 3 of
    // call 1 gives 16 * 0.25 - 2.5 = 1.5. Adding the call's number shifts the pattern, so
    // successive blocks get different masks and states.
    engine.set_output_script([](size_t call, const NnTensorRef*, float* const out[3]) {
        for (int i = 0; i < kPlane; ++i) {
            const float v = static_cast<float>((i * 5 + call) % 23) * 0.25f - 2.5f;
            // The first output is a state on the 16-bit path and the logits on the float path.
            // Scaled, it spans -0.75 to 0.9 and differs from the other two, so a mix-up of the
            // outputs can show.
            out[0][i] = v * 0.3f;
            out[1][i] = v;
            out[2][i] = v;
        }
    });
}

using vox_test::expect_child_ok;

TEST(NoiseSuppressorLibrary, EveryStatusHasItsOwnText) {
    expect_child_ok(vox_test::run_in_child([] {
        const vox_test::NsLibrary lib = load_library();
        // The list is kept by hand: a status added to the header is checked here only once it is
        // entered below.
        vox_test::expect_own_text_per_status(lib.status_string,
                                             {NS_OK, NS_ERR_ARGUMENT, NS_ERR_NO_MEMORY, NS_ERR_ENGINE, NS_ERR_OPEN,
                                              NS_ERR_INIT, NS_ERR_FORWARD, NS_ERR_SYNTHESIS});
    }));
}

// No engine exists in this scenario, so each call has to be turned away on the library's own
// state. The arguments are otherwise valid, apart from the null engine given to open.
TEST(NoiseSuppressorLibrary, CallsWithoutAnOpenNetworkReportAndWriteNothing) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const vox_test::NsLibrary lib = load_library();
        // 77 is a marker: the output must still hold it after both refused calls, which a call
        // that wrote silence or a copy of the input would break.
        Block in(NS_BLOCK_SAMPLES, 1000), out(NS_BLOCK_SAMPLES, 77);
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), -1);
        EXPECT_EQ(lib.process_float32(in.data(), out.data(), 100), -1);
        EXPECT_EQ(out, Block(NS_BLOCK_SAMPLES, 77));
        EXPECT_EQ(lib.close(), -1);
        // A refused open must leave the library as it was, so the process call after it gets the
        // same refusal as the first one.
        EXPECT_EQ(lib.open(nullptr, 1, 2, 3, 4, 5), -1);
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), -1);
    });
    expect_child_ok(result);
    // Five refused calls, five lines, in call order. The text is compared whole, so the spelling
    // of the function names and the numbers after them are part of what callers may rely on and
    // cannot be tidied on one side alone.
    EXPECT_EQ(result.output,
              "[ERR][audio_net_ns_prcess]542:not inited\n"
              "[ERR][audio_net_ns_prcess_float32]658:not inited\n"
              "[ERR][audio_net_close]764:not inited\n"
              "[ERR][audio_net_ns_open]509:nn_lib not inited\n"
              "[ERR][audio_net_ns_prcess]542:not inited\n");
}

TEST(NoiseSuppressorLibrary, EngineFailuresReportTheirLines) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const vox_test::NsLibrary lib = load_library();
        ScriptedEngine engine;
        varied_engine(engine);
        Block in(NS_BLOCK_SAMPLES, -300), out(NS_BLOCK_SAMPLES, 77);
        // The second argument of fail_at counts the calls of that operation from 1 over the
        // engine's whole life, failed ones included. The first open therefore stops at
        // nn_open_raw; the second gets past it and stops at the first nn_init_raw; the third meets
        // neither failure.
        engine.fail_at(EngineOp::open_raw, 1);
        EXPECT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), -1);
        engine.fail_at(EngineOp::init_raw, 1);
        EXPECT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), -1);
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), -1);  // nothing open
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        engine.fail_at(EngineOp::forward, 1);
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), -1);
        // The failed forward above was number 1, so the float call makes number 2. The process
        // call made with nothing open never reached the engine and does not count.
        engine.fail_at(EngineOp::forward, 2);
        EXPECT_EQ(lib.process_float32(in.data(), out.data(), 100), -1);
        // Checked before the next call, which succeeds and overwrites the marker.
        EXPECT_EQ(out, Block(NS_BLOCK_SAMPLES, 77));
        // A failed forward leaves the network open: the next block goes through without a new
        // open.
        EXPECT_EQ(lib.process(in.data(), out.data(), 100), 0);
        EXPECT_EQ(lib.close(), 0);
        EXPECT_EQ(lib.close(), -1);
        // Once for the network whose nn_init_raw failed, once from close.
        EXPECT_EQ(engine.count(EngineOp::close_raw), 2u);
    });
    expect_child_ok(result);
    // The two failed opens share their wording and differ only in the number, 515 for nn_open_raw
    // and 522 for nn_init_raw, so the number is what tells them apart. The successful calls add no
    // line.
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
        const vox_test::NsLibrary lib = load_library();
        ScriptedEngine engine;
        varied_engine(engine);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        const int blocks = 4;
        const std::vector<int16_t> signal = vox_test::varied_signal(blocks, 91);
        for (int b = 0; b < blocks; ++b) {
            Block out(NS_BLOCK_SAMPLES);
            // The two tensor formats take turns on one stream, so the delayed input must carry
            // over from one path to the other at every block boundary.
            const ProcessFn fn = b % 2 ? lib.process_float32 : lib.process;
            ASSERT_EQ(fn(&signal[b * NS_BLOCK_SAMPLES], out.data(), 0), 0);
            for (int n = 0; n < NS_BLOCK_SAMPLES; ++n) {
                // Signed arithmetic, because the first block reaches back before the start of the
                // signal. With the delay of 384, sample 383 of block 0 gives source -1 and must be
                // silence, while sample 384 gives source 0, the first input sample.
                const long source = static_cast<long>(b) * NS_BLOCK_SAMPLES + n - NS_DELAY_SAMPLES;
                const int dry = source < 0 ? 0 : signal[source];
                // The output is clamped symmetrically at 32767, so an input of -32768 comes back
                // one step smaller. Every other value must survive the way through float and back
                // exactly.
                ASSERT_EQ(out[n], dry == -32768 ? -32767 : dry) << "block " << b << " sample " << n;
            }
        }
        EXPECT_EQ(lib.close(), 0);
        // One forward per block even at mix 0: the network is not skipped when its result goes
        // unheard.
        EXPECT_EQ(engine.count(EngineOp::forward), 4u);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "");
}

TEST(NoiseSuppressorLibrary, BlockCallsAllocateNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting needs the plain malloc";
    expect_child_ok(vox_test::run_in_child([] {
        const vox_test::NsLibrary lib = load_library();
        ScriptedEngine engine;
        varied_engine(engine);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        // A recording engine keeps the tensors of each call, which would allocate inside the
        // counted stretch and be blamed on the library.
        engine.set_recording(false);
        const std::vector<int16_t> signal = vox_test::varied_signal(4, 92);
        Block out(NS_BLOCK_SAMPLES);
        // Taken after the signal and the output block have their memory, and with no warm-up block
        // before it, so anything set up lazily on the first call of either path would be counted
        // too.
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
    // The body runs once with reopen false and once with it true, and what it prints is compared.
    // Anything printed must therefore be the same for both runs: no addresses, times or mention of
    // the reopening.
    vox_test::expect_same_output_either_way([](bool reopen) {
        const vox_test::NsLibrary lib = load_library();
        ScriptedEngine engine;
        varied_engine(engine);
        ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
        const int blocks = 6;
        const std::vector<int16_t> signal = vox_test::varied_signal(blocks, 93);
        std::vector<int16_t> all;
        for (int b = 0; b < blocks; ++b) {
            // Halfway through the six blocks, so there is state worth keeping before the gap and
            // enough blocks after it for a loss to show.
            if (reopen && b == 3) {
                ASSERT_EQ(lib.close(), 0);
                ASSERT_EQ(lib.open(engine.engine(), 1, 2, 3, 4, 5), 0);
            }
            Block out(NS_BLOCK_SAMPLES);
            // Blocks 1 and 4 use float tensors and the others 16-bit ones, so both paths run on
            // each side of the reopening.
            const ProcessFn fn = b % 3 == 1 ? lib.process_float32 : lib.process;
            ASSERT_EQ(fn(&signal[b * NS_BLOCK_SAMPLES], out.data(), 100), 0);
            all.insert(all.end(), out.begin(), out.end());
        }
        // The size is in bytes, two per sample.
        std::printf("out %llx", static_cast<unsigned long long>(vox_test::fnv1a(all.data(), all.size() * 2)));
        const auto forwards = engine.calls_of(EngineOp::forward);
        // The last two forwards belong to blocks 5 and 4, one 16-bit and one float, so the hashes
        // cover the tensors of both formats. A difference in history or states shows here even if
        // it is too small to change an output sample.
        for (const auto* call : {forwards[forwards.size() - 1], forwards[forwards.size() - 2]})
            for (const auto& tensor : call->tensors)
                std::printf(" %llx", static_cast<unsigned long long>(vox_test::fnv1a(tensor.data(), tensor.size())));
        std::printf("\n");
    });
}

// ------------------------------------------------------------ instances --

TEST(NoiseSuppressorInstance, CreateFailuresReturnTheirStatusAndPrintNothing) {
    struct Case {
        const char* what;
        bool null_engine;
        EngineOp failing;  // the engine operation that fails, when engine_fails
        bool engine_fails;
        int synthesis;
        NsStatus expected;
        // Counted over the two create calls each case makes, hence 2 where one attempt closes
        // once.
        size_t close_raw_calls;  // a network opened but not readied is closed again
    };
    const Case cases[] = {
        {"no engine", true, EngineOp::open_raw, false, NS_SYNTHESIS_DESIGNED, NS_ERR_ENGINE, 0},
        {"nn_open_raw fails", false, EngineOp::open_raw, true, NS_SYNTHESIS_DESIGNED, NS_ERR_OPEN, 0},
        {"nn_init_raw fails", false, EngineOp::init_raw, true, NS_SYNTHESIS_FULL, NS_ERR_INIT, 2},
        {"synthesis 2", false, EngineOp::open_raw, false, 2, NS_ERR_ARGUMENT, 0},
        {"synthesis -1", false, EngineOp::open_raw, false, -1, NS_ERR_ARGUMENT, 0},
        {"synthesis -1", false, EngineOp::open_raw, false, -1, NS_ERR_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        const vox_test::ChildResult result = vox_test::run_in_child([&c] {
            const vox_test::NsLibrary lib = load_library();
            ScriptedEngine engine;
            varied_engine(engine);
            // Failing always, not at a given call, because create is tried twice and both attempts
            // must fail.
            if (c.engine_fails) engine.fail_always(c.failing);
            // Starts as success, so a failing create that forgot to write the status would be
            // caught.
            NsStatus status = NS_OK;
            NsInstance* ns = lib.create(c.null_engine ? nullptr : engine.engine(), 1, 2, 3, 4, 5, c.synthesis, &status);
            EXPECT_EQ(ns, nullptr);
            EXPECT_EQ(status, c.expected);
            // The status pointer is optional: the same failure without one must still return null.
            EXPECT_EQ(lib.create(c.null_engine ? nullptr : engine.engine(), 1, 2, 3, 4, 5, c.synthesis, nullptr),
                      nullptr);
            EXPECT_EQ(engine.count(EngineOp::close_raw), c.close_raw_calls);
        });
        expect_child_ok(result);
        // The instance calls report through their status alone, unlike the audio_net_ calls, which
        // print a line for each failure.
        EXPECT_EQ(result.output, "") << c.what;
    }
}

// An engine that tells its network's synthesis has the other one refused
// before anything is opened; one that does not tell, or tells something
// unknown, is taken at its word.
TEST(NoiseSuppressorInstance, CreateAsksTheEngineForItsSynthesis) {
    struct Case {
        const char* what;
        bool query;     // the engine has a synthesis query
        int32_t told;   // what it answers
        int synthesis;  // asked of ns_create
        NsStatus expected;
        bool tagged = true;  // entry 7 holds the tag (else entry 8 is the engine's own)
    };
    const Case cases[] = {
        {"no query, designed", false, 0, NS_SYNTHESIS_DESIGNED, NS_OK},
        {"no query, full", false, 0, NS_SYNTHESIS_FULL, NS_OK},
        {"unknown, full", true, NN_SYNTHESIS_UNKNOWN, NS_SYNTHESIS_FULL, NS_OK},
        {"a value of its own", true, 7, NS_SYNTHESIS_DESIGNED, NS_OK},
        {"designed, designed", true, NN_SYNTHESIS_DESIGNED, NS_SYNTHESIS_DESIGNED, NS_OK},
        {"designed, full", true, NN_SYNTHESIS_DESIGNED, NS_SYNTHESIS_FULL, NS_ERR_SYNTHESIS},
        {"full, designed", true, NN_SYNTHESIS_FULL, NS_SYNTHESIS_DESIGNED, NS_ERR_SYNTHESIS},
        {"full, full", true, NN_SYNTHESIS_FULL, NS_SYNTHESIS_FULL, NS_OK},
        // A device engine's own function in entry 8 is not a query: never called.
        {"untagged entry 8", true, NN_SYNTHESIS_DESIGNED, NS_SYNTHESIS_FULL, NS_OK, false},
    };
    for (const Case& c : cases) {
        const vox_test::ChildResult result = vox_test::run_in_child([&c] {
            const vox_test::NsLibrary lib = load_library();
            ScriptedEngine engine;
            varied_engine(engine);
            // Cases without a query set neither entry and leave the engine as it was constructed.
            if (c.query && c.tagged) engine.set_synthesis(c.told);
            if (c.query && !c.tagged) engine.set_untagged_entry_8(c.told);
            // Starts as an error that no case here expects, so both the successes and the refusals
            // have to write it.
            NsStatus status = NS_ERR_ARGUMENT;
            NsInstance* ns = lib.create(engine.engine(), 0, 0, 0, 0, 0, c.synthesis, &status);
            EXPECT_EQ(status, c.expected);
            EXPECT_EQ(ns != nullptr, c.expected == NS_OK);
            // A tagged query is asked exactly once per create, whether the answer leads to
            // acceptance or refusal.
            EXPECT_EQ(engine.synthesis_queries(), c.query && c.tagged ? 1u : 0u);
            EXPECT_EQ(engine.count(EngineOp::open_raw), c.expected == NS_OK ? 1u : 0u);
            // Null after a refusal, which destroy accepts.
            lib.destroy(ns);
        });
        expect_child_ok(result);
        EXPECT_EQ(result.output, "") << c.what;
    }
}

// Outputs that are a function of the tensors handed over (not of the call's
// number), so that whatever reaches the engine shows in the output.
void reactive_engine(ScriptedEngine& engine) {
    engine.set_recording(false);
    engine.set_output_sizes(kPlane, kPlane, kPlane);
    engine.set_output_script([](size_t, const NnTensorRef* refs, float* const out[3]) {
        uint64_t digest = 0;
        // Each hash is shifted by its position before it is mixed in. With a plain exclusive-or,
        // two equal tensors would cancel out and two swapped ones would go unnoticed.
        for (int i = 0; i < 3; ++i) digest ^= vox_test::fnv1a(refs[i].data, static_cast<size_t>(refs[i].bytes)) >> i;
        // Folds the upper half of the digest into the lower, so that all 64 bits bear on the
        // 32-bit seed.
        vox_test::Lcg rng(static_cast<uint32_t>(digest ^ (digest >> 32)));
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < kPlane; ++i) out[k][i] = static_cast<float>(2.0 * rng.uniform());
    });
}

// A failed block changes nothing: the outputs of a stream with failed calls
// (engine failures, NULL buffers) in between are those of one without them.
TEST(NoiseSuppressorInstance, FailedBlocksChangeNothingAndPrintNothing) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const vox_test::NsLibrary lib = load_library();
        ScriptedEngine clean_engine, failing_engine;
        reactive_engine(clean_engine);
        reactive_engine(failing_engine);
        NsStatus status = NS_ERR_ARGUMENT;
        NsInstance* clean = lib.create(clean_engine.engine(), 1, 2, 3, 4, 5, NS_SYNTHESIS_DESIGNED, &status);
        ASSERT_EQ(status, NS_OK);
        NsInstance* failing = lib.create(failing_engine.engine(), 1, 2, 3, 4, 5, NS_SYNTHESIS_DESIGNED, nullptr);
        ASSERT_NE(failing, nullptr);
        const int blocks = 6;
        const std::vector<int16_t> signal = vox_test::varied_signal(blocks, 95);
        for (int b = 0; b < blocks; ++b) {
            const int16_t* in = &signal[b * NS_BLOCK_SAMPLES];
            const auto fn = b % 2 ? lib.process_block_float32 : lib.process_block;
            Block expected(NS_BLOCK_SAMPLES), out(NS_BLOCK_SAMPLES, 77);
            ASSERT_EQ(fn(clean, in, expected.data(), 90), NS_OK);
            // One past the calls made so far, so the very next forward fails and the retry of the
            // same block below succeeds.
            failing_engine.fail_at(EngineOp::forward, failing_engine.count(EngineOp::forward) + 1);
            EXPECT_EQ(fn(failing, in, out.data(), 90), NS_ERR_FORWARD);
            // The null checks must come before the engine is used: none of these three calls may
            // change the history or the states.
            EXPECT_EQ(fn(failing, nullptr, out.data(), 90), NS_ERR_ARGUMENT);
            EXPECT_EQ(fn(failing, in, nullptr, 90), NS_ERR_ARGUMENT);
            EXPECT_EQ(fn(nullptr, in, out.data(), 90), NS_ERR_ARGUMENT);
            EXPECT_EQ(out, Block(NS_BLOCK_SAMPLES, 77));
            // The same input again after the failure. Had the failed call already pushed it into
            // the history, the block would be in there twice and the output would differ from the
            // undisturbed one.
            ASSERT_EQ(fn(failing, in, out.data(), 90), NS_OK);
            EXPECT_EQ(out, expected) << "block " << b;
        }
        EXPECT_EQ(lib.reset(nullptr), NS_ERR_ARGUMENT);
        lib.destroy(nullptr);
        lib.destroy(clean);
        lib.destroy(failing);
        // Destroy closes the network, and the failed blocks in between must not have closed it
        // early.
        EXPECT_EQ(clean_engine.count(EngineOp::close_raw), 1u);
        EXPECT_EQ(failing_engine.count(EngineOp::close_raw), 1u);
    });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "");
}

// The full synthesis applies the mask as a gain on the analysed bin: with a
// constant mask m the output is m times the input, 384 samples later, within
// one step of the truncation, for any signal; the mix blends as designed.
TEST(NoiseSuppressorInstance, FullSynthesisScalesTheInputByAConstantMask) {
    struct Signal {
        const char* name;
        std::vector<int16_t> samples;
    };
    const int blocks = 5;
    const size_t length = static_cast<size_t>(blocks) * NS_BLOCK_SAMPLES;
    // The order matters: the sine and the noise are filled in below through indexes 1 and 2.
    std::vector<Signal> signals = {{"silence", std::vector<int16_t>(length, 0)},
                                   {"sine", std::vector<int16_t>(length)},
                                   {"noise", std::vector<int16_t>(length)},
                                   {"speech-like", vox_test::varied_signal(blocks, 97)}};
    vox_test::Lcg rng(98);
    for (size_t n = 0; n < length; ++n) {
        signals[1].samples[n] = static_cast<int16_t>(std::lround(20000.0 * std::sin(0.0625 * static_cast<double>(n))));
        signals[2].samples[n] = static_cast<int16_t>(std::lround(32767.0 * rng.uniform()));
    }
    struct Mask {
        float logit;
        double gain;  // the logistic of the logit
        unsigned mix;
    };
    // A logit of 100 gives a logistic that rounds to 1 in float, and 0 gives exactly one half. The
    // last row has r = 0.5 and gain 0.5, a total factor of 0.5 * 0.5 + 0.5 = 0.75, so an input of
    // 1000 should come out as 750.
    const Mask masks[] = {{100.0f, 1.0, 100}, {0.0f, 0.5, 100}, {0.0f, 0.5, 50}};
    for (const Signal& signal : signals) {
        for (const Mask& mask : masks) {
            for (const bool float_tensors : {false, true}) {
                const vox_test::ChildResult result = vox_test::run_in_child([&] {
                    const vox_test::NsLibrary lib = load_library();
                    ScriptedEngine engine;
                    const std::vector<float> logits(2056, mask.logit), state(384, 0.1f);
                    // The float path takes the logits first and the states after them; the 16-bit
                    // path takes them last. The order must follow the process function chosen
                    // below.
                    if (float_tensors) engine.set_outputs(logits, state, state);
                    else engine.set_outputs(state, state, logits);
                    NsInstance* ns = lib.create(engine.engine(), 0, 0, 0, 0, 0, NS_SYNTHESIS_FULL, nullptr);
                    ASSERT_NE(ns, nullptr);
                    const auto fn = float_tensors ? lib.process_block_float32 : lib.process_block;
                    const double r = mask.mix / 100.0;
                    int worst = 0;
                    for (int b = 0; b < blocks; ++b) {
                        Block out(NS_BLOCK_SAMPLES);
                        ASSERT_EQ(fn(ns, &signal.samples[b * NS_BLOCK_SAMPLES], out.data(), mask.mix), NS_OK);
                        for (int n = 0; n < NS_BLOCK_SAMPLES; ++n) {
                            const long source = static_cast<long>(b) * NS_BLOCK_SAMPLES + n - NS_DELAY_SAMPLES;
                            const double dry = source < 0 ? 0.0 : signal.samples[source];
                            // The lower bound matches the output clamp: an input of -32768 at
                            // factor 1 can only come out as -32767.
                            const double expected = std::max(-32767.0, (r * mask.gain + 1.0 - r) * dry);
                            // Rounding the error up makes the limit of 1 strict: 750.75 cut to 750
                            // is off by 0.75 and counts as 1, while an error of 1.2 would count as
                            // 2 and fail.
                            worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(out[n] - expected))));
                        }
                    }
                    // Checked once on the worst sample of all blocks, so a failing combination
                    // gives one message rather than thousands.
                    EXPECT_LE(worst, 1) << signal.name << ", logit " << mask.logit << ", mix " << mask.mix
                                        << (float_tensors ? ", float tensors" : ", 16-bit tensors");
                    lib.destroy(ns);
                });
                expect_child_ok(result);
            }
        }
    }
}

}  // namespace
