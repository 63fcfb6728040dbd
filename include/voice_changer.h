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
 * serves any number of independent streams.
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

/* Prepares the pitch shifter's tables. Returns 0, or -1 after printing
 * "vc_init fail" on standard output if a table check fails. May be called
 * again; it never touches the audio history. */
int vc_init(void);

/* Processes one block with the voice named by `effect`. Always returns 0. */
int vc_process(const short* in, short* out, const char* effect);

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

/* Makes a stream in the load-time state. Returns NULL when memory runs out. */
VcInstance* vc_create(void);

/* Processes one block with the voice named by `effect` (as vc_process). */
VcStatus vc_process_block(VcInstance* vc, const int16_t* in, int16_t* out, const char* effect);

/* Back to the state right after vc_create. */
VcStatus vc_reset(VcInstance* vc);

/* Frees the instance. NULL is ignored. */
void vc_destroy(VcInstance* vc);

#ifdef __cplusplus
}
#endif

#endif /* VOICE_CHANGER_H */
