#include "lorewick/templates/docs/claimaudit.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace lorewick::claimaudit {

const std::string_view DOCUMENTATION =
    "Validate component ownership in LoreWick module_tree.json.\n"
    "\n"
    "Place this program next to module_tree.json (the html step does so when it\n"
    "generates the GitHub Pages viewer), or copy it from lorewick/templates/docs/\n"
    "into a docs output folder, and run it there with no arguments.\n"
    "\n"
    "Writes: validation_results/module_tree_ownership.md\n"
    "Exit code 0 = no duplicate ownership; 1 = issues found; 2 = missing/invalid input.\n"
    "\n"
    "Each component ID may appear under exactly one module node. The first\n"
    "top-level module in JSON key order establishes canonical ownership for its\n"
    "whole subtree; a later top-level module must not assign those IDs again,\n"
    "even mixed with new IDs in one sub-module. Link to the existing page\n"
    "instead of re-documenting.\n";

namespace {

using Ids = std::vector<std::string>;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Entries sorted for the replay: deeper paths first, then by path.
bool processing_less(const Path& a, const Path& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
}

// Each distinct id of the entries numbered in order of first occurrence, so
// the later steps index flat tables instead of hashing strings again.
struct InternedIds {
    std::vector<std::vector<uint32_t>> of_entry;  // per entry, its ids' numbers
    std::vector<const std::string*> text;         // number -> the id
};

InternedIds intern_ids(const std::vector<NodeEntry>& nodes) {
    InternedIds out;
    size_t total = 0;
    for (const auto& e : nodes) total += e.ids.size();
    // Open addressing with linear probing; a slot keeps the full hash so that
    // most probes never touch the id's text.
    struct Slot {
        uint64_t hash;
        uint32_t number;  // UINT32_MAX when empty
    };
    size_t capacity = 16;
    while (capacity < 2 * total) capacity *= 2;
    std::vector<Slot> table(capacity, Slot{0, UINT32_MAX});
    const size_t mask = capacity - 1;
    const std::hash<std::string_view> hasher;
    out.of_entry.resize(nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
        auto& nums = out.of_entry[k];
        nums.reserve(nodes[k].ids.size());
        for (const auto& id : nodes[k].ids) {
            const uint64_t h = hasher(id);
            size_t i = h & mask;
            for (;;) {
                Slot& slot = table[i];
                if (slot.number == UINT32_MAX) {
                    slot = {h, static_cast<uint32_t>(out.text.size())};
                    out.text.push_back(&id);
                    break;
                }
                if (slot.hash == h && *out.text[slot.number] == id) break;
                i = (i + 1) & mask;
            }
            nums.push_back(table[i].number);
        }
    }
    return out;
}

constexpr uint32_t kNoOwner = UINT32_MAX;

}  // namespace

// --- reading and display forms ----------------------------------------------

