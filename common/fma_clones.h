// Fused multiply-adds as single instructions where the CPU has them.
//
// The x86-64 baseline has no FMA instruction, so std::fmaf is a call into the
// C library there. VOX_FMA_CLONES on a hot function builds it twice, for the
// baseline and for CPUs with FMA (which also gives it 256-bit AVX vectors),
// and the dynamic loader picks one when the library is loaded. A fused
// multiply-add rounds once whichever way it is computed, so both versions give
// the same bits; nothing is contracted that the code does not write as fmaf.
// Elsewhere (32-bit ARM: -mfpu=vfpv4 gives the instruction at build time) and
// with -DVOX_NO_FMA_CLONES (to test the baseline version on any CPU) the
// macro is empty.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(VOX_NO_FMA_CLONES)
#define VOX_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VOX_FMA_CLONES
#endif
