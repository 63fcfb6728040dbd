#!/usr/bin/env bash
# Checks that the C and C++ files a change touches are formatted as
# .clang-format says; files the change leaves alone are not looked at.
#
#   scripts/check_format.sh          the change since the default base
#   scripts/check_format.sh BASE     the change since BASE (commit, branch, tag)
#
# The default base: on a branch, the commit where it left main (git
# merge-base HEAD main, or origin/main in a clone without a local main); on
# main itself, or where there is no main at all (a fresh CI clone), HEAD's
# first parent HEAD~1, so a merge commit is checked for all it brought. A
# clone of a single commit has no parent: every file counts as touched.
#
# Touched: added, copied, modified or renamed between BASE and the working
# tree (committed or not), and new files git does not ignore. Generated
# tables are skipped (scripts/format_env.sh).
#
# Prints, for each file that is not formatted, the diff the formatter would
# apply, and exits 1; exits 0 when every touched file is formatted, 2 when it
# cannot check. scripts/format.sh FILE... applies the diffs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/format_env.sh"
cd "$vox_root"

[[ $# -le 1 ]] || { echo "usage: $0 [BASE]" >&2; exit 2; }
vox_require_clang_format

default_base() {
  local main_ref fork
  for main_ref in main origin/main; do
    git rev-parse -q --verify "$main_ref^{commit}" >/dev/null || continue
    fork=$(git merge-base HEAD "$main_ref") || continue
    if [[ $fork != "$(git rev-parse HEAD)" ]]; then
      echo "$fork"
      return
    fi
    break
  done
  git rev-parse -q --verify 'HEAD~1^{commit}' || true
}

base=${1:-$(default_base)}
touched=()
if [[ -z $base ]]; then
  echo "check_format: HEAD has no parent; checking every file"
  while IFS= read -r -d '' file; do touched+=("$file"); done < <(git ls-files -z)
else
  if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
    echo "check_format: $base is not a commit" >&2
    exit 2
  fi
  while IFS= read -r -d '' file; do touched+=("$file"); done \
    < <(git diff -z --name-only --diff-filter=ACMR "$base" --; git ls-files -z --others --exclude-standard)
fi

checked=0 unformatted=0
for file in "${touched[@]}"; do
  vox_is_formatted_source "$file" || continue
  checked=$((checked + 1))
  if ! "$vox_clang_format" --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
    unformatted=$((unformatted + 1))
  fi
done

if [[ $unformatted -gt 0 ]]; then
  echo "check_format: $unformatted of $checked touched C/C++ file(s) not formatted; scripts/format.sh FILE... fixes them" >&2
  exit 1
fi
echo "check_format: $checked touched C/C++ file(s) formatted${base:+ (since ${base:0:12})}"
