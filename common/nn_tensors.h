// Helpers both network libraries share around the engine: the check of an
// engine's table, the open and close protocol, and the tensor conversions.
// The descriptors and scales themselves are in nn_contract.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame_geometry.h"
#include "nn_engine.h"

namespace vox {

// An engine is usable when it has the whole table of operations the libraries
// call; anything less is treated as no engine rather than called.
inline bool engine_usable(const NnEngine* engine) {
    return engine && engine->ops && engine->ops->nn_open_raw && engine->ops->nn_init_raw && engine->ops->nn_forward &&
           engine->ops->nn_close_raw;
}

// What opening, closing or running a network can fail with. The designed
// entry points turn a failure into their fixed line on standard output; the
// instance API returns it as a status and prints nothing.
enum class NetStatus {
    ok,
    no_engine,  // engine NULL or its table incomplete
    open_raw,   // nn_open_raw failed
    init_raw,   // nn_init_raw failed
    not_open,   // no network open
    forward,    // nn_forward returned NULL or a NULL output array
};

// Where the open and close protocol reports its failures: the function names
// and the fixed places of each library's failure lines.
struct NetworkReports {
    const char* open_function;
    int no_engine;  // "nn_lib not inited"
    int open_raw;   // "nn_raw_init failed" from nn_open_raw
    int init_raw;   // "nn_raw_init failed" from nn_init_raw
    const char* close_function;
    int close_not_open;  // "not inited"
};

// Opens a network in `engine`: nn_open_raw with host[0], then nn_init_raw
// with host[1..4] and 1. On success `engine_slot` holds the engine and
// `handle` the network. A failure leaves no network behind: when nn_init_raw
// fails, the network nn_open_raw opened is closed again (nn_close_raw), and
// the handle reads 0, so block calls and close find none open instead of
// handing the engine a half-opened handle; the engine slot stays as it was.
NetStatus open_network(NnEngine*& engine_slot, uint32_t& handle, NnEngine* engine, int32_t input_count,
                       const NnInputConfig* in_cfg, const int32_t (&host)[5]);

// Closes the open network and clears the handle; not_open when none is open.
// nn_close_raw's result is not examined.
NetStatus close_network(NnEngine* engine, uint32_t& handle);

// Puts a stream state back to its state at construction but keeps its engine
// and open network (s_nn_top, nn_raw_handle): zeroed byte-wise, like a static
// object at load, so no state-sized temporary lands on the caller's stack;
// then `set_start_state(state)` restores the recurrent start values.
template <typename StreamState, typename SetStartState>
void reset_keeping_network(StreamState& state, SetStartState set_start_state) {
    NnEngine* const engine = state.s_nn_top;
    const uint32_t handle = state.nn_raw_handle;
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    set_start_state(state);
    state.s_nn_top = engine;
    state.nn_raw_handle = handle;
}

// The designed results of open and close: 0, or -1 after the failure line.
int report_open(NetStatus status, const NetworkReports& reports);
int report_close(NetStatus status, const NetworkReports& reports);

// out[i] = round_to_int16(values[i] * scale), vectorised.
void quantise_n(const float* __restrict values, float scale, int16_t* __restrict out, int n);

// out[i] = values[i] where it is finite, bit for bit; NaN gives 0, +inf
// `limit` and -inf -`limit`. A recurrent state fed back as floats goes
// through this, so that one non-finite output of the network does not stay in
// the state for the rest of the stream (scaled to 16 bits it would saturate
// the same way). `out` may be `values`.
void keep_finite_n(const float* values, float limit, float* out, int n);

// mask[i] = 1 / (1 + e^-logits[i]): expf in single precision, the sum and the
// division in double, rounded to float. `mask` may be `logits`.
void logistic_n(const float* logits, float* mask, int n);

}  // namespace vox