std::vector<NodeEntry> walk_tree(const json::Value& tree, const Path& path_prefix) {
    if (!tree.is_object())
        throw common::TypeError(std::string("walk_tree: tree must be a JSON object, not ") + tree.kind_name());
    std::vector<NodeEntry> out;
    Path path = path_prefix;
    struct Frame {
        json::Value object;
        size_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({tree, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.object.size()) {
            stack.pop_back();
            if (!stack.empty()) path.pop_back();
            continue;
        }
        size_t i = f.next++;
        json::Value info = f.object.value(i);
        if (!info.is_object()) continue;
        std::string_view name = f.object.key(i);
        path.emplace_back(name);
        if (path.size() > MAX_MODULE_DEPTH) {
            throw NestingError("module_tree.json nests modules more than " + std::to_string(MAX_MODULE_DEPTH) +
                               " levels deep");
        }
        NodeEntry entry{path, std::string(name), {}};
        if (auto comps = info.find("components"); comps && comps->is_array()) {
            size_t n = comps->size();
            entry.ids.reserve(n);
            for (size_t k = 0; k < n; ++k) {
                json::Value c = comps->item(k);
                if (c.is_string()) entry.ids.emplace_back(c.as_string());
            }
        }
        out.push_back(std::move(entry));
        auto children = info.find("children");
        if (children && children->is_object() && children->size() > 0) {
            stack.push_back({*children, 0});  // `f` is not used after this
        } else {
            path.pop_back();
        }
    }
    return out;
}

std::string path_str(const Path& path) { return join(path, DISPLAY_SEGMENT_SEP); }

namespace detail {

std::vector<std::string> _path_segments(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start) out.emplace_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string _file_path_for_display(std::string_view file_part) {
    return join(_path_segments(file_part), DISPLAY_SEGMENT_SEP);
}

}  // namespace detail

std::string component_id_str(std::string_view component_id) {
    size_t sep = component_id.find("::");
    if (sep == std::string_view::npos) return detail::_file_path_for_display(component_id);
    return detail::_file_path_for_display(component_id.substr(0, sep)) + "::" +
           std::string(component_id.substr(sep + 2));
}

std::string doc_stem_from_path(const Path& path) { return path.empty() ? "unknown" : path.back(); }

std::string top_level_module(const Path& path) { return path.empty() ? std::string() : path.front(); }

GlobalDuplicates find_global_duplicates(const std::vector<NodeEntry>& nodes) {
    InternedIds ids = intern_ids(nodes);  // numbered in order of first claim
    std::vector<uint32_t> claims(ids.text.size(), 0);
    for (const auto& nums : ids.of_entry)
        for (uint32_t n : nums) ++claims[n];
    GlobalDuplicates out;
    std::vector<uint32_t> slot(ids.text.size(), kNoOwner);
    for (uint32_t n = 0; n < claims.size(); ++n) {
        if (claims[n] < 2) continue;
        slot[n] = static_cast<uint32_t>(out.size());
        out.emplace_back(*ids.text[n], std::vector<Path>{});
        out.back().second.reserve(claims[n]);
    }
    if (out.empty()) return out;
    for (size_t k = 0; k < nodes.size(); ++k)
        for (uint32_t n : ids.of_entry[k])
            if (slot[n] != kNoOwner) out[slot[n]].second.push_back(nodes[k].path);
    return out;
}

// --- records ----------------------------------------------------------------

namespace {
common::ordered_json overlap_json(const OverlapByOwner& overlap) {
    common::ordered_json o = common::ordered_json::object();
    for (const auto& [owner, ids] : overlap) o[owner] = ids;
    return o;
}
}  // namespace

common::ordered_json CrossTopLevelDuplicate::to_dict() const {
    common::ordered_json d = common::ordered_json::object();
    d["component_id"] = component_id;
    d["canonical_owner"] = canonical_owner;
    d["link"] = link;
    return d;
}

common::ordered_json NodeVerdict::to_dict() const {
    common::ordered_json d = common::ordered_json::object();
    d["path"] = path;
    d["path_list"] = path_list;
    d["top_level"] = top_level;
    d["component_count"] = component_count;
    d["valid_as_owner"] = valid_as_owner;
    d["duplicate_count"] = duplicate_count;
    d["novel_component_ids"] = novel_component_ids;
    d["mixed_redocumentation"] = mixed_redocumentation;
    d["cross_top_level_redocumentation"] = cross_top_level_redocumentation;
    common::ordered_json cross = common::ordered_json::array();
    for (const auto& c : cross_top_level_duplicates) cross.push_back(c.to_dict());
    d["cross_top_level_duplicates"] = std::move(cross);
    d["overlap_by_owner_module"] = overlap_json(overlap_by_owner_module);
    d["suggested_doc_links"] = suggested_doc_links;
    d["recommended_fix"] = recommended_fix;
    return d;
}

common::ordered_json TopLevelBlock::to_dict() const {
    common::ordered_json d = common::ordered_json::object();
    d["top_level_module"] = top_level_module;
    d["order_index"] = order_index;
    d["is_baseline_module"] = is_baseline_module;
    d["policy"] = policy;
    d["frozen_modules"] = frozen_modules;
    common::ordered_json n = common::ordered_json::array();
    for (const auto& v : nodes) n.push_back(v.to_dict());
    d["nodes"] = std::move(n);
    d["any_invalid"] = any_invalid;
    return d;
}

common::ordered_json ViolationRecord::to_dict() const {
    common::ordered_json d = common::ordered_json::object();
    d["violating_module"] = violating_module;
    d["top_level_module"] = top_level_module;
    d["baseline_module"] = baseline_module;
    d["mixed_with_novel_ids"] = mixed_with_novel_ids;
    d["duplicate_count"] = duplicate_count;
    d["novel_component_ids"] = novel_component_ids;
    d["overlap_by_owner_module"] = overlap_json(overlap_by_owner_module);
    d["suggested_doc_links"] = suggested_doc_links;
    d["recommended_fix"] = recommended_fix;
    d["cross_top_level"] = cross_top_level;
    return d;
}

// --- replay of generation order ---------------------------------------------

namespace {

// What the analysis needs to know of an id's owner.
struct OwnerRef {
    const Path* path;
    const std::string* display;  // path_str(*path)
    const std::string* link;     // doc_stem_from_path(*path) + ".md"
};

// The verdict on a node whose ids are looked up with `owner_of(i)` (the
// position of the id in `comps`), which returns the id's OwnerRef or nothing.
template <typename Lookup>
NodeVerdict analyze(const Path& path, std::string display, const Ids& comps, Lookup&& owner_of) {
    NodeVerdict v;
    v.path = std::move(display);
    v.path_list = path;
    v.top_level = top_level_module(path);
    v.component_count = comps.size();

    struct Duplicate {
        const std::string* id;
        OwnerRef owner;
    };
    std::vector<Duplicate> dups;
    for (size_t i = 0; i < comps.size(); ++i) {
        const std::string& id = comps[i];
        std::optional<OwnerRef> owner = owner_of(i);
        if (!owner) {
            v.novel_component_ids.push_back(id);
        } else if (*owner->path != path) {
            dups.push_back({&id, *owner});
        }
    }

    std::map<std::string, Ids> overlap;
    std::set<std::string> links;
    for (const auto& d : dups) {
        overlap[*d.owner.display].push_back(*d.id);
        links.insert(*d.owner.link);
        const Path& owner_path = *d.owner.path;
        if (!v.top_level.empty() && (owner_path.empty() || v.top_level != owner_path.front())) {
            v.cross_top_level_duplicates.push_back({*d.id, *d.owner.display, *d.owner.link});
        }
    }

    v.duplicate_count = dups.size();
    v.mixed_redocumentation = !dups.empty() && !v.novel_component_ids.empty();
    v.valid_as_owner = comps.empty() || dups.empty();
    v.cross_top_level_redocumentation = !v.cross_top_level_duplicates.empty();
    v.overlap_by_owner_module.reserve(overlap.size());
    for (auto& [owner, ids] : overlap) {
        std::sort(ids.begin(), ids.end());
        v.overlap_by_owner_module.emplace_back(owner, std::move(ids));
    }
    v.suggested_doc_links.assign(links.begin(), links.end());

    if (!v.valid_as_owner) {
        v.recommended_fix.push_back("Remove " + std::to_string(dups.size()) +
                                    " component ID(s) already owned by an earlier module subtree.");
        if (!v.novel_component_ids.empty()) {
            v.recommended_fix.push_back("Keep only the " + std::to_string(v.novel_component_ids.size()) +
                                        " novel ID(s) in this node, or move them to a separate sub-module that "
                                        "does not repeat earlier symbols.");
        }
        if (!links.empty()) {
            std::string line = "Link to existing docs instead of re-generating: ";
            bool first = true;
            for (const auto& l : links) {
                if (!first) line += ", ";
                first = false;
                line += "`" + l + "`";
            }
            v.recommended_fix.push_back(line + ".");
        }
    }
    return v;
}

}  // namespace

OwnerRegistry build_first_owner_registry(const std::vector<NodeEntry>& nodes) {
    OwnerRegistry owner;
    for (const auto& e : nodes) {
        for (const auto& id : e.ids) owner.try_emplace(id, e.path);
    }
    return owner;
}

NodeVerdict analyze_node_against_registry(const Path& path, const std::vector<std::string>& comps,
                                          const OwnerRegistry& owner) {
    // Display forms of the owners met, computed once per owner.
    std::unordered_map<const Path*, std::pair<std::string, std::string>> shown;
    auto lookup = [&](size_t i) -> std::optional<OwnerRef> {
        auto it = owner.find(comps[i]);
        if (it == owner.end()) return std::nullopt;
        const Path* p = &it->second;
        auto [s, inserted] = shown.try_emplace(p);
        if (inserted) s->second = {path_str(*p), doc_stem_from_path(*p) + ".md"};
        return OwnerRef{p, &s->second.first, &s->second.second};
    };
    return analyze(path, path_str(path), comps, lookup);
}

std::pair<std::ptrdiff_t, Path> processing_order_key(const Path& path) {
    return {-static_cast<std::ptrdiff_t>(path.size()), path};
}

std::vector<TopLevelBlock> incremental_by_top_level(const json::Value& tree) {
    if (!tree.is_object())
        throw common::TypeError(std::string("incremental_by_top_level: tree must be a JSON object, not ") +
                                tree.kind_name());
    return incremental_by_top_level(tree, walk_tree(tree));
}

std::vector<TopLevelBlock> incremental_by_top_level(const json::Value& tree, const std::vector<NodeEntry>& nodes) {
    if (!tree.is_object())
        throw common::TypeError(std::string("incremental_by_top_level: tree must be a JSON object, not ") +
                                tree.kind_name());
    const size_t top_count = tree.size();

    // The entries of each top-level module, in walk order.
    std::unordered_map<std::string_view, size_t> top_index;
    top_index.reserve(top_count);
    for (size_t i = 0; i < top_count; ++i) top_index.emplace(tree.key(i), i);
    std::vector<std::vector<size_t>> groups(top_count);
    for (size_t k = 0; k < nodes.size(); ++k) {
        if (nodes[k].path.empty()) continue;
        auto it = top_index.find(nodes[k].path.front());
        if (it != top_index.end()) groups[it->second].push_back(k);
    }

    std::vector<std::string> display(nodes.size()), link(nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
        display[k] = path_str(nodes[k].path);
        link[k] = doc_stem_from_path(nodes[k].path) + ".md";
    }
    auto ref = [&](size_t k) { return OwnerRef{&nodes[k].path, &display[k], &link[k]}; };

    // `frozen` grows by each finished module's entries in walk order, so for
    // module i it is the first-owner registry of modules 0..i-1 without ever
    // being rebuilt. `local` holds what module i's own replay registers and
    // is reset through the list of the ids it touched.
    const InternedIds ids = intern_ids(nodes);
    std::vector<uint32_t> frozen(ids.text.size(), kNoOwner), local(ids.text.size(), kNoOwner);
    std::vector<uint32_t> touched;
    std::vector<std::string> earlier;  // top-level names so far, ascending
    std::vector<TopLevelBlock> blocks;
    blocks.reserve(top_count);

    for (size_t i = 0; i < top_count; ++i) {
        std::vector<size_t> order = groups[i];
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return processing_less(nodes[a].path, nodes[b].path); });

        TopLevelBlock block;
        block.top_level_module = std::string(tree.key(i));
        block.order_index = i;
        block.is_baseline_module = i == 0;
        block.policy = std::string(i == 0 ? BASELINE_POLICY : LATER_POLICY);
        block.frozen_modules = earlier;
        block.nodes.reserve(order.size());
        for (size_t k : order) {
            const auto& nums = ids.of_entry[k];
            auto owner_of = [&](size_t pos) -> std::optional<OwnerRef> {
                uint32_t n = nums[pos];
                uint32_t o = frozen[n] != kNoOwner ? frozen[n] : local[n];
                if (o == kNoOwner) return std::nullopt;
                return ref(o);
            };
            NodeVerdict v = analyze(nodes[k].path, display[k], nodes[k].ids, owner_of);
            if (!v.valid_as_owner) block.any_invalid = true;
            block.nodes.push_back(std::move(v));
            for (uint32_t n : nums) {
                if (frozen[n] == kNoOwner && local[n] == kNoOwner) {
                    local[n] = static_cast<uint32_t>(k);
                    touched.push_back(n);
                }
            }
        }
        blocks.push_back(std::move(block));

        for (uint32_t n : touched) local[n] = kNoOwner;
        touched.clear();
        for (size_t k : groups[i])
            for (uint32_t n : ids.of_entry[k])
                if (frozen[n] == kNoOwner) frozen[n] = static_cast<uint32_t>(k);
        std::string name(tree.key(i));
        earlier.insert(std::upper_bound(earlier.begin(), earlier.end(), name), std::move(name));
    }
    return blocks;
}

