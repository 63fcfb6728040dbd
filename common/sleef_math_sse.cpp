// sleef_math.h in four lanes, for every x86-64 CPU.
#include <immintrin.h>

#define VOX_SLEEF_NAMESPACE sse
#define VOX_SLEEF_LANES 4
#include "sleef_math_lanes.inc"
