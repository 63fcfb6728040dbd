// Example of an engine library for `voxproc --engine FILE.so`: the neutral
// engine (neutral_engine.h) behind the factory functions of voxproc_engine.h,
// with the noise mask made for the designed synthesis (a library cannot tell
// which synthesis the host runs). An engine of one's own exports the same
// two functions.
#include "voxproc_engine.h"

#include "neutral_engine.h"

#define VOXPROC_ENGINE_EXPORT __attribute__((visibility("default")))

extern "C" VOXPROC_ENGINE_EXPORT NnEngine* voxproc_engine_create(void) { return voxproc::neutral_engine_create(); }

extern "C" VOXPROC_ENGINE_EXPORT void voxproc_engine_destroy(NnEngine* engine) {
    voxproc::neutral_engine_destroy(engine);
}
