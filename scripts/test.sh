#!/usr/bin/env bash
# Installs what the selected stages need, then builds and runs the whole test suite in up to
# five configurations, each in its own build directory, then runs the
# fuzzers for a bounded time:
#
#   native  normal optimised build                       build/
#           (first the style of the files the change touches,
#           scripts/check_format.sh; VOX_FORMAT_BASE sets its base)
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer build-asan/
#   armhf   32-bit ARM cross build, tests under qemu-arm  build-armhf/
#   tsan    ThreadSanitizer: the concurrency tests only   build-tsan/
#   fast    the opt-in SLEEF build (VOX_FAST_MATH_SLEEF),  build-fast/
#           tolerances in place of recorded bits
#   fuzz    libFuzzer targets, clang, ASan + UBSan        build-fuzz/
#           (scripts/fuzz.sh, VOX_FUZZ_SECONDS per target, default 60)
#
# The soak (CTest label "soak", 100,000 blocks per library) runs in the
# native build only; under the sanitizers and qemu it would take too long.
#
#   scripts/test.sh                  all six
#   scripts/test.sh native armhf     a subset, in the order given
#
# Every selected stage runs even when an earlier one fails; the summary at the
# end lists each stage's result and times, and the exit status is non-zero if
# any stage failed. VOX_BUILD_PREFIX renames the build directories
# (<prefix>, <prefix>-asan, <prefix>-armhf, <prefix>-tsan, <prefix>-fast).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build_env.sh"
cd "$vox_root"

all_stages=(native asan armhf tsan fast fuzz)
stages=("$@")
if [[ ${#stages[@]} -eq 0 ]]; then
  stages=("${all_stages[@]}")
fi
for stage in "${stages[@]}"; do
  case "$stage" in
    native|asan|armhf|tsan|fast|fuzz) ;;
    *) echo "usage: $0 [native] [asan] [armhf] [tsan] [fast] [fuzz]   (unknown stage '$stage')" >&2; exit 2 ;;
  esac
done

# The packages of exactly the selected stages (scripts/setup.sh lists them).
bash scripts/setup.sh "${stages[@]}" || exit 1

# A crashing test should not leave core files in the tree.
ulimit -c 0

sanitize_flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS"
sanitize_link="-fsanitize=address,undefined,float-cast-overflow"
thread_flags="-fsanitize=thread -fno-omit-frame-pointer"

# Stop at the first sanitizer report, with a stack trace, and fail the test.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

stage_dir() {
  case "$1" in
    native) echo "$vox_native_dir" ;;
    asan)   echo "$vox_root/$vox_build_prefix-asan" ;;
    armhf)  echo "$vox_root/$vox_build_prefix-armhf" ;;
    tsan)   echo "$vox_root/$vox_build_prefix-tsan" ;;
    fast)   echo "$vox_root/$vox_build_prefix-fast" ;;
  esac
}

# Each stage configures after scripts/setup.sh has installed its packages, and
# names the optional parts it needs (the plug-ins: ON, an error if their
# packages are missing; OFF where it does not build them), so that a build
# folder configured earlier without them (by demo.sh, say) cannot leave them
# out. CMake searches again for whatever it did not find before.
stage_config() {
  case "$1" in
    native)
      config=("${vox_native_config[@]}" -DVOX_BUILD_PLUGINS=ON) ;;
    asan)
      config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOX_BUILD_BENCH=OFF -DVOX_BUILD_PLUGINS=ON
              "-DCMAKE_C_FLAGS=$sanitize_flags" "-DCMAKE_CXX_FLAGS=$sanitize_flags"
              "-DCMAKE_EXE_LINKER_FLAGS=$sanitize_link"
              "-DCMAKE_SHARED_LINKER_FLAGS=$sanitize_link"
              "-DCMAKE_MODULE_LINKER_FLAGS=$sanitize_link") ;;
    armhf)
      config=(-DCMAKE_BUILD_TYPE=Release
              -DCMAKE_TOOLCHAIN_FILE="$vox_root/cmake/arm-linux-gnueabihf.cmake"
              -DVOX_BUILD_TOOLS=OFF -DVOX_BUILD_BENCH=OFF -DVOX_BUILD_PLUGINS=OFF) ;;
    tsan)
      config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOX_BUILD_TOOLS=OFF -DVOX_BUILD_BENCH=OFF
              -DVOX_BUILD_PLUGINS=OFF
              "-DCMAKE_C_FLAGS=$thread_flags" "-DCMAKE_CXX_FLAGS=$thread_flags"
              -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
              -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
              -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread) ;;
    fast)
      config=("${vox_native_config[@]}" -DVOX_FAST_MATH_SLEEF=ON -DVOX_BUILD_BENCH=OFF -DVOX_BUILD_PLUGINS=ON) ;;
  esac
}

