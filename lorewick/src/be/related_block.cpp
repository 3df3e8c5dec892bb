#include "lorewick/src/be/related_block.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/page_workers.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::crosslinker {

namespace {

bool begins_with(const ModulePath& p, const ModulePath& prefix) {
    return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

// The first MAX_DEPENDENCY_LINKS of a module's neighbours, by count
// (highest first) then by name, that are neither above nor below the module
// (at `path`) in the tree: a parent or a sub-module is listed under its own
// label.
std::vector<std::string> top_neighbours(NeighbourList ranked, const ModulePath& path,
                                        const std::unordered_map<std::string, ModulePath>& module_path) {
    static const ModulePath no_path;
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<std::string> out;
    for (const auto& [name, count] : ranked) {
        if (out.size() >= MAX_DEPENDENCY_LINKS) break;
        auto other = module_path.find(std::string(name));
        const ModulePath& other_path = other == module_path.end() ? no_path : other->second;
        if (!begins_with(other_path, path) && !begins_with(path, other_path)) out.emplace_back(name);
    }
    return out;
}

// Which of `pages` the links of `body` point at: a link names a page by its
// stem, anything else by its decoded path.
using PageSet = std::unordered_set<std::string_view, common::StringHash, std::equal_to<>>;
PageSet linked_among(const std::string& body, const PageSet& pages) {
    PageSet found;
    if (pages.empty() || body.find('[') == std::string::npos) return found;
    auto note = [&](std::string_view name) {
        if (auto it = pages.find(name); it != pages.end()) found.insert(*it);
    };
    markdown::for_each_link(body, [&](const markdown::Link& link) {
        // A destination with nothing to trim, turn or decode is its own path.
        std::string_view href = link.href;
        std::string decoded;
        std::string_view path;
        if (detail::plain_destination(href)) {
            path = href.substr(0, href.find('#'));
        } else {
            decoded = markdown::link_path(href);
            path = decoded;
        }
        if (path.empty()) return;
        if (path.ends_with(".md")) {
            std::string_view name = markdown::last_component(path);
            note(name.substr(0, name.size() - 3));
        } else {
            note(path);
        }
    });
    return found;
}

}  // namespace

namespace detail {

std::string append_block(std::string_view body, const std::vector<std::string>& lines) {
    size_t keep = body.size();
    while (keep > 0 && body[keep - 1] == '\n') --keep;
    static const std::string heading = "\n## Related pages\n\n";
    size_t size = keep + 2 + RELATED_START.size() + heading.size() + RELATED_END.size() + 2;
    for (const auto& line : lines) size += line.size() + 1;
    std::string text;
    text.reserve(size);
    text.append(body.substr(0, keep));
    text += "\n\n";
    text += RELATED_START;
    text += heading;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    text += '\n';
    text += RELATED_END;
    text += '\n';
    return text;
}

}  // namespace detail

NeighbourList DependencyCounts::list(std::string_view module, bool users) const {
    NeighbourList out;
    auto it = number.find(module);
    if (it == number.end()) return out;
    const auto& counted = (users ? used_by : uses)[it->second];
    out.reserve(counted.size());
    for (const auto& [other, count] : counted) out.emplace_back(names[other], count);
    return out;
}

DependencyCounts CrossLinker::dependency_counts() const {
    DependencyCounts out;
    constexpr uint32_t kNone = UINT32_MAX;
    // Every owner numbered once, in the order of the components (the
    // components of one module mostly come together, so most look-ups are
    // of the owner just numbered). An owner without a name is never a
    // neighbour, though its components may use other modules.
    const size_t n = component_owner.size();
    std::vector<uint32_t> owner_of(n);
    std::vector<bool> named;  // by number: does the owner have a name?
    const std::string* last = nullptr;
    uint32_t last_number = kNone;
    for (size_t i = 0; i < n; ++i) {
        const std::string& owner = component_owner.item(i).second;
        if (!last || owner != *last) {
            auto [it, fresh] = out.number.try_emplace(owner, static_cast<uint32_t>(out.names.size()));
            if (fresh) {
                out.names.push_back(owner);
                named.push_back(!owner.empty());
            }
            last = &owner;
            last_number = it->second;
        }
        owner_of[i] = last_number;
    }
    // Each dependency on another module as (user << 32 | used), looked up
    // on several threads (the tables are large, and each look-up waits on
    // memory), each thread adding to a list of its own.
    std::vector<std::vector<uint64_t>> found(page_workers::workers_for(n));
    page_workers::for_each_index(n, [&](size_t i, size_t worker) {
        const graph::Node* node = components.find(component_owner.item(i).first);
        if (!node || !node->depends_on) return;
        const uint64_t user = owner_of[i];
        for (const auto& dep : *node->depends_on) {
            const size_t at = component_owner.position_of(std::string_view(dep));
            if (at == component_owner.no_position) continue;
            const uint32_t used = owner_of[at];
            if (named[used] && used != user) found[worker].push_back(user << 32 | used);
        }
    });
    // The same pairs side by side, counted.
    std::vector<uint64_t> pairs;
    size_t total = 0;
    for (const auto& list : found) total += list.size();
    pairs.reserve(total);
    for (const auto& list : found) pairs.insert(pairs.end(), list.begin(), list.end());
    std::sort(pairs.begin(), pairs.end());
    out.uses.resize(out.names.size());
    out.used_by.resize(out.names.size());
    for (size_t i = 0; i < pairs.size();) {
        size_t j = i + 1;
        while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
        const auto user = static_cast<uint32_t>(pairs[i] >> 32);
        const auto used = static_cast<uint32_t>(pairs[i] & 0xffffffffu);
        const auto count = static_cast<long>(j - i);
        out.uses[user].emplace_back(used, count);
        out.used_by[used].emplace_back(user, count);
        i = j;
    }
    return out;
}

RelationGroups CrossLinker::related(const std::optional<std::string>& module, const DependencyCounts& counts) const {
    auto with_page = [&](std::vector<std::string> names) {
        std::vector<std::string> out;
        for (auto& name : names)
            if (module_page.contains(name)) out.push_back(std::move(name));
        return out;
    };
    if (!module) {
        return {{"Modules", with_page(lorewick::module_tree::top_level_names(module_tree))}};
    }
    static const ModulePath no_path;
    auto path_it = module_path.find(*module);
    const ModulePath& path = path_it == module_path.end() ? no_path : path_it->second;
    std::vector<std::string> parent;
    if (path.size() > 1) parent.push_back(path[path.size() - 2]);
    const ModuleTree* node = lorewick::module_tree::node_at(module_tree, path);
    return {{"Parent", with_page(std::move(parent))},
            {"Sub-modules", with_page(node ? lorewick::module_tree::child_names(*node) : std::vector<std::string>{})},
            {"Depends on", with_page(top_neighbours(counts.list(*module, false), path, module_path))},
            {"Used by", with_page(top_neighbours(counts.list(*module, true), path, module_path))}};
}

std::pair<std::string, long> CrossLinker::append_related(const std::string& stem, const std::string& body,
                                                         const std::optional<std::string>& module,
                                                         const DependencyCounts& counts) const {
    if (!module && stem != OVERVIEW_STEM()) return {body, 0};
    const RelationGroups groups = related(module, counts);
    // Only the pages the block may list are looked for among the links.
    PageSet listed_pages;
    for (const auto& [label, names] : groups)
        for (const auto& name : names)
            if (const std::string& page = module_page.at(name); page != stem) listed_pages.insert(page);
    const PageSet present = linked_among(body, listed_pages);
    std::vector<std::string> lines;
    long count = 0;
    for (const auto& [label, names] : groups) {
        std::string line;
        long in_line = 0;
        for (const auto& name : names) {
            const std::string& page = module_page.at(name);
            if (present.count(page) || page == stem) continue;
            line += in_line == 0 ? "- **" + label + ":** " : std::string(", ");
            line += "[" + markdown::escape_link_text(detail::display_name(name)) + "](" + _href(stem, page) + ")";
            ++in_line;
        }
        if (in_line == 0) continue;
        lines.push_back(std::move(line));
        count += in_line;
    }
    if (lines.empty()) return {body, 0};
    return {detail::append_block(body, lines), count};
}

}  // namespace lorewick::crosslinker
