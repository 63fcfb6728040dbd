#include "delay_estimator.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

namespace refdelay {
namespace {

// The averages keep this much of their value per block (1024 samples at
// 16 kHz): a time constant of about 0.4 s, long enough that a near-end
// talker does not move the peak and that unrelated signals stay below the
// trusted ratio (delay_tracker.h), short enough that a change of delay is
// followed within about a second of far-end speech.
constexpr double kAverageKeep = 0.85;

// Blocks are analysed while the reference window carries the far end:
// mean square above -60 dBFS (in 16-bit units, 32.768^2), and the
// microphone anything but near silence (-70 dBFS).
constexpr double kReferenceActiveMeanSquare = 32.768 * 32.768;
constexpr double kMicrophoneActiveMeanSquare = 10.362 * 10.362;

// Lags this far (half rate: 8 ms at 16 kHz) outside 0..max_lag are
// correlated too: a peak there (a near-end sound that leads the reference,
// an echo later than the maximum) is reported as outside the range instead
// of as a peak at its edge.
constexpr int32_t kGuardLags = 64;

// Both windows fade in and out over this many samples (half rate: 8 ms).
// Cut off square, their edges are broadband steps that the whitening would
// raise above voiced speech, and the edges line up with each other at lags
// 0 and max_lag.
constexpr size_t kTaperSamples = 64;

size_t next_power_of_two(size_t n) {
    size_t p = 1;
    while (p < n) p *= 2;
    return p;
}

double mean_square(const double* samples, size_t count) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
    return sum / static_cast<double>(count);
}

fftw_complex* as_fftw(std::complex<double>* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

bool DelayEstimator::create(int32_t max_lag_samples, size_t block_samples) {
    destroy();
    max_lag_ = max_lag_samples;
    lags_ = (max_lag_samples + 1) / 2;
    block_ = block_samples / 2;
    window_ = static_cast<size_t>(lags_) + block_;
    // Room for the guard lags on both sides without wrap-around.
    fft_size_ = next_power_of_two(window_ + kGuardLags);
    bins_ = fft_size_ / 2 + 1;
    const size_t lag_slots = static_cast<size_t>(lags_) + 2 * kGuardLags + 1;
    try {
        ref_half_.create(block_samples);
        mic_half_.create(block_samples);
        ref_window_.assign(window_, 0.0);
        mic_block_.assign(block_, 0.0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    time_ = fftw_alloc_real(fft_size_);
    ref_spectrum_ = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(bins_));
    mic_spectrum_ = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(bins_));
    cross_ = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(bins_));
    ref_power_ = fftw_alloc_real(bins_);
    mic_power_ = fftw_alloc_real(bins_);
    taper_ = fftw_alloc_real(kTaperSamples);
    lag_energy_ = fftw_alloc_real(lag_slots);
    prefix_energy_ = fftw_alloc_real(window_ + 1);
    if (!time_ || !ref_spectrum_ || !mic_spectrum_ || !cross_ || !ref_power_ || !mic_power_ || !taper_ ||
        !lag_energy_ || !prefix_energy_) {
        destroy();
        return false;
    }
    for (size_t i = 0; i < kTaperSamples; ++i) {
        taper_[i] = 0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(i) + 0.5) / kTaperSamples);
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
    for (double* p : {time_, ref_power_, mic_power_, taper_, lag_energy_, prefix_energy_}) fftw_free(p);
    for (std::complex<double>* p : {ref_spectrum_, mic_spectrum_, cross_}) fftw_free(p);
    time_ = ref_power_ = mic_power_ = taper_ = lag_energy_ = prefix_energy_ = nullptr;
    ref_spectrum_ = mic_spectrum_ = cross_ = nullptr;
}

void DelayEstimator::reset() {
    ref_half_.reset();
    mic_half_.reset();
    std::fill(ref_window_.begin(), ref_window_.end(), 0.0);
    std::fill(mic_block_.begin(), mic_block_.end(), 0.0);
    std::fill_n(cross_, bins_, std::complex<double>(0.0, 0.0));
    std::fill_n(ref_power_, bins_, 0.0);
    std::fill_n(mic_power_, bins_, 0.0);
    std::fill_n(lag_energy_, static_cast<size_t>(lags_) + 2 * kGuardLags + 1, 0.0);
    average_weight_ = 0.0;
}

