// A scripted inference engine for the tests of the network libraries.
//
// `engine()` is an NnEngine (an EngineAdapter) whose table carries all four
// operations. Every call is recorded (operation, engine pointer, handle, host
// values, input count, a byte copy of the in_cfg records, and per nn_forward
// a copy of each tensor ref and of each tensor's bytes). nn_forward returns three float
// arrays that the test sets, or that a callback fills per call. Each
// operation can be made to fail always or at its N-th call.
//
// Tensor sizes: a ref's `bytes` field when it is positive, otherwise the size
// registered with set_input_bytes(), otherwise nothing is copied. The number
// of refs read per nn_forward is the input count of the last nn_open_raw,
// unless set_input_count() fixes it.
//
// Recording allocates; tests that count allocations around a block call turn
// it off with set_recording(false) (calls are still counted).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine_adapter.h"

namespace vox_test {

struct EngineCall {
    EngineOp op = EngineOp::open_raw;
    NnEngine* engine = nullptr;
    // init_raw, forward, close_raw: the handle argument. open_raw: the value
    // written through the handle pointer (unchanged value if none written).
    uint32_t handle = 0;
    // open_raw: {host1}; init_raw: {host2, host3, host4, host5, one}.
    std::vector<int32_t> host_values;
    int32_t input_count = 0;                          // open_raw
    uint32_t* handle_address = nullptr;               // open_raw
    std::vector<NnInputConfig> in_cfg;                // open_raw: input_count records
    std::vector<NnTensorRef> refs;                    // forward: the ref records
    std::vector<std::vector<unsigned char>> tensors;  // forward: bytes of each tensor
    bool failed = false;                              // the engine reported failure
};

class ScriptedEngine : public EngineAdapter {
public:
    // Fills out[0..2] (sized by set_output_sizes or set_outputs) for the
    // forward call numbered `forward_index` (0-based); `refs` are the
    // library's tensor refs of this call.
    using OutputScript = std::function<void(size_t forward_index, const NnTensorRef* refs, float* const out[3])>;

    static constexpr uint32_t kDefaultHandle = 0x5EED0001u;
    static constexpr int kFailureCode = -7;

    // --- Behaviour ---------------------------------------------------------
    // Value nn_open_raw writes through the handle pointer on success.
    void set_handle(uint32_t handle) { handle_ = handle; }
    // When set, a failing nn_open_raw still writes this value first, as an
    // engine that half-opened a network might.
    void set_handle_on_failure(bool write, uint32_t value) {
        write_on_failure_ = write;
        failure_handle_ = value;
    }
    void set_input_count(int count) { fixed_input_count_ = count; }
    // Puts the synthesis tag in entry 7 and a query in entry 8 of the table
    // that answers `told` (and counts its calls); without this call both
    // entries are NULL.
    void set_synthesis(int32_t told);
    // Puts the query in entry 8 without the tag, as an engine whose table has
    // a function of its own there: the libraries must never call it.
    void set_untagged_entry_8(int32_t told) {
        synthesis_ = told;
        answer_synthesis_untagged();
    }
    size_t synthesis_queries() const { return synthesis_queries_; }
    void set_input_bytes(int input, size_t bytes);

    // Fixed outputs: the three arrays returned by every successful forward.
    void set_outputs(std::vector<float> out0, std::vector<float> out1, std::vector<float> out2);
    // Sizes the output arrays (zero-filled) for a script.
    void set_output_sizes(size_t n0, size_t n1, size_t n2);
    void set_output_script(OutputScript script) { script_ = std::move(script); }
    // Makes the returned NnOutputs carry a null pointer in entry `k`.
    void set_null_output(int k, bool null_entry) { null_output_[k] = null_entry; }
    std::vector<float>& output(int k) { return outputs_[k]; }

    // Failure injection: `op` fails on every call, or on its n-th call
    // (1-based, counted over the engine's life), or never again.
    void fail_always(EngineOp op) { failures_[index(op)] = Failure{true, 0}; }
    void fail_at(EngineOp op, size_t nth_call) { failures_[index(op)] = Failure{false, nth_call}; }
    void never_fail(EngineOp op) { failures_[index(op)] = Failure{}; }

    void set_recording(bool on) { recording_ = on; }

    // --- What was seen -----------------------------------------------------
    const std::vector<EngineCall>& calls() const { return calls_; }
    // Recorded calls of one operation, in order.
    std::vector<const EngineCall*> calls_of(EngineOp op) const;
    // Number of calls of `op`, recorded or not.
    size_t count(EngineOp op) const { return counts_[index(op)]; }
    void clear_calls() { calls_.clear(); }

protected:
    int open_raw(NnEngine* engine, int32_t host1, int32_t input_count, const NnInputConfig* in_cfg,
                 uint32_t* handle) override;
    int init_raw(NnEngine* engine, uint32_t handle, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
                 int32_t one) override;
    NnOutputs* forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) override;
    int close_raw(NnEngine* engine, uint32_t handle) override;
    int32_t synthesis(NnEngine* engine) override;

private:
    struct Failure {
        bool always = false;
        size_t at_call = 0;  // 0: never
    };

    static size_t index(EngineOp op) { return static_cast<size_t>(op); }
    bool should_fail(EngineOp op);  // counts the call
    void record(EngineCall call);

    uint32_t handle_ = kDefaultHandle;
    bool write_on_failure_ = false;
    uint32_t failure_handle_ = 0;
    int fixed_input_count_ = -1;
    int open_input_count_ = 0;
    std::vector<size_t> input_bytes_;
    std::array<std::vector<float>, 3> outputs_;
    std::array<bool, 3> null_output_{};
    NnOutputs result_{};
    OutputScript script_;
    std::array<Failure, 4> failures_{};
    std::array<size_t, 4> counts_{};
    bool recording_ = true;
    int32_t synthesis_ = 0;
    size_t synthesis_queries_ = 0;
    std::vector<EngineCall> calls_;
};

}  // namespace vox_test
