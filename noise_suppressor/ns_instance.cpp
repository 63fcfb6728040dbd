// The instance API: each NsInstance is a NoiseSuppressor of its own, with its
// network opened at create and closed at destroy. Statuses instead of the
// designed failure lines; nothing allocated after create.
#include <new>

#include "audio_ns_work.h"
#include "export.h"
#include "noise_suppressor.h"

struct NsInstance {
    vox::ns::NoiseSuppressor stream;
};

namespace {

using vox::NetStatus;

NsStatus to_status(NetStatus status) {
    switch (status) {
        case NetStatus::ok: return NS_OK;
        case NetStatus::no_engine: return NS_ERR_ENGINE;
        case NetStatus::open_raw: return NS_ERR_OPEN;
        case NetStatus::init_raw: return NS_ERR_INIT;
        case NetStatus::forward: return NS_ERR_FORWARD;
        case NetStatus::not_open: break;  // an instance's network is open for its life
    }
    return NS_ERR_ARGUMENT;
}

// False when the engine says its network was trained for the other
// synthesis; an engine that does not say (no tag and query, or "unknown") is
// taken at its word.
bool synthesis_accepted(NnEngine* engine, int synthesis) {
    if (engine->ops->reserved[NN_SYNTHESIS_TAG_ENTRY] != NN_SYNTHESIS_TAG) return true;
    void* const entry = engine->ops->reserved[NN_SYNTHESIS_ENTRY];
    if (entry == nullptr) return true;
    const vox::Synthesis told = vox::synthesis_of_engine(reinterpret_cast<NnSynthesisQuery>(entry)(engine));
    return told == vox::Synthesis::none || told == vox::synthesis_of_ns(synthesis);
}

NsInstance* fail_create(NsStatus reason, NsStatus* status) {
    if (status) *status = reason;
    return nullptr;
}

NsStatus process(NsInstance* ns, vox::ns::NoiseSuppressor::Tensors tensors, const int16_t* in, int16_t* out,
                 unsigned mix) {
    if (!ns || !in || !out) return NS_ERR_ARGUMENT;
    return to_status(ns->stream.run_block(tensors, in, out, mix));
}

}  // namespace

extern "C" {

VOX_EXPORT NsInstance* ns_create(NnEngine* engine, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5,
                                 int synthesis, NsStatus* status) {
    if (synthesis != NS_SYNTHESIS_DESIGNED && synthesis != NS_SYNTHESIS_FULL)
        return fail_create(NS_ERR_ARGUMENT, status);
    // Checked before allocating, so that an unusable engine costs nothing.
    if (!vox::engine_usable(engine)) return fail_create(NS_ERR_ENGINE, status);
    if (!synthesis_accepted(engine, synthesis)) return fail_create(NS_ERR_SYNTHESIS, status);
    NsInstance* ns = new (std::nothrow) NsInstance;
    if (!ns) return fail_create(NS_ERR_NO_MEMORY, status);
    ns->stream.synthesis = vox::synthesis_of_ns(synthesis);
    const NsStatus opened = to_status(ns->stream.open_status(engine, {v1, v2, v3, v4, v5}));
    if (opened != NS_OK) {
        delete ns;
        return fail_create(opened, status);
    }
    if (status) *status = NS_OK;
    return ns;
}

VOX_EXPORT NsStatus ns_process_block(NsInstance* ns, const int16_t* in, int16_t* out, unsigned mix) {
    return process(ns, vox::ns::NoiseSuppressor::Tensors::int16, in, out, mix);
}

VOX_EXPORT NsStatus ns_process_block_float32(NsInstance* ns, const int16_t* in, int16_t* out, unsigned mix) {
    return process(ns, vox::ns::NoiseSuppressor::Tensors::float32, in, out, mix);
}

VOX_EXPORT NsStatus ns_reset(NsInstance* ns) {
    if (!ns) return NS_ERR_ARGUMENT;
    ns->stream.reset();
    return NS_OK;
}

VOX_EXPORT void ns_destroy(NsInstance* ns) {
    if (!ns) return;
    ns->stream.close_status();
    delete ns;
}

VOX_EXPORT const char* ns_version(void) { return VOX_PROJECT_VERSION; }

VOX_EXPORT const char* ns_status_string(NsStatus status) {
    switch (status) {
        case NS_OK: return "ok";
        case NS_ERR_ARGUMENT: return "an argument was refused";
        case NS_ERR_NO_MEMORY: return "out of memory";
        case NS_ERR_ENGINE: return "the engine lacks an operation";
        case NS_ERR_OPEN: return "the engine's nn_open_raw failed";
        case NS_ERR_INIT: return "the engine's nn_init_raw failed";
        case NS_ERR_FORWARD: return "the engine's nn_forward failed";
        case NS_ERR_SYNTHESIS: return "the model was trained for the other synthesis";
    }
    return "unknown status";
}

}  // extern "C"
