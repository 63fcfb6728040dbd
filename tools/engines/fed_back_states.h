// What the neutral engine and the evaluation's oracle engines share: a
// network whose recurrent state goes back as the library handed it in. The
// hidden and cell outputs are the h0 and c0 inputs as floats (16-bit states
// divided by their scales, float states copied), and the three outputs are
// set in the order the library reads them on its path.
#pragma once

#include <cstdint>
#include <cstring>

#include "nn_contract.h"
#include "nn_engine.h"

namespace voxproc {

// An engine's own output arrays: kStateValues floats of hidden and of cell
// state, and the mask logits it answers with.
struct EngineArrays {
    float* hidden;
    float* cell;
    float* logits;
};

inline void states_from_int16(const NnTensorRef& h0, const NnTensorRef& c0, float hidden_scale, float cell_scale,
                              const EngineArrays& arrays) {
    const auto* h = static_cast<const int16_t*>(h0.data);
    const auto* c = static_cast<const int16_t*>(c0.data);
    for (int i = 0; i < vox::contract::kStateValues; ++i) {
        arrays.hidden[i] = static_cast<float>(h[i]) / hidden_scale;
        arrays.cell[i] = static_cast<float>(c[i]) / cell_scale;
    }
}

// The noise suppressor's inputs "input", "h0", "c0". Its path shows in the
// byte size of "input": 16-bit tensors are read back as hidden, cell, logits;
// float tensors as logits, hidden, cell. nullptr for any other size.
inline NnOutputs* noise_outputs(const NnTensorRef* refs, const EngineArrays& arrays, NnOutputs& outputs) {
    namespace contract = vox::contract;
    if (refs[0].bytes == contract::kNsFeatureBytesInt16) {
        states_from_int16(refs[1], refs[2], contract::kNsHiddenScale, contract::kNsCellScale, arrays);
        outputs = {{arrays.hidden, arrays.cell, arrays.logits}};
    } else if (refs[0].bytes == contract::kNsFeatureBytesFloat32) {
        std::memcpy(arrays.hidden, refs[1].data, contract::kStateBytesFloat32);
        std::memcpy(arrays.cell, refs[2].data, contract::kStateBytesFloat32);
        outputs = {{arrays.logits, arrays.hidden, arrays.cell}};
    } else {
        return nullptr;
    }
    return &outputs;
}

// The echo canceller's inputs "mic", "lpb", "h0", "c0", all 16-bit, read back
// as hidden, cell, logits.
inline NnOutputs* echo_outputs(const NnTensorRef* refs, const EngineArrays& arrays, NnOutputs& outputs) {
    namespace contract = vox::contract;
    states_from_int16(refs[2], refs[3], contract::kAecHiddenScale, contract::kAecCellScale, arrays);
    outputs = {{arrays.hidden, arrays.cell, arrays.logits}};
    return &outputs;
}

}  // namespace voxproc
