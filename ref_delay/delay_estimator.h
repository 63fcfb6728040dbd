// The delay from the reference to its echo in the microphone, one block at a
// time: the cross-correlation of the microphone block with the reference
// history over lags 0..max_lag, whitened and weighted by the two signals'
// coherence, from spectra averaged over the analysed blocks.
//
// For a block starting at time t0 the reference window holds samples
// t0 - max_lag .. t0 + block - 1. With R its transform and M that of the
// microphone block (both zero-padded to fft_size >= max_lag + block, so the
// circular correlation has no wrap-around), R conj(M) is the correlation at
// offset m = max_lag - lag. The averages S = E[R conj(M)], Pr = E[|R|^2] and
// Pm = E[|M|^2] make S / sqrt(Pr Pm), a coherence with its phase: bins where
// the echo is strong count fully, bins of noise or of the near-end talker
// count little, and the spectral colour of both signals is removed.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace refdelay {

// One analysis: the lag of the highest correlation and how clearly it stands
// out (its magnitude over the root mean square of the correlation over all
// lags).
struct Analysis {
    bool done = false;  // false: the block was not analysed (reference or microphone too quiet)
    int32_t lag_samples = 0;
    double peak_to_rms = 0.0;
};

class DelayEstimator {
public:
    // All memory and the FFTW plans; false if any of it could not be made.
    bool create(int32_t max_lag_samples, size_t block_samples);
    void destroy();
    ~DelayEstimator() { destroy(); }

    // `ref_window`: max_lag + block reference samples ending with the current
    // block; `mic`: the current block. Analyses only a block whose reference
    // window and microphone both carry signal.
    Analysis analyse(const int16_t* ref_window, const int16_t* mic);

    // Forgets the averages.
    void reset();

private:
    bool worth_analysing(const int16_t* ref_window, const int16_t* mic) const;
    void transform(const int16_t* samples, size_t count, std::complex<double>* spectrum);
    void update_averages();
    void correlate();
    Analysis find_peak() const;

    int32_t max_lag_ = 0;
    size_t block_ = 0;
    size_t fft_size_ = 0;
    size_t bins_ = 0;
    // FFTW's buffers (fftw_malloc, aligned as the plans expect).
    double* time_ = nullptr;                 // fft_size_: transform input, then the correlation
    std::complex<double>* ref_spectrum_ = nullptr;  // bins_
    std::complex<double>* mic_spectrum_ = nullptr;  // bins_, then the weighted cross-spectrum
    std::complex<double>* cross_ = nullptr;         // bins_: S
    double* ref_power_ = nullptr;                   // bins_: Pr
    double* mic_power_ = nullptr;                   // bins_: Pm
    void* forward_ = nullptr;  // fftw_plan, r2c time_ -> spectrum
    void* inverse_ = nullptr;  // fftw_plan, c2r mic_spectrum_ -> time_
};

}  // namespace refdelay
