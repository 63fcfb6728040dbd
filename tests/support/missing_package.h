// A test that cannot run for want of a package: skipped on a developer's
// machine, failed where CI=true. CI installs every stage's packages first
// (scripts/setup.sh), so there a missing one is a fault of the setup, not a
// reason to pass with less tested. tests/support/missing_package.sh is the
// same rule for scripts and for tests that CMake could not build.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vox_test {

inline bool missing_package_fails() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace vox_test

// Ends the test (in a test body or SetUp): skipped, or failed under CI=true.
#define VOX_SKIP_FOR_MISSING_PACKAGE(reason)                                                     \
    do {                                                                                         \
        const std::string vox_missing_reason_ = (reason);                                        \
        if (vox_test::missing_package_fails())                                                   \
            GTEST_FAIL() << vox_missing_reason_ << " (CI=true: a missing package is a failure)"; \
        GTEST_SKIP() << vox_missing_reason_;                                                     \
    } while (0)
