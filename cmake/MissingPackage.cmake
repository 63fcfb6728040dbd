# vox_missing_package_test(<name> <reason>): where a test cannot be built or
# run for want of a package, a test of that name that says so. It is skipped,
# or fails under CI=true (tests/support/missing_package.sh), so that a build
# configured before its packages were installed does not pass with less
# tested.
function(vox_missing_package_test name reason)
  message(STATUS "${name}: ${reason}; scripts/setup.sh installs what is missing")
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/missing_package.sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
