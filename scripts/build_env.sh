# Shared by demo.sh and test.sh (sourced): the repository root, the job count
# and the configuration of the normal build, so that both scripts use one
# build/ directory with the same settings.
#
# VOX_BUILD_PREFIX (default "build") names the build directories:
# <prefix>, <prefix>-asan and <prefix>-armhf. VOX_JOBS (default: the number
# of processors) caps the parallel build and test jobs, on a machine shared
# with other work.

vox_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vox_jobs=${VOX_JOBS:-$(nproc 2>/dev/null || echo 2)}
vox_build_prefix=${VOX_BUILD_PREFIX:-build}

# The normal (native, optimised with debug info) build.
vox_native_dir="$vox_root/$vox_build_prefix"
vox_native_config=(-DCMAKE_BUILD_TYPE=Release)
