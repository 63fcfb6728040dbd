#include "half_rate.h"

#include <algorithm>
#include <cmath>

namespace refdelay {
namespace {

// Cut-off at 0.22 of the full rate (3.5 kHz at 16 kHz): what folds back from
// above the new Nyquist frequency is attenuated by the Blackman window's
// stop band.
constexpr double kCutoff = 0.22;

}  // namespace

void HalfRate::create(size_t block_samples) {
    block_ = block_samples;
    taps_.resize(kTaps);
    const double centre = (kTaps - 1) / 2.0;
    double sum = 0.0;
    for (size_t t = 0; t < kTaps; ++t) {
        const double x = static_cast<double>(t) - centre;
        const double sinc = x == 0.0 ? 2.0 * kCutoff : std::sin(2.0 * M_PI * kCutoff * x) / (M_PI * x);
        const double phase = 2.0 * M_PI * static_cast<double>(t) / (kTaps - 1);
        const double blackman = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
        taps_[t] = sinc * blackman;
        sum += taps_[t];
    }
    for (double& tap : taps_) tap /= sum;  // unit gain at DC
    extended_.assign(kTaps - 1 + block_samples, 0.0);
}

void HalfRate::process(const int16_t* in, double* out) {
    std::copy(extended_.end() - static_cast<long>(kTaps - 1), extended_.end(), extended_.begin());
    for (size_t n = 0; n < block_; ++n) extended_[kTaps - 1 + n] = in[n];
    for (size_t j = 0; j < block_ / 2; ++j) {
        const double* x = extended_.data() + 2 * j;  // x[kTaps - 1] is input sample 2j
        double sum = 0.0;
        for (size_t t = 0; t < kTaps; ++t) sum += taps_[t] * x[kTaps - 1 - t];
        out[j] = sum;
    }
}

void HalfRate::reset() { std::fill(extended_.begin(), extended_.end(), 0.0); }

}  // namespace refdelay
