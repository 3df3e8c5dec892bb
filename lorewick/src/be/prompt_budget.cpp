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
    return "[... " + std::to_string(left_out) + " of the " + std::to_string(whole) + " bytes of " + id +
           " are left out here to keep this prompt within its budget: read the whole code with read_components(" +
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

// The components by id and file, as many as `budget_bytes` holds; the last
// line says how many more there are.
std::string names_only(const std::vector<Entry>& entries, std::size_t budget_bytes) {
    std::string out =
        "(The code of these components does not fit this prompt's budget, so they are only named here: read their "
        "code with read_components(component_ids) or read_file(path).)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string line = "\n- " + entries[i].id + " (" + entries[i].path + ")";
        const std::string more = "\n- ... and " + std::to_string(entries.size() - i) +
                                 " more components, not named here to keep this prompt within its budget";
        if (out.size() + line.size() + (i + 1 < entries.size() ? more.size() : 0) > budget_bytes) {
            out += more;
            break;
        }
        out += line;
    }
    return out;
}

}  // namespace

std::string component_codes(const std::vector<std::string>& ids, const graph::ComponentGraph& components,
                            std::size_t budget_bytes) {
    std::vector<Entry> entries;
    std::size_t whole = 0;
    for (const std::string& id : ids) {
        const graph::Node* node = components.find(id);
        if (!node) continue;
        Entry e;
        e.id = id;
        e.path = std::string(graph::text_or_empty(node->relative_path));
        e.head = "# File: " + e.path + "\n## Component: " + id + "\n```" +
                 std::string(graph::text_or_empty(node->language)) + "\n";
        e.body = common::strip(graph::text_or_empty(node->source_code));
        whole += (entries.empty() ? 0 : SEPARATOR.size()) + e.head.size() + e.body.size() + FENCE_END.size();
        entries.push_back(std::move(e));
    }
    const auto join = [&](const std::vector<std::size_t>* keep) {
        std::string out;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            if (i) out += SEPARATOR;
            out += e.head;
            if (!keep || (*keep)[i] >= e.body.size()) {
                out += e.body + FENCE_END;
                continue;
            }
            const std::string_view kept = head_of(e.body, (*keep)[i]);
            out += std::string(kept) + FENCE_END + "\n" +
                   code_cut_marker(e.id, e.path, e.body.size() - kept.size(), e.body.size());
        }
        return out;
    };
    if (whole <= budget_bytes) return join(nullptr);

    // What no cut makes smaller: the names, the fences, and the marker of a
    // cut component (counted as large as it can be).
    std::vector<std::size_t> sizes, markers;
    std::size_t fixed = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        sizes.push_back(e.body.size());
        markers.push_back(1 + code_cut_marker(e.id, e.path, e.body.size(), e.body.size()).size());
        fixed += (i ? SEPARATOR.size() : 0) + e.head.size() + FENCE_END.size();
    }
    // First with a marker for every component, then only for those that
    // had to be cut: the shares only grow, so no other one is cut after all.
    std::vector<std::size_t> shares;
    std::vector<bool> cut(entries.size(), true);
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t reserved = fixed;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (cut[i]) reserved += markers[i];
        if (reserved > budget_bytes) {
            if (pass == 0) return names_only(entries, budget_bytes);
            break;  // cannot happen: the second pass reserves less
        }
        shares = fair_shares(sizes, budget_bytes - reserved);
        for (std::size_t i = 0; i < entries.size(); ++i) cut[i] = shares[i] < sizes[i];
    }
    return join(&shares);
}

}  // namespace lorewick::prompt_budget
