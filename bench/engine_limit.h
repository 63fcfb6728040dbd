// The limit of the engine's nn_forward: the matrix products of one block and
// nothing else, each a single Eigen product expression over matrices of the
// network's shapes. Per block, for each of the two layers the input
// projection of the 8 frames (W_ih [768 x inputs] times [inputs x 8]) and 8
// recurrent products (W_hh [768 x 192] times a 192-vector), then the output
// layer ([O x 192] times [192 x 8]). No normalisation, activations, state or
// tensor conversion.
//
// engine_limit.cpp is compiled once per instruction set of the engine's
// kernels, with the same flags and the same renamed Eigen
// (bench/CMakeLists.txt), so that each path is held against its own limit.
// This header is the boundary: no Eigen type crosses it.
#pragma once

namespace vox_bench {

struct EngineLimitKernels {
    const char* isa;
    // F and O of the network: 514 and 257 for the noise suppressor, 1542 and
    // 771 for the echo canceller. The object is opaque.
    void* (*create)(int input_features, int output_features);
    void (*run)(void* limit);
    float (*checksum)(const void* limit);
    void (*destroy)(void* limit);
};

// The copies built, baseline first; `count` receives how many.
const EngineLimitKernels* const* engine_limits(int& count);

}  // namespace vox_bench
