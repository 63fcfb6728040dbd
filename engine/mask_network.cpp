// The buffers of one open network, made once for the kernels that run it
// (mask_kernels.cpp holds the arithmetic).
#include "mask_network.h"

#include <new>

namespace vox_engine {
namespace {

NetworkWeights weights_of(const Model& model) {
    NetworkWeights w;
    w.input_features = model.input_features;
    w.output_features = model.output_features;
    w.input_scale = model.input_scale.data();
    w.input_bias = model.input_bias.data();
    for (int layer = 0; layer < kLayers; ++layer) {
        w.layers[layer] = {model.layers[layer].w_ih.data(), model.layers[layer].w_hh.data(),
                           model.layers[layer].bias.data()};
    }
    w.output_weight = model.output_weight.data();
    w.output_bias = model.output_bias.data();
    return w;
}

}  // namespace

MaskNetwork::AlignedFloats MaskNetwork::packing_buffer(size_t floats) {
    const size_t bytes = (floats * sizeof(float) + kPackingAlignment - 1) / kPackingAlignment * kPackingAlignment;
    void* p = std::aligned_alloc(kPackingAlignment, bytes == 0 ? kPackingAlignment : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return AlignedFloats(static_cast<float*>(p));
}

MaskNetwork::MaskNetwork(const Model& model, const NetworkKernels& kernels)
    : kernels_(kernels),
      weights_(weights_of(model)),
      plan_(kernels.plan(model.input_features, model.output_features)),
      input_(size_t(model.input_features) * kFramesPerCall),
      hidden_in_(kStateValues),
      cell_in_(kStateValues),
      input_gates_(size_t(kGates) * kFramesPerCall),
      gates_(kGates),
      hidden_out_(kStateValues),
      cell_out_(kStateValues),
      logits_(size_t(model.output_features) * kFramesPerCall) {
    for (auto& output : layer_output_) output.resize(size_t(kHidden) * kFramesPerCall);
    const ProductPlan* products[kLayers + 1] = {&plan_.input[0], &plan_.input[1], &plan_.output};
    for (int i = 0; i < kLayers + 1; ++i) {
        packed_a_[i] = packing_buffer(products[i]->packed_a_floats);
        packed_b_[i] = packing_buffer(products[i]->packed_b_floats);
    }
    buffers_.input = input_.data();
    buffers_.hidden_in = hidden_in_.data();
    buffers_.cell_in = cell_in_.data();
    buffers_.input_gates = input_gates_.data();
    buffers_.gates = gates_.data();
    for (int layer = 0; layer < kLayers; ++layer) buffers_.layer_output[layer] = layer_output_[layer].data();
    buffers_.hidden_out = hidden_out_.data();
    buffers_.cell_out = cell_out_.data();
    buffers_.logits = logits_.data();
    for (int i = 0; i < kLayers + 1; ++i) {
        buffers_.packed_a[i] = packed_a_[i].get();
        buffers_.packed_b[i] = packed_b_[i].get();
    }
}

}  // namespace vox_engine
