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
 * serves any number of independent streams.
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
 *    After a failed open (other than for a NULL engine) no network is open
 *    (when nn_init_raw fails, the network nn_open_raw opened is closed again
 *    with nn_close_raw, so failed opens hold nothing in the engine), and
 *    after close none is either: block calls and close then report
 *    "not inited".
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

/* Opens the noise suppression network in `engine`. host1 goes to
 * nn_open_raw, host2..host5 to nn_init_raw, unchanged. Returns 0, or -1. A NULL engine changes
 * nothing; any other failure leaves no network open. Does not close a network
 * opened before: close first. */
int audio_net_ns_open(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4, int32_t host5);

/* One block with 16-bit tensors; `mix` in percent. Returns 0, or -1 with
 * `out` unwritten. */
int audio_net_ns_prcess(const int16_t* in, int16_t* out, unsigned mix);

/* One block with float tensors; 16-bit samples in and out as above. */
int audio_net_ns_prcess_float32(const int16_t* in, int16_t* out, unsigned mix);

/* Closes the network. Returns 0, or -1 if none is open. */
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

/* Makes a stream in the load-time state and opens its network; `synthesis`
 * is an NsSynthesis value (an int, so that any value a caller passes is
 * defined and an unknown one is refused). Returns the instance, or NULL with
 * the reason in *status (if `status` is not NULL). */
NsInstance* ns_create(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
                      int synthesis, NsStatus* status);

/* One block with 16-bit tensors (as audio_net_ns_prcess); `mix` in percent. */
NsStatus ns_process_block(NsInstance* ns, const int16_t* in, int16_t* out, unsigned mix);

/* One block with float tensors (as audio_net_ns_prcess_float32). */
NsStatus ns_process_block_float32(NsInstance* ns, const int16_t* in, int16_t* out, unsigned mix);

/* Back to the state right after ns_create; the network stays open. */
NsStatus ns_reset(NsInstance* ns);

/* Closes the instance's network and frees it. NULL is ignored. */
void ns_destroy(NsInstance* ns);

/* A status in words, for messages ("the engine's nn_open_raw failed");
 * "unknown status" for a value not in NsStatus. Never NULL. */
const char* ns_status_string(NsStatus status);

/* The version of the library, "<major>.<minor>.<patch>": the project's
 * version it was built as (the SONAME carries the major). Never NULL. */
const char* ns_version(void);

#ifdef __cplusplus
}
#endif

#endif /* NOISE_SUPPRESSOR_H */
