/*
 * noise_suppressor: removes background noise from 16-bit mono PCM with a
 * recurrent network run by the host's inference engine (nn_engine.h).
 *
 * Sample rate: 16 kHz. The network is trained on 16 kHz audio and the bins'
 * weighting is laid out for it; a host converts other rates to 16 kHz and
 * back (voxproc and the Python package do so with libsoxr).
 *
 * Two interfaces share one implementation: the designed entry points below
 * serve one built-in stream, and the instance API at the end of this file
 * serves any number of independent streams. The project's docs/contract.md
 * sets the three libraries side by side and says what keeps their output
 * the same, bit for bit, on every target.
 *
 * Calling contract of the designed entry points
 *  - Blocks: every block call reads exactly NS_BLOCK_SAMPLES signed 16-bit
 *    samples from `in` and on success writes exactly NS_BLOCK_SAMPLES to
 *    `out`. `out` may be `in`: the whole block is read before any output is
 *    written. The pointers must be valid; they are not checked.
 *  - Sample format: a sample s is taken as s / 32768. The output is the
 *    blended value times 32768 truncated toward zero and clamped to
 *    -32767..32767 (-32768 never occurs). A processed sample that is NaN
 *    (a NaN mask from the network) counts as silence in the blend.
 *  - Delay: the output is the input delayed by NS_DELAY_SAMPLES; the first
 *    successful call after loading starts with that many samples formed from
 *    silence.
 *  - mix: the share of the processed signal in percent. 100 is the masked
 *    (noise-suppressed) signal alone, 0 the input alone whatever the network
 *    returns (delayed like the processed signal, -32768 coming out as
 *    -32767), values in between blend the two. Values above 100 are not
 *    limited: they extrapolate, e.g. 200 gives twice the processed signal
 *    minus the input; the clamp still holds the result to -32767..32767.
 *    The project's hosts (voxproc, the Python package, the plug-ins) offer
 *    0..NS_MIX_PERCENT_MAX, the blend without extrapolation.
 *  - Two block functions, one stream: audio_net_ns_prcess exchanges 16-bit
 *    fixed-point tensors with the engine, audio_net_ns_prcess_float32 float
 *    tensors; both take and return 16-bit samples. They share the history,
 *    the overlap-add accumulator and the successful-call counter; each keeps
 *    its own recurrent state. Which one suits the network the engine loads is
 *    the engine's business; open always describes the 16-bit inputs.
 *  - Engine: audio_net_ns_open keeps `engine` (owned by the host, never freed
 *    here) and opens the network with three inputs: "input" (features, 2 x
 *    257 x 8: compressed magnitude and phase; int16 with 13 fractional bits,
 *    or float), "h0" (hidden state, 384 values; int16 with 15 fractional bits
 *    or float) and "c0" (cell state, 384 values; int16 with 5 fractional bits
 *    or float). Each block call runs nn_forward once and lends it copies of
 *    its tensors for that call only. The engine returns three float arrays:
 *    for audio_net_ns_prcess the new hidden state (384), the new cell state
 *    (384) and the mask logits (257 x 8); for audio_net_ns_prcess_float32 the
 *    mask logits, the hidden state and the cell state. The engine must not
 *    use 0 as a network handle: 0 means "not open".
 *  - Cell state rescaling: in the 16-bit path, every successful call whose
 *    successful-call count is a multiple of 125 (counting from the last
 *    rescaling, which leaves the count at 1) stores the cell state divided
 *    by 1024. Float calls advance the count but never rescale. The count never
 *    overflows. States and features that leave the int16 range saturate.
 *    The float path feeds the states back as the engine returned them, except
 *    that a non-finite value is taken as the 16-bit path would take it: NaN
 *    as 0, an infinite hidden value as +-1 and an infinite cell value as
 *    +-1024. So one non-finite output of the network upsets the stream for
 *    that block and the overlap of the next, on either path, never for good.
 *  - State: these entry points serve one built-in stream. History, accumulator,
 *    counter and recurrent states run on across close and a later open; only
 *    unloading the library restores the starting state. A failed call
 *    changes none of it and leaves `out` unwritten: the next call joins on to
 *    the last successful one.
 *  - Threads: call the four functions from one thread at a time, in stream
 *    order. No locks, no atomics, no threads of its own.
 *  - Real-time safety: the block functions allocate nothing, take no lock and
 *    make no system call on success; their stack use is small (their working
 *    buffers are static). Their time is bounded by the engine's nn_forward.
 *    open and close call the engine's open, init and close operations.
 *  - Failures return -1 and write one line to standard output,
 *    "[ERR][<function>]<place>:<message>" (nothing else is ever printed):
 *      audio_net_ns_open           509 nn_lib not inited   engine is NULL or
 *                                                           lacks an operation
 *      audio_net_ns_open           515 nn_raw_init failed  nn_open_raw failed
 *      audio_net_ns_open           522 nn_raw_init failed  nn_init_raw failed
 *      audio_net_ns_prcess         542 not inited          no network open
 *      audio_net_ns_prcess         574 nn_t fail           nn_forward failed
 *      audio_net_ns_prcess_float32 658 not inited          no network open
 *      audio_net_ns_prcess_float32 692 nn_t fail           nn_forward failed
 *      audio_net_close             764 not inited          no network open
 *    nn_forward fails when it returns NULL or an output pointer is NULL.
 *    After a failed open (other than for an unusable engine, which changes
 *    nothing) no network is open (when nn_init_raw fails, the network
 *    nn_open_raw opened is closed again with nn_close_raw, so failed opens
 *    hold nothing in the engine), and after close none is either: block
 *    calls and close then report "not inited".
 */
