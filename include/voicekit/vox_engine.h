/*
 * vox_engine: the project's CPU inference engine. It runs a mask network
 * read from a model file (.vxm, engine/MODEL_FORMAT.md) behind the engine
 * table of nn_engine.h, for the noise suppressor (inputs "input", "h0",
 * "c0") or the echo canceller ("mic", "lpb", "h0", "c0"), whichever the
 * model file was trained for. vox_engine_create_shipped opens the shipped
 * model of a network and synthesis, found where every host looks for it.
 *
 *   char err[256];
 *   NnEngine* engine = vox_engine_create("ns_designed.vxm", err, sizeof err);
 *   if (!engine) { fprintf(stderr, "%s\n", err); ... }
 *   audio_net_ns_open(engine, 0, 0, 0, 0, 0);
 *   ... block calls ...
 *   audio_net_close();
 *   vox_engine_destroy(engine);
 *
 * Contract
 *  - Model: read and checked completely by vox_engine_create (header, sizes,
 *    every tensor's name and shape, offsets, the CRC-32, finite weights). A
 *    file that is not a valid model is refused with one line of text naming
 *    the file and the fault, never a crash. The weights are shared by every
 *    network the engine opens.
 *  - Operations (nn_engine.h):
 *    The synthesis query (entry 8) reports the model's synthesis
 *    (NN_SYNTHESIS_DESIGNED or NN_SYNTHESIS_FULL; NN_SYNTHESIS_UNKNOWN for an
 *    echo-canceller model), so that ns_create refuses a model of the other
 *    synthesis.
 *    nn_open_raw checks the descriptors against the model: the count (3 for
 *    a noise-suppressor model, 4 for an echo-canceller model), the names,
 *    the dimensions and the fractional bits (noise suppressor: features 13,
 *    h0 15, c0 5; echo canceller: mic and lpb 14, h0 15, c0 4). Any mismatch,
 *    or a host value other than 0, fails (non-zero) and opens nothing. On
 *    success it allocates a network with buffers of its own and writes its
 *    handle, never 0. Up to VOX_ENGINE_MAX_NETWORKS networks may be open.
 *    nn_init_raw readies it (host values 0 and the constant 1) and runs it
 *    once on silence, so the first block call touches no fresh memory.
 *    nn_forward runs the network over the 8 frames of a block from the state
 *    it is given and returns the engine's own output arrays, valid until the
 *    next nn_forward or nn_close_raw on that handle:
 *      noise suppressor, int16 features (refs[0].bytes == 8224):
 *        out[0] hidden state (384), out[1] cell state (384),
 *        out[2] mask logits (257 x 8, bin-major)
 *      noise suppressor, float features (refs[0].bytes == 16448):
 *        out[0] mask logits, out[1] hidden state, out[2] cell state
 *      echo canceller (always int16; bytes not read):
 *        out[0] hidden state, out[1] cell state,
 *        out[2] mask logits (3 x 257 x 8: real part, imaginary part, magnitude)
 *    int16 values are divided by 2^frac_bits of their descriptor. States are
 *    [layer][192] with two layers, returned as floats (the library scales
 *    them). Any other byte size, a NULL tensor, an unknown or unready handle
 *    gives NULL. nn_close_raw releases the network; the handle is then
 *    unknown.
 *  - Threads: vox_engine_create and vox_engine_destroy must not overlap any
 *    other call on that engine. Open, init and close may come from any
 *    thread (they are serialised inside). nn_forward on distinct handles may
 *    run on distinct threads at the same time; one handle is used by one
 *    thread at a time.
 *  - Real-time safety: nn_forward allocates nothing, takes no lock and makes
 *    no system call; every buffer, those of the matrix products included, is
 *    made by nn_open_raw, so its stack use is small (the libraries' block
 *    calls with this engine stay within 16 KiB). Open allocates; close and
 *    destroy free.
 *  - Numerics: float32 throughout; results agree with the PyTorch network
 *    the model was exported from to within the tolerance the tests state,
 *    not bit for bit across processors or instruction sets.
 *  - Instruction sets: the network's kernels are built for the target's
 *    baseline and, on x86-64, for AVX2 with FMA and for AVX-512 (F, DQ, BW,
 *    VL); on 32-bit ARM for VFP and for NEON. vox_engine_create picks the
 *    best the processor runs; the environment variable VOX_ENGINE_ISA
 *    (baseline, avx2, avx512; baseline, neon on ARM) forces one, for tests
 *    and benchmarks. A name that is unknown, not built or not runnable on
 *    this processor makes vox_engine_create fail with the line
 *    "VOX_ENGINE_ISA=<value, escaped>: <why>". vox_engine_isa says which
 *    runs.
 */
#ifndef VOX_ENGINE_H
#define VOX_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <voicekit/nn_engine.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The network a model file describes (its header's "network" field). */
#define VOX_NETWORK_NOISE_SUPPRESSOR 1
#define VOX_NETWORK_ECHO_CANCELLER 2

/* The synthesis the network was trained for (its header's "synthesis"), in
 * the numbering of nn_engine.h; NsSynthesis (noise_suppressor.h) counts the
 * same two from 0. */
#define VOX_SYNTHESIS_NONE NN_SYNTHESIS_UNKNOWN      /* echo canceller */
#define VOX_SYNTHESIS_DESIGNED NN_SYNTHESIS_DESIGNED /* the noise suppressor library's own synthesis */
#define VOX_SYNTHESIS_FULL NN_SYNTHESIS_FULL         /* mask applied as a magnitude gain */

