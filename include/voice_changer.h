/*
 * voice_changer: three character voices for 16-bit mono PCM.
 *
 * Calling contract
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
 *  - State: the library serves exactly one stream. History lives until the
 *    library is unloaded; there is no reset. Call vc_init once after loading;
 *    "uncle" before vc_init prepares its tables on first use.
 *  - Threads: call vc_init and vc_process from one thread at a time, in
 *    stream order. No locks, no atomics, no threads of its own.
 *  - Real-time safety: vc_process allocates nothing, takes no lock, makes no
 *    system call and prints nothing, for every effect name. vc_init is cheap
 *    and allocation-free too, but only its failure prints a line.
 */
#ifndef VOICE_CHANGER_H
#define VOICE_CHANGER_H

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

#ifdef __cplusplus
}
#endif

#endif /* VOICE_CHANGER_H */
