// The fast build's C-library functions over arrays (VOX_FAST_MATH_SLEEF):
// SLEEF's vectorised functions of at most 1 ULP error in place of the C
// library's, eight lanes on x86-64 CPUs with AVX2 and FMA, four elsewhere
// (chosen at load). Each writes out[i] for i < n; an output may be the input
// array itself. Nothing else is approximated: the callers keep every other
// step of their formulas.
#pragma once

namespace vox::fast {

void log1pf_n(const float* x, float* out, int n);
void powf_n(const float* x, float y, float* out, int n);
// out[i] = (float)pow((double)x[i], y): the power in double precision.
void pow_n(const float* x, double y, float* out, int n);
void expm1f_n(const float* x, float* out, int n);
void expf_n(const float* x, float* out, int n);
void sincosf_n(const float* x, float* sine, float* cosine, int n);

// The two sets the functions above choose from, for the tests.
#define VOX_SLEEF_DECLARE_SET(set)                                     \
    namespace set {                                                    \
    void log1pf_n(const float* x, float* out, int n);                  \
    void powf_n(const float* x, float y, float* out, int n);           \
    void pow_n(const float* x, double y, float* out, int n);           \
    void expm1f_n(const float* x, float* out, int n);                  \
    void expf_n(const float* x, float* out, int n);                    \
    void sincosf_n(const float* x, float* sine, float* cosine, int n); \
    }
VOX_SLEEF_DECLARE_SET(avx2)  // eight lanes; needs AVX2 and FMA
VOX_SLEEF_DECLARE_SET(sse)   // four lanes
#undef VOX_SLEEF_DECLARE_SET

}  // namespace vox::fast