Analysis DelayEstimator::analyse(const int16_t* ref_block, const int16_t* mic_block, int32_t known_lag) {
    std::copy(ref_window_.begin() + static_cast<long>(block_), ref_window_.end(), ref_window_.begin());
    ref_half_.process(ref_block, ref_window_.data() + lags_);
    mic_half_.process(mic_block, mic_block_.data());
    if (!worth_analysing()) return Analysis{};
    transform(ref_window_.data(), window_, ref_spectrum_);
    transform(mic_block_.data(), block_, mic_spectrum_);
    update_averages();
    correlate();
    return find_peak(known_lag);
}

bool DelayEstimator::worth_analysing() const {
    return mean_square(ref_window_.data(), window_) >= kReferenceActiveMeanSquare &&
           mean_square(mic_block_.data(), block_) >= kMicrophoneActiveMeanSquare;
}

void DelayEstimator::transform(const double* samples, size_t count, std::complex<double>* spectrum) {
    std::copy(samples, samples + count, time_);
    for (size_t i = 0; i < kTaperSamples; ++i) {
        time_[i] *= taper_[i];
        time_[count - 1 - i] *= taper_[i];
    }
    std::fill(time_ + count, time_ + fft_size_, 0.0);
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_), time_, as_fftw(spectrum));
}

// S, Pr, Pm and the lag energies, each the running average of its block
// value. The bias of a start from zero cancels in S / sqrt(Pr Pm); for the
// lag energies average_weight_ keeps it.
void DelayEstimator::update_averages() {
    constexpr double kNew = 1.0 - kAverageKeep;
    // Interleaved re, im; written out so that the loop vectorises (the
    // library's complex product keeps an infinity check per bin).
    const double* r = reinterpret_cast<const double*>(ref_spectrum_);
    const double* m = reinterpret_cast<const double*>(mic_spectrum_);
    double* cross = reinterpret_cast<double*>(cross_);
    for (size_t k = 0; k < bins_; ++k) {
        const double rr = r[2 * k], ri = r[2 * k + 1], mr = m[2 * k], mi = m[2 * k + 1];
        cross[2 * k] = kAverageKeep * cross[2 * k] + kNew * (rr * mr + ri * mi);  // r conj(m)
        cross[2 * k + 1] = kAverageKeep * cross[2 * k + 1] + kNew * (ri * mr - rr * mi);
        ref_power_[k] = kAverageKeep * ref_power_[k] + kNew * (rr * rr + ri * ri);
        mic_power_[k] = kAverageKeep * mic_power_[k] + kNew * (mr * mr + mi * mi);
    }
    // Lag l puts window samples lags - l .. lags - l + block - 1 under the
    // microphone block; samples outside the window count as silence.
    const int32_t window = static_cast<int32_t>(window_);
    prefix_energy_[0] = 0.0;
    for (int32_t i = 0; i < window; ++i) prefix_energy_[i + 1] = prefix_energy_[i] + ref_window_[i] * ref_window_[i];
    for (int32_t lag = -kGuardLags; lag <= lags_ + kGuardLags; ++lag) {
        const int32_t first = std::clamp(lags_ - lag, 0, window);
        const int32_t end = std::clamp(lags_ - lag + static_cast<int32_t>(block_), 0, window);
        double& energy = lag_energy_[lag + kGuardLags];
        energy = kAverageKeep * energy + kNew * (prefix_energy_[end] - prefix_energy_[first]);
    }
    average_weight_ = kAverageKeep * average_weight_ + kNew;
}

