// The arithmetic of a block, with Eigen over the preallocated buffers:
//  - per layer, the input projection of all 8 frames is one matrix-matrix
//    product, W_ih [4H x inputs] times the [inputs x 8] frame matrix, added to
//    the bias;
//  - the recurrent part runs frame by frame, one matrix-vector product
//    W_hh h_(f-1) and the gate activations per frame;
//  - the logits of all frames are one product of the output weights with the
//    second layer's [H x 8] outputs.
// The matrix-matrix products go through PackedProduct (Eigen's kernel with
// packing buffers made at open); every other assignment is .noalias() or
// coefficient-wise over Eigen::Map views, so no temporary is made (the tests
// prove it with Eigen's allocation guard).
#include "mask_network.h"

#include <Eigen/Core>

namespace vox_engine {
namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMajorMap = Eigen::Map<RowMajorMatrix>;
using ConstRowMajorMap = Eigen::Map<const RowMajorMatrix>;
using VectorMap = Eigen::Map<Eigen::VectorXf>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXf>;
using ArrayMap = Eigen::Map<Eigen::ArrayXf>;

// logistic(x) = (1 + tanh(x / 2)) / 2: Eigen vectorises tanh.
template <typename Segment>
void logistic_in_place(Segment x) {
    x = (x * 0.5f).tanh() * 0.5f + 0.5f;
}

}  // namespace

MaskNetwork::MaskNetwork(const Model& model)
    : model_(model),
      input_product_{{kGates, kFramesPerCall, model.input_features}, {kGates, kFramesPerCall, kHidden}},
      output_product_(model.output_features, kFramesPerCall, kHidden),
      input_(size_t(model.input_features) * kFramesPerCall),
      hidden_in_(kStateValues),
      cell_in_(kStateValues),
      input_gates_(size_t(kGates) * kFramesPerCall),
      gates_(kGates),
      hidden_out_(kStateValues),
      cell_out_(kStateValues),
      logits_(size_t(model.output_features) * kFramesPerCall) {
    for (auto& output : layer_output_) output.resize(size_t(kHidden) * kFramesPerCall);
}

void MaskNetwork::run() {
    const int features = model_.input_features;
    RowMajorMap x(input_.data(), features, kFramesPerCall);
    const ConstVectorMap scale(model_.input_scale.data(), features);
    const ConstVectorMap bias(model_.input_bias.data(), features);
    x.array().colwise() *= scale.array();
    x.array().colwise() += bias.array();

    run_layer(0, input_.data(), true);
    run_layer(1, layer_output_[0].data(), false);

    const int outputs = model_.output_features;
    RowMajorMap logits(logits_.data(), outputs, kFramesPerCall);
    logits.colwise() = ConstVectorMap(model_.output_bias.data(), outputs);
    output_product_.add(model_.output_weight.data(), layer_output_[1].data(), false, logits_.data());
}

// `layer_input` is [inputs x 8]: row-major (feature-major, the first layer's
// tensor layout) or column-major (frame-major, a layer's output).
void MaskNetwork::run_layer(int layer, const float* layer_input, bool input_feature_major) {
    const LayerWeights& w = model_.layers[layer];
    RowMajorMap input_gates(input_gates_.data(), kGates, kFramesPerCall);
    input_gates.colwise() = ConstVectorMap(w.bias.data(), kGates);
    input_product_[layer].add(w.w_ih.data(), layer_input, input_feature_major, input_gates_.data());

    const ConstRowMajorMap w_hh(w.w_hh.data(), kGates, kHidden);
    VectorMap gates(gates_.data(), kGates);
    ArrayMap cell(cell_out_.data() + layer * kHidden, kHidden);
    cell = Eigen::Map<const Eigen::ArrayXf>(cell_in_.data() + layer * kHidden, kHidden);
    const float* previous = hidden_in_.data() + layer * kHidden;
    float* const outputs = layer_output_[layer].data();
    for (int f = 0; f < kFramesPerCall; ++f) {
        gates = input_gates.col(f);
        gates.noalias() += w_hh * ConstVectorMap(previous, kHidden);
        ArrayMap a(gates_.data(), kGates);
        logistic_in_place(a.head(2 * kHidden));  // i, f
        a.segment(2 * kHidden, kHidden) = a.segment(2 * kHidden, kHidden).tanh();  // g
        logistic_in_place(a.tail(kHidden));  // o
        cell = a.segment(kHidden, kHidden) * cell + a.head(kHidden) * a.segment(2 * kHidden, kHidden);
        ArrayMap h(outputs + f * kHidden, kHidden);
        h = a.tail(kHidden) * cell.tanh();
        previous = outputs + f * kHidden;
    }
    VectorMap(hidden_out_.data() + layer * kHidden, kHidden) =
        ConstVectorMap(outputs + (kFramesPerCall - 1) * kHidden, kHidden);
}

}  // namespace vox_engine
