// voxproc's use of the reference alignment (vox_ref_delay.h) in front of the
// echo canceller: the reference delayed by a given or estimated delay, and
// what happened told on stderr after the run, a line per event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vox_ref_delay.h"

namespace voxproc {

// --ref-delay: a fixed delay in milliseconds, or below 0 for auto.
struct ReferenceDelayOptions {
    double delay_ms = -1.0;
    double max_delay_ms = VOX_REF_DELAY_DEFAULT_MAX_SAMPLES / 16.0;
};

constexpr double kMaxRefDelayLimitMs = VOX_REF_DELAY_LIMIT_MAX_SAMPLES / 16.0;
// How much further auto looks for the echo (the room's direct path).
constexpr double kRefDelaySearchMarginMs = VOX_REF_DELAY_SEARCH_MARGIN_SAMPLES / 16.0;

class ReferenceAlignment {
public:
    // At the rate the echo canceller runs at. Throws UsageError when a delay
    // does not fit at that rate, FileError when the instance cannot be made.
    ReferenceAlignment(const ReferenceDelayOptions& options, int rate);

    // One block: `aligned_ref` gets the delayed reference.
    void align(const int16_t* mic, const int16_t* ref, int16_t* aligned_ref);

    // The estimate and its changes, or that the reference was silent; one
    // line each on stderr, `reference` naming the file. Nothing when the
    // delay never changed from 0 (no echo found, or already in line).
    void report(const std::string& reference) const;

private:
    struct Change {
        double at_seconds;
        int32_t from_samples;
        int32_t to_samples;
        int32_t estimate_samples;  // beyond to_samples when the echo lies past the maximum
        float confidence;
    };

    double ms(int32_t samples) const { return 1000.0 * samples / rate_; }

    int rate_;
    std::unique_ptr<VoxRefDelay, void (*)(VoxRefDelay*)> align_;
    uint32_t changes_seen_ = 0;
    std::vector<Change> changes_;
};

}  // namespace voxproc
