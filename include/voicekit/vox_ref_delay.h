/*
 * vox_ref_delay: finds how late the loudspeaker's echo reaches the
 * microphone and delays the echo canceller's reference by that much, so
 * that echo_canceller.h gets the reference at the time the echo arrives.
 *
 * Hosts hand the canceller a reference that the loudspeaker plays some time
 * later (audio buffers, USB and Bluetooth devices: 20-300 ms and more); the
 * echo canceller's network expects the echo within about 40 ms of it. This
 * module sits in front of the canceller, in the host:
 *
 *     vox_ref_delay_process(align, mic, ref, aligned_ref);
 *     aec_process_block(aec, mic, aligned_ref, out);
 *
 * Only the reference is delayed: the microphone and the canceller's output
 * keep their timing, so the latency the host sees never changes.
 *
 * Estimation: the cross-correlation of the microphone with the reference
 * over lags 0..max_delay_samples + VOX_REF_DELAY_SEARCH_MARGIN_SAMPLES,
 * each bin weighted by the two signals' coherence (generalised
 * cross-correlation with a smoothed coherence weighting, related to the
 * phase transform), from blocks in which the reference is active (above
 * -60 dBFS), averaged over about 0.4 s. It runs at half the rate
 * (below 3.5 kHz at 16 kHz) and places the peak to a sample of the full
 * rate.
 * The search reaches past the maximum because what it finds is the echo's
 * peak: the loudspeaker's delay plus the room's direct path (a few to tens
 * of milliseconds). A loudspeaker delayed by exactly the maximum is still
 * found; the reference is then delayed by the maximum, never more, and the
 * rest (at most the margin) is left to the canceller, which takes an echo
 * up to about 40 ms after its reference.
 * The peak is trusted when it stands well above the correlation's spread
 * (the confidence below reaches 0.5 there). The first delay is taken when
 * two such analyses in a row agree on it; after that the delay in use
 * changes only when three in a row agree on a lag more than one
 * millisecond away from it, each peak clearly above what is left at the
 * delay in use. The change is a 16 ms raised-cosine crossfade of the
 * reference from the old delay to the new one, so the canceller never sees
 * a jump. Until the first trusted estimate the reference goes through at
 * delay 0. A reference that never gets above -60 dBFS is never
 * analysed; active_reference_blocks says so.
 *
 * Fixed delay: a delay given at create (or later) is applied exactly: the
 * aligned reference is then the reference delayed by that many samples,
 * with silence before the start, bit for bit. The estimator keeps running,
 * so its estimate stays readable beside the fixed value.
 *
 * Calling contract
 *  - Blocks of VOX_REF_DELAY_BLOCK_SAMPLES signed 16-bit samples, the
 *    microphone's and the reference's of the same interval (the timing of
 *    echo_canceller.h, apart from the delay this module removes). The
 *    module is tuned for 16 kHz; at another rate its times scale with the
 *    rate. `aligned_ref` may be `ref` (or `mic`): the inputs are read first.
 *  - Memory: vox_ref_delay_create allocates everything (about 470 KB at
 *    the default maximum; it grows with the maximum) and makes the FFTW
 *    plans (FFTW_ESTIMATE); vox_ref_delay_process, _set_delay, _reset and
 *    _get_state allocate nothing, take no lock and make no system call.
 *  - Threads: one instance from one thread at a time; different instances
 *    from different threads at once. Create and destroy use FFTW's planner,
 *    which this library makes thread-safe when it is loaded.
 *  - Failures return a negative VoxRefDelayStatus and change no state.
 */
#ifndef VOX_REF_DELAY_H
#define VOX_REF_DELAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOX_REF_DELAY_BLOCK_SAMPLES 1024        /* samples per call, each signal */
#define VOX_REF_DELAY_DEFAULT_MAX_SAMPLES 8000  /* 500 ms at 16 kHz */
#define VOX_REF_DELAY_LIMIT_MAX_SAMPLES 32000   /* the largest maximum: 2 s at 16 kHz */
#define VOX_REF_DELAY_SEARCH_MARGIN_SAMPLES 640 /* 40 ms at 16 kHz: how far past the maximum the echo is looked for */
#define VOX_REF_DELAY_AUTO (-1)                 /* a delay argument: estimate it */

typedef struct VoxRefDelay VoxRefDelay;

typedef enum VoxRefDelayStatus {
    VOX_REF_DELAY_OK = 0,
    VOX_REF_DELAY_ERR_ARGUMENT = -1, /* a NULL instance, buffer or state */
    VOX_REF_DELAY_ERR_RANGE = -2,    /* a delay below 0 (other than AUTO) or above the maximum,
                                         or a maximum outside 1..VOX_REF_DELAY_LIMIT_MAX_SAMPLES */
    VOX_REF_DELAY_ERR_NO_MEMORY = -3 /* the instance or its FFTW plans could not be made */
} VoxRefDelayStatus;

