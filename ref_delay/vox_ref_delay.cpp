// The C entry points of vox_ref_delay.h: an instance is the reference's delay
// line, the estimator and the tracker, with the delay in use.
#include "vox_ref_delay.h"

#include <algorithm>
#include <new>

#include "delay_estimator.h"
#include "delay_tracker.h"
#include "export.h"
#include "fftw_setup.h"
#include "reference_delay_line.h"

// The first member group holds the settings, which a reset leaves alone; the counters, the delay
// in use and the three processing objects are stream state, which start_state clears.
struct VoxRefDelay {
    int32_t max_delay_samples = 0;
    bool automatic = true;
    int32_t fixed_delay_samples = 0;  // when not automatic
    int32_t delay_samples = 0;        // in use for the latest block
    // Counts blocks whose delay differs from the block before, not calls that set a delay.
    uint32_t delay_changes = 0;
    uint64_t blocks = 0;
    uint64_t active_reference_blocks = 0;
    refdelay::ReferenceDelayLine line;
    refdelay::DelayEstimator estimator;
    refdelay::DelayTracker tracker;
};

namespace {

constexpr size_t kBlock = VOX_REF_DELAY_BLOCK_SAMPLES;

// -60 dBFS over one block of the reference, in 16-bit units squared.
constexpr double kActiveBlockMeanSquare = 32.768 * 32.768;

// Reads max_delay_samples, so that field has to be set before a delay is checked.
bool valid_delay(const VoxRefDelay* align, int32_t delay_samples) {
    return delay_samples == VOX_REF_DELAY_AUTO || (delay_samples >= 0 && delay_samples <= align->max_delay_samples);
}

// Changes the mode but leaves delay_samples alone, so the next processed block still knows the old
// delay and can fade from it.
void apply_mode(VoxRefDelay* align, int32_t delay_samples) {
    align->automatic = delay_samples == VOX_REF_DELAY_AUTO;
    if (!align->automatic) align->fixed_delay_samples = delay_samples;
}

// What the delay should be after this block's analysis. An echo found past
// the maximum (within the search margin) gets the maximum: the rest is the
// room's direct path, which the canceller takes.
int32_t wanted_delay(const VoxRefDelay* align) {
    if (!align->automatic) return align->fixed_delay_samples;
    const int32_t estimate = align->tracker.estimate();
    // A negative estimate means there is nothing to follow yet, so the delay in use is held. With
    // a maximum of 4000, an estimate of 4100 gives 4000, and -1 keeps the current delay.
    return estimate >= 0 ? std::min(estimate, align->max_delay_samples) : align->delay_samples;
}

bool reference_active(const int16_t* block) {
    double sum = 0.0;
    for (size_t i = 0; i < kBlock; ++i) sum += static_cast<double>(block[i]) * block[i];
    // Compares the sum with a scaled threshold instead of dividing. The mean square has to reach
    // about 1073.7: a block of constant 33 (1089) counts as active, one of constant 32 (1024) does
    // not.
    return sum >= kActiveBlockMeanSquare * static_cast<double>(kBlock);
}

// Needs the mode applied and the line and estimator created first, since it clears their buffers
// and takes the starting delay from the mode.
void start_state(VoxRefDelay* align) {
    align->line.reset();
    align->estimator.reset();
    align->tracker.reset();
    align->delay_samples = align->automatic ? 0 : align->fixed_delay_samples;
    align->delay_changes = 0;
    align->blocks = 0;
    align->active_reference_blocks = 0;
}

}  // namespace

