// The allocator settings of the decoding programs: freed working arrays stay in the heap.
#include "core/qlheap.h"

#include <malloc.h>

namespace {
constexpr int MMAP_THRESHOLD_MAX = 32 << 20; // the largest the allocator accepts
constexpr int TRIM_THRESHOLD = 1 << 30;
} // namespace

void ql_keep_freed_buffers() {
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_MAX);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
}
