/*
 * Audits which module node owns each component ID in module_tree.json and writes the findings as a
 * Markdown report. The program reads the tree into a compact `detail::Forest`, runs
 * `detail::check_forest` over it and streams the resulting `detail::Report` to a file. The public
 * record functions convert between that compact form and owning records, one record kind for
 * nodes, top-level blocks and violations. `report_of` turns those records back into a Report, so
 * `render_markdown` and the program both print through `detail::write_report`. `run_on` resolves
 * the folder, loads or takes the document, rejects bad input with exit code 2, then checks and
 * writes the report.
 */
#include "lorewick/templates/docs/claimaudit.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <span>
#include <unordered_map>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/paths.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/templates/docs/claimaudit_replay.hpp"
#include "lorewick/templates/docs/claimaudit_report.hpp"

namespace lorewick::claimaudit {

// Exit codes in `run_on`: 2 for a missing tree, invalid JSON, nesting past the depth limit, a
// non-object root, a `NestingError` or placement faults. 1 for ownership issues and for any other
// exception caught at the end. 0 only when `report.clean()` holds.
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

using detail::Forest;
using detail::Report;

// The views point into `texts`, so `texts` must stay alive and unchanged for as long as the result
// is used.
std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
    return std::vector<std::string_view>(texts.begin(), texts.end());
}