/* What an instance is doing, read between blocks. */
typedef struct VoxRefDelayState {
    int32_t delay_samples;            /* the delay the reference gets now */
    int32_t estimate_samples;         /* the latest trusted estimate (0..max + the search margin; the
                                         delay in use is it, up to the maximum); -1 before the first */
    float confidence;                 /* of the latest analysis, 0..1; 0.5 and above is trusted */
    int32_t automatic;                /* 1: the estimate is applied; 0: a fixed delay */
    uint32_t delay_changes;           /* how often delay_samples has changed since create or reset */
    uint64_t blocks;                  /* blocks processed since create or reset */
    uint64_t active_reference_blocks; /* of those, blocks whose reference was above -60 dBFS */
} VoxRefDelayState;

/* An instance for delays up to `max_delay_samples`, owned by the caller
 * until vox_ref_delay_destroy.
 *  max_delay_samples  1..VOX_REF_DELAY_LIMIT_MAX_SAMPLES, or 0 for
 *                     VOX_REF_DELAY_DEFAULT_MAX_SAMPLES (500 ms at 16 kHz).
 *  delay_samples      a fixed delay, 0..the maximum, or VOX_REF_DELAY_AUTO
 *                     to estimate it.
 *  status             receives VOX_REF_DELAY_OK or the reason for NULL; may
 *                     be NULL.
 * Returns the instance, or NULL with VOX_REF_DELAY_ERR_RANGE (a maximum or
 * delay outside its range) or VOX_REF_DELAY_ERR_NO_MEMORY (the instance or
 * its FFTW plans could not be made); a failure holds nothing.
 * Audio thread: no (it allocates and plans). */
VoxRefDelay* vox_ref_delay_create(int32_t max_delay_samples, int32_t delay_samples, VoxRefDelayStatus* status);

/* Writes the reference for this block, delayed, to `aligned_ref`; updates
 * the estimate from `mic` and `ref`. Each buffer holds
 * VOX_REF_DELAY_BLOCK_SAMPLES samples (`aligned_ref` may be `ref` or `mic`).
 * Returns VOX_REF_DELAY_OK, or VOX_REF_DELAY_ERR_ARGUMENT for a NULL
 * instance or buffer, with nothing written or changed.
 * Audio thread: yes. */
VoxRefDelayStatus vox_ref_delay_process(VoxRefDelay* align, const int16_t* mic, const int16_t* ref,
                                        int16_t* aligned_ref);

/* From the next block: a fixed delay (0..max, crossfaded to when it differs)
 * or VOX_REF_DELAY_AUTO (the delay in use stays until the estimator has a
 * trusted one). Before the first block (after create or reset) the stream
 * simply starts with it, exactly as one created with it.
 * Returns VOX_REF_DELAY_OK, VOX_REF_DELAY_ERR_ARGUMENT for NULL, or
 * VOX_REF_DELAY_ERR_RANGE for a delay it does not take (below 0 other than
 * AUTO, or above the maximum), changing nothing.
 * Audio thread: yes; between blocks, from the thread that runs them. */
VoxRefDelayStatus vox_ref_delay_set_delay(VoxRefDelay* align, int32_t delay_samples);

/* Back to the state right after create (histories, estimate, counters),
 * keeping the mode: delay 0 under AUTO, the fixed delay otherwise.
 * Returns VOX_REF_DELAY_OK, or VOX_REF_DELAY_ERR_ARGUMENT (nothing done) for
 * NULL.
 * Audio thread: yes; between blocks, from the thread that runs them. */
VoxRefDelayStatus vox_ref_delay_reset(VoxRefDelay* align);

/* Fills *state with what the instance is doing now.
 * Returns VOX_REF_DELAY_OK, or VOX_REF_DELAY_ERR_ARGUMENT (state untouched)
 * for a NULL instance or state.
 * Audio thread: yes; between blocks, from the thread that runs them (or
 * ordered with it by the host: it reads what a block call writes). */
VoxRefDelayStatus vox_ref_delay_get_state(const VoxRefDelay* align, VoxRefDelayState* state);

/* The largest delay this instance takes, in samples (0 for NULL). Fixed at
 * create: any thread may ask it while the instance exists. */
int32_t vox_ref_delay_max_samples(const VoxRefDelay* align);

/* The version of the library, "<major>.<minor>.<patch>": the project's
 * version it was built as (the SONAME carries the major). A constant
 * string, never NULL. Any thread, at any time. */
const char* vox_ref_delay_version(void);

/* Frees the instance and its FFTW plans; `align` must not be used again.
 * NULL is ignored.
 * Audio thread: no (it frees and takes FFTW's planner). */
void vox_ref_delay_destroy(VoxRefDelay* align);

#ifdef __cplusplus
}
#endif

#endif /* VOX_REF_DELAY_H */