std::vector<ViolationRecord> collect_cross_module_violations(const std::vector<TopLevelBlock>& incremental) {
    std::vector<ViolationRecord> out;
    for (const auto& block : incremental) {
        for (const auto& v : block.nodes) {
            if (v.valid_as_owner) continue;
            ViolationRecord r;
            r.violating_module = v.path;
            r.top_level_module = block.top_level_module;
            r.baseline_module = block.is_baseline_module;
            r.mixed_with_novel_ids = v.mixed_redocumentation;
            r.duplicate_count = v.duplicate_count;
            r.novel_component_ids = v.novel_component_ids;
            r.overlap_by_owner_module = v.overlap_by_owner_module;
            r.suggested_doc_links = v.suggested_doc_links;
            r.recommended_fix = v.recommended_fix;
            r.cross_top_level = v.cross_top_level_redocumentation;
            out.push_back(std::move(r));
        }
    }
    return out;
}

// --- report -----------------------------------------------------------------

namespace detail {

std::string _format_id_list(const std::vector<std::string>& ids, size_t limit) {
    if (ids.empty()) return "_(none)_";
    std::string out;
    size_t shown = std::min(limit, ids.size());
    for (size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += "`" + component_id_str(ids[i]) + "`";
    }
    if (ids.size() > limit) out += " \u2026 (+" + std::to_string(ids.size() - limit) + " more)";
    return out;
}

}  // namespace detail

