// The engine records must have exactly the target's layout: a host engine
// built separately reads them by offset.
#include <cstddef>

#include "nn_engine.h"

static_assert(sizeof(NnInputConfig) == 288, "NnInputConfig is 288 bytes");
static_assert(offsetof(NnInputConfig, dims) == 256, "dims at 256");
static_assert(offsetof(NnInputConfig, param_a) == 272, "param_a at 272");
static_assert(offsetof(NnInputConfig, param_b) == 276, "param_b at 276");
static_assert(offsetof(NnInputConfig, frac_bits) == 280, "frac_bits at 280");
static_assert(offsetof(NnInputConfig, param_c) == 284, "param_c at 284");

static_assert(offsetof(NnEngineOps, nn_open_raw) == 9 * sizeof(void*), "entry 9");
static_assert(offsetof(NnEngineOps, nn_init_raw) == 10 * sizeof(void*), "entry 10");
static_assert(offsetof(NnEngineOps, nn_forward) == 11 * sizeof(void*), "entry 11");
static_assert(offsetof(NnEngineOps, nn_close_raw) == 12 * sizeof(void*), "entry 12");
static_assert(offsetof(NnEngine, ops) == 0, "the engine's first word is its table");

#if UINTPTR_MAX == 0xFFFFFFFFu
// 32-bit target: the exact layout the engines are built against.
static_assert(sizeof(NnTensorRef) == 20, "NnTensorRef is 20 bytes");
static_assert(offsetof(NnTensorRef, data) == 4, "data at 4");
static_assert(offsetof(NnTensorRef, bytes) == 8, "bytes at 8");
static_assert(sizeof(NnOutputs) == 12, "NnOutputs is three pointers");
#else
// 64-bit host: the natural layout of the same declarations.
static_assert(sizeof(NnTensorRef) == 32, "NnTensorRef natural 64-bit layout");
static_assert(offsetof(NnTensorRef, data) == 8, "data at 8");
static_assert(offsetof(NnTensorRef, bytes) == 16, "bytes at 16");
static_assert(sizeof(NnOutputs) == 24, "NnOutputs is three pointers");
#endif
