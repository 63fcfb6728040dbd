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
// count little, and the spectral colour of both signals is removed. Each
// lag's value is then divided by the square root of the reference energy it
// covers (averaged alike), so that lags the reference has hardly covered
// (silence in the history, the start of the stream, far-end onsets) neither
// stand out nor hide the peak.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace refdelay {

// Lags this far outside 0..max_lag are correlated too: a peak there (a
// near-end sound that leads the reference, an echo later than the maximum)
// is reported as outside the range instead of as a peak at its edge.
constexpr int32_t kGuardLagSamples = 64;

// One analysis: the lag of the highest correlation and how clearly it stands
// out (its magnitude over the root mean square of the correlation over the
// lags the reference covers), and the correlation at the lag asked about.
struct Analysis {
    bool done = false;  // false: the block was not analysed (reference or microphone too quiet)
    bool in_range = false;  // the peak lies within 0..max_lag
    int32_t lag_samples = 0;
    double peak = 0.0;
    double peak_to_rms = 0.0;
    double at_known_lag = 0.0;  // the largest magnitude within kSameLagSamples of known_lag
};

// Lags this close (1 ms at 16 kHz) count as the same delay.
constexpr int32_t kSameLagSamples = 16;

class DelayEstimator {
public:
    // All memory and the FFTW plans; false if any of it could not be made.
    bool create(int32_t max_lag_samples, size_t block_samples);
    void destroy();
    ~DelayEstimator() { destroy(); }

    // `ref_window`: max_lag + block reference samples ending with the current
    // block; `mic`: the current block. Analyses only a block whose reference
    // window and microphone both carry signal. `known_lag`: a lag whose
    // correlation to report beside the peak's (-1: none).
    Analysis analyse(const int16_t* ref_window, const int16_t* mic, int32_t known_lag);

    // Forgets the averages.
    void reset();

private:
    bool worth_analysing(const int16_t* ref_window, const int16_t* mic) const;
    void transform(const int16_t* samples, size_t count, std::complex<double>* spectrum);
    void update_averages(const int16_t* ref_window);
    void correlate();
    // Lags from -kGuardLagSamples to max_lag + kGuardLagSamples.
    bool covered(int32_t lag) const;
    // The correlation at `lag` over the root of the reference energy there.
    double normalised_correlation(int32_t lag, double energy_floor) const;
    Analysis find_peak(int32_t known_lag) const;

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
    // For each lag from -kGuardLagSamples, the average energy of the
    // reference samples that lag puts under the microphone block: the
    // correlation's scale there, and zero where it has nothing to go on.
    double* lag_energy_ = nullptr;
    double* prefix_energy_ = nullptr;  // max_lag + block + 1 running sums of the window's squares
    double* taper_ = nullptr;          // the windows' fade-in (and, reversed, fade-out)
    double average_weight_ = 0.0;      // the sum of the averages' weights so far (1 - keep^n)
    void* forward_ = nullptr;  // fftw_plan, r2c time_ -> spectrum
    void* inverse_ = nullptr;  // fftw_plan, c2r mic_spectrum_ -> time_
};

}  // namespace refdelay
