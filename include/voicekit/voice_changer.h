/*
 * voice_changer: three character voices for 16-bit mono PCM.
 *
 * Sample rate: 16 kHz. The voices are tuned for it (robot's band, joker's
 * lifted bands, uncle's segment lengths); at another rate every frequency
 * moves with the rate. A host converts other rates to 16 kHz and back
 * (voxproc and the Python package do so with libsoxr).
 *
 * Two interfaces share one implementation: the designed entry points below
 * serve one built-in stream, and the instance API at the end of this file
 * serves any number of independent streams. The project's docs/contract.md
 * sets the three libraries side by side and says what keeps their output
 * the same, bit for bit, on every target.
 *
 * Calling contract of the designed entry points
 *  - Blocks: every call reads exactly VC_BLOCK_SAMPLES signed 16-bit samples
 *    from `in` and writes exactly VC_BLOCK_SAMPLES to `out`. `out` may be `in`:
 *    the whole block is read before any output is written.
 *  - Sample format: a sample s is taken as s / 32768. The output is the float
 *    result times 32768 truncated toward zero and clamped to -32768..32767
 *    (values of 1.0 and above give 32767).
 *  - Delay: the spectral voices and the pass-through delay the signal by
 *    VC_DELAY_SAMPLES; the first call after loading starts with that many
 *    zeros. "uncle" produces its output in the time domain with its own
 *    alignment.
 *  - Effects, compared byte for byte (case matters): "robot", "joker",
 *    "uncle". Any other name, and a NULL pointer, passes the audio through
 *    delayed by VC_DELAY_SAMPLES. The voice may change from one block to the
 *    next; the spectral paths continue without a gap.
 *  - State: these entry points serve one built-in stream. History lives until the
 *    library is unloaded; they have no reset. Call vc_init once after loading;
 *    "uncle" before vc_init prepares its tables on first use.
 *  - Threads: call vc_init and vc_process from one thread at a time, in
 *    stream order. No locks, no atomics, no threads of its own.
 *  - Real-time safety: vc_process allocates nothing, takes no lock, makes no
 *    system call and prints nothing, for every effect name. vc_init is cheap
 *    and allocation-free too, but only its failure prints a line.
 */
#ifndef VOICE_CHANGER_H
#define VOICE_CHANGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VC_BLOCK_SAMPLES 1024 /* samples per call, in and out */
#define VC_DELAY_SAMPLES 384  /* delay of the spectral paths */

/* Prepares the pitch shifter's tables of the built-in stream (only "uncle"
 * uses them). May be called again: it fills the same tables again
 * and never touches the audio history.
 * Returns 0, or -1 after printing "vc_init fail" on standard output when a
 * table check fails.
 * Audio thread: no; call it once after loading, before the first block (it
 * allocates nothing, but its failure writes to standard output). */
int vc_init(void);

/* Processes one block of the built-in stream with the voice named `effect`.
 *  in      VC_BLOCK_SAMPLES samples, all read before `out` is written.
 *  out     VC_BLOCK_SAMPLES samples, all written; may be `in`.
 *  effect  a NUL-terminated voice name, read during the call only; NULL or
 *          a name not in the table passes the audio through.
 * `in` and `out` are not checked: both must be valid.
 * Returns 0: there is nothing that can fail.
 * Audio thread: yes, for every effect name. */
int vc_process(const short* in, short* out, const char* effect);

/*
 * What a host needs to know about the voices, from the library itself.
 */

/* The number of voice names: the three voices and "none".
 * Never fails. Any thread, at any time, the audio thread included (it
 * touches no stream). */
int vc_voice_count(void);

/* The name of voice `index` (0 .. vc_voice_count() - 1): "robot", "joker",
 * "uncle", then "none", which passes the audio through like any name not in
 * the table. The string is the library's, constant while it is loaded; do
 * not free it.
 * Returns NULL for an index out of range.
 * Any thread, at any time, the audio thread included. */
const char* vc_voice_name(int index);

