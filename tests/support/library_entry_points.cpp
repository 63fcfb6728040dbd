/*
 * Fills one table of function pointers per library. Each loader opens the library first, then
 * looks every name up through that handle, so the returned table has no null entries: a failed
 * open or lookup ends the process instead. Nothing here closes the handle, which passes to the
 * caller inside the struct.
 */
#include "library_entry_points.h"

#include "child_process.h"

namespace vox_test {
namespace {

// Takes Fn from the field, so the cast follows the field's declared type. dlsym knows nothing of
// types: a declaration that differs from the library's function compiles and goes wrong only when
// called.
template <typename Fn>
void bind(void* handle, Fn& entry, const char* name) {
    entry = reinterpret_cast<Fn>(symbol(handle, name));
}

}  // namespace

VcLibrary load_voice_changer(const char* path) {
    VcLibrary lib;
    lib.handle = open_library(path);
    bind(lib.handle, lib.init, "vc_init");
    bind(lib.handle, lib.process, "vc_process");
    bind(lib.handle, lib.create, "vc_create");
    bind(lib.handle, lib.process_block, "vc_process_block");
    bind(lib.handle, lib.reset, "vc_reset");
    bind(lib.handle, lib.destroy, "vc_destroy");
    bind(lib.handle, lib.voice_count, "vc_voice_count");
    bind(lib.handle, lib.voice_name, "vc_voice_name");
    bind(lib.handle, lib.voice_delay_samples, "vc_voice_delay_samples");
    bind(lib.handle, lib.status_string, "vc_status_string");
    return lib;
}

NsLibrary load_noise_suppressor(const char* path) {
    NsLibrary lib;
    lib.handle = open_library(path);
    bind(lib.handle, lib.open, "audio_net_ns_open");
    // Lookup is by exact string, so the spelling here has to match the exported name letter for
    // letter.
    bind(lib.handle, lib.process, "audio_net_ns_prcess");
    bind(lib.handle, lib.process_float32, "audio_net_ns_prcess_float32");
    bind(lib.handle, lib.close, "audio_net_close");
    bind(lib.handle, lib.create, "ns_create");
    bind(lib.handle, lib.process_block, "ns_process_block");
    bind(lib.handle, lib.process_block_float32, "ns_process_block_float32");
    bind(lib.handle, lib.reset, "ns_reset");
    bind(lib.handle, lib.destroy, "ns_destroy");
    bind(lib.handle, lib.status_string, "ns_status_string");
    return lib;
}

AecLibrary load_echo_canceller(const char* path) {
    AecLibrary lib;
    lib.handle = open_library(path);
    bind(lib.handle, lib.open, "audio_net_aec_open");
    bind(lib.handle, lib.process, "audio_net_aec_prcess");
    bind(lib.handle, lib.close, "audio_net_aec_close");
    bind(lib.handle, lib.create, "aec_create");
    bind(lib.handle, lib.process_block, "aec_process_block");
    bind(lib.handle, lib.reset, "aec_reset");
    bind(lib.handle, lib.destroy, "aec_destroy");
    bind(lib.handle, lib.status_string, "aec_status_string");
    return lib;
}

}  // namespace vox_test
