#include "lorewick/src/be/term_tables.hpp"

#include <algorithm>
#include <initializer_list>

#include "common/text.hpp"
#include "lorewick/src/be/crosslinker.hpp"

namespace lorewick::crosslinker {

namespace detail {

std::size_t TargetHash::operator()(const Target& t) const { return common::hash_values(t.page, t.anchor, t.kind); }

const common::Regex& TOKEN_RE() {
    static const common::Regex re(R"([A-Za-z0-9_][\w\-]*(?:\.[\w\-]+)*)");
    return re;
}

const common::Regex& DISTINCTIVE_RE() {
    static const common::Regex re(R"([a-z0-9][A-Z]|[A-Za-z0-9]_[A-Za-z0-9]|\w\.\w)");
    return re;
}

std::string short_name(const std::string& cid) {
    size_t p = cid.find("::");
    return p == std::string::npos ? cid : cid.substr(p + 2);
}

}  // namespace detail

TermIndex::TermIndex(const TermTable& prose) : bits_((std::size_t{1} << kBitsLog2) / 64) {
    for (const auto& [term, target] : prose) {
        auto m = detail::TOKEN_RE().match(term);
        if (!m) continue;
        by_token_[std::string(m->group(0))].push_back(term);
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

    for (const auto& [cid, owner] : component_owner) {
        if (const graph::Node* node = components.find(cid)) {
            if (node->component_type && *node->component_type == "artifact" &&
                !(node->node_type && *node->node_type == "artifact_file"))
                continue;
        }
        const std::string* page = module_page.find(owner);
        if (!page) continue;
        std::string name = detail::short_name(cid);
        auto anchor = _component_anchor(*page, name);
        code.insert_or_assign(cid, detail::Target{*page, anchor, "component"});
        if (common::cp_len(name) < 3 || name.starts_with("__")) continue;
        if (auto* e = by_name.find(name)) {
            if (e->page != *page) e->shared = true;
        } else {
            by_name.insert(name, ByName{*page, false, std::move(anchor)});
        }
    }
    for (const auto& [name, e] : by_name) {
        if (e.shared) continue;
        detail::Target target{e.page, e.anchor, "component"};
        code.insert_or_assign(name, target);
        if (common::cp_len(name) >= 4 && detail::DISTINCTIVE_RE().search(name)) prose.insert_or_assign(name, target);
    }
    for (const auto& [module, page] : module_page) {
        std::string shown = detail::display_name(module);
        for (const std::string* term : std::initializer_list<const std::string*>{&module, &shown}) {
            if (common::cp_len(*term) < 3) continue;
            prose.insert_or_assign(*term, detail::Target{page, std::nullopt, "module"});
            code.insert_or_assign(*term, detail::Target{page, std::nullopt, "module"});
        }
    }
    for (const auto& [stem, text] : docs) {
        prose.insert_or_assign(stem + ".md", detail::Target{stem, std::nullopt, "module"});
        code.insert_or_assign(stem + ".md", detail::Target{stem, std::nullopt, "module"});
    }
    return {std::move(prose), std::move(code)};
}

}  // namespace lorewick::crosslinker
