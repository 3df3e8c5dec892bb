#pragma once
// Byte searches of the validator's report that look at eight bytes at a
// time: a 64-bit word is tested for the bytes sought with a few arithmetic
// steps, and only the word holding a match is looked into.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lorewick::claimaudit::words {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t load(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Masks of the bytes of a word that match: the high bit of the first match
// (in memory order) is set, and no bit below it; bits above it may be set
// for bytes that do not match.

// Bytes that are zero.
inline uint64_t zero_bytes(uint64_t x) { return (x - kOnes) & ~x & kHighBits; }
// Bytes equal to `c`.
inline uint64_t bytes_equal(uint64_t word, unsigned char c) { return zero_bytes(word ^ (kOnes * c)); }
// Copies the bytes of `s` from `from` up to the first that `is` accepts (or
// the end) to `to`, moves `to` past them and returns that first byte's
// index; `marks` gives the mask of the bytes of a word that `is` accepts, as
// above. Whole words are stored, so up to seven bytes past the ones copied
// may be overwritten: the room must be there.
template <class Marks, class Is>
size_t copy_until(std::string_view s, size_t from, char*& to, Marks&& marks, Is&& is) {
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; s.size() - i >= 8; i += 8) {
            const uint64_t word = load(s.data() + i);
            std::memcpy(to, &word, sizeof word);
            if (const uint64_t m = marks(word)) {
                const size_t plain = static_cast<size_t>(std::countr_zero(m)) / 8;
                to += plain;
                return i + plain;
            }
            to += 8;
        }
    }
    for (; i < s.size() && !is(static_cast<unsigned char>(s[i])); ++i) *to++ = s[i];
    return i;
}

}  // namespace lorewick::claimaudit::words