#ifndef NOISE_SUPPRESSOR_H
#define NOISE_SUPPRESSOR_H

#include <stdint.h>

#include <voicekit/nn_engine.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NS_BLOCK_SAMPLES 1024  /* samples per call, in and out */
#define NS_DELAY_SAMPLES 384   /* delay of the output behind the input */
#define NS_MIX_PERCENT_MAX 100 /* the largest mix the hosts offer: the processed signal alone */

/* Opens the noise suppression network of the built-in stream in `engine`.
 *  engine       the host's engine (nn_engine.h), kept until a later
 *               successful open replaces it and never freed here: it must
 *               outlive the block calls and close.
 *  host1        passed to nn_open_raw unchanged.
 *  host2..host5 passed to nn_init_raw unchanged.
 * Does not close a network opened before: close first (an open over an open
 * network forgets its handle, and the network stays open in its engine).
 * History, accumulator, counter and recurrent states are untouched either
 * way.
 * Returns 0, or -1 after one failure line (509, 515 or 522 above):
 *  - engine NULL or lacking an operation: nothing changes;
 *  - nn_open_raw failed: no network is open, the earlier engine is kept;
 *  - nn_init_raw failed: the network nn_open_raw made is closed again
 *    (nn_close_raw), no network is open, the earlier engine is kept.
 * Audio thread: no (it calls the engine's open and init, which may
 * allocate; a failure writes to standard output). */
int audio_net_ns_open(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4, int32_t host5);

/* One block of the built-in stream with 16-bit tensors.
 *  in   NS_BLOCK_SAMPLES samples, all read before `out` is written.
 *  out  NS_BLOCK_SAMPLES samples, all written on success; may be `in`.
 *  mix  the share of the processed signal in percent (see "mix" above):
 *       0..NS_MIX_PERCENT_MAX blends, larger values extrapolate.
 * `in` and `out` are not checked: both must be valid.
 * Returns 0, or -1 after one failure line: 542 when no network is open, 574
 * when nn_forward fails. A failed call changes no state and leaves `out`
 * unwritten.
 * Audio thread: yes; it calls nn_forward once, so it is as real-time safe
 * as the engine's nn_forward. Only a failure makes a system call (its line
 * on standard output). */
int audio_net_ns_prcess(const int16_t* in, int16_t* out, unsigned mix);

/* One block of the built-in stream with float tensors: as
 * audio_net_ns_prcess (16-bit samples in and out, the same `mix`), with the
 * failure lines 658 (no network open) and 692 (nn_forward failed). */
int audio_net_ns_prcess_float32(const int16_t* in, int16_t* out, unsigned mix);

/* Closes the network of the built-in stream (nn_close_raw, whose result is
 * not examined). The stream's history and states are kept for a later
 * open.
 * Returns 0, or -1 after the failure line 764 when no network is open
 * (nothing changes).
 * Audio thread: no (it calls the engine's close operation). */
int audio_net_close(void);

/*
 * Instance API: independent streams.
 *
 * Each NsInstance is one stream with the designed entry points' contract
 * above (blocks, sample format, delay, mix, the two tensor variants sharing
 * one history, the cell-state rescaling, the engine's tensors and outputs),
 * except:
 *  - ns_create opens the instance's own network in `engine` (host1 to
 *    nn_open_raw, host2..host5 to nn_init_raw, as audio_net_ns_open does) and
 *    ns_destroy closes it (nn_close_raw). The engine must outlive the
 *    instance.
 *  - ns_reset returns the stream to its state right after ns_create (the
 *    state of a freshly loaded library): history, accumulator, counter and
 *    both recurrent states. The network stays open.
 *  - Nothing is printed; every function returns an NsStatus (ns_create
 *    through `status`, which may be NULL). A call that fails changes no
 *    state and leaves `out` unwritten.
 *  - `synthesis` chooses how the mask becomes the output: NS_SYNTHESIS_DESIGNED
 *    is the designed entry points' synthesis, bit for bit (for the networks
 *    trained for it); NS_SYNTHESIS_FULL applies each mask value as a gain on
 *    its analysed complex bin, so that a mask of 1 gives the input back,
 *    delayed by NS_DELAY_SAMPLES, up to the transform's rounding. Features,
 *    tensors and the mix are the same in both. A network works only through
 *    the synthesis it was trained for: when the engine tells which that is
 *    (its synthesis query, nn_engine.h), ns_create refuses the other one with
 *    NS_ERR_SYNTHESIS before opening anything; an engine that does not tell
 *    is taken at its word.
 * Allocation: ns_create allocates the instance (about 115 KB) and nothing
 * after it; the block functions and ns_reset allocate nothing, take no lock
 * and make no system call (their time is bounded by the engine's
 * nn_forward); ns_destroy frees the instance.
 * Threads: different instances may be used from different threads at the
 * same time; one instance from one thread at a time, in stream order.
 * Instances share nothing with each other or with the designed entry
 * points' stream. Instances that share one engine call its nn_forward from
 * their threads at the same time: such an engine must allow that on
 * different networks, or give each thread its own engine.
 */
