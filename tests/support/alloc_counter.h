// Counts heap allocations made by the process, for the tests that prove a
// block call allocates nothing. Works by interposing malloc and its siblings
// in the test executable, which the libraries under test resolve to as well.
// Not available under AddressSanitizer, which owns malloc; there
// `counting_available()` is false and the tests skip.
#pragma once

#include <cstddef>

namespace vox_test {

bool counting_available();
// Number of malloc/calloc/realloc/aligned allocations so far in this process.
size_t allocation_count();

}  // namespace vox_test
