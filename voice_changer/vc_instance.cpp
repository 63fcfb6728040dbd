// The instance API: each VcInstance is a VoiceChanger of its own, its tables
// filled at create. Nothing allocated after create.
#include <new>

#include "audio_vc.h"
#include "export.h"
#include "voice_changer.h"

struct VcInstance {
    vox::VoiceChanger stream;
};

extern "C" {

VOX_EXPORT VcInstance* vc_create(void) {
    VcInstance* vc = new (std::nothrow) VcInstance;
    if (vc) vox::fill_tables(vc->stream.shifter);
    return vc;
}

VOX_EXPORT VcStatus vc_process_block(VcInstance* vc, const int16_t* in, int16_t* out, const char* effect) {
    if (!vc || !in || !out) return VC_ERR_ARGUMENT;
    vc->stream.process(in, out, effect);
    return VC_OK;
}

VOX_EXPORT VcStatus vc_reset(VcInstance* vc) {
    if (!vc) return VC_ERR_ARGUMENT;
    vc->stream.reset();
    return VC_OK;
}

VOX_EXPORT void vc_destroy(VcInstance* vc) { delete vc; }

}  // extern "C"
