#include "lorewick/src/be/prompt_budget.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <numeric>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace lorewick::prompt_budget {

int parse_budget_tokens(std::string_view text) {
    const auto refuse = [&](const std::string& what) {
        throw common::ValueError(what + ", not " + common::repr(common::sanitize_utf8(text)));
    };
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        refuse("a whole number of tokens, 1 or more, is needed");
    long long tokens = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tokens);
    if (error != std::errc() || end != text.data() + text.size() || tokens > INT_MAX)
        refuse("a whole number of tokens from 1 to " + std::to_string(INT_MAX) + " is needed");
    if (tokens < 1) refuse("a whole number of tokens, 1 or more, is needed");
    return static_cast<int>(tokens);
}

std::vector<std::size_t> fair_shares(const std::vector<std::size_t>& sizes, std::size_t total) {
    std::vector<std::size_t> shares(sizes.size(), 0);
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
    std::size_t left = total;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t share = left / (order.size() - k);
        const std::size_t i = order[k];
        shares[i] = std::min(sizes[i], share);
        left -= shares[i];
    }
    return shares;
}

std::string_view head_of(std::string_view text, std::size_t keep) {
    if (text.size() <= keep) return text;
    std::size_t end = keep;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::size_t line_end = text.rfind('\n', end);
    if (line_end != std::string_view::npos && line_end >= end - end / 4) end = line_end;
    return text.substr(0, end);
}

std::string code_cut_marker(const std::string& id, std::string_view path, std::size_t left_out, std::size_t whole) {
    return "[... " + std::to_string(left_out) + " of the " + common::counted(whole, "byte", "bytes") + " of " + id +
           (left_out == 1 ? " is" : " are") +
           " left out here to keep this prompt within its budget: read the whole code with read_components(" +
           common::dumps(common::ordered_json::array({id})) + ") or read_file(" +
           common::dumps(common::ordered_json(std::string(path))) + ")]";
}

namespace {

struct Entry {
    std::string id;
    std::string path;
    std::string head;  // file, id and the opening fence
    std::string body;  // the source
};

const std::string FENCE_END = "\n```";
const std::string SEPARATOR = "\n\n";
const std::string NAMES_NOTE =
    "(The code of these components does not fit this prompt's budget, so they are only named here: read their "
    "code with read_components(component_ids) or read_file(path).)";
// Less code than this is not worth the marker a cut component carries.
constexpr std::size_t MIN_CUT_BYTES = 200;

std::string name_line(const Entry& e) { return "\n- " + e.id + " (" + e.path + ")"; }

// The components by id and file, as many as `budget_bytes` holds; the last
// line says how many more there are.
std::string names_only(const std::vector<Entry>& entries, std::size_t budget_bytes) {
    std::string out = NAMES_NOTE;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string line = name_line(entries[i]);
        const std::string more = "\n- ... and " +
                                 common::counted(entries.size() - i, "more component", "more components") +
                                 ", not named here to keep this prompt within its budget";
        if (out.size() + line.size() + (i + 1 < entries.size() ? more.size() : 0) > budget_bytes) {
            out += more;
            break;
        }
        out += line;
    }
    return out;
}

std::vector<Entry> entries_of(const std::vector<std::string>& ids, const graph::ComponentGraph& components) {
    std::vector<Entry> entries;
    for (const std::string& id : ids) {
        const graph::Node* node = components.find(id);
        if (!node) continue;
        Entry e;
        e.id = id;
        e.path = std::string(graph::text_or_empty(node->relative_path));
        e.head = "# File: " + e.path + "\n## Component: " + id + "\n```" +
                 std::string(graph::text_or_empty(node->language)) + "\n";
        e.body = common::strip(graph::text_or_empty(node->source_code));
        entries.push_back(std::move(e));
    }
    return entries;
}

// What a component's code keeps: all of it, a head of it, or none (named only).
constexpr std::size_t NAMED_ONLY = 0;
constexpr std::size_t WHOLE = std::string::npos;

// How much of each component's code a prompt of `budget` bytes keeps.
// Components keep their whole code smallest first, so that as many as can
// be are shown whole; the room the next ones cannot fill whole goes to
// heads of them (in the same order), each marked as cut; the rest are
// named in a list. Every component is counted as named until it gets code,
// so the list always fits and the room is filled, not reserved.
std::vector<std::size_t> kept_code(const std::vector<Entry>& entries, std::size_t budget) {
    std::vector<std::size_t> keep(entries.size(), NAMED_ONLY);
    std::size_t used = NAMES_NOTE.size() + SEPARATOR.size();
    for (const Entry& e : entries) used += name_line(e).size();
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].body.size() < entries[b].body.size(); });
    std::size_t next = 0;
    for (; next < order.size(); ++next) {
        const Entry& e = entries[order[next]];
        const std::size_t whole = SEPARATOR.size() + e.head.size() + e.body.size() + FENCE_END.size();
        const std::size_t grows = whole - std::min(whole, name_line(e).size());
        if (used + grows > budget) break;
        used += grows;
        keep[order[next]] = WHOLE;
    }
    for (; next < order.size(); ++next) {
        const Entry& e = entries[order[next]];
        // The marker counted as long as it can be: all the code left out.
        const std::size_t frame = SEPARATOR.size() + e.head.size() + FENCE_END.size() + 1 +
                                  code_cut_marker(e.id, e.path, e.body.size(), e.body.size()).size();
        const std::size_t grows = frame - std::min(frame, name_line(e).size());
        if (used + grows + MIN_CUT_BYTES > budget) continue;
        const std::size_t kept = head_of(e.body, budget - used - grows).size();
        if (kept == 0) continue;
        used += grows + kept;
        keep[order[next]] = kept;
    }
    return keep;
}

// The components in their given order, each with the code `keep` allows,
// then the list of those named only.
std::string joined(const std::vector<Entry>& entries, const std::vector<std::size_t>& keep) {
    std::string out, names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (keep[i] == NAMED_ONLY) {
            names += name_line(e);
            continue;
        }
        if (!out.empty()) out += SEPARATOR;
        out += e.head;
        if (keep[i] >= e.body.size()) {
            out += e.body + FENCE_END;
            continue;
        }
        const std::string_view kept = head_of(e.body, keep[i]);
        out += std::string(kept) + FENCE_END + "\n" +
               code_cut_marker(e.id, e.path, e.body.size() - kept.size(), e.body.size());
    }
    if (names.empty()) return out;
    return out + (out.empty() ? "" : SEPARATOR) + NAMES_NOTE + names;
}

}  // namespace

std::string component_codes(const std::vector<std::string>& ids, const graph::ComponentGraph& components,
                            std::size_t budget_bytes) {
    const std::vector<Entry> entries = entries_of(ids, components);
    std::size_t whole = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        whole += (i ? SEPARATOR.size() : 0) + entries[i].head.size() + entries[i].body.size() + FENCE_END.size();
    if (whole <= budget_bytes) return joined(entries, std::vector<std::size_t>(entries.size(), WHOLE));
    // Not even the names fit: they are all the prompt shows.
    std::size_t names = NAMES_NOTE.size();
    for (const Entry& e : entries) names += name_line(e).size();
    if (names > budget_bytes) return names_only(entries, budget_bytes);
    return joined(entries, kept_code(entries, budget_bytes));
}

}  // namespace lorewick::prompt_budget
