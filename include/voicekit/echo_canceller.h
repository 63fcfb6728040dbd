/*
 * echo_canceller: removes the loudspeaker's echo from 16-bit mono microphone
 * PCM with a recurrent network run by the host's inference engine
 * (nn_engine.h).
 *
 * Sample rate: 16 kHz, microphone and reference alike: the network is
 * trained on 16 kHz audio. A host converts other rates to 16 kHz and back
 * (voxproc and the Python package do so with libsoxr).
 *
 * Two interfaces share one implementation: the designed entry points below
 * serve one built-in stream, and the instance API at the end of this file
 * serves any number of independent streams. The project's docs/contract.md
 * sets the three libraries side by side and says what keeps their output
 * the same, bit for bit, on every target.
 *
 * Calling contract of the designed entry points
 *  - Blocks: every block call reads exactly AEC_BLOCK_SAMPLES signed 16-bit
 *    microphone samples from `mic_in` and as many reference samples from
 *    `ref_in`, and on success writes exactly AEC_BLOCK_SAMPLES to `out`. `out`
 *    may be `mic_in` or `ref_in`: all inputs are read before any output is
 *    written. The three pointers must be valid; they are not checked.
 *  - Sample format: a sample s is taken as s / 32768. The output is the
 *    resynthesised value times 32768 truncated toward zero and clamped to
 *    -32767..32767 (1.0 gives 32767, -1.0 gives -32767; -32768 never occurs).
 *  - Delay: the output is the microphone signal delayed by AEC_DELAY_SAMPLES;
 *    the first successful call after loading starts with that many samples
 *    formed from silence.
 *  - Timing of microphone and reference: `ref_in` must hold the samples the
 *    loudspeaker played during the interval in which `mic_in` was captured,
 *    on the same clock and at the same rate. The echo in the microphone then
 *    lags its reference by the acoustic path; it must never lead it, so a
 *    host whose playback path buffers audio after handing it over passes each
 *    reference block when it is actually played. Keep the offset between the
 *    two streams constant: the library neither delays the reference nor
 *    tracks drift between two clocks. A stream without echo takes a block of
 *    zeros as its reference.
 *  - Engine: audio_net_aec_open keeps `engine` (owned by the host, never freed
 *    here) and opens the network with four inputs: "mic" and "lpb" (int16
 *    features, 3 x 257 x 8, 14 fractional bits), "h0" (hidden state, 384
 *    int16, value x 32767) and "c0" (cell state, 384 int16, 4 fractional
 *    bits). Each block call runs nn_forward once on tensors lent for that
 *    call only (the states are copies); the engine returns the new
 *    hidden state (384 floats), cell state (384 floats) and the mask logits
 *    (3 x 257 x 8 floats: real-part, imaginary-part and magnitude masks). The
 *    engine must not use 0 as a network handle: 0 means "not open".
 *  - State: these entry points serve one built-in stream. History, overlap-add
 *    accumulators and the recurrent state run on across close and a later
 *    open; only unloading the library restores the starting state. A failed
 *    call changes none of it and leaves `out` unwritten: the next call joins
 *    on to the last successful one. The successful-call counter behind the
 *    cell state's periodic rescaling (every 250th call) never overflows.
 *  - Threads: call the three functions from one thread at a time, in stream
 *    order. No locks, no atomics, no threads of its own.
 *  - Real-time safety: audio_net_aec_prcess allocates nothing, takes no lock
 *    and makes no system call on success; its stack use is small (its
 *    working buffers are static). Its time is bounded by the engine's
 *    nn_forward. open and close call the engine's open and close operations.
 *  - Failures return -1 and write one line to standard output,
 *    "[ERR][<function>]<place>:<message>":
 *      audio_net_aec_open   205 nn_lib not inited   engine is NULL or lacks
 *                                                   one of its four operations
 *      audio_net_aec_open   211 nn_raw_init failed  nn_open_raw failed
 *      audio_net_aec_open   218 nn_raw_init failed  nn_init_raw failed
 *      audio_net_aec_prcess 239 not inited          no network open
 *      audio_net_aec_prcess 281 nn_t fail           nn_forward returned NULL
 *                                                   or an output pointer is NULL
 *      audio_net_aec_close  354 not inited          no network open
 *    After a failed open (other than for an unusable engine, which changes
 *    nothing) no network is open, and the engine of an earlier open is kept;
 *    when nn_init_raw fails, the network nn_open_raw opened is closed again
 *    (nn_close_raw), so failed opens hold nothing in the engine. Close leaves
 *    none open either. Success prints nothing.
 */