typedef struct NsInstance NsInstance;

/* The values are this library's since its first version (hosts built
 * against it pass them); the engine's synthesis query and vox_engine.h count
 * the same syntheses from 1 (NN_SYNTHESIS_DESIGNED, NN_SYNTHESIS_FULL), with
 * 0 for "not told". */
typedef enum NsSynthesis {
    NS_SYNTHESIS_DESIGNED = 0, /* the designed entry points' synthesis */
    NS_SYNTHESIS_FULL = 1      /* the default of the hosts (voxproc, Python, plug-ins) */
} NsSynthesis;

typedef enum NsStatus {
    NS_OK = 0,
    NS_ERR_ARGUMENT = -1,  /* a NULL instance or buffer, an unknown synthesis */
    NS_ERR_NO_MEMORY = -2, /* the instance could not be allocated */
    NS_ERR_ENGINE = -3,    /* engine NULL or lacking one of its four operations */
    NS_ERR_OPEN = -4,      /* nn_open_raw failed */
    NS_ERR_INIT = -5,      /* nn_init_raw failed (the network it was to ready is closed again) */
    NS_ERR_FORWARD = -6,   /* nn_forward returned NULL or a NULL output array */
    NS_ERR_SYNTHESIS = -7  /* the engine's network was trained for the other
                              synthesis (its synthesis query says so) */
} NsStatus;

/* Makes a stream in the load-time state and opens its own network.
 *  engine       the host's engine (nn_engine.h), not owned: it must outlive
 *               the instance.
 *  host1        passed to nn_open_raw unchanged.
 *  host2..host5 passed to nn_init_raw unchanged.
 *  synthesis    an NsSynthesis value (an int, so that any value a caller
 *               passes is defined and an unknown one is refused).
 *  status       receives NS_OK or the reason for NULL; may be NULL.
 * The caller owns the instance until ns_destroy.
 * Returns the instance, or NULL with *status, checked in this order:
 *  NS_ERR_ARGUMENT   `synthesis` is not an NsSynthesis value;
 *  NS_ERR_ENGINE     `engine` is NULL or lacks one of its four operations;
 *  NS_ERR_SYNTHESIS  the engine's synthesis query names the other synthesis;
 *  NS_ERR_NO_MEMORY  the instance could not be allocated;
 *  NS_ERR_OPEN       nn_open_raw failed;
 *  NS_ERR_INIT       nn_init_raw failed (the network is closed again).
 * A failed create holds nothing, in the library or in the engine.
 * Audio thread: no (it allocates, and calls the engine's open and init). */
NsInstance* ns_create(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
                      int synthesis, NsStatus* status);

/* One block of `ns` with 16-bit tensors: `in`, `out` and `mix` as for
 * audio_net_ns_prcess.
 * Returns NS_OK; NS_ERR_ARGUMENT when `ns`, `in` or `out` is NULL;
 * NS_ERR_FORWARD when nn_forward returns NULL or a NULL output array. A
 * failed call changes no state, leaves `out` unwritten and prints nothing.
 * Audio thread: yes, as real-time safe as the engine's nn_forward. */
NsStatus ns_process_block(NsInstance* ns, const int16_t* in, int16_t* out, unsigned mix);

/* One block of `ns` with float tensors (as audio_net_ns_prcess_float32);
 * results, failures and threads as for ns_process_block. */
NsStatus ns_process_block_float32(NsInstance* ns, const int16_t* in, int16_t* out, unsigned mix);

/* Puts `ns` back in the state right after ns_create (history, accumulator,
 * counter and both recurrent states); the network stays open and the
 * engine is not called.
 * Returns NS_OK, or NS_ERR_ARGUMENT (nothing done) when `ns` is NULL.
 * Audio thread: yes (it clears the instance in place). */
NsStatus ns_reset(NsInstance* ns);

/* Closes the instance's network (nn_close_raw) and frees `ns`, which must
 * not be used again. NULL is ignored.
 * Audio thread: no (it frees, and calls the engine's close operation). */
void ns_destroy(NsInstance* ns);

/* A status in words, for messages ("the engine's nn_open_raw failed");
 * "unknown status" for a value not in NsStatus. A constant string of the
 * library, never NULL.
 * Any thread, at any time, the audio thread included. */
const char* ns_status_string(NsStatus status);

/* The version of the library, "<major>.<minor>.<patch>": the project's
 * version it was built as (the SONAME carries the major). A constant
 * string, never NULL. Any thread, at any time. */
const char* ns_version(void);

#ifdef __cplusplus
}
#endif

#endif /* NOISE_SUPPRESSOR_H */
