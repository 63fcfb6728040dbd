// The arithmetic of a block behind one table of functions per instruction
// set. mask_kernels.cpp is compiled once for each set the build targets
// (engine/CMakeLists.txt), each copy in a namespace and with an Eigen of its
// own, and kernel_choice.cpp picks one table at vox_engine_create. This
// header is the whole boundary between the copies and the rest of the
// engine, so it holds no Eigen type and nothing compiled for one set leaks
// into code that runs on another.
#pragma once

#include <cstddef>

#include "model_file.h"

namespace vox_engine {

// The model's weights as plain pointers (the copies touch no std::vector).
struct NetworkWeights {
    int input_features = 0, output_features = 0;
    const float* input_scale = nullptr;  // [F]
    const float* input_bias = nullptr;   // [F]
    struct Layer {
        const float* w_ih = nullptr;  // [4H][inputs]
        const float* w_hh = nullptr;  // [4H][H]
        const float* bias = nullptr;  // [4H]
    } layers[kLayers];
    const float* output_weight = nullptr;  // [O][H]
    const float* output_bias = nullptr;    // [O]
};

// The blocking Eigen's product kernel chooses for one C += A * B of the
// network, and the packing buffers it needs, in floats. It depends on the
// instruction set (the kernel's register block), so each table makes its own.
struct ProductPlan {
    long mc = 0, nc = 0, kc = 0;
    size_t packed_a_floats = 0, packed_b_floats = 0;
};

// The input projection of each layer, then the output layer.
struct NetworkPlan {
    ProductPlan input[kLayers];
    ProductPlan output;
};

// Where a network's buffers are; all made at open, none by a kernel.
// The packing buffers are aligned to kPackingAlignment bytes.
struct NetworkBuffers {
    float* input;                 // [F][8], overwritten by the normalised input
    const float* hidden_in;       // [layer][192]
    const float* cell_in;         // [layer][192]
    float* input_gates;           // [4H][8]
    float* gates;                 // [4H]
    float* layer_output[kLayers]; // [8][H], frame-major
    float* hidden_out;            // [layer][192]
    float* cell_out;              // [layer][192]
    float* logits;                // [O][8]
    float* packed_a[kLayers + 1]; // per product, as NetworkPlan orders them
    float* packed_b[kLayers + 1];
};

constexpr size_t kPackingAlignment = 64;  // the widest vector loads (AVX-512)

struct NetworkKernels {
    const char* isa;  // "baseline", "avx2", "avx512", "neon"
    NetworkPlan (*plan)(int input_features, int output_features);
    // One block: normalisation, both LSTM layers over the 8 frames, logits.
    void (*run)(const NetworkWeights& weights, const NetworkPlan& plan, const NetworkBuffers& buffers);
    // Eigen's allocation guard of this copy (EIGEN_RUNTIME_NO_MALLOC builds
    // only; otherwise a function that does nothing).
    void (*set_eigen_malloc_allowed)(bool allowed);
};

}  // namespace vox_engine
