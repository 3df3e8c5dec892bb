#pragma once
// Term tables of the cross-linker: the names that inline linking turns into
// links (module names, page file names, component names) with the place each
// points to, and the tokens of running text that the names are looked up by.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hash.hpp"
#include "common/ordered_map.hpp"
#include "common/regex.hpp"

namespace lorewick::crosslinker {

namespace detail {

// Where a linkable term points.
struct Target {
    std::string page;
    std::optional<std::string> anchor;
    std::string kind = "module";
    bool operator==(const Target&) const = default;
};
struct TargetHash {
    std::size_t operator()(const Target& t) const;
};

// A token of running text: an ASCII letter, digit or "_", then word
// characters and "-", then dotted parts.
const common::Regex& TOKEN_RE();
// A component name that reads as code in prose (camel case, snake case or a
// dotted name).
const common::Regex& DISTINCTIVE_RE();

inline bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

inline bool is_ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls `fn(start, token)` for every token of `s`, left to right, as
// TOKEN_RE finds them. ASCII text, the common case, is cut without the
// pattern.
template <typename Fn>
void for_each_token(std::string_view s, Fn&& fn) {
    if (!is_ascii(s)) {
        TOKEN_RE().for_each(s, [&](const common::Match& m) {
            fn(m.start(), m.group(0));
            return true;
        });
        return;
    }
    auto tail = [&](std::size_t j) {
        while (j < s.size() && (is_ascii_word(s[j]) || s[j] == '-')) ++j;
        return j;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_ascii_word(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = tail(i + 1);
        while (j + 1 < s.size() && s[j] == '.' && (is_ascii_word(s[j + 1]) || s[j + 1] == '-')) j = tail(j + 2);
        fn(i, s.substr(i, j - i));
        i = j;
    }
}

// Is a link destination its own path: nothing to trim ("<", ">"), turn
// ("\\") or decode ("%")?
inline bool plain_destination(std::string_view href) {
    for (char c : href)
        if (c == '<' || c == '>' || c == '\\' || c == '%') return false;
    return true;
}

// The token TOKEN_RE reads at the start of `term`, if any.
std::optional<std::string_view> first_token(std::string_view term);
// Does DISTINCTIVE_RE find a place in `name`?
bool distinctive(std::string_view name);

// A component id's name: what follows its first "::" (the whole id when it
// has none).
std::string short_name(const std::string& cid);

}  // namespace detail

// Term table: term -> target, in insertion order.
using TermTable = common::OrderedMap<std::string, detail::Target>;

// The prose terms grouped by their first token, longest term first.
class TermIndex {
public:
    explicit TermIndex(const TermTable& prose);
    // Terms whose first token is `token`; empty when none.
    const std::vector<std::string>& terms(std::string_view token) const;

private:
    // Most tokens of running text begin no term: a bit per hash of the
    // first tokens answers them without the map.
    static std::size_t bit_of(std::string_view token) {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (char c : token) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        return static_cast<std::size_t>(h >> (64 - kBitsLog2));
    }
    static constexpr int kBitsLog2 = 20;
    std::vector<std::uint64_t> bits_;
    std::unordered_map<std::string, std::vector<std::string>, common::StringHash, std::equal_to<>> by_token_;
};

}  // namespace lorewick::crosslinker
