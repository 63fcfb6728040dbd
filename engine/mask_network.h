// One open mask network: the engine's packed weights (shared, read-only),
// the buffers of one stream and the kernels of the instruction set the
// engine chose. run() computes a block of 8 frames from the inputs the
// caller has put into input(), hidden_in() and cell_in().
#pragma once

#include <cstdlib>
#include <memory>

#include "model_file.h"
#include "network_kernels.h"

namespace vox_engine {

class MaskNetwork {
public:
    // Allocates every buffer (throws std::bad_alloc); run() allocates nothing.
    MaskNetwork(const PackedNetwork& network, const NetworkKernels& kernels);

    // [F][8] features, frames adjacent (the tensors' own layout), as floats.
    float* input() { return buffers_.input; }
    // [layer][192] each.
    float* hidden_in() { return hidden_in_; }
    float* cell_in() { return cell_in_; }

    // Normalises the input, runs both LSTM layers over the 8 frames and the
    // output layer. The input buffer is overwritten.
    void run() { kernels_.run(network_, buffers_); }

    // Results of the last run: states after the 8th frame ([layer][192]) and
    // the logits, [O][8] (output feature major, frames adjacent).
    float* hidden_out() { return buffers_.hidden_out; }
    float* cell_out() { return buffers_.cell_out; }
    float* logits() { return buffers_.logits; }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };

    const PackedNetwork& network_;
    const NetworkKernels& kernels_;
    // Every buffer in one block, each starting on kPanelAlignment bytes: the
    // kernels' vector loops then start aligned on every instruction set, so
    // a network's results never depend on where its buffers happen to lie.
    std::unique_ptr<float[], Free> storage_;
    float* hidden_in_ = nullptr;
    float* cell_in_ = nullptr;
    NetworkBuffers buffers_{};
};

}  // namespace vox_engine
