# Cross build for the 32-bit ARM target (Debian multiarch armhf). Tests run
# under qemu-arm with the target's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Tests run with the target's own Debian armhf runtime (libc6:armhf,
# libstdc++6:armhf, libfftw3-double3:armhf), found by qemu-arm at the normal
# multiarch paths. No "-L /usr/arm-linux-gnueabihf": that prefix would supply
# the cross toolchain's dynamic loader, which then loads the multiarch libc of
# a different build, and a forked child crashes at once.
find_program(VOX_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VOX_QEMU_ARM})

# The target's FPU. Debian's armhf baseline is VFPv3-D16 without fused
# multiply-add; a Cortex-A7 has VFPv4, where std::fmaf is one instruction.
# Every object is built by this one compiler, so GCC 7.1's change in how
# some arguments are passed on ARM is of no concern here.
add_compile_options(-Wno-psabi)

# The engine's kernels are built for this baseline and, with VOX_ENGINE_NEON
# (on by default), once more for NEON, which runs only where the kernel
# reports it (engine/kernel_copies.cmake): one build for every armhf board.
set(VOX_ARM_FPU "" CACHE STRING "e.g. vfpv4 or neon-vfpv4 for a Cortex-A7 target")
if(VOX_ARM_FPU)
  add_compile_options(-mfpu=${VOX_ARM_FPU})
endif()
