#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, fuzz/) in build-fuzz/ and runs each for a
# bounded time, starting from the seeds in fuzz/corpus/<target>/ and the
# corpus earlier runs left in build-fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh 300             every target, 300 s each
#   scripts/fuzz.sh 60 fuzz_ns      some targets
#
# Any crash, sanitizer report, failed check (output out of range, state
# changed by a failed call, ...), timeout or memory blow-up fails the run: the
# exit status is non-zero and the input is saved under build-fuzz/artifacts/.
# Replay one with: build-fuzz/fuzz/<target> <file>. The summary prints
# libFuzzer's final line per target ("#N DONE cov: ... exec/s: ...").
# VOX_FUZZ_DIR overrides the build directory.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build_env.sh"
cd "$vox_root"

all_targets=(fuzz_vc fuzz_ns fuzz_aec fuzz_wav fuzz_model)
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=("${all_targets[@]}")
fi
if ! [[ $seconds =~ ^[0-9]+$ ]] || [[ $seconds -eq 0 ]]; then
  echo "usage: $0 [seconds] [target...]   (targets: ${all_targets[*]})" >&2
  exit 2
fi
for target in "${targets[@]}"; do
  if [[ ! " ${all_targets[*]} " == *" $target "* ]]; then
    echo "usage: $0 [seconds] [target...]   (unknown target '$target')" >&2
    exit 2
  fi
done

cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z $cc || -z $cxx ]]; then
  echo "fuzz: clang not found (scripts/setup.sh fuzz installs clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

dir=${VOX_FUZZ_DIR:-$vox_root/build-fuzz}
# A cache made with another compiler would make CMake start afresh and drop
# the options below; start afresh here instead.
if [[ -f $dir/CMakeCache.txt ]] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
echo "=== fuzz: configure and build in ${dir#"$vox_root"/} ==="
mkdir -p "$dir"
if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVOX_BUILD_FUZZERS=ON \
    -DVOX_BUILD_TESTS=OFF -DVOX_BUILD_BENCH=OFF -DVOX_BUILD_TOOLS=OFF >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  echo "fuzz: configure failed" >&2
  exit 1
fi
rm -f "$dir/configure.log"
if ! cmake --build "$dir" --target "${targets[@]}" -j "$vox_jobs"; then
  echo "fuzz: build failed" >&2
  exit 1
fi

# A sanitizer report or a failed check aborts the run with a stack trace;
# no core files in the tree.
ulimit -c 0
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Leaks inside the system's audio decoders are listed in fuzz/lsan.supp by
# function name, which needs the symbolizer (not found on its own under its
# versioned name).
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
export LSAN_OPTIONS="suppressions=$vox_root/fuzz/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

declare -A result done_line
overall=0
for target in "${targets[@]}"; do
  work="$dir/corpus/$target"
  artifacts="$dir/artifacts/$target"
  log="$dir/$target.log"
  mkdir -p "$work" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  # The libraries print their failure lines on standard output: thousands per
  # second while fuzzing, so it is closed (stderr keeps every report).
  args+=(-close_fd_mask=1)
  [[ -f fuzz/$target.dict ]] && args+=(-dict="fuzz/$target.dict")
  seeds=()
  [[ -d fuzz/corpus/$target ]] && seeds=("fuzz/corpus/$target")
  echo
  echo "=== fuzz: $target for ${seconds}s ==="
  before=$(find "$artifacts" -type f | wc -l)
  "$dir/fuzz/$target" "${args[@]}" "$work" "${seeds[@]}" >"$log" 2>&1
  status=$?
  after=$(find "$artifacts" -type f | wc -l)
  grep -E '^(INFO: (Loaded|seed corpus)|#[0-9]+[[:space:]]+(INITED|DONE))' "$log"
  done_line[$target]=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
  if [[ $status -ne 0 || $after -ne $before ]]; then
    result[$target]="FAIL (exit $status)"
    overall=1
    # The report: libFuzzer's, the sanitizer's or the failed check's.
    grep -E -B2 -A40 'ERROR: |FUZZ CHECK FAILED|runtime error|SUMMARY:|Test unit written' "$log" | head -120 >&2
    echo "full log: ${log#"$vox_root"/}; saved inputs: ${artifacts#"$vox_root"/}/" >&2
  else
    result[$target]="PASS"
  fi
done

echo
echo "=== fuzz summary (${seconds}s per target) ==="
for target in "${targets[@]}"; do
  printf '%-10s %-15s %s\n' "$target" "${result[$target]}" "${done_line[$target]:-no DONE line}"
done
if [[ $overall -eq 0 ]]; then
  echo "no crash, no sanitizer report, no failed check"
else
  echo "FAILED"
fi
exit $overall
