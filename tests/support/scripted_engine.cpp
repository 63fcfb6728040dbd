/*
 * Plays an engine from prepared outputs and planned failures while noting what it was asked. Each
 * of the four operations first asks should_fail, which also counts the call, then records the call
 * if recording is on, and only then answers. Failed calls are therefore recorded too. open_raw
 * leaves the input count that forward later uses to walk its tensor references.
 */
#include "scripted_engine.h"

#include <cstring>
#include <utility>

namespace vox_test {

// Also puts the query into the engine's table; until this is called, the table does not offer it.
void ScriptedEngine::set_synthesis(int32_t told) {
    synthesis_ = told;
    answer_synthesis();
}

int32_t ScriptedEngine::synthesis(NnEngine*) {
    ++synthesis_queries_;
    return synthesis_;
}

void ScriptedEngine::set_input_bytes(int input, size_t bytes) {
    // Grows the list with zeros: setting input 2 on an empty list gives sizes 0, 0 and `bytes`.
    if (input_bytes_.size() <= static_cast<size_t>(input)) input_bytes_.resize(input + 1, 0);
    input_bytes_[input] = bytes;
}

void ScriptedEngine::set_outputs(std::vector<float> out0, std::vector<float> out1, std::vector<float> out2) {
    outputs_[0] = std::move(out0);
    outputs_[1] = std::move(out1);
    outputs_[2] = std::move(out2);
}

void ScriptedEngine::set_output_sizes(size_t n0, size_t n1, size_t n2) {
    outputs_[0].assign(n0, 0.0f);
    outputs_[1].assign(n1, 0.0f);
    outputs_[2].assign(n2, 0.0f);
}

// The pointers refer to the elements of calls_ themselves, so use them before further calls are
// recorded.
std::vector<const EngineCall*> ScriptedEngine::calls_of(EngineOp op) const {
    std::vector<const EngineCall*> found;
    for (const EngineCall& call : calls_)
        if (call.op == op) found.push_back(&call);
    return found;
}

// Call exactly once per operation, since it advances the count. Calls are numbered from 1 and
// at_call 0 plans no failure: with at_call 2, the first call succeeds, the second fails and the
// third succeeds again.
bool ScriptedEngine::should_fail(EngineOp op) {
    const size_t n = ++counts_[index(op)];
    const Failure& f = failures_[index(op)];
    return f.always || (f.at_call != 0 && f.at_call == n);
}

namespace {

// What every recorded call holds; each operation adds its own arguments.
EngineCall call_of(EngineOp op, NnEngine* engine, uint32_t handle, bool failed) {
    EngineCall call;
    call.op = op;
    call.engine = engine;
    call.handle = handle;
    call.failed = failed;
    return call;
}

}  // namespace

void ScriptedEngine::record(EngineCall call) {
    if (recording_) calls_.push_back(std::move(call));
}

int ScriptedEngine::open_raw(NnEngine* engine, int32_t host1, int32_t input_count, const NnInputConfig* in_cfg,
                             uint32_t* handle) {
    const bool fail = should_fail(EngineOp::open_raw);
    // Kept even when recording is off or the open fails, because forward needs it.
    open_input_count_ = input_count;
    if (handle && !fail) *handle = handle_;
    else if (handle && write_on_failure_) *handle = failure_handle_;
    // On a failure that writes nothing, the recorded handle is the value the caller's variable
    // already held.
    if (recording_) {
        EngineCall call = call_of(EngineOp::open_raw, engine, handle ? *handle : 0, fail);
        call.host_values = {host1};
        call.input_count = input_count;
        call.handle_address = handle;
        if (in_cfg && input_count > 0) call.in_cfg.assign(in_cfg, in_cfg + input_count);
        record(std::move(call));
    }
    return fail ? kFailureCode : 0;
}

int ScriptedEngine::init_raw(NnEngine* engine, uint32_t handle, int32_t host2, int32_t host3, int32_t host4,
                             int32_t host5, int32_t one) {
    const bool fail = should_fail(EngineOp::init_raw);
    if (recording_) {
        EngineCall call = call_of(EngineOp::init_raw, engine, handle, fail);
        call.host_values = {host2, host3, host4, host5, one};
        record(std::move(call));
    }
    return fail ? kFailureCode : 0;
}

NnOutputs* ScriptedEngine::forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) {
    // Read before should_fail advances the count, so the script sees the first call as 0. Failed
    // calls use up an index as well.
    const size_t forward_index = counts_[index(EngineOp::forward)];
    const bool fail = should_fail(EngineOp::forward);
    const int inputs = fixed_input_count_ >= 0 ? fixed_input_count_ : open_input_count_;
    if (recording_) {
        EngineCall call = call_of(EngineOp::forward, engine, handle, fail);
        for (int i = 0; i < inputs; ++i) {
            const NnTensorRef& ref = refs[i];
            call.refs.push_back(ref);
            size_t bytes = 0;
            // The reference's own size wins; set_input_bytes fills in where it is not positive,
            // and with neither the recorded tensor is empty.
            if (ref.bytes > 0) bytes = static_cast<size_t>(ref.bytes);
            else if (static_cast<size_t>(i) < input_bytes_.size()) bytes = input_bytes_[i];
            std::vector<unsigned char> copy(bytes);
            // The contents are copied so that the record survives the caller reusing its buffer.
            // Null data with a known size is recorded as zeros.
            if (bytes && ref.data) std::memcpy(copy.data(), ref.data, bytes);
            call.tensors.push_back(std::move(copy));
        }
        record(std::move(call));
    }
    if (fail) return nullptr;
    if (script_) {
        // The script writes straight into the stored outputs, so values it leaves alone carry over
        // to the next call. It gets these buffers even for an output that is reported as null
        // below.
        float* const out[3] = {outputs_[0].data(), outputs_[1].data(), outputs_[2].data()};
        script_(forward_index, refs, out);
    }
    for (int k = 0; k < 3; ++k) result_.out[k] = null_output_[k] ? nullptr : outputs_[k].data();
    // Points to a member, so the next successful forward rewrites the same structure.
    return &result_;
}

int ScriptedEngine::close_raw(NnEngine* engine, uint32_t handle) {
    const bool fail = should_fail(EngineOp::close_raw);
    if (recording_) {
        record(call_of(EngineOp::close_raw, engine, handle, fail));
    }
    return fail ? kFailureCode : 0;
}

}  // namespace vox_test
