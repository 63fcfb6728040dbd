// The C entry points of the three built libraries, looked up in a .so as a
// host dlopens it: the designed ones and the instance API. Shared by the
// tests that reach a library through dlopen alone and by the long-running
// hosts of tests/reliability.
#pragma once

#include <cstdint>

#include "echo_canceller.h"
#include "nn_engine.h"
#include "noise_suppressor.h"
#include "voice_changer.h"

namespace vox_test {

struct VcLibrary {
    void* handle = nullptr;
    int (*init)() = nullptr;
    int (*process)(const short*, short*, const char*) = nullptr;
    decltype(&vc_create) create = nullptr;
    decltype(&vc_process_block) process_block = nullptr;
    decltype(&vc_reset) reset = nullptr;
    decltype(&vc_destroy) destroy = nullptr;
    decltype(&vc_voice_count) voice_count = nullptr;
    decltype(&vc_voice_name) voice_name = nullptr;
    decltype(&vc_voice_delay_samples) voice_delay_samples = nullptr;
    decltype(&vc_status_string) status_string = nullptr;
};
struct NsLibrary {
    void* handle = nullptr;
    int (*open)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t) = nullptr;
    int (*process)(const int16_t*, int16_t*, unsigned) = nullptr;
    int (*process_float32)(const int16_t*, int16_t*, unsigned) = nullptr;
    int (*close)() = nullptr;
    decltype(&ns_create) create = nullptr;
    decltype(&ns_process_block) process_block = nullptr;
    decltype(&ns_process_block_float32) process_block_float32 = nullptr;
    decltype(&ns_reset) reset = nullptr;
    decltype(&ns_destroy) destroy = nullptr;
    decltype(&ns_status_string) status_string = nullptr;
};
struct AecLibrary {
    void* handle = nullptr;
    int (*open)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t) = nullptr;
    int (*process)(const int16_t*, const int16_t*, int16_t*) = nullptr;
    int (*close)() = nullptr;
    decltype(&aec_create) create = nullptr;
    decltype(&aec_process_block) process_block = nullptr;
    decltype(&aec_reset) reset = nullptr;
    decltype(&aec_destroy) destroy = nullptr;
    decltype(&aec_status_string) status_string = nullptr;
};

// dlopen (RTLD_NOW | RTLD_LOCAL) and look up every entry point; a failure
// ends the (child) process with a message (open_library, symbol).
VcLibrary load_voice_changer(const char* path);
NsLibrary load_noise_suppressor(const char* path);
AecLibrary load_echo_canceller(const char* path);

}  // namespace vox_test
