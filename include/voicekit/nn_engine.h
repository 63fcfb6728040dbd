/*
 * Inference engine interface shared by the noise suppressor and the echo
 * canceller.
 *
 * The host owns the engine object and the network it runs. A library keeps the
 * engine pointer from open until the host replaces it, calls four operations of
 * its table and frees nothing the engine owns:
 *   - nn_open_raw  (entry 9):  once per open; writes the network handle.
 *   - nn_init_raw  (entry 10): once per open, only after nn_open_raw succeeded.
 *   - nn_forward   (entry 11): once per block call; one tensor ref per input, in
 *                              the order of the input descriptors handed to
 *                              nn_open_raw. Returns the engine's output arrays,
 *                              or NULL on failure. The library reads them before
 *                              its next engine call and never frees them.
 *   - nn_close_raw (entry 12): from the close function, and when nn_init_raw
 *                              failed on a network nn_open_raw had opened; its
 *                              result is ignored.
 *   - synthesis query (entry 8, reserved[NN_SYNTHESIS_ENTRY]): optional, and
 *                              only read when entry 7 holds NN_SYNTHESIS_TAG.
 *                              The noise suppressor's instance API asks it
 *                              once per ns_create, before opening, and
 *                              refuses a network trained for the other
 *                              synthesis.
 * Tensors handed to nn_forward are lent for the duration of that call only.
 *
 * Layouts are those of the 32-bit ARM target (4-byte pointers); on 64-bit hosts
 * the same declarations give the natural layout.
 */
#ifndef NN_ENGINE_H
#define NN_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One input descriptor, 288 bytes; all integers little-endian on the target. */
typedef struct NnInputConfig {
    char name[256];    /* input name, NUL-padded */
    int32_t dims[4];   /* fastest-varying first: 8, 257, planes, 1 for spectra;
                          1, 192, 1, 2 for a recurrent state */
    int32_t param_a;   /* 16 */
    int32_t param_b;   /* 16 for spectra, 2 for states */
    int32_t frac_bits; /* fractional bits of the input's fixed-point values */
    int32_t param_c;   /* 1 */
} NnInputConfig;

/* A tensor lent to nn_forward: only data (and, where filled, bytes) are set. */
typedef struct NnTensorRef {
    int32_t reserved0;
    void* data;    /* int16 values, or float in the float32 noise path */
    int32_t bytes; /* size of data in bytes */
    int32_t reserved12;
    int32_t reserved16;
} NnTensorRef;

/* Output arrays owned by the engine; their meaning depends on the library. */
typedef struct NnOutputs {
    float* out[3];
} NnOutputs;

typedef struct NnEngine NnEngine;

/* The synthesis query: which noise suppressor synthesis (NsSynthesis of
 * noise_suppressor.h) the engine's network was trained for, in this
 * header's numbering: NN_SYNTHESIS_DESIGNED, NN_SYNTHESIS_FULL, or
 * NN_SYNTHESIS_UNKNOWN (or any other value) for "not told", which accepts
 * either. ns_create asks it once, before it opens anything, on the thread
 * that calls ns_create; no other library call asks it.
 * An engine that can tell stores the tag NN_SYNTHESIS_TAG in
 * reserved[NN_SYNTHESIS_TAG_ENTRY] and the query, cast to void*, in
 * reserved[NN_SYNTHESIS_ENTRY] (a NULL query beside the tag is not called:
 * "not told"). The entries keep their place and type, so tables written for
 * the four operations alone, positionally or not, stay as they were; and an
 * engine whose table has functions of its own in entries 0..8 (a device
 * engine's wider interface) is never called there, since it does not hold
 * the tag. */
typedef int32_t (*NnSynthesisQuery)(NnEngine* engine);
#define NN_SYNTHESIS_TAG_ENTRY 7
#define NN_SYNTHESIS_TAG ((void*)(uintptr_t)0x766b5331u) /* "vkS1" */
#define NN_SYNTHESIS_ENTRY 8
#define NN_SYNTHESIS_UNKNOWN 0  /* not told: any synthesis is accepted */
#define NN_SYNTHESIS_DESIGNED 1 /* the designed synthesis */
#define NN_SYNTHESIS_FULL 2     /* the full synthesis (the mask as a gain) */

/* The operations an engine implements and the libraries call. All four must
 * be set: a library refuses an engine with a NULL one before calling any
 * (audio_net_*_open's "nn_lib not inited", NS_ERR_ENGINE, AEC_ERR_ENGINE).
 * Each gets the engine it was read from as `engine`. The libraries call them
 * from the thread that calls theirs: open, init and close from a library's
 * open, create, close and destroy; nn_forward from its block calls, so an
 * engine whose nn_forward allocates, locks or makes a system call makes the
 * block calls do the same. */
typedef struct NnEngineOps {
    void* reserved[9]; /* not used by the libraries, except that entry 7
                          holding NN_SYNTHESIS_TAG makes entry 8 an
                          NnSynthesisQuery */
    /* Opens a network for a library's inputs.
     *  host1        the first host value, as the host gave it to the library.
     *  input_count  3 for the noise suppressor, 4 for the echo canceller.
     *  in_cfg       input_count descriptors, in the order nn_forward's
     *               tensors come in; the library's constant data, valid
     *               while it is loaded.
     *  handle       receives the network's handle, which must not be 0.
     * Returns 0 on success; any other value fails the library's open (the
     * library then forgets *handle and does not close it). */
    int (*nn_open_raw)(NnEngine* engine, int32_t host1, int32_t input_count, const NnInputConfig* in_cfg,
                       uint32_t* handle);
    /* Readies the network just opened: the other four host values, as the
     * host gave them, and the constant 1. Returns 0 on success; any other
     * value fails the library's open, which then closes the network with
     * nn_close_raw. */
    int (*nn_init_raw)(NnEngine* engine, uint32_t handle, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
                       int32_t one);
    /* Runs the network on one block: `refs` holds one tensor per input, in
     * the order of in_cfg, lent for this call only. Returns the engine's own
     * output arrays (their meaning per library: noise_suppressor.h,
     * echo_canceller.h), which the library reads before its next call to
     * the engine and never frees; NULL, or a NULL array, fails the block
     * call with no state changed. */
    NnOutputs* (*nn_forward)(NnEngine* engine, uint32_t handle, NnTensorRef* refs);
    /* Releases a network: from a library's close and destroy, and after a
     * failed nn_init_raw. The handle is not used again. The result is not
     * examined. */
    int (*nn_close_raw)(NnEngine* engine, uint32_t handle);
} NnEngineOps;

/* The engine's first word points to its table of operations. */
struct NnEngine {
    const NnEngineOps* ops;
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NN_ENGINE_H */
