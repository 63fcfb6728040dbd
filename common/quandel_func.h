// Single-precision approximations of atan2 and tanh. Every step is one float
// operation rounded to nearest, the steps marked fused are std::fmaf, so the
// results are the same bits on every IEEE platform.
#pragma once

namespace vox {

// Angle of (x, y) in [-pi, pi]; ordinate first, as atan2f. Absolute error
// below about 2.7e-7 rad. atan2(0, x) is +0 for x >= 0 (and -0) and +pi for
// x < 0; NaN in, NaN out, except y = 0 with x = NaN, which gives 0.
float quandel_atan2f(float y, float x);

// Hyperbolic tangent; exactly +-1 from |x| >= 8.6559486 on, NaN for NaN.
// Absolute error below about 1.3e-6; odd, with +0 for both zeros.
float quandel_tanh(float x);

}  // namespace vox
