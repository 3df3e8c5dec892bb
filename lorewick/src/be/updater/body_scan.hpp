#pragma once
// The one walk over a component's source that normalising, tokenising and
// rename pairing share: code points (an invalid byte counts as one), each
// classed as whitespace, a word character or other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "lorewick/src/be/updater/body_compare.hpp"

namespace lorewick::updater::edgeshift::detail {

// Code-point walk that keeps invalid bytes as one character each.
template <typename Fn>
void for_each_cp(std::string_view s, Fn fn) {
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            fn(static_cast<char32_t>(c), at, i);
            continue;
        }
        char32_t cp = common::decode_at(s, i);
        fn(cp, at, i);
    }
}

// What a character is to the token and whitespace walks.
enum class CharClass : uint8_t { other, space, word };

constexpr std::array<CharClass, 128> ascii_classes() {
    std::array<CharClass, 128> out{};
    for (char32_t c = 0; c < 128; ++c) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        const bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
        out[c] = word ? CharClass::word : space ? CharClass::space : CharClass::other;
    }
    return out;
}

inline CharClass class_of(char32_t c) {
    static constexpr std::array<CharClass, 128> ascii = ascii_classes();
    if (c < 0x80) return ascii[c];
    if (is_ws(c)) return CharClass::space;
    return is_word_char(c) ? CharClass::word : CharClass::other;
}

// One walk over a body: calls `fn` with each token (a run of word
// characters, or one character that is neither a word character nor
// whitespace) and returns the length in characters of the normalised body.
template <typename Fn>
size_t scan_body(std::string_view text, Fn fn) {
    constexpr size_t none = std::string_view::npos;
    size_t word_start = none, count = 0;
    bool pending = false, any = false;
    for_each_cp(text, [&](char32_t c, size_t at, size_t end) {
        const CharClass cls = class_of(c);
        if (cls != CharClass::word && word_start != none) {
            fn(text.substr(word_start, at - word_start));
            word_start = none;
        }
        if (cls == CharClass::space) {
            pending = true;
            return;
        }
        count += (pending && any) ? 2 : 1;
        pending = false;
        any = true;
        if (cls == CharClass::word) {
            if (word_start == none) word_start = at;
            return;
        }
        fn(text.substr(at, end - at));
    });
    if (word_start != none) fn(text.substr(word_start));
    return count;
}

}  // namespace lorewick::updater::edgeshift::detail
