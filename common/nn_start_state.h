// The recurrent network's starting state, shared by the noise suppressor and
// the echo canceller: 384 values each (dimensions 1, 192, 1, 2).
//   kStartH0: hidden state, 15 fractional bits (value = integer / 32768)
//   kStartC0: cell state (noise suppressor: 5 fractional bits; echo
//             canceller: 4 fractional bits)
// The tables are fixed when the libraries are built and restored only by
// reloading a library.
#pragma once

#include <cstdint>

#include "nn_contract.h"

namespace vox {
constexpr int kStateValues = contract::kStateValues;
extern const int16_t kStartH0[kStateValues];
extern const int16_t kStartC0[kStateValues];
}  // namespace vox