namespace {

std::string utc_stamp(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buf, n);
}

std::string backticked(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "`" + items[i] + "`";
    }
    return out;
}

}  // namespace

std::string render_markdown(std::string_view tree_path, const GlobalDuplicates& global_dupes,
                            const std::vector<TopLevelBlock>& incremental,
                            const std::vector<ViolationRecord>& cross_violations,
                            std::optional<std::chrono::system_clock::time_point> now) {
    const std::string stamp = utc_stamp(now.value_or(std::chrono::system_clock::now()));
    std::string md;
    // Every line is written with its line feed; the report's closing empty
    // line is the end of the text.
    auto line = [&md](std::string_view s = {}) {
        md += s;
        md += '\n';
    };
    auto rule = [&] {
        line();
        line("---");
        line();
    };

    bool clean = global_dupes.empty() &&
                 std::none_of(incremental.begin(), incremental.end(), [](const auto& b) { return b.any_invalid; });
    size_t slash = tree_path.rfind('/');
    std::string_view source = slash == std::string_view::npos ? tree_path : tree_path.substr(slash + 1);

    line("# Module tree ownership validation");
    line();
    line("- **Generated:** " + stamp);
    line("- **Source:** `" + std::string(source) + "`");
    line();
    line("## Summary");
    line();
    line(clean ? "**Status: OK** \u2014 Each component ID is assigned to at most one module node."
               : "**Status: ISSUES FOUND** \u2014 See sections below.");
    rule();

    line("## Rule (generation order)");
    line();
    line("1. The **first** top-level module in `module_tree.json` defines canonical ownership for its full subtree "
         "(parent + delegated sub-modules).");
    line("2. Example: `module_a` -> `sub_module_a1` owns `node_1`, `node_2`; `sub_module_a2` owns `node_3`, "
         "`node_4`.");
    line("3. When **`module_b`** is processed later, it **must not** list those IDs again under its own sub-modules "
         "\u2014 even combined with new IDs (e.g. `[node_1, node_2, node_7, node_8]` in `sub_module_b2` is "
         "**wrong**).");
    line("4. **Correct behavior:** document only novel IDs in `module_b`; **link** to `sub_module_a1.md` / "
         "`sub_module_a2.md` for shared symbols.");
    rule();

    line("## Cross-module re-documentation");
    line();
    line("Invalid assignments: a module node lists component IDs already owned by another node that should have "
         "been documented first (sub-module before parent; earlier top-level module before later). Includes "
         "**mixed bundles** (e.g. `node_1`, `node_2` from `sub_module_a1` plus novel `node_7`, `node_8`).");
    line();
    if (cross_violations.empty()) {
        line("_No re-documentation violations detected._");
        line();
    } else {
        line("**" + std::to_string(cross_violations.size()) + " module node(s) invalid:**");
        line();
        for (const auto& r : cross_violations) {
            line("### `" + r.violating_module + "`");
            line();
            line("- **Top-level module:** `" + r.top_level_module + "`");
            line(std::string("- **Scope:** ") + (r.cross_top_level
                                                    ? "cross-top-level (e.g. module_b vs module_a subtree)"
                                                    : "within same top-level (e.g. parent repeats sub-module IDs)"));
            line(std::string("- **Mixed bundle:** ") +
                 (r.mixed_with_novel_ids ? "yes \u2014 remove duplicates; keep or relocate novel IDs only"
                                         : "no \u2014 entire component list duplicates an earlier subtree"));
            line("- **Duplicate IDs (already documented elsewhere):** " + std::to_string(r.duplicate_count));
            for (const auto& [owner, ids] : r.overlap_by_owner_module) {
                line("  - Canonical subtree `" + owner + "` (" + std::to_string(ids.size()) +
                     " ID(s)): " + detail::_format_id_list(ids, 8));
            }
            line("- **Novel IDs (may stay if moved to a clean sub-module):** " +
                 detail::_format_id_list(r.novel_component_ids, 8));
            line("- **Link instead of re-generating:** " + backticked(r.suggested_doc_links));
            for (const auto& fix : r.recommended_fix) line("- **Fix:** " + fix);
            line();
        }
    }

    line("---");
    line();
    line("## Global duplicate ownership");
    line();
    line();
    if (global_dupes.empty()) {
        line("_No global duplicates._");
        line();
    } else {
        line("**" + std::to_string(global_dupes.size()) + " component ID(s) with multiple owners:**");
        line();
        std::vector<const std::pair<std::string, std::vector<Path>>*> sorted;
        sorted.reserve(global_dupes.size());
        for (const auto& d : global_dupes) sorted.push_back(&d);
        std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* d : sorted) {
            line("### `" + component_id_str(d->first) + "`");
            line();
            for (const auto& p : d->second) {
                line("- `" + path_str(p) + "` \u2192 link target: `" + doc_stem_from_path(p) + ".md`");
            }
            line();
        }
    }

    line("---");
    line();
    line("## Incremental view (by top-level module order)");
    line();
    line("Matches doc generation order: baseline module first, then each later top-level module checked against "
         "all IDs registered under earlier modules.");
    line();
    for (const auto& block : incremental) {
        line("### `" + block.top_level_module + "` \u2014 " + (block.any_invalid ? "INVALID" : "OK"));
        line();
        line("- **Policy:** " + block.policy);
        if (!block.frozen_modules.empty()) line("- **Compared against:** " + backticked(block.frozen_modules));
        line();
        for (const auto& v : block.nodes) {
            if (v.component_count == 0) {
                line("- **`" + v.path + "`** \u2014 empty `components` (overview-only node)");
            } else if (v.valid_as_owner) {
                line("- **`" + v.path + "`** \u2014 OK (" + std::to_string(v.component_count) +
                     " component(s), all novel or first owner)");
            } else {
                line("- **`" + v.path + "`** \u2014 **INVALID** (" + std::to_string(v.duplicate_count) +
                     " duplicate(s))." +
                     (v.mixed_redocumentation ? " **Mixed bundle invalid** (earlier subtree + novel IDs)." : ""));
                line("  - Duplicate IDs re-document an earlier subtree; remove them from this node.");
                line("  - Novel IDs (" + std::to_string(v.novel_component_ids.size()) +
                     "): " + detail::_format_id_list(v.novel_component_ids));
                std::string links;
                for (size_t i = 0; i < v.suggested_doc_links.size(); ++i) {
                    if (i) links += ", ";
                    links += "[\u2026](" + v.suggested_doc_links[i] + ")";
                }
                line("  - Suggested markdown links: " + links);
                for (const auto& [owner, ids] : v.overlap_by_owner_module) {
                    line("  - Already owned under `" + owner + "` (" + std::to_string(ids.size()) +
                         " ID(s)): " + detail::_format_id_list(ids, 5));
                }
                line();
            }
        }
        line();
    }

    line("---");
    line();
    line("## Recommended actions");
    line();
    line("1. Edit `module_tree.json`: remove duplicate component IDs from later modules.");
    line("2. Keep one canonical module node per component (usually under the first module's subtree).");
    line("3. In markdown, link to existing sub-module docs instead of re-running sub-agents.");
    line("4. Re-run this script until **Status: OK**.");
    return md;
}

