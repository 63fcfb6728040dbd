// The arithmetic of a block, with Eigen over buffers made at open:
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
//
// This file is compiled once per instruction set (engine/CMakeLists.txt):
// VOX_KERNEL_NAMESPACE names the copy, VOX_KERNEL_ISA is its name at run
// time, and Eigen itself is renamed for each copy (-DEigen=...), so that no
// template instantiated here for one set can stand in for another copy's at
// link time. Nothing else here has external linkage but the table.
#include <Eigen/Core>

#include "network_kernels.h"
#include "packed_product.h"

#if !defined(VOX_KERNEL_NAMESPACE) || !defined(VOX_KERNEL_ISA)
#error "mask_kernels.cpp is built by engine/CMakeLists.txt with VOX_KERNEL_NAMESPACE and VOX_KERNEL_ISA"
#endif

namespace vox_engine {
namespace VOX_KERNEL_NAMESPACE {
namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMajorMap = Eigen::Map<RowMajorMatrix>;
using ConstRowMajorMap = Eigen::Map<const RowMajorMatrix>;
using VectorMap = Eigen::Map<Eigen::VectorXf>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXf>;
using ArrayMap = Eigen::Map<Eigen::ArrayXf>;
using ConstArrayMap = Eigen::Map<const Eigen::ArrayXf>;

// logistic(x) = (1 + tanh(x / 2)) / 2: Eigen vectorises tanh.
template <typename Segment>
void logistic_in_place(Segment x) {
    x = (x * 0.5f).tanh() * 0.5f + 0.5f;
}

NetworkPlan plan(int input_features, int output_features) {
    NetworkPlan p;
    p.input[0] = plan_product(kGates, kFramesPerCall, input_features);
    p.input[1] = plan_product(kGates, kFramesPerCall, kHidden);
    p.output = plan_product(output_features, kFramesPerCall, kHidden);
    return p;
}

// `layer_input` is [inputs x 8]: row-major (feature-major, the first layer's
// tensor layout) or column-major (frame-major, a layer's output).
void run_layer(const NetworkWeights& weights, const NetworkPlan& plan, const NetworkBuffers& b, int layer,
               const float* layer_input, bool input_feature_major) {
    const NetworkWeights::Layer& w = weights.layers[layer];
    const int inputs = layer == 0 ? weights.input_features : kHidden;
    RowMajorMap input_gates(b.input_gates, kGates, kFramesPerCall);
    input_gates.colwise() = ConstVectorMap(w.bias, kGates);
    PackedProduct(kGates, kFramesPerCall, inputs, plan.input[layer], b.packed_a[layer], b.packed_b[layer])
        .add(w.w_ih, layer_input, input_feature_major, b.input_gates);

    const ConstRowMajorMap w_hh(w.w_hh, kGates, kHidden);
    VectorMap gates(b.gates, kGates);
    ArrayMap cell(b.cell_out + layer * kHidden, kHidden);
    cell = ConstArrayMap(b.cell_in + layer * kHidden, kHidden);
    const float* previous = b.hidden_in + layer * kHidden;
    float* const outputs = b.layer_output[layer];
    for (int f = 0; f < kFramesPerCall; ++f) {
        gates = input_gates.col(f);
        gates.noalias() += w_hh * ConstVectorMap(previous, kHidden);
        ArrayMap a(b.gates, kGates);
        logistic_in_place(a.head(2 * kHidden));  // i, f
        a.segment(2 * kHidden, kHidden) = a.segment(2 * kHidden, kHidden).tanh();  // g
        logistic_in_place(a.tail(kHidden));  // o
        cell = a.segment(kHidden, kHidden) * cell + a.head(kHidden) * a.segment(2 * kHidden, kHidden);
        ArrayMap h(outputs + f * kHidden, kHidden);
        h = a.tail(kHidden) * cell.tanh();
        previous = outputs + f * kHidden;
    }
    VectorMap(b.hidden_out + layer * kHidden, kHidden) =
        ConstVectorMap(outputs + (kFramesPerCall - 1) * kHidden, kHidden);
}

void run(const NetworkWeights& weights, const NetworkPlan& plan, const NetworkBuffers& b) {
    const int features = weights.input_features;
    RowMajorMap x(b.input, features, kFramesPerCall);
    const ConstVectorMap scale(weights.input_scale, features);
    const ConstVectorMap bias(weights.input_bias, features);
    x.array().colwise() *= scale.array();
    x.array().colwise() += bias.array();

    run_layer(weights, plan, b, 0, b.input, true);
    run_layer(weights, plan, b, 1, b.layer_output[0], false);

    const int outputs = weights.output_features;
    RowMajorMap logits(b.logits, outputs, kFramesPerCall);
    logits.colwise() = ConstVectorMap(weights.output_bias, outputs);
    PackedProduct(outputs, kFramesPerCall, kHidden, plan.output, b.packed_a[kLayers], b.packed_b[kLayers])
        .add(weights.output_weight, b.layer_output[1], false, b.logits);
}

void set_eigen_malloc_allowed([[maybe_unused]] bool allowed) {
#ifdef EIGEN_RUNTIME_NO_MALLOC
    Eigen::internal::set_is_malloc_allowed(allowed);
#endif
}

}  // namespace

extern const NetworkKernels kernels;
const NetworkKernels kernels = {VOX_KERNEL_ISA, plan, run, set_eigen_malloc_allowed};

}  // namespace VOX_KERNEL_NAMESPACE
}  // namespace vox_engine
