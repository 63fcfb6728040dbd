#!/usr/bin/env bash
# Formats C and C++ files in place as .clang-format says.
#
#   scripts/format.sh FILE...    the files named (others are left alone)
#   scripts/format.sh --all      every tracked *.c, *.cpp and *.h file
#
# Generated tables keep their generator's layout (see scripts/format_env.sh).
# scripts/check_format.sh checks a change without touching anything.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/format_env.sh"

usage() {
  echo "usage: $0 FILE... | --all" >&2
  exit 2
}
[[ $# -gt 0 ]] || usage
vox_require_clang_format

files=()
if [[ $1 == --all ]]; then
  [[ $# -eq 1 ]] || usage
  cd "$vox_root"
  while IFS= read -r -d '' file; do
    vox_is_formatted_source "$file" && files+=("$file")
  done < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
else
  for file in "$@"; do
    if [[ ! -f $file ]]; then
      echo "$0: $file: no such file" >&2
      exit 1
    fi
    if vox_is_formatted_source "$file"; then
      files+=("$file")
    else
      echo "$0: $file: not a C or C++ source the formatter looks after; left alone" >&2
    fi
  done
fi
[[ ${#files[@]} -gt 0 ]] || exit 0
printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$vox_clang_format" -i --style=file
echo "formatted ${#files[@]} file(s)"
