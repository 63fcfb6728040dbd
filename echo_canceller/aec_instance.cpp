// The instance API: each AecInstance is an EchoCanceller of its own, with its
// network opened at create and closed at destroy. Statuses instead of the
// designed failure lines; nothing allocated after create.
#include <new>

#include "audio_aec_work.h"
#include "echo_canceller.h"
#include "export.h"

struct AecInstance {
    vox::EchoCanceller stream;
};

namespace {

using vox::NetStatus;

AecStatus to_status(NetStatus status) {
    switch (status) {
        case NetStatus::ok: return AEC_OK;
        case NetStatus::no_engine: return AEC_ERR_ENGINE;
        case NetStatus::open_raw: return AEC_ERR_OPEN;
        case NetStatus::init_raw: return AEC_ERR_INIT;
        case NetStatus::forward: return AEC_ERR_FORWARD;
        case NetStatus::not_open: break;  // an instance's network is open for its life
    }
    return AEC_ERR_ARGUMENT;
}

AecInstance* fail_create(AecStatus reason, AecStatus* status) {
    if (status) *status = reason;
    return nullptr;
}

}  // namespace

extern "C" {

VOX_EXPORT AecInstance* aec_create(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4,
                                   int32_t host5, AecStatus* status) {
    // Checked before allocating, so that an unusable engine costs nothing.
    if (!vox::engine_usable(engine)) return fail_create(AEC_ERR_ENGINE, status);
    AecInstance* aec = new (std::nothrow) AecInstance;
    if (!aec) return fail_create(AEC_ERR_NO_MEMORY, status);
    const AecStatus opened = to_status(aec->stream.open_status(engine, {host1, host2, host3, host4, host5}));
    if (opened != AEC_OK) {
        delete aec;
        return fail_create(opened, status);
    }
    if (status) *status = AEC_OK;
    return aec;
}

VOX_EXPORT AecStatus aec_process_block(AecInstance* aec, const int16_t* mic_in, const int16_t* ref_in, int16_t* out) {
    if (!aec || !mic_in || !ref_in || !out) return AEC_ERR_ARGUMENT;
    return to_status(aec->stream.run_block(mic_in, ref_in, out));
}

VOX_EXPORT AecStatus aec_reset(AecInstance* aec) {
    if (!aec) return AEC_ERR_ARGUMENT;
    aec->stream.reset();
    return AEC_OK;
}

VOX_EXPORT void aec_destroy(AecInstance* aec) {
    if (!aec) return;
    aec->stream.close_status();
    delete aec;
}

VOX_EXPORT const char* aec_version(void) { return VOX_PROJECT_VERSION; }

VOX_EXPORT const char* aec_status_string(AecStatus status) {
    switch (status) {
        case AEC_OK: return "ok";
        case AEC_ERR_ARGUMENT: return "an argument was refused";
        case AEC_ERR_NO_MEMORY: return "out of memory";
        case AEC_ERR_ENGINE: return "the engine lacks an operation";
        case AEC_ERR_OPEN: return "the engine's nn_open_raw failed";
        case AEC_ERR_INIT: return "the engine's nn_init_raw failed";
        case AEC_ERR_FORWARD: return "the engine's nn_forward failed";
    }
    return "unknown status";
}

}  // extern "C"
