/*
 * Delays the echo canceller's reference block by block and keeps a record of each change of delay
 * for a report at the end. The constructor turns the options from milliseconds into samples at the
 * run's rate and makes the delay instance. align() then takes the blocks in stream order,
 * comparing the instance's state before and after each one. report() reads the final state and the
 * recorded changes, so it belongs after the last block.
 */
#include "reference_alignment.h"

#include <cmath>
#include <cstdio>

#include "echo_canceller.h"
#include "errors.h"

namespace voxproc {
namespace {

static_assert(VOX_REF_DELAY_BLOCK_SAMPLES == AEC_BLOCK_SAMPLES, "one block serves both");

// Rounds to the nearest sample: 12.5 ms at 16000 Hz gives 200, and 0.1 ms gives 1.6, so 2.
int32_t to_samples(double ms, int rate) { return static_cast<int32_t>(std::lround(ms * rate / 1000.0)); }

VoxRefDelay* make_align(const ReferenceDelayOptions& options, int rate) {
    const int32_t max_samples = to_samples(options.max_delay_ms, rate);
    // The limit is in samples, so the longest delay in milliseconds shrinks as the rate grows: at
    // 48000 Hz it is a third of that at 16000 Hz.
    if (max_samples > VOX_REF_DELAY_LIMIT_MAX_SAMPLES) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "aec: --max-ref-delay: %g ms is more than the %d samples the alignment "
                      "holds at %d Hz (--rate native)",
                      options.max_delay_ms, VOX_REF_DELAY_LIMIT_MAX_SAMPLES, rate);
        throw UsageError(text);
    }
    const int32_t delay = options.delay_ms < 0.0 ? VOX_REF_DELAY_AUTO : to_samples(options.delay_ms, rate);
    VoxRefDelayStatus status = VOX_REF_DELAY_OK;
    // A maximum that rounds to 0 samples is raised to 1, so `--max-ref-delay` 0 still makes an
    // instance.
    VoxRefDelay* align = vox_ref_delay_create(max_samples < 1 ? 1 : max_samples, delay, &status);
    if (align == nullptr && status == VOX_REF_DELAY_ERR_RANGE) {
        throw UsageError("aec: --ref-delay: the delay does not fit the maximum at this rate");
    }
    if (align == nullptr) throw FileError("vox_ref_delay_create", "out of memory for the reference alignment");
    return align;
}

}  // namespace

ReferenceAlignment::ReferenceAlignment(const ReferenceDelayOptions& options, int rate)
    : rate_(rate), align_(make_align(options, rate), vox_ref_delay_destroy) {}

void ReferenceAlignment::align(const int16_t* mic, const int16_t* ref, int16_t* aligned_ref) {
    VoxRefDelayState before{};
    vox_ref_delay_get_state(align_.get(), &before);
    vox_ref_delay_process(align_.get(), mic, ref, aligned_ref);
    VoxRefDelayState after{};
    vox_ref_delay_get_state(align_.get(), &after);
    // The state holds only the current delay, so a change shows as a step of the counter across
    // this one block.
    if (after.delay_changes != before.delay_changes) {
        // The time is where this block starts, since `before` counts the blocks already done; a
        // change in the very first block is at 0 s.
        const double at = static_cast<double>(before.blocks) * VOX_REF_DELAY_BLOCK_SAMPLES / rate_;
        changes_.push_back({at, before.delay_samples, after.delay_samples, after.estimate_samples, after.confidence});
    }
}

void ReferenceAlignment::report(const std::string& reference) const {
    VoxRefDelayState state{};
    vox_ref_delay_get_state(align_.get(), &state);
    if (state.active_reference_blocks == 0) {
        print_error_line(reference,
                         "reference silent throughout (below -60 dBFS): no echo to cancel, the output is "
                         "the microphone as the echo canceller gives it");
        return;
    }
    char line[200];
    if (!state.automatic) {
        int n = std::snprintf(line, sizeof line, "reference delay %.1f ms as given", ms(state.delay_samples));
        // A negative estimate means there is none, and the line then ends after the given delay.
        if (state.estimate_samples >= 0 && n > 0) {
            std::snprintf(line + n, sizeof line - n, " (estimated: %.1f ms)", ms(state.estimate_samples));
        }
        print_error_line("aec", line);
        return;
    }
    bool first = true;
    for (const Change& change : changes_) {
        int n = 0;
        if (first) {
            n = std::snprintf(line, sizeof line,
                              "reference delay estimated at %.1f ms (confidence %.2f), in use from "
                              "%.2f s",
                              ms(change.to_samples), change.confidence, change.at_seconds);
        } else {
            n = std::snprintf(line, sizeof line,
                              "reference delay changed from %.1f to %.1f ms at %.2f s (confidence "
                              "%.2f)",
                              ms(change.from_samples), ms(change.to_samples), change.at_seconds, change.confidence);
        }
        // The echo past the maximum: the reference gets the maximum, the
        // canceller the rest.
        if (change.estimate_samples > change.to_samples && n > 0 && static_cast<size_t>(n) < sizeof line) {
            // n is the length the whole text needed, so the test above keeps `sizeof line - n`
            // from wrapping round when the line was cut.
            std::snprintf(line + n, sizeof line - n, "; the echo at %.1f ms, past the maximum",
                          ms(change.estimate_samples));
        }
        print_error_line("aec", line);
        first = false;
    }
    // No change: no echo found, or the echo already in line with the
    // reference (an estimate within a millisecond of 0). The reference went
    // in undelayed, and a run with nothing to report prints nothing.
}

}  // namespace voxproc
