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

// The same functions over arrays, for the loops over bins: out[i] is
// quandel_atan2f(y[i], x[i]) or quandel_tanh(x[i]), bit for bit, i < n.
// They are built for baseline and FMA-capable CPUs (chosen at load) and, on
// x86-64, vectorised across i. `out` must not overlap the inputs.
void quandel_atan2f_n(const float* y, const float* x, float* out, int n);
void quandel_tanh_n(const float* x, float* out, int n);

}  // namespace vox
