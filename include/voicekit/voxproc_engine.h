/*
 * voxproc_engine: how the command-line host `voxproc` loads an inference
 * engine from a shared library (`voxproc ns --engine FILE.so`,
 * `voxproc aec --engine FILE.so`).
 *
 * The library exports, with C linkage and default visibility:
 *
 *   NnEngine* voxproc_engine_create(void);        required
 *   void voxproc_engine_destroy(NnEngine* engine); optional
 *
 * voxproc opens the file with dlopen (RTLD_NOW | RTLD_LOCAL), calls
 * voxproc_engine_create once and hands the engine to audio_net_ns_open or
 * audio_net_aec_open together with the five values of `--engine-values`
 * (all 0 by default), which the libraries pass on unchanged: the first to
 * nn_open_raw, the other four to nn_init_raw. A NULL result is an error.
 *
 * The engine learns which network is wanted from nn_open_raw: the noise
 * suppressor describes three inputs ("input", "h0", "c0"), the echo canceller
 * four ("mic", "lpb", "h0", "c0"); see noise_suppressor.h, echo_canceller.h
 * and nn_engine.h for the tensors and the outputs expected. In the noise
 * suppressor the byte size of the "input" tensor tells the 16-bit path
 * (8224 bytes) from the float path (16448 bytes, `voxproc ns --float32`).
 *
 * After the last block voxproc closes the network (nn_close_raw), calls
 * voxproc_engine_destroy if the library has it, and unloads the library.
 * voxproc uses one engine for one stream, from one thread. The Python
 * package loads such libraries too (Engine(library=...)), and there one
 * engine may serve several streams.
 */
#ifndef VOXPROC_ENGINE_H
#define VOXPROC_ENGINE_H

#include <voicekit/nn_engine.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOXPROC_ENGINE_CREATE_SYMBOL "voxproc_engine_create"
#define VOXPROC_ENGINE_DESTROY_SYMBOL "voxproc_engine_destroy"

typedef NnEngine* (*voxproc_engine_create_fn)(void);
typedef void (*voxproc_engine_destroy_fn)(NnEngine* engine);

/* Implemented by the engine library. Called once after loading, from the
 * host's main thread, before any operation of the engine.
 * Returns a ready engine, owned by the caller until voxproc_engine_destroy,
 * with its table and all four operations set; or NULL on failure, which
 * voxproc reports ("returned no engine") before it exits non-zero. voxproc
 * refuses an engine whose table lacks an operation too, and then still
 * hands it to voxproc_engine_destroy. */
NnEngine* voxproc_engine_create(void);

/* Implemented by the engine library, optionally. Releases an engine
 * returned by voxproc_engine_create (never NULL) once the networks opened
 * on it are closed, from the host's main thread; the engine is not used
 * again. */
void voxproc_engine_destroy(NnEngine* engine);

#ifdef __cplusplus
}
#endif

#endif /* VOXPROC_ENGINE_H */