// --- program ----------------------------------------------------------------

json::Document load_module_tree(const std::string& tree_path) {
    if (!common::files::is_file(tree_path)) throw common::FileNotFoundError("Missing " + tree_path);
    std::string bytes = common::files::read_bytes(tree_path);
    try {
        return json::Document::parse(bytes, MAX_JSON_DEPTH);
    } catch (const common::UnicodeDecodeError& e) {
        throw common::UnicodeDecodeError(std::string(e.what()) + " (reading " + tree_path + ")");
    }
}

std::string script_docs_dir() {
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

namespace {

// The report is written as UTF-8: a lone surrogate read from a \u escape
// cannot be, and ends the run like any failed write, naming the first run of
// such characters by code point position.
void check_encodable(std::string_view text) {
    std::optional<size_t> at = json::find_lone_surrogate(text);
    if (!at) return;
    size_t position = 0;
    for (size_t i = 0; i < *at; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++position;
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(text[i])); };
    size_t count = 0;  // lone surrogates in a row
    for (size_t i = *at; i + 2 < text.size() && byte(i) == 0xED && byte(i + 1) >= 0xA0; i += 3) ++count;
    std::string message = "'utf-8' codec can't encode ";
    if (count == 1) {
        unsigned cp = ((byte(*at) & 0x0F) << 12) | ((byte(*at + 1) & 0x3F) << 6) | (byte(*at + 2) & 0x3F);
        char shown[8];
        std::snprintf(shown, sizeof shown, "%04x", cp);
        message += std::string("character '\\u") + shown + "' in position " + std::to_string(position);
    } else {
        message += "characters in position " + std::to_string(position) + "-" + std::to_string(position + count - 1);
    }
    throw UnicodeEncodeError(message + ": surrogates not allowed");
}

std::string absolute_dir(const std::string& dir) {
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) != nullptr) return resolved;
    return common::paths::abspath(dir);
}

}  // namespace

