/*
 * Builds the cross-linker's two term tables and indexes the prose table for lookups from running
 * text. _build_terms maps component ids, their unshared short names, module names with their
 * display names, and page file names to the page, anchor and kind each points to. The prose table
 * keeps the module and page names but only those component names that read as code. TermIndex
 * groups prose terms by the first token that first_token cuts from them, so a token met in text
 * leads straight to its candidate terms, longest first, with a hash bitmap answering most misses.
 */
#include "lorewick/src/be/term_tables.hpp"

#include <algorithm>
#include <initializer_list>

#include "common/text.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/page_workers.hpp"

namespace lorewick::crosslinker {

namespace detail {

// Hashes the same three fields that operator== compares, so equal targets hash alike.
std::size_t TargetHash::operator()(const Target& t) const { return common::hash_values(t.page, t.anchor, t.kind); }

const common::Regex& TOKEN_RE() {
    static const common::Regex re(R"([A-Za-z0-9_][\w\-]*(?:\.[\w\-]+)*)");
    return re;
}

const common::Regex& DISTINCTIVE_RE() {
    static const common::Regex re(R"([a-z0-9][A-Z]|[A-Za-z0-9]_[A-Za-z0-9]|\w\.\w)");
    return re;
}

std::optional<std::string_view> first_token(std::string_view term) {
    if (!is_ascii(term)) {
        auto m = TOKEN_RE().match(term);
        if (!m) return std::nullopt;
        return term.substr(m->start(), m->end() - m->start());
    }
    // An ASCII term that starts with anything but a word character has no token at offset 0;
    // otherwise the walk's first token starts there, e.g. "foo.bar baz" gives "foo.bar".
    if (term.empty() || !is_ascii_word(term[0])) return std::nullopt;
    std::optional<std::string_view> first;
    for_each_token(term, [&](std::size_t start, std::string_view token) {
        if (start == 0) first = token;
    });
    return first;
}

bool distinctive(std::string_view name) {
    if (!is_ascii(name)) return DISTINCTIVE_RE().search(name).has_value();
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    auto alnum = [](char c) { return is_ascii_word(c) && c != '_'; };
    // Checks the three ASCII forms of DISTINCTIVE_RE pair by pair: lower case or digit then
    // capital ("getX"); letter or digit, "_", letter or digit ("a_b" but not "__init"); word
    // character, ".", word character ("a.b").
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        const char c = name[i];
        const char next = name[i + 1];
        if (lower_or_digit(c) && next >= 'A' && next <= 'Z') return true;
        // The last two forms need a third character, so they are skipped at the final pair.
        if (i + 2 >= name.size()) continue;
        if (next == '_' && alnum(c) && alnum(name[i + 2])) return true;
        if (next == '.' && is_ascii_word(c) && is_ascii_word(name[i + 2])) return true;
    }
    return false;
}

// E.g. "ns::Cls::run" gives "Cls::run".
std::string short_name(const std::string& cid) {
    size_t p = cid.find("::");
    return p == std::string::npos ? cid : cid.substr(p + 2);
}

}  // namespace detail

