#include "scripted_engine.h"

#include <cstring>
#include <utility>

namespace vox_test {

ScriptedEngine::ScriptedEngine() {
    ops_.nn_open_raw = &op_open_raw;
    ops_.nn_init_raw = &op_init_raw;
    ops_.nn_forward = &op_forward;
    ops_.nn_close_raw = &op_close_raw;
    core_.base.ops = &ops_;
    core_.self = this;
}

void ScriptedEngine::set_synthesis(int32_t told) {
    synthesis_ = told;
    ops_.reserved[NN_SYNTHESIS_TAG_ENTRY] = NN_SYNTHESIS_TAG;
    ops_.reserved[NN_SYNTHESIS_ENTRY] = reinterpret_cast<void*>(&op_synthesis);
}

int32_t ScriptedEngine::op_synthesis(NnEngine* engine) {
    ScriptedEngine& self = from(engine);
    ++self.synthesis_queries_;
    return self.synthesis_;
}

ScriptedEngine& ScriptedEngine::from(NnEngine* engine) {
    // The NnEngine is the first member of Core, so the pointer is the Core's.
    return *reinterpret_cast<Core*>(engine)->self;
}

void ScriptedEngine::set_input_bytes(int input, size_t bytes) {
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

std::vector<const EngineCall*> ScriptedEngine::calls_of(EngineOp op) const {
    std::vector<const EngineCall*> found;
    for (const EngineCall& call : calls_)
        if (call.op == op) found.push_back(&call);
    return found;
}

bool ScriptedEngine::should_fail(EngineOp op) {
    const size_t n = ++counts_[index(op)];
    const Failure& f = failures_[index(op)];
    return f.always || (f.at_call != 0 && f.at_call == n);
}

void ScriptedEngine::record(EngineCall call) {
    if (recording_) calls_.push_back(std::move(call));
}

int ScriptedEngine::op_open_raw(NnEngine* engine, int32_t host1, int32_t input_count,
                                const NnInputConfig* in_cfg, uint32_t* handle) {
    ScriptedEngine& self = from(engine);
    const bool fail = self.should_fail(EngineOp::open_raw);
    self.open_input_count_ = input_count;
    if (handle && !fail) *handle = self.handle_;
    else if (handle && self.write_on_failure_) *handle = self.failure_handle_;
    if (self.recording_) {
        EngineCall call;
        call.op = EngineOp::open_raw;
        call.engine = engine;
        call.handle = handle ? *handle : 0;
        call.host_values = {host1};
        call.input_count = input_count;
        call.handle_address = handle;
        if (in_cfg && input_count > 0) call.in_cfg.assign(in_cfg, in_cfg + input_count);
        call.failed = fail;
        self.record(std::move(call));
    }
    return fail ? kFailureCode : 0;
}

int ScriptedEngine::op_init_raw(NnEngine* engine, uint32_t handle, int32_t host2, int32_t host3,
                                int32_t host4, int32_t host5, int32_t one) {
    ScriptedEngine& self = from(engine);
    const bool fail = self.should_fail(EngineOp::init_raw);
    if (self.recording_) {
        EngineCall call;
        call.op = EngineOp::init_raw;
        call.engine = engine;
        call.handle = handle;
        call.host_values = {host2, host3, host4, host5, one};
        call.failed = fail;
        self.record(std::move(call));
    }
    return fail ? kFailureCode : 0;
}

NnOutputs* ScriptedEngine::op_forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) {
    ScriptedEngine& self = from(engine);
    const size_t forward_index = self.counts_[index(EngineOp::forward)];
    const bool fail = self.should_fail(EngineOp::forward);
    const int inputs = self.fixed_input_count_ >= 0 ? self.fixed_input_count_ : self.open_input_count_;
    if (self.recording_) {
        EngineCall call;
        call.op = EngineOp::forward;
        call.engine = engine;
        call.handle = handle;
        call.failed = fail;
        for (int i = 0; i < inputs; ++i) {
            const NnTensorRef& ref = refs[i];
            call.refs.push_back(ref);
            size_t bytes = 0;
            if (ref.bytes > 0) bytes = static_cast<size_t>(ref.bytes);
            else if (static_cast<size_t>(i) < self.input_bytes_.size()) bytes = self.input_bytes_[i];
            std::vector<unsigned char> copy(bytes);
            if (bytes && ref.data) std::memcpy(copy.data(), ref.data, bytes);
            call.tensors.push_back(std::move(copy));
        }
        self.record(std::move(call));
    }
    if (fail) return nullptr;
    if (self.script_) {
        float* const out[3] = {self.outputs_[0].data(), self.outputs_[1].data(), self.outputs_[2].data()};
        self.script_(forward_index, refs, out);
    }
    for (int k = 0; k < 3; ++k) self.result_.out[k] = self.null_output_[k] ? nullptr : self.outputs_[k].data();
    return &self.result_;
}

int ScriptedEngine::op_close_raw(NnEngine* engine, uint32_t handle) {
    ScriptedEngine& self = from(engine);
    const bool fail = self.should_fail(EngineOp::close_raw);
    if (self.recording_) {
        EngineCall call;
        call.op = EngineOp::close_raw;
        call.engine = engine;
        call.handle = handle;
        call.failed = fail;
        self.record(std::move(call));
    }
    return fail ? kFailureCode : 0;
}

}  // namespace vox_test
