# A test that cannot run for want of a package: skipped (exit 77, the tests'
# SKIP_RETURN_CODE) on a developer's machine, failed where CI=true, since CI
# installs every stage's packages first (scripts/setup.sh). The same rule as
# tests/support/missing_package.h, for scripts:
#
#   source tests/support/missing_package.sh
#   command -v node >/dev/null || missing_package "node is not installed (Debian nodejs)"
#
# and, run with the reason as its argument, as the stand-in test of one that
# CMake could not build (vox_missing_package_test in cmake/MissingPackage.cmake).
missing_package() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL: $* (CI=true: a missing package is a failure)"
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  missing_package "$@"
fi
