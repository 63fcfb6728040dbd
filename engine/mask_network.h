// One open mask network: the model's weights (shared, read-only) and the
// buffers of one stream. run() computes a block of 8 frames from the inputs
// the caller has put into input(), hidden_in() and cell_in().
#pragma once

#include <vector>

#include "model_file.h"
#include "packed_product.h"

namespace vox_engine {

class MaskNetwork {
public:
    // Allocates every buffer; run() allocates nothing.
    explicit MaskNetwork(const Model& model);

    // [F][8] features, frames adjacent (the tensors' own layout), as floats.
    float* input() { return input_.data(); }
    // [layer][192] each.
    float* hidden_in() { return hidden_in_.data(); }
    float* cell_in() { return cell_in_.data(); }

    // Normalises the input, runs both LSTM layers over the 8 frames and the
    // output layer. The input buffer is overwritten.
    void run();

    // Results of the last run: states after the 8th frame ([layer][192]) and
    // the logits, [O][8] (output feature major, frames adjacent).
    float* hidden_out() { return hidden_out_.data(); }
    float* cell_out() { return cell_out_.data(); }
    float* logits() { return logits_.data(); }

private:
    void run_layer(int layer, const float* layer_input, bool input_feature_major);

    const Model& model_;
    PackedProduct input_product_[kLayers];  // W_ih of each layer times its [inputs x 8] input
    PackedProduct output_product_;          // output.weight times the last layer's [H x 8] output
    std::vector<float> input_;           // [F][8]
    std::vector<float> hidden_in_, cell_in_;
    std::vector<float> input_gates_;     // [4H][8]: W_ih x_f + bias of every frame
    std::vector<float> gates_;           // [4H]: one frame's pre-activations, then activations
    std::vector<float> layer_output_[kLayers];  // [8][H]: h of every frame (frame-major)
    std::vector<float> hidden_out_, cell_out_;
    std::vector<float> logits_;          // [O][8]
};

}  // namespace vox_engine
