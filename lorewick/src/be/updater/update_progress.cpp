/*
 * Keeps an on-disk record of an update in progress, a JSON file in the docs folder, so that an
 * update that stops or whose leaves fail can be resumed. `start` builds the record from a plan,
 * `save` writes it, and `load` or `start_from` read it back. `from_dict` rejects any record whose
 * shape, leaf names or leaf lists do not fit together. `start_from` resumes only when the record
 * is for the same two graph digests and for the tree on disk (allowing components the user placed
 * by hand); otherwise it plans afresh from the tree the record kept. `resume_plan` turns a kept
 * record back into an `UpdatePlan` of the leaves left, and `PartsDone` tracks how much of a single
 * leaf's report is already done.
 */
#include "lorewick/src/be/updater/update_progress.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/leaf_mode.hpp"
#include "lorewick/src/be/updater/write_roles.hpp"
#include "lorewick/src/file_manager.hpp"

namespace lorewick::updater::update_progress {

namespace {

using common::ordered_json;

const common::log::Logger logger{"lorewick.src.be.updater.update_progress"};

// Every read, write, clear and set-aside of the record goes through this one path, so the record
// always sits directly in the docs folder.
std::string path_of(const std::string& docs_dir) { return common::paths::join(docs_dir, PROGRESS_FILENAME); }

// Every shape error of a record is a ValueError with this prefix. Callers catch it as a plain
// std::exception and treat the file as an unusable record.
common::ValueError bad(const std::string& what) { return common::ValueError("not an update record: " + what); }

// Throws when the key is absent instead of giving null, so required keys are enforced. Optional
// keys (`full_rebuild`, `left_for_later`, `leaves_failed`, `parts_done`) are looked up with `find`
// instead.
const ordered_json& member(const ordered_json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end()) throw bad(std::string("no \"") + key + "\"");
    return *it;
}

std::string text(const ordered_json& data, const char* key) {
    const auto& v = member(data, key);
    if (!v.is_string()) throw bad(std::string("\"") + key + "\" is not text");
    return v.get<std::string>();
}

// Each name must be text and a safe path component. For example, ["pkg", ".."] is rejected if
// `is_safe_component` refuses "..", so a leaf's page path cannot leave the docs folder.
LeafPath path_from(const ordered_json& v) {
    if (!v.is_array()) throw bad("a leaf path is not a list");
    LeafPath out;
    for (const auto& name : v) {
        if (!name.is_string()) throw bad("a leaf path holds something other than names");
        // A leaf's names become page paths: a record edited to reach out of
        // the docs folder is no record.
        if (!common::paths::is_safe_component(name.get<std::string>()))
            throw bad("a leaf path holds an unsafe name");
        out.push_back(name.get<std::string>());
    }
    return out;
}

std::vector<LeafPath> paths_from(const ordered_json& data, const char* key) {
    const auto& v = member(data, key);
    if (!v.is_array()) throw bad(std::string("\"") + key + "\" is not a list");
    std::vector<LeafPath> out;
    for (const auto& p : v) out.push_back(path_from(p));
    return out;
}

// Each leaf of the order is a module of the repaired tree (or, deleted, of
// the tree before), listed once, and each leaf done is one of them, once: a
// record edited to run a leaf twice, or one that is not there, is no record.
void check_leaves(const UpdateProgress& p) {
    // Catches an order such as [a, b, a]: the second `a` fails the insert.
    std::set<LeafPath> listed;
    for (const auto& leaf : p.order) {
        if (!listed.insert(leaf).second) throw bad(module_tree::path_key(leaf) + " is listed twice");
        // `at` cannot throw here, because `from_dict` checks that each leaf of the order has a
        // report before it calls this.
        const deltabrief::LeafReport& report = p.reports.at(leaf);
        // The root (empty path) is accepted only for a rebuild-mode report. Any other leaf must be
        // a node of the repaired tree, or, for a remove-mode report, a node of the old tree.
        const bool here = leaf.empty() ? report.mode == leaf_mode::Mode::rebuild
                                       : module_tree::node_at(p.tree, leaf) != nullptr ||
                                             (report.mode == leaf_mode::Mode::remove &&
                                              module_tree::node_at(p.old_tree, leaf) != nullptr);
        if (!here) throw bad(module_tree::path_key(leaf) + " is no module of the tree");
    }
    // With order [a, b], a done list of [b, b] or [c] is rejected, while [b] passes.
    std::set<LeafPath> finished;
    for (const auto& leaf : p.done)
        if (!listed.contains(leaf) || !finished.insert(leaf).second)
            throw bad(module_tree::path_key(leaf) + " is done twice or is not to be done");
}

ordered_json paths_json(const std::vector<LeafPath>& paths) {
    ordered_json out = ordered_json::array();
    for (const auto& p : paths) out.push_back(module_tree::path_json(p));
    return out;
}

// The first line of a resumed update: an update with leaves left stopped
// (or failed) at them; one with none left has only its closing steps to do.
std::string resume_step(const UpdateProgress& progress, std::size_t left) {
    // `left` is the count of leaves still to run. For example, total 5 and left 2 give "Resuming
    // an update that stopped: 3 of ..." with the total and its noun from `common::counted`.
    const std::size_t total = progress.order.size();
    // A full rebuild counts module pages written instead of leaves, and says "Finishing" once none
    // is left.
    if (progress.full_rebuild)
        return fmt::format("{} a full rebuild: {} of {} written, the tree repaired by the first run",
                           left == 0 ? "Finishing" : "Resuming", total - left,
                           common::counted(total, "module page", "module pages"));
    if (left == 0) {
        // An update whose only change was what no module owns has no leaf.
        if (total == 0) return "Finishing an update that had no leaf to update, the tree repaired by the first run";
        return total == 1
                   ? std::string("Finishing an update whose 1 leaf is done, the tree repaired by the first run")
                   : fmt::format("Finishing an update whose {} leaves are all done, the tree repaired by the first run",
                                 total);
    }
    return fmt::format("Resuming an update {}: {} of {} done, the tree repaired by the first run",
                       progress.leaves_failed ? "whose leaves failed" : "that stopped", total - left,
                       common::counted(total, "leaf", "leaves"));
}

}  // namespace

