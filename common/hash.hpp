#pragma once
// Hashing: the SHA-1 digest the system stores, and the hash functors of its
// unordered containers, all built on one mixing step.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// Lower-case hexadecimal SHA-1 digest of the bytes.
std::string sha1_hex(std::string_view data);

// Mixes the hash `h` into `seed`; the order of the mixed hashes counts.
constexpr std::size_t hash_combine(std::size_t seed, std::size_t h) noexcept {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// One hash of several values, in order: the hash of a record's fields.
template <typename... T>
std::size_t hash_values(const T&... values) noexcept {
    std::size_t h = 0;
    ((h = hash_combine(h, std::hash<T>{}(values))), ...);
    return h;
}

// Hashes every kind of text alike, so that a map keyed by std::string is
// searched with a std::string_view without a copy (with std::equal_to<>).
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Hashes a sequence (a vector of tokens, a module path) from its elements'
// hashes in order.
template <typename Seq, typename ElementHash = std::hash<typename Seq::value_type>>
struct SeqHash {
    std::size_t operator()(const Seq& seq) const noexcept {
        std::size_t h = seq.size();
        for (const auto& x : seq) h = hash_combine(h, ElementHash{}(x));
        return h;
    }
};

}  // namespace common
