// The delay from the reference to its echo in the microphone, one block at a
// time: the cross-correlation of the microphone block with the reference
// history over lags 0..max_lag, whitened and weighted by the two signals'
// coherence, from spectra averaged over the analysed blocks. It runs at half
// the rate (half_rate.h); lags come back in samples of the full rate.
//
// At half rate, for a block starting at time t0 the reference window holds
// samples t0 - max_lag .. t0 + block - 1. With R its transform and M that of
// the microphone block (both zero-padded to fft_size >= max_lag + block +
// the guard, so the circular correlation has no wrap-around), R conj(M) is
// the correlation at offset m = max_lag - lag. The averages S = E[R conj(M)],
// Pr = E[|R|^2] and Pm = E[|M|^2] make S / sqrt(Pr Pm), a coherence with its
// phase: bins where the echo is strong count fully, bins of noise or of the
// near-end talker count little, and the spectral colour of both signals is
// removed. Each lag's value is then divided by the square root of the
// reference energy it covers (averaged alike), so that lags the reference
// has hardly covered (silence in the history, the start of the stream,
// far-end onsets) neither stand out nor hide the peak.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "half_rate.h"

namespace refdelay {

// Lags this close (1 ms at 16 kHz) count as the same delay.
constexpr int32_t kSameLagSamples = 16;

// One analysis, in samples of the full rate: the lag of the highest
// correlation and how clearly it stands out (its magnitude over the root
// mean square of the correlation over the lags the reference covers), and
// the correlation near the lag asked about.
struct Analysis {
    bool done = false;      // false: not analysed (reference or microphone too quiet)
    bool in_range = false;  // the peak lies within 0..max_lag, not among the guard lags
    int32_t lag_samples = 0;
    double peak = 0.0;
    double peak_to_rms = 0.0;
    double at_known_lag = 0.0;  // the largest magnitude within kSameLagSamples of known_lag
};

class DelayEstimator {
public:
    // All memory and the FFTW plans; false if any of it could not be made.
    bool create(int32_t max_lag_samples, size_t block_samples);
    void destroy();
    ~DelayEstimator() { destroy(); }

    // Takes the current block of both signals (full rate) into the
    // histories and analyses it if the reference window and the microphone
    // both carry signal. `known_lag`: a lag whose correlation to report
    // beside the peak's (-1: none).
    Analysis analyse(const int16_t* ref_block, const int16_t* mic_block, int32_t known_lag);

    // Forgets the histories and the averages.
    void reset();

private:
    bool worth_analysing() const;
    void transform(const double* samples, size_t count, std::complex<double>* spectrum);
    void update_averages();
    void correlate();
    // Lags at half rate from -kGuardLags to lags_ + kGuardLags.
    bool covered(int32_t lag) const;
    double normalised_correlation(int32_t lag, double energy_floor) const;
    Analysis find_peak(int32_t known_lag) const;

    int32_t max_lag_ = 0;  // full rate
    int32_t lags_ = 0;     // half rate: the largest lag searched
    size_t block_ = 0;     // half rate
    size_t window_ = 0;    // half rate: lags_ + block_
    size_t fft_size_ = 0;
    size_t bins_ = 0;
    HalfRate ref_half_, mic_half_;
    std::vector<double> ref_window_;  // window_ reference samples at half rate, the current block last
    std::vector<double> mic_block_;   // block_ microphone samples at half rate
    // FFTW's buffers (fftw_malloc, aligned as the plans expect).
    double* time_ = nullptr;                        // fft_size_: transform input, then the correlation
    std::complex<double>* ref_spectrum_ = nullptr;  // bins_
    std::complex<double>* mic_spectrum_ = nullptr;  // bins_, then the weighted cross-spectrum
    std::complex<double>* cross_ = nullptr;         // bins_: S
    double* ref_power_ = nullptr;                   // bins_: Pr
    double* mic_power_ = nullptr;                   // bins_: Pm
    double* taper_ = nullptr;                       // the windows' fade-in (and, reversed, fade-out)
    // For each lag from -kGuardLags, the average energy of the reference
    // samples that lag puts under the microphone block: the correlation's
    // scale there, and zero where it has nothing to go on.
    double* lag_energy_ = nullptr;
    double* prefix_energy_ = nullptr;  // window_ + 1 running sums of the window's squares
    double average_weight_ = 0.0;      // the sum of the averages' weights so far (1 - keep^n)
    void* forward_ = nullptr;          // fftw_plan, r2c time_ -> spectrum
    void* inverse_ = nullptr;          // fftw_plan, c2r mic_spectrum_ -> time_
};

}  // namespace refdelay