// Copies every view into an owning string, so records built from a Report stay valid after its
// arena is gone.
std::vector<std::string> strings_of(std::span<const std::string_view> views) {
    return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace

// --- reading and display forms ----------------------------------------------

std::vector<NodeEntry> walk_tree(const json::Value& tree, const Path& path_prefix) {
    // Each module's path is the caller's prefix followed by the names `path_of` gives back; the
    // prefix length is handed to `read_forest` too.
    const Forest forest = detail::read_forest(tree, path_prefix.size());
    std::vector<NodeEntry> out;
    out.reserve(forest.modules.size());
    // One entry per forest module, in forest order. Its IDs are the module's claim range, turned
    // back into text through the forest's ID table.
    for (uint32_t k = 0; k < forest.modules.size(); ++k) {
        NodeEntry entry;
        entry.path = path_prefix;
        for (std::string_view name : detail::path_of(forest, k)) entry.path.emplace_back(name);
        entry.name = std::string(forest.modules[k].name);
        for (uint32_t n : forest.ids_of(forest.modules[k])) entry.ids.emplace_back(forest.ids.text(n));
        out.push_back(std::move(entry));
    }
    return out;
}

// Returns as a string whatever `append_path` writes for the path.
std::string path_str(const Path& path) {
    std::string out;
    detail::append_path(out, path);
    return out;
}

namespace detail {

// These three wrappers return as plain strings what the append-style helpers write into a buffer.
std::vector<std::string> _path_segments(std::string_view path) {
    std::vector<std::string> out;
    for_each_segment(path, [&](std::string_view segment) { out.emplace_back(segment); });
    return out;
}

std::string _file_path_for_display(std::string_view file_part) {
    std::string out;
    append_file_path(out, file_part);
    return out;
}

}  // namespace detail

std::string component_id_str(std::string_view component_id) {
    std::string out;
    detail::append_component_id(out, component_id);
    return out;
}

// An empty path yields "unknown", which the registry lookup then turns into the link "unknown.md".
std::string doc_stem_from_path(const Path& path) { return path.empty() ? "unknown" : path.back(); }

// An empty path yields an empty name.
std::string top_level_module(const Path& path) { return path.empty() ? std::string() : path.front(); }

// Builds a throwaway Forest that holds only modules and claims: node i becomes module i, and its
// `ids_begin`/`ids_end` bracket its interned IDs in `claims`. Example: nodes A{x,y} and B{x} give
// claims [x,y,x], with A covering 0..2 and B covering 2..3. Because modules are pushed in node
// order, a claimant index maps straight back to `nodes[index]`.
GlobalDuplicates find_global_duplicates(const std::vector<NodeEntry>& nodes) {
    Forest forest;
    for (const auto& e : nodes) {
        detail::Module m;
        m.ids_begin = static_cast<uint32_t>(forest.claims.size());
        for (const auto& id : e.ids) forest.claims.push_back(forest.ids.intern(id));
        m.ids_end = static_cast<uint32_t>(forest.claims.size());
        forest.modules.push_back(m);
    }
    const detail::DuplicateClaims d = detail::find_duplicate_claims(forest);
    GlobalDuplicates out;
    out.reserve(d.ids.size());
    // Duplicate i's claimants sit at `claimants[begins[i] .. begins[i+1])`, so `begins` has one
    // more entry than `ids`.
    for (size_t i = 0; i < d.ids.size(); ++i) {
        std::vector<Path> paths;
        paths.reserve(d.begins[i + 1] - d.begins[i]);
        for (uint32_t k = d.begins[i]; k < d.begins[i + 1]; ++k) paths.push_back(nodes[d.claimants[k]].path);
        out.emplace_back(std::string(forest.ids.text(d.ids[i])), std::move(paths));
    }
    return out;
}

// --- records ----------------------------------------------------------------

COMMON_JSON_RECORD(CrossTopLevelDuplicate, component_id, canonical_owner, link)
common::ordered_json CrossTopLevelDuplicate::to_dict() const { return *this; }

// Each `to_dict` builds its `ordered_json` from `*this` through the conversion the record macro
// sets up for the listed fields.
COMMON_JSON_RECORD(NodeVerdict, path, path_list, top_level, component_count, valid_as_owner, duplicate_count,
                   novel_component_ids, mixed_redocumentation, cross_top_level_redocumentation,
                   cross_top_level_duplicates, overlap_by_owner_module, suggested_doc_links, recommended_fix)
common::ordered_json NodeVerdict::to_dict() const { return *this; }

COMMON_JSON_RECORD(TopLevelBlock, top_level_module, order_index, is_baseline_module, policy, frozen_modules, nodes,
                   any_invalid)
common::ordered_json TopLevelBlock::to_dict() const { return *this; }

COMMON_JSON_RECORD(ViolationRecord, violating_module, top_level_module, baseline_module, mixed_with_novel_ids,
                   duplicate_count, novel_component_ids, overlap_by_owner_module, suggested_doc_links,
                   recommended_fix, cross_top_level)
common::ordered_json ViolationRecord::to_dict() const { return *this; }

// --- replay of generation order ---------------------------------------------

namespace {

// Each owner group in the slice becomes an owner name paired with owning copies of its IDs.
OverlapByOwner overlap_of(const Report& report, detail::Slice overlap) {
    OverlapByOwner out;
    for (const detail::OwnedIds& o : report.overlaps_of(overlap))
        out.emplace_back(std::string(o.owner), strings_of(report.texts_of(o.ids)));
    return out;
}

// Copies a verdict whose texts live in `report` into an owning record.
// `cross_top_level_redocumentation` is true exactly when the verdict lists at least one crossing.
NodeVerdict verdict_record(const Report& report, const detail::Verdict& v, Path path_list) {
    NodeVerdict out;
    out.path = std::string(v.path);
    // Reads `path_list` before the next line moves it away; reordering these two lines would leave
    // the top-level name empty.
    out.top_level = top_level_module(path_list);
    out.path_list = std::move(path_list);
    out.component_count = v.component_count;
    out.valid_as_owner = v.valid_as_owner;
    out.duplicate_count = v.duplicate_count;
    out.novel_component_ids = strings_of(report.texts_of(v.novel));
    out.mixed_redocumentation = v.mixed;
    out.cross_top_level_redocumentation = v.crossings.size > 0;
    for (const detail::Crossing& c : report.crossings_of(v.crossings))
        out.cross_top_level_duplicates.push_back({std::string(c.id), std::string(c.owner), std::string(c.link)});
    out.overlap_by_owner_module = overlap_of(report, v.overlap);
    out.suggested_doc_links = strings_of(report.texts_of(v.links));
    out.recommended_fix = strings_of(report.texts_of(v.fixes));
    return out;
}

}  // namespace

// The first owner wins, because `try_emplace` never overwrites. If A and then B both list ID x, x
// maps to A's path.
OwnerRegistry build_first_owner_registry(const std::vector<NodeEntry>& nodes) {
    OwnerRegistry owner;
    for (const auto& e : nodes) {
        for (const auto& id : e.ids) owner.try_emplace(id, e.path);
    }
    return owner;
}

// Runs the same `analyze_node` as the forest check, but looks up owners in `owner`. The lookup for
// `comps[i]` gives none for an unowned ID. Otherwise it says whether the owner is this very node,
// and gives the owner's display path, its page link and its top-level name. Example: owner
// ["core","io"] gives link "io.md" and top "core".
NodeVerdict analyze_node_against_registry(const Path& path, const std::vector<std::string>& comps,
                                          const OwnerRegistry& owner) {
    Report report;
    // Display forms of the owners met, made once per owner.
    std::unordered_map<const Path*, std::pair<std::string_view, std::string_view>> shown;
    const detail::OwnerLookup lookup = [&](size_t i) -> std::optional<detail::OwnerRef> {
        auto it = owner.find(comps[i]);
        if (it == owner.end()) return std::nullopt;
        const Path& p = it->second;
        auto [s, inserted] = shown.try_emplace(&p);
        // Owner display texts are cached by the address of the registry's Path. The registry is
        // const here, so that address stays fixed. The texts go into `report.arena`, so the
        // returned views live as long as `report`.
        if (inserted) s->second = {report.arena.keep(path_str(p)), report.arena.keep(doc_stem_from_path(p) + ".md")};
        return detail::OwnerRef{p == path, s->second.first, s->second.second,
                                p.empty() ? std::string_view() : std::string_view(p.front())};
    };
    const std::string display = path_str(path);
    const std::string top = top_level_module(path);
    // `v` refers into `report`, so `verdict_record` copies it out before `report` is destroyed on
    // return.
    const detail::Verdict& v = detail::analyze_node(report, display, top, views_of(comps), lookup);
    return verdict_record(report, v, path);
}

// Deeper paths sort first because the size is negated, and paths of equal depth sort by the path
// itself. Example: ["a","b"] gives (-2, ...), which sorts before ["a"] at (-1, ...).
std::pair<std::ptrdiff_t, Path> processing_order_key(const Path& path) {
    return {-static_cast<std::ptrdiff_t>(path.size()), path};
}

// Throws `TypeError` for a non-object tree. Otherwise it yields one block per block of the forest
// check, in report order, each with that block's node verdicts.
std::vector<TopLevelBlock> incremental_by_top_level(const json::Value& tree) {
    if (!tree.is_object())
        throw common::TypeError(std::string("incremental_by_top_level: tree must be a JSON object, not ") +
                                tree.kind_name());
    const Forest forest = detail::read_forest(tree);
    const Report report = detail::check_forest(forest, detail::Keep::All);
    std::vector<TopLevelBlock> out;
    out.reserve(report.blocks.size());
    detail::EarlierNames earlier;
    for (const detail::Block& b : report.blocks) {
        TopLevelBlock block;
        block.top_level_module = std::string(b.name);
        block.order_index = b.order_index;
        block.is_baseline_module = b.order_index == 0;
        block.policy = std::string(b.policy);
        // When the check lists no frozen modules for a block, the names of the blocks before it
        // are used. The block's own name is added only afterwards, so a block never lists itself.
        block.frozen_modules = strings_of(b.frozen ? report.texts_of(*b.frozen) : earlier.names());
        earlier.add(b.name);
        block.any_invalid = b.any_invalid;
        for (const detail::Verdict& v : report.verdicts_of(b.verdicts)) {
            Path path;
            // Each verdict's path is rebuilt from its module index in the forest.
            for (std::string_view name : detail::path_of(forest, v.module)) path.emplace_back(name);
            block.nodes.push_back(verdict_record(report, v, std::move(path)));
        }
        out.push_back(std::move(block));
    }
    return out;
}

// Keeps only nodes that are not valid as owners, in block order and then node order, copying their
// fields unchanged.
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

// Writes the IDs through `write_id_list` with the given limit into a fresh sink and returns the
// text.
std::string _format_id_list(const std::vector<std::string>& ids, size_t limit) {
    ReportSink sink;
    write_id_list(sink, views_of(ids), limit);
    return sink.take();
}

}  // namespace detail

