#pragma once
// Counts that stop at the ends of a 64-bit integer instead of wrapping:
// token counts come from other programs' output, and a sum or a difference
// of two of them must never turn a huge count into a negative one.

#include <cmath>
#include <cstdint>
#include <limits>

namespace common {

inline int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

inline int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return difference;
}

// A floating-point count truncated toward zero; past either end of the type
// (infinities too) the end itself; not a number is 0.
inline int64_t saturating_count(double d) {
    if (std::isnan(d)) return 0;
    // The doubles in [-2^63, 2^63) convert exactly.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// An unsigned count, the largest int64 past it.
inline int64_t saturating_count(uint64_t u) {
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
}

}  // namespace common
