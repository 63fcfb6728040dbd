// The one seam between the spectral code and the FFT library.
//
// AudioFFT computes the unscaled real DFT of 512 samples (negative exponent,
// 257 bins in separate real and imaginary arrays, im[0] = im[256] = 0) and its
// inverse scaled by 1/512, in double precision, rounding to float only at the
// output. The FFTW plans are made once when the library is loaded, so an
// AudioFFT object is a pair of work buffers: constructing and initialising one
// per block call costs nothing and allocates nothing.
#pragma once

#include <cstddef>

namespace audiofft {

namespace detail {
constexpr bool IsPowerOf2(size_t n) { return n != 0 && (n & (n - 1)) == 0; }
}  // namespace detail

class AudioFFT {
public:
    static constexpr size_t kSize = 512;

    AudioFFT() = default;
    AudioFFT(const AudioFFT&) = delete;
    AudioFFT& operator=(const AudioFFT&) = delete;

    // Prepares the object for `size` points. Only 512 is planned; any other
    // size is a programming error and stops the process.
    void init(size_t size);

    // re[k] + j im[k] = sum_n data[n] e^(-j 2 pi k n / 512), k = 0..256.
    void fft(const float* data, float* re, float* im);

    // data[n] = (1/512) * (Hermitian inverse of re, im); im[0] and im[256]
    // are not read; re and im are not changed.
    void ifft(float* data, const float* re, const float* im);

    static constexpr size_t ComplexSize(size_t size) { return size / 2 + 1; }

private:
    // Work buffers, written in full before every read.
    alignas(32) double time_[kSize];
    alignas(32) double freq_[2 * (kSize / 2 + 1)];  // interleaved re, im
    // FFTW plans (fftw_plan), shared and read-only; executing one plan from
    // several threads at once is safe.
    void* forward_ = nullptr;
    void* inverse_ = nullptr;
};

}  // namespace audiofft