extern "C" {

VOX_EXPORT VoxRefDelay* vox_ref_delay_create(int32_t max_delay_samples, int32_t delay_samples,
                                             VoxRefDelayStatus* status) {
    VoxRefDelayStatus ignored;
    VoxRefDelayStatus& result = status != nullptr ? *status : ignored;
    // Zero asks for the default maximum, so it is replaced before the range check, which would
    // refuse it.
    if (max_delay_samples == 0) max_delay_samples = VOX_REF_DELAY_DEFAULT_MAX_SAMPLES;
    if (max_delay_samples < 1 || max_delay_samples > VOX_REF_DELAY_LIMIT_MAX_SAMPLES) {
        result = VOX_REF_DELAY_ERR_RANGE;
        return nullptr;
    }
    auto* align = new (std::nothrow) VoxRefDelay;
    if (align == nullptr) {
        result = VOX_REF_DELAY_ERR_NO_MEMORY;
        return nullptr;
    }
    align->max_delay_samples = max_delay_samples;
    if (!valid_delay(align, delay_samples)) {
        delete align;
        result = VOX_REF_DELAY_ERR_RANGE;
        return nullptr;
    }
    apply_mode(align, delay_samples);
    // A failed vector allocation throws; it is turned into a status here so that the exception
    // does not leave the C interface.
    try {
        align->line.create(max_delay_samples, kBlock);
    } catch (const std::bad_alloc&) {
        delete align;
        result = VOX_REF_DELAY_ERR_NO_MEMORY;
        return nullptr;
    }
    // The search reaches a margin past the maximum, so an echo slightly beyond it can still be
    // found and then capped by wanted_delay.
    if (!refdelay::fftw_ready() ||
        !align->estimator.create(max_delay_samples + VOX_REF_DELAY_SEARCH_MARGIN_SAMPLES, kBlock)) {
        delete align;
        result = VOX_REF_DELAY_ERR_NO_MEMORY;
        return nullptr;
    }
    start_state(align);
    result = VOX_REF_DELAY_OK;
    return align;
}

VOX_EXPORT VoxRefDelayStatus vox_ref_delay_process(VoxRefDelay* align, const int16_t* mic, const int16_t* ref,
                                                   int16_t* aligned_ref) {
    if (align == nullptr || mic == nullptr || ref == nullptr || aligned_ref == nullptr) {
        return VOX_REF_DELAY_ERR_ARGUMENT;
    }
    align->active_reference_blocks += reference_active(ref);
    // The block goes into the line before read_delayed, which takes the newest block as the
    // current one.
    align->line.push(ref);
    // The estimator is handed the estimate from before this block; the tracker takes the result
    // before wanted_delay asks for the new one.
    align->tracker.take(align->estimator.analyse(ref, mic, align->tracker.estimate()));
    const int32_t previous = align->delay_samples;
    align->delay_samples = wanted_delay(align);
    align->delay_changes += align->delay_samples != previous;
    align->line.read_delayed(previous, align->delay_samples, aligned_ref);
    ++align->blocks;
    return VOX_REF_DELAY_OK;
}

VOX_EXPORT VoxRefDelayStatus vox_ref_delay_set_delay(VoxRefDelay* align, int32_t delay_samples) {
    if (align == nullptr) return VOX_REF_DELAY_ERR_ARGUMENT;
    if (!valid_delay(align, delay_samples)) return VOX_REF_DELAY_ERR_RANGE;
    // Once blocks have been processed, a new fixed delay takes effect in the next process call,
    // which fades to it and counts the change.
    apply_mode(align, delay_samples);
    // Before the first block there is nothing to fade from: the stream
    // starts at the new delay, as if it had been made with it.
    if (align->blocks == 0) align->delay_samples = align->automatic ? 0 : align->fixed_delay_samples;
    return VOX_REF_DELAY_OK;
}

VOX_EXPORT VoxRefDelayStatus vox_ref_delay_reset(VoxRefDelay* align) {
    if (align == nullptr) return VOX_REF_DELAY_ERR_ARGUMENT;
    start_state(align);
    return VOX_REF_DELAY_OK;
}

VOX_EXPORT VoxRefDelayStatus vox_ref_delay_get_state(const VoxRefDelay* align, VoxRefDelayState* state) {
    if (align == nullptr || state == nullptr) return VOX_REF_DELAY_ERR_ARGUMENT;
    state->delay_samples = align->delay_samples;
    // This is the tracker's own value: it may be negative or lie past the maximum, unlike the
    // capped delay_samples.
    state->estimate_samples = align->tracker.estimate();
    state->confidence = align->tracker.confidence();
    state->automatic = align->automatic ? 1 : 0;
    state->delay_changes = align->delay_changes;
    state->blocks = align->blocks;
    state->active_reference_blocks = align->active_reference_blocks;
    return VOX_REF_DELAY_OK;
}

VOX_EXPORT const char* vox_ref_delay_version(void) { return VOX_PROJECT_VERSION; }

VOX_EXPORT int32_t vox_ref_delay_max_samples(const VoxRefDelay* align) {
    // Zero is unambiguous for a null instance, because create accepts no maximum below 1.
    return align != nullptr ? align->max_delay_samples : 0;
}

VOX_EXPORT void vox_ref_delay_destroy(VoxRefDelay* align) { delete align; }

}  // extern "C"
