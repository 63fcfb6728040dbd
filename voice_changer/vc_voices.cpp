// What hosts ask the library about its voices: their names in one order,
// where each one's output lines up with its input, and status texts. Hosts
// use these instead of keeping their own copies of the facts.
#include <cstring>
#include <iterator>

#include "export.h"
#include "quandel_vc_lib.h"
#include "voice_changer.h"

namespace {

// The voices of `tbl`, in the order hosts list them, then the pass-through.
constexpr const char* kVoiceNames[] = {"robot", "joker", "uncle", "none"};
constexpr int kVoiceCount = static_cast<int>(std::size(kVoiceNames));

}  // namespace

extern "C" {

VOX_EXPORT int vc_voice_count(void) { return kVoiceCount; }

VOX_EXPORT const char* vc_voice_name(int index) {
    return index >= 0 && index < kVoiceCount ? kVoiceNames[index] : nullptr;
}

VOX_EXPORT int vc_voice_delay_samples(const char* effect) {
    // "uncle" works in the time domain with its own alignment; every other
    // name goes through the spectral path's VC_DELAY_SAMPLES.
    const auto entry = effect ? tbl.find(effect) : tbl.end();
    return entry != tbl.end() && entry->second == vox::VC_uncle ? VC_UNCLE_DELAY_SAMPLES : VC_DELAY_SAMPLES;
}

VOX_EXPORT const char* vc_version(void) { return VOX_PROJECT_VERSION; }

VOX_EXPORT const char* vc_status_string(VcStatus status) {
    switch (status) {
        case VC_OK: return "ok";
        case VC_ERR_ARGUMENT: return "a NULL instance or buffer";
    }
    return "unknown status";
}

}  // extern "C"
