// One open mask network: the engine's packed weights (shared, read-only),
// the buffers of one stream and the kernels of the instruction set the
// engine chose. run() computes a block of 8 frames from the inputs the caller has
// put into input(), hidden_in() and cell_in().
#pragma once

#include <vector>

#include "model_file.h"
#include "network_kernels.h"

namespace vox_engine {

class MaskNetwork {
public:
    // Allocates every buffer; run() allocates nothing.
    MaskNetwork(const PackedNetwork& network, const NetworkKernels& kernels);

    // [F][8] features, frames adjacent (the tensors' own layout), as floats.
    float* input() { return input_.data(); }
    // [layer][192] each.
    float* hidden_in() { return hidden_in_.data(); }
    float* cell_in() { return cell_in_.data(); }

    // Normalises the input, runs both LSTM layers over the 8 frames and the
    // output layer. The input buffer is overwritten.
    void run() { kernels_.run(network_, buffers_); }

    // Results of the last run: states after the 8th frame ([layer][192]) and
    // the logits, [O][8] (output feature major, frames adjacent).
    float* hidden_out() { return hidden_out_.data(); }
    float* cell_out() { return cell_out_.data(); }
    float* logits() { return logits_.data(); }

private:
    const PackedNetwork& network_;
    const NetworkKernels& kernels_;
    std::vector<float> input_;           // [F][8]
    std::vector<float> hidden_in_, cell_in_;
    std::vector<float> input_gates_;     // [8][4H]: W_ih x_f + bias of every frame
    std::vector<float> gates_;           // [4H]: one frame's pre-activations, then activations
    std::vector<float> layer_output_[kLayers];  // [8][H]: h of every frame (frame-major)
    std::vector<float> hidden_out_, cell_out_;
    std::vector<float> output_frames_;   // [8][padded O]: the logits frame by frame
    std::vector<float> logits_;          // [O][8]
    NetworkBuffers buffers_;
};

}  // namespace vox_engine
