// A C++ object seen by the libraries as an NnEngine (include/voicekit/nn_engine.h).
//
// Derive from EngineAdapter and write the four operations as member
// functions; engine() is the table the libraries call. Each operation gets
// the engine pointer the library passed, so a test can check it. The
// synthesis query (entries 7 and 8) is in the table only after
// answer_synthesis(); engine_without(op) is the same object behind a table
// whose entry for `op` is NULL.
//
// ForwardingEngine hands every operation to another engine, so a test can
// watch or disturb one operation and pass the rest on.
//
// Header-only: the fuzzers and the engine modules that voxproc loads use it
// too, without the test support library.
#pragma once

#include <cstdint>

#include "nn_engine.h"

namespace vox_test {

enum class EngineOp { open_raw = 0, init_raw = 1, forward = 2, close_raw = 3 };

class EngineAdapter {
public:
    EngineAdapter() {
        ops_.nn_open_raw = &call_open_raw;
        ops_.nn_init_raw = &call_init_raw;
        ops_.nn_forward = &call_forward;
        ops_.nn_close_raw = &call_close_raw;
        view_.base.ops = &ops_;
        view_.self = this;
        partial_view_.base.ops = &partial_ops_;
        partial_view_.self = this;
    }
    virtual ~EngineAdapter() = default;
    EngineAdapter(const EngineAdapter&) = delete;
    EngineAdapter& operator=(const EngineAdapter&) = delete;

    NnEngine* engine() { return &view_.base; }

    // The same object behind a table that lacks `op`; one such table at a
    // time.
    NnEngine* engine_without(EngineOp op) {
        partial_ops_ = ops_;
        switch (op) {
            case EngineOp::open_raw: partial_ops_.nn_open_raw = nullptr; break;
            case EngineOp::init_raw: partial_ops_.nn_init_raw = nullptr; break;
            case EngineOp::forward: partial_ops_.nn_forward = nullptr; break;
            case EngineOp::close_raw: partial_ops_.nn_close_raw = nullptr; break;
        }
        return &partial_view_.base;
    }

    // Puts the synthesis tag in entry 7 and synthesis() in entry 8.
    void answer_synthesis() {
        ops_.reserved[NN_SYNTHESIS_TAG_ENTRY] = NN_SYNTHESIS_TAG;
        ops_.reserved[NN_SYNTHESIS_ENTRY] = reinterpret_cast<void*>(&call_synthesis);
    }
    // Entry 8 holds the query but entry 7 not the tag: an engine whose
    // table has a function of its own there, which the libraries must never
    // call.
    void answer_synthesis_untagged() {
        answer_synthesis();
        ops_.reserved[NN_SYNTHESIS_TAG_ENTRY] = nullptr;
    }

    // The object behind a table this class made.
    static EngineAdapter& of(NnEngine* engine) { return *reinterpret_cast<View*>(engine)->self; }

protected:
    virtual int open_raw(NnEngine* engine, int32_t host1, int32_t input_count, const NnInputConfig* in_cfg,
                         uint32_t* handle) = 0;
    virtual int init_raw(NnEngine* engine, uint32_t handle, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
                         int32_t one) = 0;
    virtual NnOutputs* forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) = 0;
    virtual int close_raw(NnEngine* engine, uint32_t handle) = 0;
    virtual int32_t synthesis(NnEngine*) { return NN_SYNTHESIS_UNKNOWN; }

private:
    // The NnEngine is the first member, so the library's pointer is the View's.
    struct View {
        NnEngine base;
        EngineAdapter* self;
    };

    static int call_open_raw(NnEngine* e, int32_t host1, int32_t count, const NnInputConfig* cfg, uint32_t* handle) {
        return of(e).open_raw(e, host1, count, cfg, handle);
    }
    static int call_init_raw(NnEngine* e, uint32_t handle, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
                             int32_t one) {
        return of(e).init_raw(e, handle, host2, host3, host4, host5, one);
    }
    static NnOutputs* call_forward(NnEngine* e, uint32_t handle, NnTensorRef* refs) {
        return of(e).forward(e, handle, refs);
    }
    static int call_close_raw(NnEngine* e, uint32_t handle) { return of(e).close_raw(e, handle); }
    static int32_t call_synthesis(NnEngine* e) { return of(e).synthesis(e); }

    NnEngineOps ops_{};
    NnEngineOps partial_ops_{};
    View view_{};
    View partial_view_{};
};

// Passes every operation to `inner`. The synthesis query is passed on only
// after answer_synthesis(); without it the table holds the four operations
// alone, as an engine made before the query was there.
class ForwardingEngine : public EngineAdapter {
public:
    explicit ForwardingEngine(NnEngine* inner) : inner_(inner) {}
    NnEngine* inner() const { return inner_; }

protected:
    int open_raw(NnEngine*, int32_t host1, int32_t input_count, const NnInputConfig* in_cfg,
                 uint32_t* handle) override {
        return inner_->ops->nn_open_raw(inner_, host1, input_count, in_cfg, handle);
    }
    int init_raw(NnEngine*, uint32_t handle, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
                 int32_t one) override {
        return inner_->ops->nn_init_raw(inner_, handle, host2, host3, host4, host5, one);
    }
    NnOutputs* forward(NnEngine*, uint32_t handle, NnTensorRef* refs) override {
        return inner_->ops->nn_forward(inner_, handle, refs);
    }
    int close_raw(NnEngine*, uint32_t handle) override { return inner_->ops->nn_close_raw(inner_, handle); }
    int32_t synthesis(NnEngine*) override {
        const NnEngineOps& ops = *inner_->ops;
        if (ops.reserved[NN_SYNTHESIS_TAG_ENTRY] != NN_SYNTHESIS_TAG || !ops.reserved[NN_SYNTHESIS_ENTRY])
            return NN_SYNTHESIS_UNKNOWN;
        return reinterpret_cast<NnSynthesisQuery>(ops.reserved[NN_SYNTHESIS_ENTRY])(inner_);
    }

private:
    NnEngine* inner_;
};

}  // namespace vox_test