// bits_ holds 2^20 bits in 64-bit words. Terms with no first token are never indexed; stable_sort
// keeps table order among terms of equal byte length.
TermIndex::TermIndex(const TermTable& prose) : bits_((std::size_t{1} << kBitsLog2) / 64) {
    for (const auto& [term, target] : prose) {
        if (auto token = detail::first_token(term)) by_token_[std::string(*token)].push_back(term);
    }
    for (auto& [token, terms] : by_token_) {
        const std::size_t bit = bit_of(token);
        bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        std::stable_sort(terms.begin(), terms.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
}

const std::vector<std::string>& TermIndex::terms(std::string_view token) const {
    static const std::vector<std::string> none;
    const std::size_t bit = bit_of(token);
    // A clear bit proves that no indexed token hashes here; a set bit may belong to another token,
    // so the map confirms it, finding the string_view without building a string.
    if (!(bits_[bit / 64] >> (bit % 64) & 1)) return none;
    auto it = by_token_.find(token);
    return it == by_token_.end() ? none : it->second;
}

std::pair<TermTable, TermTable> CrossLinker::_build_terms() const {
    TermTable prose;
    TermTable code;
    // Short name -> its one page, whether a second page was seen, and its
    // anchor there.
    struct ByName {
        std::string page;
        bool shared;
        std::optional<std::string> anchor;
    };
    common::OrderedMap<std::string, ByName> by_name;
    code.reserve(2 * component_owner.size() + 2 * module_page.size() + docs.size());
    by_name.reserve(component_owner.size());

    // Each component's page, name and anchor, worked out on several threads
    // (an anchor is looked for among the headings of its page).
    struct Named {
        const std::string* page = nullptr;  // none for a component that is no term
        std::string name;
        std::optional<std::string> anchor;
    };
    // Pointers to the owner entries give each index a fixed entry; each worker writes only
    // named[i], so the threads share no written state.
    std::vector<const std::pair<std::string, std::string>*> owned;
    owned.reserve(component_owner.size());
    for (const auto& entry : component_owner) owned.push_back(&entry);
    std::vector<Named> named(owned.size());
    page_workers::for_each_index(owned.size(), [&](size_t i, size_t) {
        const auto& [cid, owner] = *owned[i];
        if (const graph::Node* node = components.find(cid)) {
            // Artifact components are no terms unless their node is an artifact file; a component
            // missing from the graph still counts.
            if (node->component_type && *node->component_type == "artifact" &&
                !(node->node_type && *node->node_type == "artifact_file"))
                return;
        }
        const std::string* page = module_page.find(owner);
        if (!page) return;
        named[i] = {page, detail::short_name(cid), std::nullopt};
        named[i].anchor = _component_anchor(*page, named[i].name);
    });
    // Merging runs serially in owner order, so which page claims a short name first never depends
    // on thread timing.
    for (size_t i = 0; i < owned.size(); ++i) {
        if (!named[i].page) continue;
        const std::string& cid = owned[i]->first;
        const std::string* page = named[i].page;
        std::string& name = named[i].name;
        auto& anchor = named[i].anchor;
        // The anchor is copied here before by_name may move it away below.
        code.insert_or_assign(cid, detail::Target{*page, anchor, "component"});
        if (common::cp_len(name) < 3 || name.starts_with("__")) continue;
        if (auto* e = by_name.find(name)) {
            // A repeat on the same page keeps the first anchor; a repeat on another page marks the
            // name shared, and a shared name gets no short-name entry.
            if (e->page != *page) e->shared = true;
        } else {
            by_name.insert(name, ByName{*page, false, std::move(anchor)});
        }
    }
    for (const auto& [name, e] : by_name) {
        if (e.shared) continue;
        detail::Target target{e.page, e.anchor, "component"};
        code.insert_or_assign(name, target);
        // E.g. "parse" links only in code, while "parseArgs" links in both tables.
        if (common::cp_len(name) >= 4 && detail::distinctive(name)) prose.insert_or_assign(name, target);
    }
    // Modules come after components, so a module name replaces a component short name of the same
    // text in both tables.
    for (const auto& [module, page] : module_page) {
        std::string shown = detail::display_name(module);
        for (const std::string* term : std::initializer_list<const std::string*>{&module, &shown}) {
            if (common::cp_len(*term) < 3) continue;
            prose.insert_or_assign(*term, detail::Target{page, std::nullopt, "module"});
            code.insert_or_assign(*term, detail::Target{page, std::nullopt, "module"});
        }
    }
    for (const auto& [stem, text] : docs) {
        // A doc links by its file name to the page named by its stem.
        prose.insert_or_assign(stem + ".md", detail::Target{stem, std::nullopt, "module"});
        code.insert_or_assign(stem + ".md", detail::Target{stem, std::nullopt, "module"});
    }
    return {std::move(prose), std::move(code)};
}

}  // namespace lorewick::crosslinker
