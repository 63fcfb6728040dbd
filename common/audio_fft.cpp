#include "audio_fft.h"

#include <dlfcn.h>
#include <fftw3.h>

#include <cstdio>
#include <cstdlib>

#include "fma_clones.h"

namespace audiofft {
namespace {

// Keeps the shared object that holds `function` loaded until the process
// ends. FFTW never frees its planner and tables, so every unload of
// libfftw3 would leak them (about 160 KB per load of the last library of
// ours that uses it), and the planner's thread-safety hooks point into
// libfftw3_threads, which must not go away while libfftw3 stays.
void keep_loaded(const void* function) {
    Dl_info info;
    if (dladdr(function, &info) && info.dli_fname) dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Plans for the one transform size, made when the library is loaded.
// FFTW_ESTIMATE picks the plan without timing it, and FFTW_NO_SIMD keeps to
// scalar codelets: together they give the same bits on every run and on both
// x86-64 and 32-bit ARM. The planner is made thread-safe first because a host
// may load two of our libraries from two threads, or plan with FFTW itself.
struct Plans {
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;

    Plans() {
        keep_loaded(reinterpret_cast<const void*>(&fftw_execute_dft_r2c));
        keep_loaded(reinterpret_cast<const void*>(&fftw_make_planner_thread_safe));
        fftw_make_planner_thread_safe();
        constexpr int n = static_cast<int>(AudioFFT::kSize);
        double* time = fftw_alloc_real(n);
        fftw_complex* freq = fftw_alloc_complex(n / 2 + 1);
        if (time && freq) {
            const unsigned flags = FFTW_ESTIMATE | FFTW_NO_SIMD;
            forward = fftw_plan_dft_r2c_1d(n, time, freq, flags);
            inverse = fftw_plan_dft_c2r_1d(n, freq, time, flags);
        }
        fftw_free(time);
        fftw_free(freq);
    }
    ~Plans() {
        if (forward) fftw_destroy_plan(forward);
        if (inverse) fftw_destroy_plan(inverse);
    }
};

// Made on first use, which is at load: the static below touches it during the
// library's static initialisation, and a stream object that another
// translation unit constructs at load may reach it even earlier.
const Plans& plans() {
    static const Plans made;
    return made;
}
const Plans& made_at_load = plans();

[[noreturn]] void fail(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

void AudioFFT::init(size_t size) {
    if (!detail::IsPowerOf2(size)) fail("AudioFFT: detail::IsPowerOf2(size)");
    if (size != kSize) fail("AudioFFT: only 512-point transforms are planned");
    const Plans& made = plans();
    if (!made.forward || !made.inverse) fail("AudioFFT: FFTW planning failed at load");
    forward_ = made.forward;
    inverse_ = made.inverse;
}

// The copies in and out of the double-precision buffers are exact widenings
// and roundings; the FMA versions only use the wider vectors.
VOX_FMA_CLONES void AudioFFT::fft(const float* data, float* re, float* im) {
    if (!forward_) fail("AudioFFT: fft before init");
    for (size_t n = 0; n < kSize; ++n) time_[n] = data[n];
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_), time_, reinterpret_cast<fftw_complex*>(freq_));
    for (size_t k = 0; k <= kSize / 2; ++k) {
        re[k] = static_cast<float>(freq_[2 * k]);
        im[k] = static_cast<float>(freq_[2 * k + 1]);
    }
    im[0] = 0.0f;
    im[kSize / 2] = 0.0f;
}

VOX_FMA_CLONES void AudioFFT::ifft(float* data, const float* re, const float* im) {
    if (!inverse_) fail("AudioFFT: ifft before init");
    for (size_t k = 0; k <= kSize / 2; ++k) {
        freq_[2 * k] = re[k];
        freq_[2 * k + 1] = im[k];
    }
    freq_[1] = 0.0;  // the DC and Nyquist imaginary parts are not read
    freq_[kSize + 1] = 0.0;
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_), reinterpret_cast<fftw_complex*>(freq_), time_);
    constexpr double kScale = 1.0 / static_cast<double>(kSize);
    for (size_t n = 0; n < kSize; ++n) data[n] = static_cast<float>(time_[n] * kScale);
}

}  // namespace audiofft
