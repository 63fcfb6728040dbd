/*
 * Copies a model's weight matrices into one aligned allocation, cut into the panel heights the
 * chosen kernels ask for. The constructor first adds up the space for the matrices and the padded
 * output bias, allocates once, then moves a single cursor through the block as pack fills it. The
 * sizing pass and the filling pass have to change together.
 */
#include "packed_weights.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace vox_engine {
namespace {

int round_up(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

constexpr size_t kAlignFloats = kPanelAlignment / sizeof(float);

// Each matrix starts aligned: its floats and up to one alignment of gap.
size_t packed_floats(int rows, int cols, int panel_rows) {
    return size_t(round_up(rows, panel_rows)) * size_t(cols) + kAlignFloats;
}

// Steps one float at a time, at most 15 steps to a 64-byte boundary, which the gap counted in
// packed_floats covers.
float* aligned(float* at) {
    while (reinterpret_cast<uintptr_t>(at) % kPanelAlignment != 0) ++at;
    return at;
}

// Writes w [rows x cols] (row-major) as panels of panel_rows rows, column
// by column within a panel, zero rows to the panel boundary.
PackedMatrix pack(const float* w, int rows, int cols, int panel_rows, float*& at) {
    PackedMatrix m;
    at = aligned(at);
    m.panels = at;
    m.rows = rows;
    m.padded_rows = round_up(rows, panel_rows);
    m.cols = cols;
    m.panel_rows = panel_rows;
    for (int first = 0; first < m.padded_rows; first += panel_rows) {
        for (int k = 0; k < cols; ++k) {
            // With 3 rows in panels of 2, the second panel stores row 2 and then a zero for each
            // column.
            for (int r = 0; r < panel_rows; ++r) {
                const int row = first + r;
                *at++ = row < rows ? w[size_t(row) * size_t(cols) + size_t(k)] : 0.0f;
            }
        }
    }
    return m;
}

}  // namespace

PackedWeights::PackedWeights(const Model& model, const NetworkKernels& kernels) {
    const int gemm = kernels.gemm_rows, gemv = kernels.gemv_rows;
    const int inputs[kLayers] = {model.input_features, kHidden};
    const int padded_outputs = round_up(model.output_features, gemm);
    size_t floats = packed_floats(model.output_features, kHidden, gemm) + size_t(padded_outputs);
    for (int layer = 0; layer < kLayers; ++layer) {
        floats += packed_floats(kGates, inputs[layer], gemm) + packed_floats(kGates, kHidden, gemv);
    }
    // std::aligned_alloc takes a size that is a multiple of the alignment: 100 floats, 400 bytes,
    // become 448.
    const size_t bytes = (floats * sizeof(float) + kPanelAlignment - 1) / kPanelAlignment * kPanelAlignment;
    storage_.reset(static_cast<float*>(std::aligned_alloc(kPanelAlignment, bytes)));
    if (!storage_) throw std::bad_alloc();

    float* at = storage_.get();
    for (int layer = 0; layer < kLayers; ++layer) {
        const LayerWeights& w = model.layers[layer];
        network_.w_ih[layer] = pack(w.w_ih.data(), kGates, inputs[layer], gemm, at);
        network_.w_hh[layer] = pack(w.w_hh.data(), kGates, kHidden, gemv, at);
        // Borrowed from the model, like the input scale and bias below, so the Model must outlive
        // this object with those vectors unchanged.
        network_.gate_bias[layer] = w.bias.data();
    }
    network_.output_weight = pack(model.output_weight.data(), model.output_features, kHidden, gemm, at);
    // No alignment step is needed: each padded output row took 192 floats, 768 bytes or 12 times
    // 64.
    float* output_bias = at;
    std::memcpy(output_bias, model.output_bias.data(), sizeof(float) * size_t(model.output_features));
    std::memset(output_bias + model.output_features, 0, sizeof(float) * size_t(padded_outputs - model.output_features));
    network_.output_bias = output_bias;
    network_.input_features = model.input_features;
    network_.output_features = model.output_features;
    network_.input_scale = model.input_scale.data();
    network_.input_bias = model.input_bias.data();
}

}  // namespace vox_engine