namespace {

// The records as the report's views of them.
detail::Slice overlap_slice(Report& report, const OverlapByOwner& overlap) {
    // The groups are appended as one run, so the returned slice is the start of that run in
    // `report.overlaps` plus the number of groups.
    std::vector<detail::OwnedIds> groups;
    for (const auto& [owner, ids] : overlap) groups.push_back({owner, report.add_texts(ids)});
    detail::Slice s{static_cast<uint32_t>(report.overlaps.size()), static_cast<uint32_t>(groups.size())};
    report.overlaps.insert(report.overlaps.end(), groups.begin(), groups.end());
    return s;
}

// Rebuilds a Report from the records so that `render_markdown` prints through the same
// `write_report` the program uses. Every slice is taken as a begin index plus a count into the
// report's shared vectors.
Report report_of(const GlobalDuplicates& global_dupes, const std::vector<TopLevelBlock>& incremental,
                 const std::vector<ViolationRecord>& cross_violations) {
    Report report;
    for (const auto& [id, paths] : global_dupes) {
        // The claim slice starts at the current end of `claims`; its size is filled in once this
        // ID's paths have been appended.
        detail::Duplicate d{id, {static_cast<uint32_t>(report.claims.size()), 0}};
        for (const Path& p : paths)
            report.claims.push_back({report.arena.keep(path_str(p)), p.empty() ? "unknown" : std::string_view(p.back())});
        d.claims.size = static_cast<uint32_t>(report.claims.size() - d.claims.begin);
        report.duplicates.push_back(d);
    }
    for (const auto& b : incremental) {
        detail::Block block;
        block.name = b.top_level_module;
        block.policy = b.policy;
        block.order_index = b.order_index;
        block.frozen = report.add_texts(b.frozen_modules);
        block.any_invalid = b.any_invalid;
        std::vector<detail::Verdict> verdicts;
        for (const auto& n : b.nodes) {
            detail::Verdict v;
            v.path = n.path;
            v.component_count = n.component_count;
            v.duplicate_count = n.duplicate_count;
            v.valid_as_owner = n.valid_as_owner;
            v.mixed = n.mixed_redocumentation;
            v.novel = report.add_texts(n.novel_component_ids);
            v.overlap = overlap_slice(report, n.overlap_by_owner_module);
            v.links = report.add_texts(n.suggested_doc_links);
            verdicts.push_back(v);
        }
        // A block's verdicts are gathered first and then appended together, which keeps them
        // contiguous for the block's slice even though `overlap_slice` appends to other vectors
        // meanwhile.
        block.verdicts = {static_cast<uint32_t>(report.verdicts.size()), static_cast<uint32_t>(verdicts.size())};
        report.verdicts.insert(report.verdicts.end(), verdicts.begin(), verdicts.end());
        report.blocks.push_back(block);
    }
    // Violations keep their order, and each one gets its own slices of texts and overlaps.
    for (const auto& r : cross_violations) {
        detail::Violation v;
        v.violating_module = r.violating_module;
        v.top_level_module = r.top_level_module;
        v.baseline = r.baseline_module;
        v.cross_top_level = r.cross_top_level;
        v.mixed = r.mixed_with_novel_ids;
        v.duplicate_count = r.duplicate_count;
        v.novel = report.add_texts(r.novel_component_ids);
        v.overlap = overlap_slice(report, r.overlap_by_owner_module);
        v.links = report.add_texts(r.suggested_doc_links);
        v.fixes = report.add_texts(r.recommended_fix);
        report.violations.push_back(v);
    }
    return report;
}

}  // namespace

