#include "delay_estimator.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

namespace refdelay {
namespace {

// The averages keep this much of their value per 1024-sample block: a time
// constant of about 0.6 s at 16 kHz, long enough that a near-end talker does
// not move the peak, short enough that a new delay wins within a second.
constexpr double kAverageKeep = 0.9;

// Blocks are analysed while the reference window carries the far end:
// mean square above -60 dBFS (in 16-bit units, 32.768^2), and the
// microphone anything but near silence (-70 dBFS).
constexpr double kReferenceActiveMeanSquare = 32.768 * 32.768;
constexpr double kMicrophoneActiveMeanSquare = 10.362 * 10.362;

size_t next_power_of_two(size_t n) {
    size_t p = 1;
    while (p < n) p *= 2;
    return p;
}

double mean_square(const int16_t* samples, size_t count) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return sum / static_cast<double>(count);
}

fftw_complex* as_fftw(std::complex<double>* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

bool DelayEstimator::create(int32_t max_lag_samples, size_t block_samples) {
    destroy();
    max_lag_ = max_lag_samples;
    block_ = block_samples;
    fft_size_ = next_power_of_two(static_cast<size_t>(max_lag_samples) + block_samples);
    bins_ = fft_size_ / 2 + 1;
    time_ = fftw_alloc_real(fft_size_);
    ref_spectrum_ = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(bins_));
    mic_spectrum_ = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(bins_));
    cross_ = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(bins_));
    ref_power_ = fftw_alloc_real(bins_);
    mic_power_ = fftw_alloc_real(bins_);
    if (!time_ || !ref_spectrum_ || !mic_spectrum_ || !cross_ || !ref_power_ || !mic_power_) {
        destroy();
        return false;
    }
    // FFTW_ESTIMATE: the plan is chosen without timing runs, the same on
    // every create. The estimate is a decision, never recorded output, so
    // FFTW's SIMD codelets may serve it.
    const int n = static_cast<int>(fft_size_);
    forward_ = fftw_plan_dft_r2c_1d(n, time_, as_fftw(ref_spectrum_), FFTW_ESTIMATE);
    inverse_ = fftw_plan_dft_c2r_1d(n, as_fftw(mic_spectrum_), time_, FFTW_ESTIMATE);
    if (!forward_ || !inverse_) {
        destroy();
        return false;
    }
    reset();
    return true;
}

void DelayEstimator::destroy() {
    if (forward_) fftw_destroy_plan(static_cast<fftw_plan>(forward_));
    if (inverse_) fftw_destroy_plan(static_cast<fftw_plan>(inverse_));
    forward_ = inverse_ = nullptr;
    fftw_free(time_);
    fftw_free(ref_spectrum_);
    fftw_free(mic_spectrum_);
    fftw_free(cross_);
    fftw_free(ref_power_);
    fftw_free(mic_power_);
    time_ = nullptr;
    ref_spectrum_ = mic_spectrum_ = cross_ = nullptr;
    ref_power_ = mic_power_ = nullptr;
}

void DelayEstimator::reset() {
    std::fill_n(cross_, bins_, std::complex<double>(0.0, 0.0));
    std::fill_n(ref_power_, bins_, 0.0);
    std::fill_n(mic_power_, bins_, 0.0);
}

Analysis DelayEstimator::analyse(const int16_t* ref_window, const int16_t* mic) {
    if (!worth_analysing(ref_window, mic)) return Analysis{};
    transform(ref_window, static_cast<size_t>(max_lag_) + block_, ref_spectrum_);
    transform(mic, block_, mic_spectrum_);
    update_averages();
    correlate();
    return find_peak();
}

bool DelayEstimator::worth_analysing(const int16_t* ref_window, const int16_t* mic) const {
    return mean_square(ref_window, static_cast<size_t>(max_lag_) + block_) >= kReferenceActiveMeanSquare &&
           mean_square(mic, block_) >= kMicrophoneActiveMeanSquare;
}

void DelayEstimator::transform(const int16_t* samples, size_t count, std::complex<double>* spectrum) {
    for (size_t i = 0; i < count; ++i) time_[i] = samples[i];
    std::fill(time_ + count, time_ + fft_size_, 0.0);
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_), time_, as_fftw(spectrum));
}

// S, Pr and Pm, each the running average of its block value. The bias of a
// start from zero cancels in S / sqrt(Pr Pm).
void DelayEstimator::update_averages() {
    constexpr double kNew = 1.0 - kAverageKeep;
    for (size_t k = 0; k < bins_; ++k) {
        const std::complex<double> r = ref_spectrum_[k];
        const std::complex<double> m = mic_spectrum_[k];
        cross_[k] = kAverageKeep * cross_[k] + kNew * (r * std::conj(m));
        ref_power_[k] = kAverageKeep * ref_power_[k] + kNew * std::norm(r);
        mic_power_[k] = kAverageKeep * mic_power_[k] + kNew * std::norm(m);
    }
}

// The weighted cross-spectrum into mic_spectrum_ (no longer needed), and its
// inverse transform, the correlation at offsets 0..fft_size - 1, into time_.
// The DC bin is left out: an offset in either signal says nothing of delay.
void DelayEstimator::correlate() {
    mic_spectrum_[0] = 0.0;
    for (size_t k = 1; k < bins_; ++k) {
        const double power = ref_power_[k] * mic_power_[k];
        mic_spectrum_[k] = power > 0.0 ? cross_[k] / std::sqrt(power) : std::complex<double>(0.0, 0.0);
    }
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_), as_fftw(mic_spectrum_), time_);
}

// Offset m holds lag max_lag - m. Either sign counts: a loudspeaker or
// microphone wired the other way round inverts the echo.
Analysis DelayEstimator::find_peak() const {
    Analysis result;
    result.done = true;
    double peak = -1.0;
    double sum_of_squares = 0.0;
    for (int32_t m = 0; m <= max_lag_; ++m) {
        const double c = time_[m];
        sum_of_squares += c * c;
        if (std::fabs(c) > peak) {
            peak = std::fabs(c);
            result.lag_samples = max_lag_ - m;
        }
    }
    const double rms = std::sqrt(sum_of_squares / static_cast<double>(max_lag_ + 1));
    result.peak_to_rms = rms > 0.0 ? peak / rms : 0.0;
    return result;
}

}  // namespace refdelay
