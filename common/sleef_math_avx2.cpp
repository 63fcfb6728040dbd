// sleef_math.h in eight lanes, built for AVX2 and FMA (chosen at load).
#include <immintrin.h>

#define VOX_SLEEF_NAMESPACE avx2
#define VOX_SLEEF_LANES 8
#include "sleef_math_lanes.inc"
