#include "lorewick/src/be/updater/reference_index.hpp"

#include <cctype>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/markdown.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/term_tables.hpp"

namespace lorewick::updater::reference_index {

std::string name_of(std::string_view id, const graph::Node& node) {
    if (node.name && !node.name->empty()) return node.name->str();
    std::string symbol(id);
    if (size_t sep = symbol.rfind("::"); sep != std::string::npos) symbol = symbol.substr(sep + 2);
    if (size_t dot = symbol.rfind('.'); dot != std::string::npos && dot + 1 < symbol.size())
        symbol = symbol.substr(dot + 1);
    return symbol;
}

std::set<std::string> unique_names_of(const graph::ComponentGraph& graph, const std::set<std::string>& ids) {
    std::set<std::string> out;
    if (ids.empty()) return out;
    std::unordered_map<std::string, size_t> bearers;
    for (const auto& [id, node] : graph) ++bearers[name_of(id, node)];
    for (const auto& id : ids) {
        const graph::Node* node = graph.find(id);
        if (!node) continue;
        std::string name = name_of(id, *node);
        if (!name.empty() && bearers[name] == 1) out.insert(name);
    }
    return out;
}

namespace {

// Every component id of either graph named in `text`: the stretch of path
// and symbol characters around each "::".
void ids_named(std::string_view text, const graph::ComponentGraph& old_graph, const graph::ComponentGraph& new_graph,
               std::set<std::string>& out) {
    auto path_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-';
    };
    auto symbol_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
    for (std::size_t at = text.find("::"); at != std::string_view::npos; at = text.find("::", at + 2)) {
        std::size_t begin = at;
        while (begin > 0 && path_char(text[begin - 1])) --begin;
        std::size_t end = at + 2;
        while (end < text.size() && symbol_char(text[end])) ++end;
        // A sentence may end right after the id.
        while (end > at + 2 && text[end - 1] == '.') --end;
        const std::string_view id = text.substr(begin, end - begin);
        if (old_graph.contains(id) || new_graph.contains(id)) out.emplace(id);
    }
}

// The stems of the pages that `text` links to.
void pages_linked(std::string_view text, std::set<std::string>& out) {
    markdown::for_each_link(text, [&](const markdown::Link& link) {
        std::string_view href = link.href;
        if (!link.img.empty() || href.find("://") != std::string_view::npos || href.starts_with("mailto:")) return;
        href = href.substr(0, href.find('#'));
        if (const std::size_t slash = href.rfind('/'); slash != std::string_view::npos) href = href.substr(slash + 1);
        if (href.size() > 3 && href.ends_with(".md")) out.emplace(href.substr(0, href.size() - 3));
    });
}

// The names of the components of both graphs, as the cross-linker would
// read them: any name of three or more characters in a code span, and in
// running text only a name that reads as code (four or more characters).
struct NameTable {
    std::unordered_set<std::string, common::StringHash, std::equal_to<>> names;

    NameTable(const graph::ComponentGraph& old_graph, const graph::ComponentGraph& new_graph) {
        for (const graph::ComponentGraph* g : {&old_graph, &new_graph})
            for (const auto& [id, node] : *g) {
                std::string name = name_of(id, node);
                if (common::cp_len(name) >= 3) names.insert(std::move(name));
            }
    }
    void mentioned(std::string_view text, std::set<std::string>& out) const {
        auto check = [&](std::string_view token, bool in_code) {
            const auto hit = names.find(token);
            if (hit == names.end()) return;
            if (in_code || (common::cp_len(token) >= 4 && crosslinker::detail::distinctive(token))) out.insert(*hit);
        };
        auto each = [&](std::string_view part, bool in_code) {
            crosslinker::detail::for_each_token(part, [&](std::size_t, std::string_view token) {
                check(token, in_code);
                // "cache.LRUCache": the parts of a dotted name are names too.
                if (token.find('.') == std::string_view::npos) return;
                std::size_t from = 0;
                for (std::size_t dot = token.find('.'); ; dot = token.find('.', from)) {
                    check(token.substr(from, dot == std::string_view::npos ? dot : dot - from), in_code);
                    if (dot == std::string_view::npos) break;
                    from = dot + 1;
                }
            });
        };
        each(text, false);
        markdown::for_each_protected(text, [&](const markdown::ProtectedSpan& span) {
            if (span.kind == markdown::ProtectedSpan::code) each(span.body, true);
        });
    }
};

common::ordered_json sorted_list(const std::set<std::string>& items) {
    common::ordered_json out = common::ordered_json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

RefIndex build_reference_index(const std::string& docs_dir, const graph::ComponentGraph& old_graph,
                               const graph::ComponentGraph& new_graph, const common::ordered_json& docs_tree,
                               std::vector<pageplan::UnreadPage>* unread) {
    // The names of both graphs are gathered only when a page is there to
    // look for them in: a folder without pages yet spares a table of every
    // component's name.
    std::optional<NameTable> name_table;
    RefIndex index = RefIndex::object();
    pageplan::PageMap not_regular;
    const pageplan::PageMap pages = pageplan::list_doc_files(docs_dir, docs_tree, not_regular);
    if (unread)
        for (const auto& [stem, rel] : not_regular) unread->push_back({rel, pageplan::not_regular_reason()});
    for (const auto& [stem, rel] : pages) {
        std::string text;
        try {
            text = common::sanitize_utf8(pageplan::read_page_bytes(common::paths::join(docs_dir, rel)));
        } catch (const common::files::RefusedUnread& refusal) {
            if (unread) unread->push_back({rel, pageplan::unread_reason(refusal)});
            continue;
        } catch (const std::exception&) {
            continue;  // a page that cannot be read refers to nothing we can see
        }
        const NameTable& names = name_table ? *name_table : name_table.emplace(old_graph, new_graph);
        std::set<std::string> ids, links, mentioned;
        ids_named(text, old_graph, new_graph, ids);
        pages_linked(text, links);
        names.mentioned(text, mentioned);
        common::ordered_json entry = common::ordered_json::object();
        if (!ids.empty()) entry["ids"] = sorted_list(ids);
        if (!links.empty()) entry["links"] = sorted_list(links);
        if (!mentioned.empty()) entry["names"] = sorted_list(mentioned);
        if (!entry.empty()) index[stem] = std::move(entry);
    }
    return index;
}

}  // namespace lorewick::updater::reference_index
