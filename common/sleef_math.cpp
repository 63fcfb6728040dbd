/*
 * Forwards each array call through one table of function pointers, filled once from the CPU's
 * features, so all six functions come from the same set.
 */
#include "sleef_math.h"

namespace vox::fast {

namespace {

// choose() fills this by position, and log1pf, expm1f and expf share a type: swapping them would
// still compile.
struct Set {
    void (*log1pf)(const float*, float*, int);
    void (*powf)(const float*, float, float*, int);
    void (*pow)(const float*, double, float*, int);
    void (*expm1f)(const float*, float*, int);
    void (*expf)(const float*, float*, int);
    void (*sincosf)(const float*, float*, float*, int);
};

Set choose() {
    __builtin_cpu_init();
    // Both are required, since the eight-lane set uses both kinds of instruction.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {avx2::log1pf_n, avx2::powf_n, avx2::pow_n, avx2::expm1f_n, avx2::expf_n, avx2::sincosf_n};
    return {sse::log1pf_n, sse::powf_n, sse::pow_n, sse::expm1f_n, sse::expf_n, sse::sincosf_n};
}

// Chosen on first use, which is at load: the static below touches it during
// the library's static initialisation.
const Set& chosen() {
    // Local to the function, so a call from another file's static initialiser still finds the
    // table filled.
    static const Set set = choose();
    return set;
}
const Set& chosen_at_load = chosen();

}  // namespace

void log1pf_n(const float* x, float* out, int n) { chosen().log1pf(x, out, n); }
void powf_n(const float* x, float y, float* out, int n) { chosen().powf(x, y, out, n); }
void pow_n(const float* x, double y, float* out, int n) { chosen().pow(x, y, out, n); }
void expm1f_n(const float* x, float* out, int n) { chosen().expm1f(x, out, n); }
void expf_n(const float* x, float* out, int n) { chosen().expf(x, out, n); }
void sincosf_n(const float* x, float* sine, float* cosine, int n) { chosen().sincosf(x, sine, cosine, n); }

}  // namespace vox::fast
