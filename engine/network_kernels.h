// The arithmetic of a block behind one table of functions per instruction
// set. mask_kernels.cpp is compiled once for each set the build targets
// (engine/kernel_copies.cmake), each copy in a namespace and with an Eigen of
// its own, and kernel_choice.cpp picks one table at vox_engine_create. This
// header is the whole boundary between the copies and the rest of the
// engine, so it holds no Eigen type, and nothing compiled for one set leaks
// into code that runs on another.
#pragma once

#include <cstddef>

#include "model_file.h"

namespace vox_engine {

constexpr size_t kPanelAlignment = 64;  // bytes: the widest vector (AVX-512)

// A weight matrix [rows x cols] (row-major in the model) cut into panels of
// `panel_rows` rows, each panel stored column by column: the panel_rows
// weights of column k are adjacent, so a kernel reads one vector of rows per
// input value. Rows past `rows` up to `padded_rows` are zero. The panels are
// adjacent, from a start aligned to kPanelAlignment bytes.
struct PackedMatrix {
    const float* panels = nullptr;
    int rows = 0, padded_rows = 0, cols = 0, panel_rows = 0;
};

// The model in the layout the kernels read (packed_weights.h makes it).
struct PackedNetwork {
    int input_features = 0, output_features = 0;
    const float* input_scale = nullptr;    // [F]
    const float* input_bias = nullptr;     // [F]
    PackedMatrix w_ih[kLayers];            // [4H x inputs], panels of gemm_rows
    PackedMatrix w_hh[kLayers];            // [4H x H], panels of gemv_rows
    const float* gate_bias[kLayers] = {};  // [4H], both PyTorch biases summed
    PackedMatrix output_weight;            // [O x H], panels of gemm_rows
    const float* output_bias = nullptr;    // [padded O], zero past O
};

// Where a network's buffers are; all made at open, none by a kernel.
struct NetworkBuffers {
    float* input;                  // [F][8], overwritten by the normalised input
    const float* hidden_in;        // [layer][H]
    const float* cell_in;          // [layer][H]
    float* input_gates;            // [8][4H]: W_ih x_f + bias of every frame
    float* gates;                  // [4H]: one frame's pre-activations, then activations
    float* layer_output[kLayers];  // [8][H], frame-major
    float* hidden_out;             // [layer][H]
    float* cell_out;               // [layer][H]
    float* output_frames;          // [8][padded O]
    float* logits;                 // [O][8]
};

struct NetworkKernels {
    const char* isa;  // "baseline", "avx2", "avx512", "neon"
    int gemm_rows;    // panel rows of the 8-frame products (W_ih, output)
    int gemv_rows;    // panel rows of the recurrent product (W_hh)
    // One block: normalisation, both LSTM layers over the 8 frames, logits.
    void (*run)(const PackedNetwork& network, const NetworkBuffers& buffers);
    // Eigen's allocation guard of this copy (EIGEN_RUNTIME_NO_MALLOC builds
    // only; otherwise a function that does nothing).
    void (*set_eigen_malloc_allowed)(bool allowed);
};

}  // namespace vox_engine
