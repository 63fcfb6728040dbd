// The arithmetic of a block, over weights packed at create and buffers made
// at open:
//  - per layer, the input projection of all 8 frames at once: each panel of
//    W_ih rows is read once per block and multiplied with the 8 frames'
//    inputs, starting from the bias;
//  - the recurrent part frame by frame, W_hh h_(f-1) added to the frame's
//    projection, then the gate activations;
//  - the logits of all frames as one more 8-frame product.
// The products are written with Eigen's packet primitives (a vector of the
// widest width the copy is compiled for; fused multiply-adds where the set
// has them, as in Eigen's own products). Why not Eigen's matrix products: with
// 8 frames the result has 8 columns, too few for its kernel's register block
// on AVX-512, and it packs the weights on every call, a fifth of the time;
// here they are packed once. The activations are Eigen array expressions over
// Eigen::Map views; nothing here allocates (the tests prove it with Eigen's
// allocation guard).
//
// This file is compiled once per instruction set (engine/kernel_copies.cmake):
// VOX_KERNEL_NAMESPACE names the copy, VOX_KERNEL_ISA is its name at run
// time, and Eigen itself is renamed for each copy (-DEigen=...), so that no
// template instantiated here for one set can stand in for another copy's at
// link time. Nothing here has external linkage but the table.
#include <Eigen/Core>

#include "network_kernels.h"

#if !defined(VOX_KERNEL_NAMESPACE) || !defined(VOX_KERNEL_ISA)
#error "mask_kernels.cpp is built by engine/kernel_copies.cmake with VOX_KERNEL_NAMESPACE and VOX_KERNEL_ISA"
#endif

