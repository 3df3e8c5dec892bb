/*
 * Compares two versions of a component's source in three ways: a whitespace-normalised text whose
 * SHA-1 serves as a body hash, a token similarity, and a unified line diff cut to a token budget.
 * Normalising and tokenising share body_scan.hpp's code point walk and character classes. The
 * similarity and the diff both number their items (tokens or lines) in order of first sight, so
 * the sequence matcher compares integers. The diff then turns the matcher's grouped opcodes into
 * hunks.
 */
#include "lorewick/src/be/updater/body_compare.hpp"

#include <unicode/uchar.h>

#include <unordered_map>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/updater/body_scan.hpp"
#include "lorewick/src/be/updater/sequence_match.hpp"

namespace lorewick::updater::edgeshift {

namespace {

// The text stripped, every run of whitespace written as one blank.
std::string normalized(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    detail::for_each_cp(text, [&](char32_t c, size_t at, size_t end) {
        if (detail::class_of(c) == detail::CharClass::space) {
            pending = true;
            return;
        }
        // A whitespace run only sets pending; its blank is written before the next other character
        // and never first, so leading and trailing runs vanish: "  a \n\t b  " gives "a b".
        if (pending && !out.empty()) out.push_back(' ');
        pending = false;
        out.append(text.substr(at, end - at));
    });
    return out;
}

// Unified-diff range: 1-based start, then the length after a comma unless it is 1; an empty range
// names the line before it. (0,3) gives "1,3", (3,4) gives "4", (3,3) gives "3,0".
std::string format_range(size_t start, size_t stop) {
    size_t beginning = start + 1;
    size_t length = stop - start;
    if (length == 1) return std::to_string(beginning);
    if (length == 0) beginning -= 1;
    return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

std::string normalize_body(const std::optional<graph::Text>& text) {
    // A missing body normalises like an empty one, so both get the same hash.
    if (!text) return {};
    return normalize_body(std::string_view(*text));
}

std::string normalize_body(std::string_view text) { return normalized(text); }

std::string body_hash(const Node& node) { return common::sha1_hex(normalize_body(node.source_code)); }

double body_similarity(const std::optional<graph::Text>& a, const std::optional<graph::Text>& b) {
    // Token -> its number, in order of first sight: the ratio compares
    // numbers.
    std::unordered_map<std::string_view, int> numbers;
    // emplace keeps an existing entry, so a repeated token keeps its first number; the views point
    // into a and b, which outlive the map.
    auto number = [&](std::string_view t) { return numbers.emplace(t, static_cast<int>(numbers.size())).first->second; };
    std::vector<int> ta, tb;
    if (a) detail::scan_body(*a, [&](std::string_view t) { ta.push_back(number(t)); });
    if (b) detail::scan_body(*b, [&](std::string_view t) { tb.push_back(number(t)); });
    if (ta.empty() && tb.empty()) return 1.0;
    if (ta.empty() || tb.empty()) return 0.0;
    return detail::gestalt_ratio(ta, tb);
}

std::string truncate_to_tokens(std::string_view text, long long max_tokens) {
    // A budget of zero or less means no cut.
    if (max_tokens <= 0) return std::string(text);
    if (detail::approx_tokens(text) <= max_tokens) return std::string(text);
    // Keeps 2 code points per token at each end. Past the check above, the text has at least
    // 4·max_tokens code points, so head and tail never overlap and total - half cannot wrap: max
    // 10 on 100 code points (26 approximate tokens) keeps 20 and 20.
    const size_t half = static_cast<size_t>(max_tokens) * 2;
    const size_t total = common::cp_len(text);
    size_t head_end = common::cp_offset(text, half);
    size_t tail_start = common::cp_offset(text, total - half);
    std::string out;
    out.reserve(head_end + (text.size() - tail_start) + DIFF_TRUNCATED_MARKER.size() + 2);
    out.append(text.substr(0, head_end));
    out.push_back('\n');
    out += DIFF_TRUNCATED_MARKER;
    out.push_back('\n');
    out.append(text.substr(tail_start));
    return out;
}

std::string unified_body_diff(const Node* old_node, const Node* new_node, std::string_view label) {
    std::vector<std::string> a, b;
    // Lines keep their endings, which is why the hunks below append them without adding line
    // feeds.
    if (old_node && old_node->source_code) a = common::splitlines(*old_node->source_code, true);
    if (new_node && new_node->source_code) b = common::splitlines(*new_node->source_code, true);
    if (a == b) return {};
    std::unordered_map<std::string_view, int> ids;
    auto intern = [&](const std::vector<std::string>& lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (const auto& l : lines) out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
        return out;
    };
    std::vector<int> ia = intern(a), ib = intern(b);
    auto blocks = detail::matching_blocks(ia, ib, true);
    // Hunks carry 2 lines of context; each header spans from its first opcode's start to its last
    // opcode's end in each version.
    auto groups = detail::grouped_opcodes(detail::opcodes(blocks), 2);
    if (groups.empty()) return {};
    std::string out;
    out += "--- a/";
    out += label;
    out += "\n+++ b/";
    out += label;
    out += "\n";
    for (const auto& group : groups) {
        out += "@@ -" + format_range(group.front().i1, group.back().i2) + " +" +
               format_range(group.front().j1, group.back().j2) + " @@\n";
        for (const auto& c : group) {
            if (c.tag == 'e') {
                for (size_t i = c.i1; i < c.i2; ++i) out += " " + a[i];
                continue;
            }
            // A replaced span prints all its old lines, then all its new ones.
            if (c.tag == 'r' || c.tag == 'd')
                for (size_t i = c.i1; i < c.i2; ++i) out += "-" + a[i];
            if (c.tag == 'r' || c.tag == 'i')
                for (size_t j = c.j1; j < c.j2; ++j) out += "+" + b[j];
        }
    }
    return out;
}

namespace detail {

bool is_ws(char32_t c) { return common::is_space(c); }

bool same_body(const Node& a, const Node& b) {
    // Equal bytes normalise alike; only differing ones are normalised.
    if (a.source_code == b.source_code) return true;
    return normalize_body(a.source_code) == normalize_body(b.source_code);
}

// Beyond ASCII, any Unicode letter or any character with a numeric type counts as a word
// character.
bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    auto uc = static_cast<UChar32>(c);
    if (U_GET_GC_MASK(uc) & U_GC_L_MASK) return true;
    return u_getIntPropertyValue(uc, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::vector<std::string> tokens(const std::optional<graph::Text>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    scan_body(*text, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

// E.g. 10 code points give 3; empty text gives 1.
long long approx_tokens(std::string_view text) { return static_cast<long long>(common::cp_len(text) / 4) + 1; }

}  // namespace detail

}  // namespace lorewick::updater::edgeshift
