// Counts the heap allocations of the whole process (every thread, nanomsg's
// workers included) while counting is switched on. malloc, calloc, realloc
// and the aligned forms are replaced in the benchmark binary by wrappers of
// glibc's own allocator; operator new reaches them through malloc.
#ifndef KBT_BENCH_ALLOC_COUNT_H
#define KBT_BENCH_ALLOC_COUNT_H

#include <cstdint>

namespace bench {

void AllocCountStart();
// Stops counting and returns the allocations since AllocCountStart.
uint64_t AllocCountStop();

} // namespace bench

#endif // KBT_BENCH_ALLOC_COUNT_H
