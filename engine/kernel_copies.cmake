# The network's kernels (mask_kernels.cpp) are compiled once per instruction
# set and chosen at vox_engine_create (kernel_choice.cpp). The rest of the
# engine is built for the target's baseline only.
#   x86-64: baseline (SSE2), avx2 (AVX2 + FMA), avx512 (F, DQ, BW, VL; with
#           them AVX2 and FMA)
#   ARM:    baseline (the toolchain's FPU: VFPv3-D16 on Debian armhf), and
#           neon where VOX_ENGINE_NEON is on; it runs only where the kernel
#           reports NEON (HWCAP_NEON), so the default build still runs on
#           every armhf processor.
# Fused multiply-adds: Eigen writes them explicitly in its products where the
# set has them; -ffp-contract=off stays, so nothing else is fused.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(vox_engine_isas baseline avx2 avx512)
  set(vox_engine_flags_avx2 -mavx2 -mfma)
  set(vox_engine_flags_avx512 -mavx512f -mavx512dq -mavx512bw -mavx512vl -mavx2 -mfma
    # GCC 12 warns inside its own avx512fintrin.h (the _mm512_undefined_ps
    # idiom), a false positive of the header, not of this code.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  option(VOX_ENGINE_NEON "Also build the engine's kernels for NEON, used where the processor has it" ON)
  set(vox_engine_isas baseline)
  if(VOX_ENGINE_NEON)
    list(APPEND vox_engine_isas neon)
    if(VOX_ARM_FPU MATCHES "neon")
      set(vox_engine_flags_neon -mfpu=${VOX_ARM_FPU})
    else()
      set(vox_engine_flags_neon -mfpu=neon)
    endif()
  endif()
else()
  set(vox_engine_isas baseline)
endif()
set(vox_engine_dir ${CMAKE_CURRENT_LIST_DIR})

# VOX_ENGINE_KERNEL_<ISA> for each copy, for the code that lists them.
set(vox_kernel_definitions)
foreach(isa IN LISTS vox_engine_isas)
  string(TOUPPER ${isa} ISA)
  list(APPEND vox_kernel_definitions VOX_ENGINE_KERNEL_${ISA})
endforeach()

# vox_kernel_copies(<prefix> <source> [definitions...]): <source> compiled
# into one object library <prefix>_<isa> per instruction set;
# <prefix>_objects (in the caller's scope) lists their objects. The engine's
# kernels and the benchmark's limit of them are built this way. Each copy
# has its own namespace and its own Eigen (the macro Eigen renames Eigen's
# namespace), so that the linker can never take a template instantiated for
# one set in place of another's (tests/engine checks the objects' symbols).
function(vox_kernel_copies prefix source)
  set(objects)
  foreach(isa IN LISTS vox_engine_isas)
    add_library(${prefix}_${isa} OBJECT ${source})
    target_include_directories(${prefix}_${isa} PRIVATE ${vox_engine_dir} ${PROJECT_SOURCE_DIR}/common ${VOX_INCLUDE_DIR})
    target_link_libraries(${prefix}_${isa} PRIVATE Eigen3::Eigen)
    target_compile_definitions(${prefix}_${isa} PRIVATE VOX_KERNEL_NAMESPACE=isa_${isa} VOX_KERNEL_ISA="${isa}"
      Eigen=vox_eigen_${isa} ${ARGN})
    target_compile_options(${prefix}_${isa} PRIVATE ${vox_engine_flags_${isa}})
    list(APPEND objects $<TARGET_OBJECTS:${prefix}_${isa}>)
  endforeach()
  set(${prefix}_objects ${objects} PARENT_SCOPE)
endfunction()

# For the tests, which run the engine's once per copy.
set(VOX_ENGINE_ISAS ${vox_engine_isas} CACHE INTERNAL "instruction sets of the engine's kernels")
