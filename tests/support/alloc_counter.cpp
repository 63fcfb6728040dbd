/*
 * Defines the C allocation functions itself, so that each call adds one to a shared atomic counter
 * and then goes on to glibc's own allocator. Frees are not tracked, so the count only rises, and a
 * caller compares two readings taken around the code it measures. Under AddressSanitizer or
 * ThreadSanitizer nothing is replaced and the count stays 0.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<size_t> g_allocations{0};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace vox_test {
bool counting_available() { return false; }
size_t allocation_count() { return 0; }
}  // namespace vox_test

#else

extern "C" {
// Calling these directly avoids endless recursion: plain malloc would resolve to the replacement
// below.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) {
    // Counts one even when the block shrinks or stays in place.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(old, size);
}
void* memalign(size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
}

namespace vox_test {
bool counting_available() { return true; }
size_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace vox_test

#endif
