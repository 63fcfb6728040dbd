// The buffers of one open network, made once for the kernels that run it
// (mask_kernels.cpp holds the arithmetic).
#include "mask_network.h"

#include <cstring>
#include <new>

namespace vox_engine {
namespace {

constexpr size_t kAlignFloats = kPanelAlignment / sizeof(float);

// Rounds a count of floats up to whole alignment units: if a unit holds 16 floats, 17 becomes 32
// and 32 stays 32.
size_t aligned_floats(size_t floats) { return (floats + kAlignFloats - 1) / kAlignFloats * kAlignFloats; }

}  // namespace

// Both arguments are kept as references, so the packed weights and the kernel table must outlive
// this object.
MaskNetwork::MaskNetwork(const PackedNetwork& network, const NetworkKernels& kernels)
    : network_(network), kernels_(kernels) {
    const size_t features = size_t(network.input_features) * kFramesPerCall;
    // The position in this list is the buffer's number in the assignments below, so an entry added
    // or moved here has to be matched there.
    const size_t sizes[] = {
        features,  // input [F][8]
        kStateValues,
        kStateValues,                      // hidden_in, cell_in
        size_t(kGates) * kFramesPerCall,   // input_gates [8][4H]
        kGates,                            // gates
        size_t(kHidden) * kFramesPerCall,  // layer_output[0] [8][H]
        size_t(kHidden) * kFramesPerCall,  // layer_output[1]
        kStateValues,
        kStateValues,                                                // hidden_out, cell_out
        size_t(network.output_weight.padded_rows) * kFramesPerCall,  // output_frames [8][padded O]
        size_t(network.output_features) * kFramesPerCall,            // logits [O][8]
    };
    size_t total = 0;
    for (size_t size : sizes) total += aligned_floats(size);
    // aligned_alloc wants a size that is a multiple of the alignment. The total is one because
    // each size was rounded up before it was added.
    storage_.reset(static_cast<float*>(std::aligned_alloc(kPanelAlignment, total * sizeof(float))));
    if (!storage_) throw std::bad_alloc();
    // Inputs and states read as zero until the caller writes them, and so does the padding between
    // buffers.
    std::memset(storage_.get(), 0, total * sizeof(float));

    float* at = storage_.get();
    float* buffer[sizeof sizes / sizeof sizes[0]];
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        // Advancing by the rounded size, not the requested one, keeps the next buffer aligned.
        buffer[i] = at;
        at += aligned_floats(sizes[i]);
    }
    buffers_.input = buffer[0];
    buffers_.hidden_in = hidden_in_ = buffer[1];
    buffers_.cell_in = cell_in_ = buffer[2];
    buffers_.input_gates = buffer[3];
    buffers_.gates = buffer[4];
    buffers_.layer_output[0] = buffer[5];
    buffers_.layer_output[1] = buffer[6];
    buffers_.hidden_out = buffer[7];
    buffers_.cell_out = buffer[8];
    buffers_.output_frames = buffer[9];
    buffers_.logits = buffer[10];
}

}  // namespace vox_engine
