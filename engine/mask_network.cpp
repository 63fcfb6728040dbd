// The buffers of one open network, made once for the kernels that run it
// (mask_kernels.cpp holds the arithmetic).
#include "mask_network.h"

namespace vox_engine {

MaskNetwork::MaskNetwork(const PackedNetwork& network, const NetworkKernels& kernels)
    : network_(network),
      kernels_(kernels),
      input_(size_t(network.input_features) * kFramesPerCall),
      hidden_in_(kStateValues),
      cell_in_(kStateValues),
      input_gates_(size_t(kGates) * kFramesPerCall),
      gates_(kGates),
      hidden_out_(kStateValues),
      cell_out_(kStateValues),
      output_frames_(size_t(network.output_weight.padded_rows) * kFramesPerCall),
      logits_(size_t(network.output_features) * kFramesPerCall) {
    for (auto& output : layer_output_) output.resize(size_t(kHidden) * kFramesPerCall);
    buffers_.input = input_.data();
    buffers_.hidden_in = hidden_in_.data();
    buffers_.cell_in = cell_in_.data();
    buffers_.input_gates = input_gates_.data();
    buffers_.gates = gates_.data();
    for (int layer = 0; layer < kLayers; ++layer) buffers_.layer_output[layer] = layer_output_[layer].data();
    buffers_.hidden_out = hidden_out_.data();
    buffers_.cell_out = cell_out_.data();
    buffers_.output_frames = output_frames_.data();
    buffers_.logits = logits_.data();
}

}  // namespace vox_engine
