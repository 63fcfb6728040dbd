// The copies of engine_limit.cpp this build holds (VOX_ENGINE_KERNEL_<ISA>).
#include "engine_limit.h"

namespace vox_bench {

namespace isa_baseline {
// A const object at namespace scope has internal linkage by default; this extern declaration names
// the one defined in the copy compiled for this namespace.
extern const EngineLimitKernels limit;
}
#ifdef VOX_ENGINE_KERNEL_AVX2
namespace isa_avx2 {
extern const EngineLimitKernels limit;
}
#endif
#ifdef VOX_ENGINE_KERNEL_AVX512
namespace isa_avx512 {
extern const EngineLimitKernels limit;
}
#endif
#ifdef VOX_ENGINE_KERNEL_NEON
namespace isa_neon {
extern const EngineLimitKernels limit;
}
#endif

const EngineLimitKernels* const* engine_limits(int& count) {
    // Static, so the returned pointer outlives the call; the baseline entry stands outside the
    // conditionals, so count is at least 1.
    static const EngineLimitKernels* const limits[] = {
        &isa_baseline::limit,
#ifdef VOX_ENGINE_KERNEL_AVX2
        &isa_avx2::limit,
#endif
#ifdef VOX_ENGINE_KERNEL_AVX512
        &isa_avx512::limit,
#endif
#ifdef VOX_ENGINE_KERNEL_NEON
        &isa_neon::limit,
#endif
    };
    count = int(sizeof limits / sizeof limits[0]);
    return limits;
}

}  // namespace vox_bench