# What each stage builds and which tests it runs.
stage_selection() {
  case "$1" in
    native)     targets=(); tests=() ;;
    asan|armhf|fast) targets=(); tests=(-LE soak) ;;
    tsan)       targets=(--target test_concurrency); tests=(-L concurrency) ;;
  esac
}

declare -A result build_seconds test_seconds test_counts

# The fuzz stage: scripts/fuzz.sh builds and runs every fuzzer.
run_fuzz_stage() {
  local start end dir="$vox_root/$vox_build_prefix-fuzz"
  local log="$dir/summary.log"
  mkdir -p "$dir"
  echo
  echo "=== fuzz: ${VOX_FUZZ_SECONDS:-60}s per target ==="
  start=$(date +%s)
  VOX_FUZZ_DIR="$dir" bash scripts/fuzz.sh "${VOX_FUZZ_SECONDS:-60}" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  end=$(date +%s)
  build_seconds[fuzz]=0
  test_seconds[fuzz]=$(( end - start ))
  test_counts[fuzz]="$(grep -cE '^fuzz_[a-z]+ +PASS' "$log") of $(grep -cE '^fuzz_[a-z]+ +(PASS|FAIL)' "$log") fuzzers passed"
  rm -f "$log"
  if [[ $status -ne 0 ]]; then
    result[fuzz]="FAIL (fuzz)"
    return 1
  fi
  result[fuzz]="PASS"
}

run_stage() {
  local stage=$1 dir start middle end log
  if [[ $stage == fuzz ]]; then
    run_fuzz_stage
    return
  fi
  dir=$(stage_dir "$stage")
  stage_config "$stage"
  stage_selection "$stage"
  local format_ok=1
  if [[ $stage == native ]]; then
    echo
    echo "=== native: style of the touched files ==="
    bash scripts/check_format.sh ${VOX_FORMAT_BASE:+"$VOX_FORMAT_BASE"} || format_ok=0
  fi
  echo
  echo "=== $stage: configure and build in ${dir#"$vox_root"/} ==="
  start=$(date +%s)
  if ! cmake -S . -B "$dir" "${config[@]}"; then
    result[$stage]="FAIL (configure)"
    build_seconds[$stage]=$(( $(date +%s) - start ))
    return 1
  fi
  if ! cmake --build "$dir" -j "$vox_jobs" "${targets[@]}"; then
    result[$stage]="FAIL (build)"
    build_seconds[$stage]=$(( $(date +%s) - start ))
    return 1
  fi
  middle=$(date +%s)
  build_seconds[$stage]=$(( middle - start ))

  echo
  echo "=== $stage: tests ==="
  log="$dir/ctest-summary.log"
  ctest --test-dir "$dir" --output-on-failure -j "$vox_jobs" --no-tests=error --timeout 900 \
    "${tests[@]}" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  end=$(date +%s)
  test_seconds[$stage]=$(( end - middle ))
  local counts skipped
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  skipped=$(grep -c '(Skipped)' "$log")
  test_counts[$stage]="${counts:-no test summary}, $skipped skipped"
  if [[ $counts =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$(( total_failed + BASH_REMATCH[1] ))
    total_passed=$(( total_passed + BASH_REMATCH[2] - BASH_REMATCH[1] - skipped ))
    total_skipped=$(( total_skipped + skipped ))
  fi
  if [[ $status -ne 0 ]]; then
    result[$stage]="FAIL (tests)"
    return 1
  fi
  if [[ $format_ok -eq 0 ]]; then
    result[$stage]="FAIL (format)"
    return 1
  fi
  result[$stage]="PASS"
}

overall=0
total_passed=0 total_failed=0 total_skipped=0
for stage in "${stages[@]}"; do
  run_stage "$stage" || overall=1
done

echo
echo "=== summary ==="
for stage in "${stages[@]}"; do
  printf '%-7s %-17s build %4ss  tests %4ss  %s\n' "$stage" "${result[$stage]:-not run}" \
    "${build_seconds[$stage]:-0}" "${test_seconds[$stage]:--}" "${test_counts[$stage]:-}"
done
if [[ $overall -eq 0 ]]; then
  echo "all stages passed"
else
  echo "FAILED"
fi
# The closing line: every ctest stage's tests together.
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit $overall