/* How many samples (at 16 kHz) later the output of `effect` lines up with
 * its input: VC_DELAY_SAMPLES for the spectral voices, the pass-through and
 * NULL; VC_UNCLE_DELAY_SAMPLES for "uncle". `effect` is compared as
 * vc_process compares it and read during the call only. A host removes this
 * much to align the output with the input (and flushes as much after the
 * input's end).
 * Never fails. Any thread, at any time, the audio thread included. */
int vc_voice_delay_samples(const char* effect);

/* Where the output of "uncle" lines up with its input. Its design fixes the
 * lag: each 1024-sample segment, read every 512 input samples and laid down
 * every 288 places, is weighted by a window centred 512 samples into it, and
 * the 576 places a call completes are stretched over its 1024 output
 * samples; output sample n then carries input sample n - 970 when every
 * segment starts where it nominally does. The search for the best-matching
 * start moves a segment 0 to 59 samples later, which makes the lag 911 to
 * 970 samples; 940 is the middle. It is also the lag at which the short-time
 * energy of the output follows the input's best, on average over tone
 * bursts of 90 to 1200 Hz, voice-like pulse trains, noise bursts and speech
 * (each signal's own best lies between 925 and 974). */
#define VC_UNCLE_DELAY_SAMPLES 940

/*
 * Instance API: independent streams.
 *
 * Each VcInstance is one stream with the designed entry points' contract
 * above (blocks, sample format, delay, effect names, changing the voice
 * between blocks), except:
 *  - vc_create makes the stream in the load-time state with the pitch
 *    shifter's tables ready (no vc_init); vc_reset returns it there.
 *  - Nothing is printed. A call that fails (a NULL instance or buffer)
 *    returns VC_ERR_ARGUMENT, changes no state and leaves `out` unwritten.
 *  - The exported calculate_overlap and ideal_overlap show the designed
 *    stream only.
 * Allocation: vc_create allocates the instance (about 100 KB) and nothing
 * after it; vc_process_block and vc_reset allocate nothing, take no lock and
 * make no system call; vc_destroy frees the instance.
 * Threads: different instances may be used from different threads at the
 * same time; one instance from one thread at a time, in stream order.
 * Instances share nothing with each other or with the designed entry
 * points' stream.
 */
typedef struct VcInstance VcInstance;

typedef enum VcStatus {
    VC_OK = 0,
    VC_ERR_ARGUMENT = -1 /* a NULL instance or buffer */
} VcStatus;

/* Makes a stream in the load-time state, its tables ready. The caller owns
 * it until vc_destroy.
 * Returns the instance, or NULL when memory runs out.
 * Audio thread: no (it allocates). */
VcInstance* vc_create(void);

/* Processes one block of `vc` with the voice named `effect`, as vc_process
 * does for the built-in stream (`in`, `out` and `effect` alike; `effect`
 * may be NULL).
 * Returns VC_OK, or VC_ERR_ARGUMENT when `vc`, `in` or `out` is NULL; the
 * stream is then unchanged and `out` unwritten.
 * Audio thread: yes. */
VcStatus vc_process_block(VcInstance* vc, const int16_t* in, int16_t* out, const char* effect);

/* Puts `vc` back in the state right after vc_create: from the next block
 * on it gives what a new instance gives.
 * Returns VC_OK, or VC_ERR_ARGUMENT (nothing done) when `vc` is NULL.
 * Audio thread: yes (it clears the instance in place). */
VcStatus vc_reset(VcInstance* vc);

/* Frees `vc`, which must not be used again. NULL is ignored.
 * Audio thread: no (it frees). */
void vc_destroy(VcInstance* vc);

/* A status in words, for messages: "ok", "a NULL instance or buffer", or
 * "unknown status" for a value not in VcStatus. A constant string of the
 * library, never NULL.
 * Any thread, at any time, the audio thread included. */
const char* vc_status_string(VcStatus status);

/* The version of the library, "<major>.<minor>.<patch>": the project's
 * version it was built as (the SONAME carries the major). A constant
 * string, never NULL. Any thread, at any time. */
const char* vc_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VOICE_CHANGER_H */