namespace vox_engine {
namespace VOX_KERNEL_NAMESPACE {
namespace {

namespace ei = Eigen::internal;
using Packet = ei::packet_traits<float>::type;
constexpr int kLanes = ei::packet_traits<float>::size;
// Vectors of rows per strip of the 8-frame product: 8 x kStripVectors
// accumulators, within the 16 vector registers of SSE, AVX and NEON, or the
// 32 of AVX-512.
#if defined(EIGEN_VECTORIZE_AVX512)
constexpr int kStripVectors = 2;
#else
constexpr int kStripVectors = 1;
#endif
constexpr int kGemmRows = kStripVectors * kLanes;
// Vectors of rows per panel of the recurrent product: independent
// accumulators enough to hide the latency of a multiply-add.
constexpr int kGemvVectors = 8;
constexpr int kGemvRows = kGemvVectors * kLanes;
static_assert(kGates % kGemvRows == 0, "the recurrent product's panels divide the gates");

using ArrayMap = Eigen::Map<Eigen::ArrayXf>;
using ConstArrayMap = Eigen::Map<const Eigen::ArrayXf>;
using FeatureMap = Eigen::Map<Eigen::Array<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using ConstColumn = Eigen::Map<const Eigen::ArrayXf>;

// out[f][r] = bias[r] + sum_k w[r][k] x_f[k] for the 8 frames f and every row
// r of `w`, out [8][w.padded_rows]. Input value k of frame f is at
// x[k * k_stride + f * f_stride].
void project(const PackedMatrix& w, const float* bias, const float* x, int k_stride, int f_stride, float* out) {
    const int depth = w.cols;
    for (int row = 0; row < w.padded_rows; row += kGemmRows) {
        const float* panel = w.panels + size_t(row) * size_t(depth);
        Packet acc[kFramesPerCall][kStripVectors];
        for (int v = 0; v < kStripVectors; ++v) {
            const Packet b = ei::ploadu<Packet>(bias + row + v * kLanes);
            for (int f = 0; f < kFramesPerCall; ++f) acc[f][v] = b;
        }
        for (int k = 0; k < depth; ++k) {
            Packet wk[kStripVectors];
            for (int v = 0; v < kStripVectors; ++v) wk[v] = ei::pload<Packet>(panel + k * kGemmRows + v * kLanes);
            const float* xk = x + k * k_stride;
            for (int f = 0; f < kFramesPerCall; ++f) {
                const Packet xf = ei::pset1<Packet>(xk[f * f_stride]);
                for (int v = 0; v < kStripVectors; ++v) acc[f][v] = ei::pmadd(wk[v], xf, acc[f][v]);
            }
        }
        for (int f = 0; f < kFramesPerCall; ++f) {
            for (int v = 0; v < kStripVectors; ++v) {
                ei::pstoreu(out + size_t(f) * size_t(w.padded_rows) + row + v * kLanes, acc[f][v]);
            }
        }
    }
}

// out = start + w h, for the 4H rows of a recurrent matrix.
void recurrent(const PackedMatrix& w, const float* h, const float* start, float* out) {
    for (int row = 0; row < w.padded_rows; row += kGemvRows) {
        const float* panel = w.panels + size_t(row) * kHidden;
        Packet acc[kGemvVectors];
        for (int v = 0; v < kGemvVectors; ++v) acc[v] = ei::ploadu<Packet>(start + row + v * kLanes);
        for (int k = 0; k < kHidden; ++k) {
            const Packet hk = ei::pset1<Packet>(h[k]);
            const float* wk = panel + k * kGemvRows;
            for (int v = 0; v < kGemvVectors; ++v) acc[v] = ei::pmadd(ei::pload<Packet>(wk + v * kLanes), hk, acc[v]);
        }
        for (int v = 0; v < kGemvVectors; ++v) ei::pstoreu(out + row + v * kLanes, acc[v]);
    }
}

// Eigen vectorises tanh (a rational function), except on 32-bit ARM with
// NEON: NEON there has no division, and Eigen's stands in with a reciprocal
// estimate and one Newton step, about 1e-5 relative, which the states would
// carry beyond the tolerance against PyTorch. There tanh stays scalar, with
// the VFP's exact division, as on the baseline.
#if defined(EIGEN_VECTORIZE_NEON) && !defined(__aarch64__)
template <typename Expression>
auto tanh_of(const Expression& x) {
    return x.unaryExpr([](float v) { return Eigen::numext::tanh(v); });
}
#else
template <typename Expression>
auto tanh_of(const Expression& x) {
    return x.tanh();
}
#endif

// logistic(x) = (1 + tanh(x / 2)) / 2.
template <typename Segment>
void logistic_in_place(Segment x) {
    x = tanh_of(x * 0.5f) * 0.5f + 0.5f;
}

// `layer_input`: value k of frame f at k * k_stride + f * f_stride.
void run_layer(const PackedNetwork& net, const NetworkBuffers& b, int layer, const float* layer_input, int k_stride,
               int f_stride) {
    project(net.w_ih[layer], net.gate_bias[layer], layer_input, k_stride, f_stride, b.input_gates);

    ArrayMap cell(b.cell_out + layer * kHidden, kHidden);
    cell = ConstArrayMap(b.cell_in + layer * kHidden, kHidden);
    const float* previous = b.hidden_in + layer * kHidden;
    float* const outputs = b.layer_output[layer];
    for (int f = 0; f < kFramesPerCall; ++f) {
        recurrent(net.w_hh[layer], previous, b.input_gates + f * kGates, b.gates);
        ArrayMap a(b.gates, kGates);
        logistic_in_place(a.head(2 * kHidden));                                      // i, f
        a.segment(2 * kHidden, kHidden) = tanh_of(a.segment(2 * kHidden, kHidden));  // g
        logistic_in_place(a.tail(kHidden));                                          // o
        cell = a.segment(kHidden, kHidden) * cell + a.head(kHidden) * a.segment(2 * kHidden, kHidden);
        ArrayMap h(outputs + f * kHidden, kHidden);
        h = a.tail(kHidden) * tanh_of(cell);
        previous = outputs + f * kHidden;
    }
    ArrayMap(b.hidden_out + layer * kHidden, kHidden) =
        ConstArrayMap(outputs + (kFramesPerCall - 1) * kHidden, kHidden);
}

void run(const PackedNetwork& net, const NetworkBuffers& b) {
    const int features = net.input_features;
    FeatureMap x(b.input, features, kFramesPerCall);
    x.colwise() *= ConstColumn(net.input_scale, features);
    x.colwise() += ConstColumn(net.input_bias, features);

    run_layer(net, b, 0, b.input, kFramesPerCall, 1);     // [F][8]
    run_layer(net, b, 1, b.layer_output[0], 1, kHidden);  // [8][H]

    project(net.output_weight, net.output_bias, b.layer_output[1], 1, kHidden, b.output_frames);
    const int outputs = net.output_features, padded = net.output_weight.padded_rows;
    for (int o = 0; o < outputs; ++o) {
        for (int f = 0; f < kFramesPerCall; ++f) b.logits[o * kFramesPerCall + f] = b.output_frames[f * padded + o];
    }
}

void set_eigen_malloc_allowed([[maybe_unused]] bool allowed) {
#ifdef EIGEN_RUNTIME_NO_MALLOC
    Eigen::internal::set_is_malloc_allowed(allowed);
#endif
}

}  // namespace

extern const NetworkKernels kernels;
const NetworkKernels kernels = {VOX_KERNEL_ISA, kGemmRows, kGemvRows, run, set_eigen_malloc_allowed};

}  // namespace VOX_KERNEL_NAMESPACE
}  // namespace vox_engine