/* Networks one engine can have open at a time. */
#define VOX_ENGINE_MAX_NETWORKS 64

typedef struct VoxEngineInfo {
    int32_t network;        /* VOX_NETWORK_* */
    int32_t synthesis;      /* VOX_SYNTHESIS_* */
    int32_t format_version; /* of the model file, 1 */
    uint32_t model_crc;     /* the file's CRC-32, to tell models apart */
} VoxEngineInfo;

/* Reads the model file at `model_path` (a NUL-terminated path, read during
 * the call only) and returns an engine for it, owned by the caller until
 * vox_engine_destroy. The instruction set comes from the processor or
 * VOX_ENGINE_ISA (see "Instruction sets" above).
 *  err, errlen  where a failure's line goes: one NUL-terminated line, cut to
 *               errlen bytes; err may be NULL (or errlen 0) for none.
 * Returns the engine, or NULL with the line in err:
 * "<model_path>: <what is wrong>" (the path's control characters escaped)
 * for a model that cannot be read or used or memory that runs out,
 * "(null): no model file given" for a NULL path, or the VOX_ENGINE_ISA line.
 * Audio thread: no (it reads the file and allocates). */
NnEngine* vox_engine_create(const char* model_path, char* err, size_t errlen);

/* Releases an engine from vox_engine_create, with any network still open on
 * it. NULL, and an engine not made by vox_engine_create, are ignored. The
 * engine must not be in use: close or destroy the streams that use it
 * first (audio_net_close, ns_destroy, aec_destroy).
 * Audio thread: no (it frees). */
void vox_engine_destroy(NnEngine* engine);

/* Fills *info from the engine's model.
 * Returns 0, or -1 (info untouched) when engine is NULL, not made by
 * vox_engine_create, or info is NULL.
 * Any thread, while the engine exists, the audio thread included (it only
 * reads what vox_engine_create set). */
int vox_engine_info(const NnEngine* engine, VoxEngineInfo* info);

/* The instruction set the engine's kernels run with: "baseline", "avx2",
 * "avx512" or "neon", a static string (do not free it). NULL when engine is
 * NULL or not made by vox_engine_create.
 * Any thread, while the engine exists, the audio thread included. */
const char* vox_engine_isa(const NnEngine* engine);

/* The version of the library, "<major>.<minor>.<patch>": the project's
 * version it was built as (the SONAME carries the major). A constant
 * string, never NULL. Any thread, at any time. */
const char* vox_engine_version(void);

/* The environment variable that names the folder of the shipped models. */
#define VOX_ENGINE_MODEL_DIR_ENV "VOICEKIT_MODEL_DIR"

/* Checks that the engine's model is one for `network` (VOX_NETWORK_*) and,
 * for the noise suppressor, `synthesis` (VOX_SYNTHESIS_DESIGNED or
 * VOX_SYNTHESIS_FULL; the echo canceller's is VOX_SYNTHESIS_NONE, and its
 * `synthesis` is not looked at). A network works only through the synthesis
 * it was trained for. Changes nothing.
 * Returns 0, or -1 when it is not (or engine is NULL or not made by
 * vox_engine_create, or `network` and `synthesis` name no model), with one
 * NUL-terminated line in err (cut to errlen; none when err is NULL or
 * errlen 0), for instance "is an echo-canceller model, not a
 * noise-suppressor model" or "is trained for the full synthesis, not the
 * designed one": the host puts the model's name in front.
 * Audio thread: no (it may allocate for the message). */
int vox_engine_check(const NnEngine* engine, int32_t network, int32_t synthesis, char* err, size_t errlen);

/* Finds the shipped model file for `network` and `synthesis` (as for
 * vox_engine_check): ns_designed.vxm, ns_full.vxm or aec.vxm, in
 *  - the folder $VOICEKIT_MODEL_DIR, when it is set and not empty; else
 *  - the share/voicekit of the install this engine library belongs to,
 *    found from the library's own path (<prefix>/lib/libvox_engine.so:
 *    <prefix>/share/voicekit), wherever the prefix has been moved; or, for
 *    the engine library of a build tree, the source tree's models/.
 * Every host (voxproc, the plug-ins, Python) takes its default model from
 * here, so they agree in one install.
 *  path, pathlen  where the path goes, NUL-terminated; written only on
 *                 success. A NULL path is a path that does not fit.
 *  err, errlen    as for vox_engine_create.
 * Returns 0 with the path in path, whether or not the file exists; -1 when
 * the network or synthesis is not one of the above, the engine library's
 * place cannot be told, the path does not fit, or memory runs out, with one
 * line in err.
 * Audio thread: no (it reads the environment and asks the loader). */
int vox_engine_find_model(int32_t network, int32_t synthesis, char* path, size_t pathlen, char* err, size_t errlen);

/* vox_engine_find_model, vox_engine_create and vox_engine_check in one: an
 * engine for the shipped model of `network` and `synthesis`, owned by the
 * caller until vox_engine_destroy, or NULL with one line in err (as for
 * vox_engine_create) naming the file looked for (and where the folder came
 * from, when the file is missing) and what is wrong. A model that fails the
 * check is released again: a failure holds nothing.
 * Audio thread: no. */
NnEngine* vox_engine_create_shipped(int32_t network, int32_t synthesis, char* err, size_t errlen);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VOX_ENGINE_H */