namespace {

// Filters `ids` by `keep` and keeps their order.
template <typename Keep>
std::vector<std::string> kept(const std::vector<std::string>& ids, Keep&& keep) {
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (keep(id)) out.push_back(id);
    return out;
}

// Every list of a report, the same list of another.
template <typename Each>
void each_list(deltabrief::LeafReport& a, const deltabrief::LeafReport& b, Each&& each) {
    each(a.own, b.own);
    each(a.up, b.up);
    each(a.context, b.context);
    each(a.refch, b.refch);
    each(a.entered, b.entered);
    each(a.left, b.left);
    each(a.children_added, b.children_added);
    each(a.children_removed, b.children_removed);
    each(a.undocumented, b.undocumented);
}

bool has(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

deltabrief::LeafReport PartsDone::rest_of(const deltabrief::LeafReport& report) const {
    deltabrief::LeafReport rest = report;
    each_list(rest, covered, [](std::vector<std::string>& ids, const std::vector<std::string>& done) {
        ids = kept(ids, [&](const std::string& id) { return !has(done, id); });
    });
    // Rebuilt from `report`: an adoption is kept only when its id is not among the covered
    // adoptions.
    rest.adopted.clear();
    for (const auto& [id, rule] : report.adopted)
        if (!covered.adopted.contains(id)) rest.adopted.insert_or_assign(id, rule);
    return rest;
}

// Merges `part` into `covered`: each list gains the ids it lacks, in first-seen order, and later
// adoptions of an id overwrite earlier ones.
void PartsDone::add(const deltabrief::LeafReport& part, const verdicts::VerdictMap& so_far) {
    covered.leaf_path = part.leaf_path;
    covered.mode = part.mode;
    each_list(covered, part, [](std::vector<std::string>& ids, const std::vector<std::string>& more) {
        for (const auto& id : more)
            if (!has(ids, id)) ids.push_back(id);
    });
    for (const auto& [id, rule] : part.adopted) covered.adopted.insert_or_assign(id, rule);
    // Replaced, not merged, so the caller must pass every verdict gathered so far for this leaf.
    verdicts = so_far;
}

// Linear search over `done`.
bool UpdateProgress::is_done(const LeafPath& path) const {
    return std::find(done.begin(), done.end(), path) != done.end();
}

// Keeps the update order and drops the leaves already done.
std::vector<LeafPath> UpdateProgress::remaining() const {
    std::vector<LeafPath> out;
    for (const auto& p : order)
        if (!is_done(p)) out.push_back(p);
    return out;
}

// The key order written here is fixed by ordered_json. `from_dict` reads every key by name, so
// only the names must match.
ordered_json UpdateProgress::to_dict() const {
    ordered_json out = ordered_json::object();
    out["old_digest"] = old_digest;
    out["new_digest"] = new_digest;
    out["old_tree"] = old_tree;
    out["tree"] = tree;
    out["order"] = paths_json(order);
    ordered_json reps = ordered_json::array();
    // Written as a list. `from_dict` rebuilds the map from each report's own `leaf_path`.
    for (const auto& [path, report] : reports) reps.push_back(report.to_dict());
    out["reports"] = std::move(reps);
    out["done"] = paths_json(done);
    ordered_json unowned_list = ordered_json::array();
    for (const auto& u : unowned) unowned_list.push_back(u.to_dict());
    out["unowned"] = std::move(unowned_list);
    // Kept only while the routing agent left some for a later run.
    if (!later.empty()) out["left_for_later"] = later;
    out["full_rebuild"] = full_rebuild;
    out["leaves_failed"] = leaves_failed;
    // Kept only while a leaf has finished parts: a record without it reads
    // as none finished.
    if (!parts_done.empty()) {
        ordered_json list = ordered_json::array();
        for (const auto& [leaf, parts] : parts_done) {
            ordered_json verdict_map = ordered_json::object();
            // Page name to verdict dict. `from_dict` reads back only "verdict" and "reason" of
            // each.
            for (const auto& [page, v] : parts.verdicts) verdict_map[page] = v.to_dict();
            list.push_back(ordered_json{{"leaf", module_tree::path_json(leaf)},
                                        {"covered", parts.covered.to_dict()},
                                        {"verdicts", std::move(verdict_map)}});
        }
        out["parts_done"] = std::move(list);
    }
    return out;
}

// The checks run in a set order. Reports are read before the order is checked against them, and
// `check_leaves` needs order, reports and done. The `unowned` and `left_for_later` checks need
// `unowned` parsed first. Optional keys keep their defaults when absent.
UpdateProgress UpdateProgress::from_dict(const ordered_json& data) {
    if (!data.is_object()) throw bad("not a map");
    UpdateProgress p;
    p.old_digest = text(data, "old_digest");
    p.new_digest = text(data, "new_digest");
    // The trees are kept as raw JSON and are only checked to be maps here.
    p.old_tree = member(data, "old_tree");
    p.tree = member(data, "tree");
    if (!p.old_tree.is_object() || !p.tree.is_object()) throw bad("a tree is not a map");
    p.order = paths_from(data, "order");
    const auto& reps = member(data, "reports");
    if (!reps.is_array()) throw bad("\"reports\" is not a list");
    for (const auto& r : reps) {
        if (r.is_object() && r.contains("leaf_path")) path_from(r["leaf_path"]);  // checks its names
        deltabrief::LeafReport report = deltabrief::LeafReport::from_dict(r);
        LeafPath key = report.leaf_path;
        // A second report with the same leaf path replaces the first.
        p.reports.insert_or_assign(std::move(key), std::move(report));
    }
    // Guarantees the `reports.at` in `check_leaves` finds every leaf of the order.
    for (const auto& leaf : p.order)
        if (!p.reports.contains(leaf)) throw bad("no report for " + module_tree::path_key(leaf));
    p.done = paths_from(data, "done");
    const auto& unowned = member(data, "unowned");
    if (!unowned.is_array()) throw bad("\"unowned\" is not a list");
    for (const auto& u : unowned) {
        if (!u.is_object()) throw bad("an unowned entry is not a map");
        // Both fields are required text, `file` included.
        p.unowned.push_back({text(u, "component_id"), text(u, "file")});
    }
    // Records written before the rebuild kept one are incremental.
    if (const auto it = data.find("full_rebuild"); it != data.end()) {
        if (!it->is_boolean()) throw bad("\"full_rebuild\" is not true or false");
        p.full_rebuild = it->get<bool>();
    }
    check_leaves(p);
    // What the record says no module owns is placed for the next run: an id
    // its own tree already owns would be moved out of its module.
    const module_tree::OwnerMap owners = module_tree::owner_map(p.tree);
    for (const auto& u : p.unowned)
        if (owners.contains(u.component_id))
            throw bad("\"unowned\" names " + u.component_id + ", which its tree owns");
    // Each id must be text and one of the `unowned` ids read just above. `dump` shows the
    // offending value in its JSON form.
    if (const auto it = data.find("left_for_later"); it != data.end()) {
        if (!it->is_array()) throw bad("\"left_for_later\" is not a list");
        std::set<std::string> listed;
        for (const auto& u : p.unowned) listed.insert(u.component_id);
        for (const auto& id : *it) {
            if (!id.is_string() || !listed.contains(id.get<std::string>()))
                throw bad("\"left_for_later\" names " + id.dump() + ", which \"unowned\" does not");
            p.later.insert(id.get<std::string>());
        }
    }
    if (const auto it = data.find("leaves_failed"); it != data.end()) {
        if (!it->is_boolean()) throw bad("\"leaves_failed\" is not true or false");
        p.leaves_failed = it->get<bool>();
    }
    // Each entry names a leaf that has a report and is not done. A second entry for the same leaf
    // replaces the first.
    if (const auto it = data.find("parts_done"); it != data.end()) {
        if (!it->is_array()) throw bad("\"parts_done\" is not a list");
        for (const auto& entry : *it) {
            if (!entry.is_object()) throw bad("a \"parts_done\" entry is not a map");
            LeafPath leaf = path_from(member(entry, "leaf"));
            if (!p.reports.contains(leaf) || p.is_done(leaf))
                throw bad("\"parts_done\" names " + module_tree::path_key(leaf) + ", which is not to be done");
            PartsDone parts;
            parts.covered = deltabrief::LeafReport::from_dict(member(entry, "covered"));
            const auto& verdict_map = member(entry, "verdicts");
            if (!verdict_map.is_object()) throw bad("\"verdicts\" of \"parts_done\" is not a map");
            // Each page's verdict needs both "verdict" and "reason" as text, or the whole record
            // is refused.
            for (const auto& [page, v] : verdict_map.items())
                parts.verdicts.insert_or_assign(page, verdicts::Verdict{text(v, "verdict"), text(v, "reason")});
            p.parts_done.insert_or_assign(std::move(leaf), std::move(parts));
        }
    }
    return p;
}

// Gives nullopt both for no file and for an invalid record (with a warning), so the caller plans
// afresh either way. Only RefusedUnread reaches the caller.
std::optional<UpdateProgress> load(const std::string& docs_dir) {
    try {
        const auto data = file_manager::load_json(path_of(docs_dir), MAX_PROGRESS_FILE_BYTES);
        if (!data) return std::nullopt;
        return UpdateProgress::from_dict(*data);
    } catch (const common::files::RefusedUnread&) {
        // No record of ours: saving one would replace what someone put
        // there, and planning afresh would hide it.
        throw;
    } catch (const std::exception& e) {
        logger->warn("Ignoring the update record {}: {}", path_of(docs_dir), e.what());
        return std::nullopt;
    }
}

// Replaces whatever record file was there with this record.
void save(const std::string& docs_dir, const UpdateProgress& progress) {
    file_manager::save_json(progress.to_dict(), path_of(docs_dir));
}

// Does nothing when there is no record file.
void clear(const std::string& docs_dir) {
    const std::string path = path_of(docs_dir);
    if (common::files::exists(path)) common::files::remove_file(path);
}

namespace {

// The record file as it is: none, a record, or why it is no record (with
// its JSON value when it parses).
struct RecordFile {
    // A file stands at the record path, whether or not it could be read.
    bool present = false;
    // Set only when the JSON parsed and `from_dict` accepted it.
    std::optional<UpdateProgress> progress;
    // Kept even when `from_dict` refused it, so `tree_before` can still use its old tree.
    std::optional<ordered_json> data;
    // Why a present file gave no record; empty when none is present or the record is good.
    std::string error;
};

RecordFile read_record(const std::string& docs_dir) {
    RecordFile out;
    const std::string path = path_of(docs_dir);
    try {
        out.data = file_manager::load_json(path, MAX_PROGRESS_FILE_BYTES);
    } catch (const common::files::RefusedUnread&) {
        throw;  // no record at all: told, never set aside or replaced
    } catch (const std::exception& e) {
        // Any other read or parse failure counts as a record that is there but unusable, with the
        // exception's text as the reason.
        out.present = true;
        out.error = e.what();
        return out;
    }
    // When `load_json` gives no value yet the path exists, the file is present but reported as not
    // a record.
    out.present = out.data.has_value() || common::files::exists(path);
    if (!out.data) {
        if (out.present) out.error = "it is not a record";
        return out;
    }
    // A record that fails validation keeps `data` and carries the error instead of throwing.
    try {
        out.progress = UpdateProgress::from_dict(*out.data);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

// The tree before the stopped run, as a record of an update from the same
// old graph keeps it, when it is a module tree; none otherwise.
std::optional<ModuleTree> tree_before(const ordered_json& data, const std::string& old_digest) {
    // The kept `old_tree` is used only when the record's `old_digest` matches, so it is the tree
    // for this old graph. It is checked by re-parsing it as a module tree, and any failure gives
    // none.
    if (!data.is_object()) return std::nullopt;
    const auto digest = data.find("old_digest");
    const auto tree = data.find("old_tree");
    if (digest == data.end() || tree == data.end() || *digest != old_digest || !tree->is_object()) return std::nullopt;
    try {
        return module_tree::parse_module_tree(tree->dump(), PROGRESS_FILENAME);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Deletes the record only when it is valid and its `new_digest` equals `digest`. It returns
// whether it did, and leaves other, invalid or refused files in place.
bool clear_reached(const std::string& docs_dir, const std::string& digest) {
    RecordFile record;
    try {
        record = read_record(docs_dir);
    } catch (const common::files::RefusedUnread&) {
        return false;  // no record of ours: left as it is
    }
    if (!record.progress || record.progress->new_digest != digest) return false;
    clear(docs_dir);
    return true;
}

// `set_aside` adds the middle clause naming UNUSABLE_FILENAME; otherwise only the reason and the
// fresh plan are said.
std::string Start::unusable_line(bool set_aside) const {
    return "The update record " + PROGRESS_FILENAME + " cannot be used (" + unusable + "): " +
           (set_aside ? "set aside as " + UNUSABLE_FILENAME + ", " : "") +
           "the update plans afresh from the module tree as it stood before the update that wrote it";
}

namespace {

// A component of `unowned` that is no component of the new graph would
// join the tree as a ghost: such a record is no record of this update.
std::string ghost_unowned(const UpdateProgress& p, const graph::GraphFile* new_graph) {
    // Without the new graph nothing is checked. Otherwise the first ghost id is reported, and an
    // empty string means none.
    if (!new_graph) return "";
    for (const auto& u : p.unowned)
        if (!new_graph->graph().contains(u.component_id))
            return "\"unowned\" names " + u.component_id + ", which is no component of the new graph";
    return "";
}

// The module at `path` now holds `cid`, a component no page documents:
// its page is edited for it. A leaf still to run has it in its report; a
// finished one runs again for it alone.
deltabrief::LeafReport& receive(UpdateProgress& p, const LeafPath& path, const std::string& cid) {
    // A finished leaf leaves `done` and gets a fresh empty report, replacing its old one, so its
    // rerun covers only the new component.
    if (p.is_done(path)) {
        p.done.erase(std::remove(p.done.begin(), p.done.end(), path), p.done.end());
        p.reports.insert_or_assign(path, deltabrief::LeafReport(path));
    }
    deltabrief::LeafReport* report = p.reports.find(path);
    // A module without a report (not in the plan) gets an empty one.
    if (!report) {
        p.reports.insert_or_assign(path, deltabrief::LeafReport(path));
        report = p.reports.find(path);
    }
    // A module not yet in the order runs after every leaf already there.
    if (std::find(p.order.begin(), p.order.end(), path) == p.order.end()) p.order.push_back(path);
    // The id goes into three lists so the report treats it as owned, newly entered and still
    // undocumented. No duplicate check is made.
    report->own.push_back(cid);
    report->entered.push_back(cid);
    report->undocumented.push_back(cid);
    return *report;
}

// The tree on disk is the record's tree with components of its `unowned`
// list added to its modules, as the run's output tells the user to do: the
// record goes on with that tree. Each such component is owned from now on:
// the routing agent is not asked about it, and the module that holds it has
// it in its report (receive).
bool take_placements_by_hand(UpdateProgress& p, const ModuleTree& tree_on_disk) {
    // Only a record with unowned ids and a tree that is a map can take hand placements.
    if (p.unowned.empty() || !tree_on_disk.is_object()) return false;
    const module_tree::OwnerMap owners = module_tree::owner_map(tree_on_disk);
    std::vector<std::pair<std::string, LeafPath>> placed;
    std::unordered_set<std::string> ids;
    for (const auto& u : p.unowned) {
        // Looks up where the disk tree puts each unowned id; ids it does not place stay unowned.
        const LeafPath* at = owners.find(u.component_id);
        if (!at) continue;
        placed.emplace_back(u.component_id, *at);
        ids.insert(u.component_id);
    }
    if (placed.empty()) return false;
    // Removing the placed ids from the disk tree must give exactly the record's tree. For example,
    // record leaf a = [x] with y unowned, and disk a = [x, y], gives [x] and matches. Any other
    // edit fails the match and makes the record unusable.
    ModuleTree without = tree_on_disk;
    module_tree::remove_components(without, ids);
    if (without != p.tree) return false;
    p.tree = tree_on_disk;
    std::erase_if(p.unowned, [&](const update_plan::Unowned& u) { return ids.contains(u.component_id); });
    // Placed ids are no longer left for a later routing run either.
    std::erase_if(p.later, [&](const std::string& cid) { return ids.contains(cid); });
    // An id the disk tree puts at the root (empty path) leaves `unowned` but gets no leaf report.
    for (const auto& [cid, path] : placed)
        if (!path.empty()) receive(p, path, cid);
    return true;
}

}  // namespace

// No record file means a fresh start from the disk tree. A valid record for the same digests, with
// no ghost component, whose tree is the disk tree or differs only by hand placements, is resumed.
// Every other case sets `unusable` and leaves `progress` empty.
Start start_from(const std::string& docs_dir, const std::string& old_digest, const std::string& new_digest,
                 const ModuleTree& tree_on_disk, const graph::GraphFile* new_graph) {
    Start out;
    out.old_digest = old_digest;
    out.new_digest = new_digest;
    out.plan_from = tree_on_disk;
    const RecordFile record = read_record(docs_dir);
    if (!record.present) return out;
    if (record.progress) {
        UpdateProgress p = *record.progress;
        // Both digests must match; a record for either other graph is refused.
        const bool same_graphs = p.old_digest == old_digest && p.new_digest == new_digest;
        if (!same_graphs) {
            out.unusable = "it is for other graphs";
        } else if (std::string ghost = ghost_unowned(p, new_graph); !ghost.empty()) {
            out.unusable = std::move(ghost);
        } else if (p.tree == tree_on_disk || take_placements_by_hand(p, tree_on_disk)) {
            out.progress = std::move(p);
            return out;
        } else {
            out.unusable = "the module tree was changed since";
        }
    } else {
        out.unusable = record.error;
    }
    // Even a record refused by validation can give the tree that stood before its run, as long as
    // its JSON parsed and its old digest matches.
    if (record.data)
        if (auto before = tree_before(*record.data, old_digest)) out.plan_from = std::move(*before);
    return out;
}

std::string record_path(const std::string& docs_dir) { return path_of(docs_dir); }
std::string unusable_path(const std::string& docs_dir) { return common::paths::join(docs_dir, UNUSABLE_FILENAME); }

// Does nothing when there is no record. Otherwise it moves the record to UNUSABLE_FILENAME in the
// same folder.
void set_aside(const std::string& docs_dir) {
    const std::string path = path_of(docs_dir);
    if (!common::files::exists(path)) return;
    // What stands in the way is the place it goes to, not the record: the
    // error says so.
    const std::string target = unusable_path(docs_dir);
    if (std::rename(path.c_str(), target.c_str()) != 0) {
        // Saved at once, before building the message can change errno.
        const int err = errno;
        throw common::OSError("cannot set aside the update record " + PROGRESS_FILENAME + " as " + target + ": " +
                              std::strerror(err));
    }
}

// Copies into `repaired` the placements of the disk tree that it lacks. A component is copied only
// when it is in a non-root module, is not yet owned in `repaired`, is a component of the new
// graph, and its module exists in `repaired`. Returns how many were copied.
std::size_t keep_placements(ModuleTree& repaired, const ModuleTree& tree_on_disk,
                            const graph::ComponentGraph& new_graph) {
    const module_tree::OwnerMap owners = module_tree::owner_map(repaired);
    std::size_t kept = 0;
    for (const auto& [cid, path] : module_tree::owner_map(tree_on_disk)) {
        if (path.empty() || owners.contains(cid) || !new_graph.contains(cid)) continue;
        if (!module_tree::node_at(repaired, path)) continue;
        module_tree::add_component(repaired, path, cid);
        ++kept;
    }
    return kept;
}

std::size_t place_unowned(UpdateProgress& progress, const graph::ComponentGraph& new_graph,
                          const branchmend::OrphanRouter& route_orphans) {
    // Without a router or with nothing unowned, nothing is asked and 0 is returned.
    if (!route_orphans || progress.unowned.empty()) return 0;
    std::vector<std::string> ids;
    // Ids in `later` are left for a later run and are not asked about now.
    for (const auto& u : progress.unowned)
        if (!progress.later.contains(u.component_id)) ids.push_back(u.component_id);
    if (ids.empty()) return 0;
    // Built once before routing, so it does not show placements made by this call.
    const module_tree::OwnerMap owner = module_tree::owner_map(progress.tree);
    const branchmend::RoutingContext context{&progress.tree, &owner, &new_graph, std::nullopt};
    std::size_t placed = 0;
    for (const auto& d : route_orphans(ids, context)) {
        auto waiting = std::find_if(progress.unowned.begin(), progress.unowned.end(),
                                    [&](const update_plan::Unowned& u) { return u.component_id == d.component_id; });
        // An answer is taken only for an id still waiting, with a non-empty leaf path, and not
        // asking for a new leaf. Any other answer leaves the id unowned.
        if (waiting == progress.unowned.end() || !d.leaf_path || d.leaf_path->empty() || d.new_leaf) continue;
        const LeafPath& path = *d.leaf_path;
        if (!module_tree::node_at(progress.tree, path)) continue;
        module_tree::add_component(progress.tree, path, d.component_id);
        // The module's report records the id as adopted under the agent's rule, on top of what
        // `receive` adds.
        receive(progress, path, d.component_id).adopted.insert_or_assign(d.component_id, branchmend::RULE_AGENT);
        progress.unowned.erase(waiting);
        ++placed;
    }
    return placed;
}

// A full rebuild runs every module of `modules` in that order, each with an empty rebuild-mode
// report. Otherwise the plan's order is kept and a report is copied only for the leaves in it.
// `done` starts empty.
UpdateProgress start(const update_plan::UpdatePlan& plan, const ModuleTree& old_tree, std::string old_digest,
                     std::string new_digest, const std::vector<LeafPath>& modules) {
    UpdateProgress p;
    p.old_digest = std::move(old_digest);
    p.new_digest = std::move(new_digest);
    p.old_tree = old_tree;
    p.tree = plan.repair.tree;
    p.full_rebuild = plan.full_rebuild;
    if (p.full_rebuild) {
        p.order = modules;
        for (const auto& module : modules) {
            deltabrief::LeafReport report(module);
            report.mode = leaf_mode::Mode::rebuild;
            p.reports.insert_or_assign(module, std::move(report));
        }
    } else {
        p.order = plan.order;
        for (const auto& leaf : plan.order)
            if (const auto* report = plan.reports.find(leaf)) p.reports.insert_or_assign(leaf, *report);
    }
    p.unowned = plan.unowned;
    // The ids the routing agent left for a later run become the record's `later`, so
    // `place_unowned` skips them.
    p.later = plan.routing_left;
    return p;
}

// Rebuilds a plan from the record: the diff is recomputed from the graphs, the record's tree
// stands as the repair, and the leaves not done become both `order` and `active`.
update_plan::UpdatePlan resume_plan(const UpdateProgress& progress, const std::string& docs_dir,
                                    const graph::GraphFile& old_file, const graph::GraphFile& new_file,
                                    const options::UpdateOptions& opts) {
    const graph::ComponentGraph& old_graph = old_file.graph();
    const graph::ComponentGraph& new_graph = new_file.graph();
    update_plan::UpdatePlan plan;
    plan.resumed = true;
    plan.full_rebuild = progress.full_rebuild;
    plan.diff = edgeshift::diff_graphs(old_graph, new_graph, opts);
    plan.repair = branchmend::RepairResult(progress.tree);
    // Holds every report of the record, the done ones too; only the remaining leaves are weighed
    // below.
    plan.reports = progress.reports;
    plan.order = progress.remaining();
    plan.active = plan.order;
    plan.unowned = progress.unowned;
    plan.routing_left = progress.later;
    // What is left, weighed against the tree (the first run chose the road).
    deltabrief::Reports left;
    for (const auto& leaf : plan.order) left.insert_or_assign(leaf, progress.reports.at(leaf));
    // `choose_road` is false, so the road stored in the record stays as it is.
    update_plan::finish_plan(plan, left, opts, false);
    if (!plan.full_rebuild) {
        // Write roles are built only for an incremental update, from the record's old and repaired
        // trees.
        const write_roles::RoleBuilder roles(docs_dir, progress.old_tree, progress.tree, old_graph, new_graph);
        plan.write_roles = write_roles::build(roles, plan.reports, plan.order);
    }
    plan.done = progress.done;
    // The resume line is the plan's first step, told with the count of leaves left.
    plan.steps.push_back(resume_step(progress, plan.order.size()));
    return plan;
}

}  // namespace lorewick::updater::update_progress