int run(const std::string& docs_dir_arg, std::ostream& out, std::ostream& err) {
    try {
        const std::string docs_dir = absolute_dir(docs_dir_arg);
        const std::string tree_path = common::paths::join(docs_dir, MODULE_TREE_FILENAME);
        if (!common::files::is_file(tree_path)) {
            err << "Missing " << tree_path << "\n"
                << "Copy claimaudit into your docs folder (next to module_tree.json) and run again.\n";
            return 2;
        }
        json::Document doc;
        try {
            doc = load_module_tree(tree_path);
        } catch (const json::ParseError& e) {
            err << "Invalid JSON in " << tree_path << ": " << e.what() << "\n";
            return 2;
        } catch (const json::DepthError& e) {
            err << "module_tree.json nests values more than " << e.limit() << " levels deep\n";
            return 2;
        }
        const json::Value root = doc.root();
        if (!root.is_object()) {
            err << "module_tree.json root must be a JSON object\n";
            return 2;
        }
        std::vector<NodeEntry> all_nodes;
        try {
            all_nodes = walk_tree(root);
        } catch (const NestingError& e) {
            err << e.what() << "\n";
            return 2;
        }
        GlobalDuplicates global_dupes = find_global_duplicates(all_nodes);
        std::vector<TopLevelBlock> incremental = incremental_by_top_level(root, all_nodes);
        std::vector<ViolationRecord> cross_violations = collect_cross_module_violations(incremental);
        std::string md = render_markdown(tree_path, global_dupes, incremental, cross_violations);

        const std::string report_dir = common::paths::join(docs_dir, REPORT_DIRNAME);
        common::files::make_dirs(report_dir);
        const std::string report_path = common::paths::join(report_dir, REPORT_FILENAME);
        check_encodable(md);
        // Through a temporary file and a rename: a failed write never leaves
        // a cut-off report behind.
        common::files::write_atomic(report_path, md);
        out << "Wrote " << report_path << "\n";
        out.flush();

        bool issues = !global_dupes.empty() || std::any_of(incremental.begin(), incremental.end(),
                                                            [](const auto& b) { return b.any_invalid; });
        return issues ? 1 : 0;
    } catch (const std::exception& e) {
        err << common::kind_of(e) << ": " << e.what() << "\n";
        return 1;
    }
}

int main() {
    std::string docs_dir;
    try {
        docs_dir = script_docs_dir();
    } catch (const std::exception& e) {
        std::cerr << "claimaudit: cannot locate the program's own folder: " << e.what() << "\n";
        return 1;
    }
    return run(docs_dir, std::cout, std::cerr);
}

}  // namespace lorewick::claimaudit
