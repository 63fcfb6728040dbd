// The copies of mask_kernels.cpp this build holds (VOX_ENGINE_KERNEL_<ISA>,
// set by engine/CMakeLists.txt) and what the processor says it can run:
// __builtin_cpu_supports on x86-64 (which also checks that the system saves
// the wide registers), the kernel's hardware capabilities on ARM.
#include "kernel_choice.h"

#include <cstring>

#include "model_file.h"
#include "printable_text.h"

#if defined(__arm__)
#include <sys/auxv.h>
#ifndef HWCAP_NEON
#define HWCAP_NEON (1 << 12)  // asm/hwcap.h on 32-bit ARM
#endif
#endif

namespace vox_engine {

namespace isa_baseline {
extern const NetworkKernels kernels;
}
#ifdef VOX_ENGINE_KERNEL_AVX2
namespace isa_avx2 {
extern const NetworkKernels kernels;
}
#endif
#ifdef VOX_ENGINE_KERNEL_AVX512
namespace isa_avx512 {
extern const NetworkKernels kernels;
}
#endif
#ifdef VOX_ENGINE_KERNEL_NEON
namespace isa_neon {
extern const NetworkKernels kernels;
}
#endif

namespace {

struct Isa {
    const char* name;
    const NetworkKernels* kernels;  // nullptr: not built
    bool (*runs_here)();
};

bool always() { return true; }

#if defined(__x86_64__) || defined(__i386__)
bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool has_avx512() {
    return has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
#endif
#if defined(__arm__)
bool has_neon() { return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0; }
#endif

// This architecture's instruction sets, from the baseline up.
const Isa kIsas[] = {
    {"baseline", &isa_baseline::kernels, always},
#if defined(__x86_64__) || defined(__i386__)
#ifdef VOX_ENGINE_KERNEL_AVX2
    {"avx2", &isa_avx2::kernels, has_avx2},
#else
    {"avx2", nullptr, has_avx2},
#endif
#ifdef VOX_ENGINE_KERNEL_AVX512
    {"avx512", &isa_avx512::kernels, has_avx512},
#else
    {"avx512", nullptr, has_avx512},
#endif
#endif
#if defined(__arm__)
#ifdef VOX_ENGINE_KERNEL_NEON
    {"neon", &isa_neon::kernels, has_neon},
#else
    {"neon", nullptr, has_neon},
#endif
#endif
};

std::string names() {
    std::string list;
    for (const Isa& isa : kIsas) list += std::string(list.empty() ? "" : ", ") + isa.name;
    return list;
}

}  // namespace

const NetworkKernels* choose_kernels(const char* requested, std::string& error) {
    if (requested == nullptr || requested[0] == '\0') {
        const NetworkKernels* best = nullptr;
        for (const Isa& isa : kIsas) {
            if (isa.kernels != nullptr && isa.runs_here()) best = isa.kernels;
        }
        return best;
    }
    // The value comes from the environment: escaped before it goes into a
    // message, as file names are.
    const std::string shown = std::string("VOX_ENGINE_ISA=") + vox::printable_text(requested) + ": ";
    for (const Isa& isa : kIsas) {
        if (std::strcmp(isa.name, requested) != 0) continue;
        if (isa.kernels == nullptr) {
            error = shown + "this build has no " + isa.name + " kernels";
            return nullptr;
        }
        if (!isa.runs_here()) {
            error = shown + "this processor cannot run " + isa.name;
            return nullptr;
        }
        return isa.kernels;
    }
    error = shown + "unknown instruction set (one of " + names() + ")";
    return nullptr;
}

const NetworkKernels* const* built_kernels(int& count) {
    static const NetworkKernels* const tables[] = {
        &isa_baseline::kernels,
#ifdef VOX_ENGINE_KERNEL_AVX2
        &isa_avx2::kernels,
#endif
#ifdef VOX_ENGINE_KERNEL_AVX512
        &isa_avx512::kernels,
#endif
#ifdef VOX_ENGINE_KERNEL_NEON
        &isa_neon::kernels,
#endif
    };
    count = int(sizeof tables / sizeof tables[0]);
    return tables;
}

}  // namespace vox_engine
