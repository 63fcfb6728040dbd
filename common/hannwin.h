// The 512-point periodic Hann window, analysis and synthesis window of every
// library: hannwin[n] = 0.5f - 0.5f * cosf(2pi_f * n / 512) evaluated in single
// precision (tools/gen/gen_windows). At hop 128 four of them sum to 2.0 and
// their squares to 1.5, within 3e-7.
#pragma once

#include "frame_geometry.h"

namespace vox {
extern const float hannwin[kFrameSamples];
}