// With no `now` given, the current clock is used; passing a fixed time makes the output
// repeatable.
std::string render_markdown(std::string_view tree_path, const GlobalDuplicates& global_dupes,
                            const std::vector<TopLevelBlock>& incremental,
                            const std::vector<ViolationRecord>& cross_violations,
                            std::optional<std::chrono::system_clock::time_point> now) {
    const Report report = report_of(global_dupes, incremental, cross_violations);
    detail::ReportSink sink;
    detail::write_report(report, tree_path, now.value_or(std::chrono::system_clock::now()), sink);
    return sink.take();
}

// --- program ----------------------------------------------------------------

json::Document load_module_tree(const std::string& tree_path) {
    // Only a regular file is read, and no more than `MAX_TREE_FILE_BYTES` of it. Parsing enforces
    // `MAX_JSON_DEPTH`. A decode error is rethrown with the path added, while parse and depth
    // errors reach the caller unchanged.
    if (!common::files::is_file(tree_path)) throw common::FileNotFoundError("Missing " + tree_path);
    std::string bytes = common::files::read_capped(tree_path, MAX_TREE_FILE_BYTES);
    try {
        return json::Document::parse(std::move(bytes), MAX_JSON_DEPTH);
    } catch (const common::UnicodeDecodeError& e) {
        throw common::UnicodeDecodeError(std::string(e.what()) + " (reading " + tree_path + ")");
    }
}

