#pragma once
// Large buffers and the kernel's pages. On the virtual machines this runs on
// the first write to each fresh 4 KiB page costs a trap that dwarfs the work
// done on it: reading an 80 MB file into new memory cost more in page faults
// than parsing it. Asked to, the kernel backs such memory with 2 MiB pages,
// one trap for 512 small ones.

#include <cstddef>

namespace common::memory {

// Buffers below this size are left as they are.
inline constexpr size_t HUGE_PAGE_MIN_BYTES = size_t{4} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages when it next fills them. Only advice: nothing is written,
// nothing fails, and a kernel without huge pages ignores it.
void prefer_huge_pages(const void* data, size_t bytes);

// Reserves room for `n` items in `v`, in huge pages when it is large.
template <typename Vector>
void reserve_huge(Vector& v, size_t n) {
    v.reserve(n);
    prefer_huge_pages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

}  // namespace common::memory
