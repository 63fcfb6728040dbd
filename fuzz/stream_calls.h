// The calls the two network libraries' fuzzers share: open and close with
// their checks, and the call sequence that mixes them with block calls.
//
// `Stream` is a library's stream object: open(engine, five int32 values),
// close(), and a trivially copyable `state` holding the open network
// (nn_raw_handle, s_nn_top) and the call counter (audio_clac). The fuzzer
// keeps `model_handle`, the handle of the network the call sequence has open
// (0: none), and checks every call against it.
#pragma once

#include <cstring>
#include <memory>

#include "fuzz_support.h"

namespace vox_fuzz {

template <typename State>
bool same_state(const State& a, const State& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// open with a null engine, an engine missing one operation, or the fuzzed
// engine: a failed open changes nothing, a network opened but not readied is
// closed again, and a successful one is the only change to the state.
template <typename Stream>
void check_open(FuzzedDataProvider& fdp, FuzzEngine& fe, Stream& stream, int32_t input_count, uint32_t& model_handle) {
    using State = decltype(stream.state);
    const std::unique_ptr<State> before(new State(stream.state));
    const int choice = fdp.ConsumeIntegralInRange<int>(0, 9);
    NnEngine* engine = choice == 0 ? nullptr : choice <= 4 ? fe.engine_without(choice - 1) : fe.engine();
    const bool usable = choice > 4;
    int32_t v[5];
    for (int32_t& x : v) x = fdp.ConsumeIntegral<int32_t>();
    const int opens = fe.opens, inits = fe.inits, closes = fe.closes;
    const int result = stream.open(engine, v[0], v[1], v[2], v[3], v[4]);
    if (!usable) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(fe.opens == opens && fe.inits == inits && fe.closes == closes);
        FUZZ_CHECK(same_state(stream.state, *before));
        return;
    }
    FUZZ_CHECK(fe.opens == opens + 1);
    FUZZ_CHECK(fe.last_input_count == input_count);
    FUZZ_CHECK(fe.inits == inits + (fe.last.open_ok ? 1 : 0));
    if (fe.last.open_ok) FUZZ_CHECK(fe.last_handle_arg == fe.last.written_handle && fe.last_init_one == 1);
    const bool ok = fe.last.open_ok && fe.last.init_ok;
    FUZZ_CHECK(result == (ok ? 0 : -1));
    // A network opened but not readied is closed again, with its handle.
    const bool reclosed = fe.last.open_ok && !fe.last.init_ok;
    FUZZ_CHECK(fe.closes == closes + (reclosed ? 1 : 0));
    if (reclosed) FUZZ_CHECK(fe.last_handle_arg == fe.last.written_handle && fe.last_engine_arg == engine);
    State expected = *before;
    expected.nn_raw_handle = ok ? fe.last.written_handle : 0;
    if (ok) expected.s_nn_top = engine;
    FUZZ_CHECK(same_state(stream.state, expected));
    model_handle = expected.nn_raw_handle;
}

// close: only with a network open, which it closes with its handle and
// engine, forgetting the handle and nothing else.
template <typename Stream>
void check_close(FuzzEngine& fe, Stream& stream, uint32_t& model_handle) {
    using State = decltype(stream.state);
    const std::unique_ptr<State> before(new State(stream.state));
    const int closes = fe.closes;
    const int result = stream.close();
    State expected = *before;
    if (model_handle == 0) {
        FUZZ_CHECK(result == -1 && fe.closes == closes);
    } else {
        FUZZ_CHECK(result == 0 && fe.closes == closes + 1);
        FUZZ_CHECK(fe.last_handle_arg == model_handle && fe.last_engine_arg == before->s_nn_top);
        expected.nn_raw_handle = 0;
        model_handle = 0;
    }
    FUZZ_CHECK(same_state(stream.state, expected));
}

// Up to `max_calls` calls, mostly block calls (check_block(fdp, fe, stream,
// model_handle)), with opens and closes between them. A quarter of the runs
// start with the call counter anywhere below `counter_wrap`, or within
// `near_wrap` calls of it, so they reach the rescaling calls and the wrap.
template <typename Stream, typename CheckBlock>
void run_calls(FuzzedDataProvider& fdp, FuzzEngine& fe, Stream& stream, int32_t input_count, int max_calls,
               int32_t counter_wrap, int32_t near_wrap, CheckBlock check_block) {
    if (fdp.ConsumeIntegralInRange<int>(0, 3) == 0) {
        stream.state.audio_clac = fdp.ConsumeBool() ? counter_wrap - fdp.ConsumeIntegralInRange<int32_t>(1, near_wrap)
                                                    : fdp.ConsumeIntegralInRange<int32_t>(0, counter_wrap - 1);
    }
    uint32_t model_handle = 0;
    for (int call = 0; call < max_calls && fdp.remaining_bytes() > 0; ++call) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: check_open(fdp, fe, stream, input_count, model_handle); break;
            case 1: check_close(fe, stream, model_handle); break;
            default: check_block(fdp, fe, stream, model_handle); break;
        }
    }
}

}  // namespace vox_fuzz