#ifndef ECHO_CANCELLER_H
#define ECHO_CANCELLER_H

#include <stdint.h>

#include <voicekit/nn_engine.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AEC_BLOCK_SAMPLES 1024 /* samples per call, each input and the output */
#define AEC_DELAY_SAMPLES 384  /* delay of the output behind the microphone */

/* Opens the echo cancellation network of the built-in stream in `engine`.
 *  engine       the host's engine (nn_engine.h), kept until a later
 *               successful open replaces it and never freed here: it must
 *               outlive the block calls and close.
 *  host1        passed to nn_open_raw unchanged.
 *  host2..host5 passed to nn_init_raw unchanged.
 * Does not close a network opened before: close first (an open over an open
 * network forgets its handle, and the network stays open in its engine).
 * Histories, accumulators and the recurrent state are untouched either way.
 * Returns 0, or -1 after one failure line (205, 211 or 218 above):
 *  - engine NULL or lacking an operation: nothing changes;
 *  - nn_open_raw failed: no network is open, the earlier engine is kept;
 *  - nn_init_raw failed: the network nn_open_raw made is closed again
 *    (nn_close_raw), no network is open, the earlier engine is kept.
 * Audio thread: no (it calls the engine's open and init, which may
 * allocate; a failure writes to standard output). */
int audio_net_aec_open(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4, int32_t host5);

/* Cancels the echo of `ref_in` in `mic_in` for one block of the built-in
 * stream.
 *  mic_in  AEC_BLOCK_SAMPLES microphone samples.
 *  ref_in  AEC_BLOCK_SAMPLES samples of what the loudspeaker played in the
 *          same interval (see "Timing" above); zeros when there is none.
 *  out     AEC_BLOCK_SAMPLES samples, all written on success; may be
 *          `mic_in` or `ref_in` (both are read first).
 * The three pointers are not checked: all must be valid.
 * Returns 0, or -1 after one failure line: 239 when no network is open, 281
 * when nn_forward fails. A failed call changes no state and leaves `out`
 * unwritten.
 * Audio thread: yes; it calls nn_forward once, so it is as real-time safe
 * as the engine's nn_forward. Only a failure makes a system call (its line
 * on standard output). */
int audio_net_aec_prcess(const int16_t* mic_in, const int16_t* ref_in, int16_t* out);

/* Closes the network of the built-in stream (nn_close_raw, whose result is
 * not examined). The stream's histories and state are kept for a later
 * open.
 * Returns 0, or -1 after the failure line 354 when no network is open
 * (nothing changes).
 * Audio thread: no (it calls the engine's close operation). */
int audio_net_aec_close(void);

/*
 * Instance API: independent streams.
 *
 * Each AecInstance is one stream with the designed entry points' contract
 * above (blocks, sample format, delay, timing of the two signals, the
 * engine's tensors and outputs, the rescaling), except:
 *  - aec_create opens the instance's own network in `engine` (host1 to
 *    nn_open_raw, host2..host5 to nn_init_raw, as audio_net_aec_open does)
 *    and aec_destroy closes it (nn_close_raw). The engine must outlive the
 *    instance.
 *  - aec_reset returns the stream to its state right after aec_create (the
 *    state of a freshly loaded library): histories, accumulators, counter
 *    and recurrent state. The network stays open.
 *  - Nothing is printed; every function returns an AecStatus (aec_create
 *    through `status`, which may be NULL). A call that fails changes no
 *    state and leaves `out` unwritten.
 * Allocation: aec_create allocates the instance (about 175 KB) and nothing
 * after it; aec_process_block and aec_reset allocate nothing, take no lock
 * and make no system call (their time is bounded by the engine's
 * nn_forward); aec_destroy frees the instance.
 * Threads: different instances may be used from different threads at the
 * same time; one instance from one thread at a time, in stream order.
 * Instances share nothing with each other or with the designed entry
 * points' stream. Instances that share one engine call its nn_forward from
 * their threads at the same time: such an engine must allow that on
 * different networks, or give each thread its own engine.
 */
