#include "alloc_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

// glibc's allocator under its own names, so the wrappers below need no
// dlsym (which itself allocates).
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);
void __libc_free(void *p);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocs{0};

inline void Count() {
    // Off, it costs one relaxed load, so timed benchmarks are not disturbed.
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

namespace bench {

void AllocCountStart() {
    g_allocs.store(0, std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_seq_cst);
}

uint64_t AllocCountStop() {
    g_counting.store(false, std::memory_order_seq_cst);
    return g_allocs.load(std::memory_order_relaxed);
}

} // namespace bench

// The replacements must be visible to the shared libraries (nanomsg, libkbt,
// libstdc++), whatever the project's default visibility is.
#define KBT_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

KBT_BENCH_EXPORT void *malloc(size_t size) noexcept {
    Count();
    return __libc_malloc(size);
}

KBT_BENCH_EXPORT void *calloc(size_t n, size_t size) noexcept {
    Count();
    return __libc_calloc(n, size);
}

KBT_BENCH_EXPORT void *realloc(void *p, size_t size) noexcept {
    Count();
    return __libc_realloc(p, size);
}

KBT_BENCH_EXPORT void free(void *p) noexcept { __libc_free(p); }

KBT_BENCH_EXPORT void *memalign(size_t align, size_t size) noexcept {
    Count();
    return __libc_memalign(align, size);
}

KBT_BENCH_EXPORT void *aligned_alloc(size_t align, size_t size) noexcept {
    Count();
    return __libc_memalign(align, size);
}

KBT_BENCH_EXPORT int posix_memalign(void **out, size_t align, size_t size) noexcept {
    if (align % sizeof(void *) != 0 || (align & (align - 1)) != 0) return 22; // EINVAL
    Count();
    void *p = __libc_memalign(align, size);
    if (p == nullptr) return 12; // ENOMEM
    *out = p;
    return 0;
}
