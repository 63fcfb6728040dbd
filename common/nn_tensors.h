// Helpers both network libraries share around the engine: the input
// descriptors, the check of an engine's table, and the tensor conversions.
#pragma once

#include <cstdint>

#include "frame_geometry.h"
#include "nn_engine.h"

namespace vox {

// Descriptor of a spectral input: dims 8, 257, planes, 1 (frames fastest).
constexpr NnInputConfig make_spectrum_input(const char* name, int32_t planes, int32_t frac_bits) {
    NnInputConfig config{};  // the name zero-filled behind its terminator
    for (int i = 0; name[i] != '\0'; ++i) config.name[i] = name[i];
    config.dims[0] = kFramesPerBlock;
    config.dims[1] = kBins;
    config.dims[2] = planes;
    config.dims[3] = 1;
    config.param_a = 16;
    config.param_b = 16;
    config.frac_bits = frac_bits;
    config.param_c = 1;
    return config;
}

// Descriptor of a recurrent state of 384 values: dims 1, 192, 1, 2.
constexpr NnInputConfig make_state_input(const char* name, int32_t frac_bits) {
    NnInputConfig config{};
    for (int i = 0; name[i] != '\0'; ++i) config.name[i] = name[i];
    config.dims[0] = 1;
    config.dims[1] = 192;
    config.dims[2] = 1;
    config.dims[3] = 2;
    config.param_a = 16;
    config.param_b = 2;
    config.frac_bits = frac_bits;
    config.param_c = 1;
    return config;
}

// An engine is usable when it has the whole table of operations the libraries
// call; anything less is treated as no engine rather than called.
inline bool engine_usable(const NnEngine* engine) {
    return engine && engine->ops && engine->ops->nn_open_raw && engine->ops->nn_init_raw &&
           engine->ops->nn_forward && engine->ops->nn_close_raw;
}

// out[i] = round_to_int16(values[i] * scale), vectorised.
void quantise_n(const float* __restrict values, float scale, int16_t* __restrict out, int n);

// mask[i] = 1 / (1 + e^-logits[i]): expf in single precision, the sum and the
// division in double, rounded to float. `mask` may be `logits`.
void logistic_n(const float* logits, float* mask, int n);

}  // namespace vox