// The weighted cross-spectrum into mic_spectrum_ (no longer needed), and its
// inverse transform, the correlation at offsets 0..fft_size - 1, into time_.
// The DC bin is left out: an offset in either signal says nothing of delay.
void DelayEstimator::correlate() {
    const double* cross = reinterpret_cast<const double*>(cross_);
    double* weighted = reinterpret_cast<double*>(mic_spectrum_);
    weighted[0] = weighted[1] = 0.0;
    for (size_t k = 1; k < bins_; ++k) {
        const double power = ref_power_[k] * mic_power_[k];
        const double scale = power > 0.0 ? 1.0 / std::sqrt(power) : 0.0;
        weighted[2 * k] = cross[2 * k] * scale;
        weighted[2 * k + 1] = cross[2 * k + 1] * scale;
    }
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_), as_fftw(mic_spectrum_), time_);
}

// A lag counts as covered when on average at least a block at -60 dBFS lay
// under the microphone at it.
bool DelayEstimator::covered(int32_t lag) const {
    const double enough = kReferenceActiveMeanSquare * static_cast<double>(block_) * average_weight_;
    const double energy = lag_energy_[lag + kGuardLags];
    return energy >= enough && energy > 0.0;
}

// Offset m = lags - lag of the correlation holds lag `lag`; the guard lags
// beyond the largest are at the end of the transform, wrapped round. The
// divisor has a floor at a quarter of the covered lags' mean energy: at a
// lag the reference has only partly covered, the whitening's spread from
// well-covered neighbours would otherwise be raised.
double DelayEstimator::normalised_correlation(int32_t lag, double energy_floor) const {
    const int32_t m = lags_ - lag;
    const size_t offset = m >= 0 ? static_cast<size_t>(m) : fft_size_ - static_cast<size_t>(-m);
    return time_[offset] / std::sqrt(std::max(lag_energy_[lag + kGuardLags], energy_floor));
}

// Either sign counts: a loudspeaker or microphone wired the other way round
// inverts the echo. The spread is taken over the covered lags only. The peak
// is placed between half-rate lags by a parabola through it and its two
// neighbours, and given in samples of the full rate.
Analysis DelayEstimator::find_peak(int32_t known_lag) const {
    const int32_t first = -kGuardLags, last = lags_ + kGuardLags;
    double covered_energy = 0.0;
    int32_t covered_lags = 0;
    for (int32_t lag = first; lag <= last; ++lag) {
        if (!covered(lag)) continue;
        covered_energy += lag_energy_[lag + kGuardLags];
        ++covered_lags;
    }
    if (covered_lags == 0) return Analysis{};
    const double energy_floor = 0.25 * covered_energy / covered_lags;
    auto magnitude = [&](int32_t lag) {
        return lag >= first && lag <= last && covered(lag) ? std::fabs(normalised_correlation(lag, energy_floor)) : 0.0;
    };

    Analysis result;
    const int32_t known_half = known_lag >= 0 ? known_lag / 2 : -1;
    int32_t peak_lag = 0;
    double sum_of_squares = 0.0;
    for (int32_t lag = first; lag <= last; ++lag) {
        if (!covered(lag)) continue;
        const double c = std::fabs(normalised_correlation(lag, energy_floor));
        sum_of_squares += c * c;
        if (c > result.peak) {
            result.peak = c;
            peak_lag = lag;
        }
        if (known_half >= 0 && std::abs(lag - known_half) <= kSameLagSamples / 2) {
            result.at_known_lag = std::max(result.at_known_lag, c);
        }
    }
    const double before = magnitude(peak_lag - 1), after = magnitude(peak_lag + 1);
    const double curvature = before - 2.0 * result.peak + after;
    const double offset = curvature < 0.0 ? std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5) : 0.0;
    result.lag_samples = static_cast<int32_t>(std::lround(2.0 * (peak_lag + offset)));
    result.done = true;
    result.in_range = result.lag_samples >= 0 && result.lag_samples <= max_lag_;
    result.lag_samples = std::clamp(result.lag_samples, 0, max_lag_);
    result.peak_to_rms = sum_of_squares > 0.0 ? result.peak / std::sqrt(sum_of_squares / covered_lags) : 0.0;
    return result;
}

}  // namespace refdelay