typedef struct AecInstance AecInstance;

typedef enum AecStatus {
    AEC_OK = 0,
    AEC_ERR_ARGUMENT = -1,  /* a NULL instance or buffer */
    AEC_ERR_NO_MEMORY = -2, /* the instance could not be allocated */
    AEC_ERR_ENGINE = -3,    /* engine NULL or lacking one of its four operations */
    AEC_ERR_OPEN = -4,      /* nn_open_raw failed */
    AEC_ERR_INIT = -5,      /* nn_init_raw failed (the network it was to ready is closed again) */
    AEC_ERR_FORWARD = -6    /* nn_forward returned NULL or a NULL output array */
} AecStatus;

/* Makes a stream in the load-time state and opens its own network.
 *  engine       the host's engine (nn_engine.h), not owned: it must outlive
 *               the instance.
 *  host1        passed to nn_open_raw unchanged.
 *  host2..host5 passed to nn_init_raw unchanged.
 *  status       receives AEC_OK or the reason for NULL; may be NULL.
 * The caller owns the instance until aec_destroy.
 * Returns the instance, or NULL with *status, checked in this order:
 *  AEC_ERR_ENGINE     `engine` is NULL or lacks one of its four operations;
 *  AEC_ERR_NO_MEMORY  the instance could not be allocated;
 *  AEC_ERR_OPEN       nn_open_raw failed;
 *  AEC_ERR_INIT       nn_init_raw failed (the network is closed again).
 * A failed create holds nothing, in the library or in the engine.
 * Audio thread: no (it allocates, and calls the engine's open and init). */
AecInstance* aec_create(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
                        AecStatus* status);

/* Cancels the echo of `ref_in` in `mic_in` for one block of `aec`: the
 * buffers as for audio_net_aec_prcess.
 * Returns AEC_OK; AEC_ERR_ARGUMENT when `aec` or a buffer is NULL;
 * AEC_ERR_FORWARD when nn_forward returns NULL or a NULL output array. A
 * failed call changes no state, leaves `out` unwritten and prints nothing.
 * Audio thread: yes, as real-time safe as the engine's nn_forward. */
AecStatus aec_process_block(AecInstance* aec, const int16_t* mic_in, const int16_t* ref_in, int16_t* out);

/* Puts `aec` back in the state right after aec_create (histories,
 * accumulators, counter and recurrent state); the network stays open and
 * the engine is not called.
 * Returns AEC_OK, or AEC_ERR_ARGUMENT (nothing done) when `aec` is NULL.
 * Audio thread: yes (it clears the instance in place). */
AecStatus aec_reset(AecInstance* aec);

/* Closes the instance's network (nn_close_raw) and frees `aec`, which must
 * not be used again. NULL is ignored.
 * Audio thread: no (it frees, and calls the engine's close operation). */
void aec_destroy(AecInstance* aec);

/* A status in words, for messages ("the engine's nn_open_raw failed");
 * "unknown status" for a value not in AecStatus. A constant string of the
 * library, never NULL.
 * Any thread, at any time, the audio thread included. */
const char* aec_status_string(AecStatus status);

/* The version of the library, "<major>.<minor>.<patch>": the project's
 * version it was built as (the SONAME carries the major). A constant
 * string, never NULL. Any thread, at any time. */
const char* aec_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ECHO_CANCELLER_H */