std::string script_docs_dir() {
    // `/proc/self/exe` is the Linux procfs link to the running binary. `canonical` resolves it, so
    // the folder is where the binary actually lives. It throws when the link cannot be resolved,
    // and `main` catches that.
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

namespace {

// Streams the report into a temporary file beside `report_path` and renames
// it into place: a failed write never leaves a cut-off report behind, and
// the report is never held whole in memory. The report's texts come from the
// tree or from this program, so only a tree holding a lone surrogate can
// make a report that cannot be written as UTF-8: only then is it checked.
void write_report_file(const std::string& report_path, const detail::Report& report, std::string_view tree_path,
                       bool check_encoding) {
    // The time is taken once, so the whole report carries a single timestamp.
    const auto now = std::chrono::system_clock::now();
    common::files::write_atomic(report_path, [&](const common::files::PieceWriter& write) {
        // Each piece passes the encoding check, when one is asked for, just before it is written.
        // `finish()` runs after the last piece, while still inside the write.
        detail::EncodingCheck check;
        detail::ReportSink sink([&](std::string_view piece) {
            if (check_encoding) check.scan(piece);
            write(piece);
        });
        detail::write_report(report, tree_path, now, sink);
        check.finish();
    });
}

// The report folder or the report itself may be a link someone left in the
// docs folder; writing through one that leads elsewhere would replace a file
// outside the folder this program was asked to look after.
void check_report_stays_inside(const std::string& docs_dir, const std::string& report_dir,
                               const std::string& report_path) {
    // Both the report folder and the report file must resolve inside the real docs folder. A
    // `PermissionError` thrown here reaches `run_on`'s final handler and gives exit 1.
    const common::files::RealFolder docs(docs_dir);
    for (const std::string* path : {&report_dir, &report_path}) {
        if (!docs.contains(*path))
            throw common::PermissionError("refusing to write the report through " + *path +
                                          ": a link leading outside " + docs_dir);
    }
}

// The modules that cannot have a page of their own, by the check every
// lorewick command makes of a tree it reads: the report would otherwise
// vouch for a tree that no command takes, and show a name holding a line
// feed or a Markdown fence as it stands.
std::vector<module_tree::PlacementFault> placement_faults(const Forest& forest) {
    // `first_use` maps a name to the first module that used it; its views point into `forest`,
    // which outlives the map. Example: "io" at module 1 and again at module 4 gives a fault for
    // module 4 that names module 1's path.
    std::vector<module_tree::PlacementFault> faults;
    std::unordered_map<std::string_view, uint32_t> first_use;
    auto path = [&](uint32_t module) {
        const std::vector<std::string_view> names = detail::path_of(forest, module);
        return module_tree::LeafPath(names.begin(), names.end());
    };
    for (uint32_t k = 0; k < forest.modules.size(); ++k) {
        const std::string_view name = forest.modules[k].name;
        // A name with a fault of its own is never recorded in `first_use`, so a second use of it
        // gets another name fault and not a taken fault.
        if (auto fault = module_tree::name_fault(name))
            faults.push_back({path(k), std::move(*fault)});
        else if (auto [at, fresh] = first_use.try_emplace(name, k); !fresh)
            faults.push_back({path(k), module_tree::taken_fault(name, path(at->second))});
    }
    return faults;
}

}  // namespace

namespace {

// run(), reading the tree file unless `given` holds it already.
int run_on(const std::string& docs_dir_arg, std::optional<json::Document> given, std::ostream& out,
           std::ostream& err) {
    // Any exception not handled inside is reported by its kind and message, and gives exit 1.
    try {
        // Links resolved where they can be; a folder that is not there is
        // still named absolutely in the message about its missing tree.
        const std::string docs_dir =
            common::files::real_path(docs_dir_arg).value_or(common::paths::abspath(docs_dir_arg));
        const std::string tree_path = common::paths::join(docs_dir, MODULE_TREE_FILENAME);
        json::Document doc;
        // A document passed in skips the file checks and size cap; only one loaded here goes
        // through them.
        if (given) {
            doc = std::move(*given);
        } else {
            // A tree that is missing here gives exit 2. If it disappears between this check and
            // the load, the load's `FileNotFoundError` falls to the outer handler and gives 1.
            if (!common::files::is_file(tree_path)) {
                err << "Missing " << tree_path << "\n"
                    << "Copy claimaudit into your docs folder (next to module_tree.json) and run again.\n";
                return 2;
            }
            try {
                doc = load_module_tree(tree_path);
            } catch (const json::ParseError& e) {
                err << "Invalid JSON in " << tree_path << ": " << e.what() << "\n";
                return 2;
            } catch (const json::DepthError& e) {
                // The message takes its depth from the error's own limit.
                err << "module_tree.json nests values more than " << e.limit() << " levels deep\n";
                return 2;
            }
        }
        const json::Value root = doc.root();
        // The root must be an object before `read_forest` walks it.
        if (!root.is_object()) {
            err << "module_tree.json root must be a JSON object\n";
            return 2;
        }
        detail::Forest forest;
        try {
            // A `NestingError` from reading the modules is bad input, so it gives exit 2, not 1.
            forest = detail::read_forest(root);
        } catch (const NestingError& e) {
            err << e.what() << "\n";
            return 2;
        }
        // A tree with placement faults is refused with exit 2 before any report is written.
        if (const auto faults = placement_faults(forest); !faults.empty()) {
            err << module_tree::placement_message("module tree file " + tree_path, faults) << "\n";
            return 2;
        }
        const detail::Report report = detail::check_forest(forest);

        const std::string report_dir = common::paths::join(docs_dir, REPORT_DIRNAME);
        const std::string report_path = common::paths::join(report_dir, REPORT_FILENAME);
        // Containment is checked before `make_dirs`, so no folder is created through a link that
        // leads outside.
        check_report_stays_inside(docs_dir, report_dir, report_path);
        common::files::make_dirs(report_dir);
        // Only a document holding a lone surrogate has its report output checked for encoding.
        write_report_file(report_path, report, tree_path, doc.holds_lone_surrogate());
        out << "Wrote " << report_path << "\n";
        out.flush();
        // Output is flushed before returning; a clean report gives 0, and any ownership issue
        // gives 1.
        return report.clean() ? 0 : 1;
    } catch (const std::exception& e) {
        err << common::kind_of(e) << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

// Reads the tree file from `docs_dir`.
int run(const std::string& docs_dir, std::ostream& out, std::ostream& err) {
    return run_on(docs_dir, std::nullopt, out, err);
}

// Uses the given document in place of reading the file, while the report is still written under
// `docs_dir`.
int run(const std::string& docs_dir, json::Document tree, std::ostream& out, std::ostream& err) {
    return run_on(docs_dir, std::move(tree), out, err);
}

// The checks short-circuit in order: the root is looked at only when `plain()` holds, and
// placement only when the root is an object.
bool every_command_takes(const json::Document& doc) {
    return doc.plain() && doc.root().is_object() && detail::every_command_places(doc.root());
}

// Takes no arguments: it audits the folder that holds the running binary, and gives 1 if that
// folder cannot be found.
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
