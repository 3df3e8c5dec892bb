#include "common/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace common::memory {

void prefer_huge_pages(const void* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    if (!data || bytes < HUGE_PAGE_MIN_BYTES) return;
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end <= start) return;
    // Errors (no huge pages here, memory not ours to advise) change nothing.
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace common::memory
