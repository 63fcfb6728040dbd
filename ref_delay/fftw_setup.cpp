#include "fftw_setup.h"

#include <dlfcn.h>
#include <fftw3.h>

namespace refdelay {
namespace {

// Keeps the shared object that holds `function` loaded until the process
// ends: FFTW never frees its planner, and the planner's thread-safety hooks
// point into libfftw3_threads, which must not be unloaded while libfftw3
// stays (the libraries' audio_fft.cpp does the same).
void keep_loaded(const void* function) {
    Dl_info info;
    if (dladdr(function, &info) && info.dli_fname) dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

bool make_planner_thread_safe() {
    keep_loaded(reinterpret_cast<const void*>(&fftw_execute_dft_r2c));
    keep_loaded(reinterpret_cast<const void*>(&fftw_make_planner_thread_safe));
    fftw_make_planner_thread_safe();
    return true;
}

// At load, before any create can run.
const bool planner_thread_safe = make_planner_thread_safe();

}  // namespace

bool fftw_ready() { return planner_thread_safe; }

}  // namespace refdelay
