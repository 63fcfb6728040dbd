// Turns the estimator's analyses into an estimate: a lag is trusted when its
// peak stands clearly above the correlation's spread, and becomes the
// estimate when a few trusted analyses in a row agree on it and it is more
// than a millisecond from the estimate before. Double talk and far-end pauses lower or
// stop the analyses; they never move the delay.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "delay_estimator.h"

namespace refdelay {

// The peak-to-rms ratio from which a peak is trusted. Over the 4449 half-rate
// lags of the default search (540 ms), unrelated signals (a near-end talker
// without echo) reach 11-14 at most; an echo through a room gives 25-30 (a
// single clean path at most sqrt(4449), about 67), still 18-22 under a
// near-end talker twice as loud.
constexpr double kTrustedPeakToRms = 15.0;
// Trusted analyses in a row that must agree before the first estimate, and
// before a move from an estimate. The first comes sooner: until then the
// reference goes through undelayed, and every block of echo the canceller
// sees against a reference out of line costs it seconds of convergence
// later; the trusted ratio alone keeps unrelated signals out.
constexpr int kAgreeingForFirst = 2;
constexpr int kAgreeingForMove = 3;
// Leaving an estimate takes a peak this many times the correlation still
// left at the estimate: after a real change the old lag's correlation fades
// to the noise, while a near-end talker lowers every lag alike.
constexpr double kMoveRatio = 1.5;

// The confidence reported for a peak-to-rms ratio: 0.5 at the trusted
// ratio, towards 1 above.
inline float confidence_of(double peak_to_rms) {
    return static_cast<float>(peak_to_rms / (peak_to_rms + kTrustedPeakToRms));
}

class DelayTracker {
public:
    // Takes one analysis. Returns true when estimate() has changed.
    bool take(const Analysis& analysis) {
        if (!analysis.done) return false;
        confidence_ = confidence_of(analysis.peak_to_rms);
        if (!analysis.in_range || analysis.peak_to_rms < kTrustedPeakToRms ||
            (estimate_ >= 0 && analysis.peak < kMoveRatio * analysis.at_known_lag &&
             std::abs(analysis.lag_samples - estimate_) > kSameLagSamples)) {
            agreeing_ = 0;
            return false;
        }
        if (agreeing_ > 0 && std::abs(analysis.lag_samples - candidate_) <= kSameLagSamples) {
            ++agreeing_;
        } else {
            agreeing_ = 1;
        }
        candidate_ = analysis.lag_samples;
        if (agreeing_ < (estimate_ < 0 ? kAgreeingForFirst : kAgreeingForMove)) return false;
        if (estimate_ >= 0 && std::abs(candidate_ - estimate_) <= kSameLagSamples) return false;
        estimate_ = candidate_;
        return true;
    }

    // The latest trusted, agreed lag; -1 before the first.
    int32_t estimate() const { return estimate_; }
    float confidence() const { return confidence_; }

    void reset() { *this = DelayTracker(); }

private:
    int32_t candidate_ = 0;  // the lag of the latest trusted analysis
    int agreeing_ = 0;       // trusted analyses in a row within kSameLagSamples of each other
    int32_t estimate_ = -1;
    float confidence_ = 0.0f;
};

}  // namespace refdelay
