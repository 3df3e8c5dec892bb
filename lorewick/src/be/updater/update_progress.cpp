#include "lorewick/src/be/updater/update_progress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/write_roles.hpp"
#include "lorewick/src/file_manager.hpp"

namespace lorewick::updater::update_progress {

namespace {

using common::ordered_json;

const common::log::Logger logger{"lorewick.src.be.updater.update_progress"};

std::string path_of(const std::string& docs_dir) { return common::paths::join(docs_dir, PROGRESS_FILENAME); }

common::ValueError bad(const std::string& what) { return common::ValueError("not an update record: " + what); }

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

ordered_json paths_json(const std::vector<LeafPath>& paths) {
    ordered_json out = ordered_json::array();
    for (const auto& p : paths) out.push_back(module_tree::path_json(p));
    return out;
}

}  // namespace

bool UpdateProgress::is_done(const LeafPath& path) const {
    return std::find(done.begin(), done.end(), path) != done.end();
}

std::vector<LeafPath> UpdateProgress::remaining() const {
    std::vector<LeafPath> out;
    for (const auto& p : order)
        if (!is_done(p)) out.push_back(p);
    return out;
}

ordered_json UpdateProgress::to_dict() const {
    ordered_json out = ordered_json::object();
    out["old_digest"] = old_digest;
    out["new_digest"] = new_digest;
    out["old_tree"] = old_tree;
    out["tree"] = tree;
    out["order"] = paths_json(order);
    ordered_json reps = ordered_json::array();
    for (const auto& [path, report] : reports) reps.push_back(report.to_dict());
    out["reports"] = std::move(reps);
    out["done"] = paths_json(done);
    ordered_json unowned_list = ordered_json::array();
    for (const auto& u : unowned) unowned_list.push_back(u.to_dict());
    out["unowned"] = std::move(unowned_list);
    return out;
}

UpdateProgress UpdateProgress::from_dict(const ordered_json& data) {
    if (!data.is_object()) throw bad("not a map");
    UpdateProgress p;
    p.old_digest = text(data, "old_digest");
    p.new_digest = text(data, "new_digest");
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
        p.reports.insert_or_assign(std::move(key), std::move(report));
    }
    for (const auto& leaf : p.order)
        if (!p.reports.contains(leaf)) throw bad("no report for " + module_tree::path_key(leaf));
    p.done = paths_from(data, "done");
    const auto& unowned = member(data, "unowned");
    if (!unowned.is_array()) throw bad("\"unowned\" is not a list");
    for (const auto& u : unowned) {
        if (!u.is_object()) throw bad("an unowned entry is not a map");
        p.unowned.push_back({text(u, "component_id"), text(u, "file")});
    }
    return p;
}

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

void save(const std::string& docs_dir, const UpdateProgress& progress) {
    file_manager::save_json(progress.to_dict(), path_of(docs_dir));
}

void clear(const std::string& docs_dir) {
    const std::string path = path_of(docs_dir);
    if (common::files::exists(path)) common::files::remove_file(path);
}

std::optional<UpdateProgress> resumable(const std::string& docs_dir, const std::string& old_digest,
                                        const std::string& new_digest, const ModuleTree& tree_on_disk) {
    auto progress = load(docs_dir);
    if (!progress) return std::nullopt;
    if (progress->old_digest != old_digest || progress->new_digest != new_digest) return std::nullopt;
    // A tree changed by hand since (a component placed, a module renamed)
    // makes the recorded reports wrong: the update plans afresh from it.
    if (progress->tree != tree_on_disk) return std::nullopt;
    return progress;
}

std::size_t place_unowned(UpdateProgress& progress, const graph::ComponentGraph& new_graph,
                          const branchmend::OrphanRouter& route_orphans) {
    if (!route_orphans || progress.unowned.empty()) return 0;
    std::vector<std::string> ids;
    for (const auto& u : progress.unowned) ids.push_back(u.component_id);
    const module_tree::OwnerMap owner = module_tree::owner_map(progress.tree);
    const branchmend::RoutingContext context{&progress.tree, &owner, &new_graph, std::nullopt};
    std::size_t placed = 0;
    for (const auto& d : route_orphans(ids, context)) {
        auto waiting = std::find_if(progress.unowned.begin(), progress.unowned.end(),
                                    [&](const update_plan::Unowned& u) { return u.component_id == d.component_id; });
        if (waiting == progress.unowned.end() || !d.leaf_path || d.leaf_path->empty() || d.new_leaf) continue;
        const LeafPath& path = *d.leaf_path;
        if (!module_tree::node_at(progress.tree, path)) continue;
        module_tree::add_component(progress.tree, path, d.component_id);
        deltabrief::LeafReport* report = progress.reports.find(path);
        if (!report) {
            progress.reports.insert_or_assign(path, deltabrief::LeafReport(path));
            report = progress.reports.find(path);
        }
        report->own.push_back(d.component_id);
        report->entered.push_back(d.component_id);
        report->adopted.insert_or_assign(d.component_id, branchmend::RULE_AGENT);
        // The leaf's page learns of it: a finished leaf runs again.
        progress.done.erase(std::remove(progress.done.begin(), progress.done.end(), path), progress.done.end());
        if (std::find(progress.order.begin(), progress.order.end(), path) == progress.order.end())
            progress.order.push_back(path);
        progress.unowned.erase(waiting);
        ++placed;
    }
    return placed;
}

UpdateProgress start(const update_plan::UpdatePlan& plan, const ModuleTree& old_tree, std::string old_digest,
                     std::string new_digest) {
    UpdateProgress p;
    p.old_digest = std::move(old_digest);
    p.new_digest = std::move(new_digest);
    p.old_tree = old_tree;
    p.tree = plan.repair.tree;
    p.order = plan.order;
    for (const auto& leaf : plan.order)
        if (const auto* report = plan.reports.find(leaf)) p.reports.insert_or_assign(leaf, *report);
    p.unowned = plan.unowned;
    return p;
}

update_plan::UpdatePlan resume_plan(const UpdateProgress& progress, const std::string& docs_dir,
                                    const graph::GraphFile& old_file, const graph::GraphFile& new_file,
                                    const options::UpdateOptions& opts) {
    const graph::ComponentGraph& old_graph = old_file.graph();
    const graph::ComponentGraph& new_graph = new_file.graph();
    update_plan::UpdatePlan plan;
    plan.resumed = true;
    plan.diff = edgeshift::diff_graphs(old_graph, new_graph, opts);
    plan.repair = branchmend::RepairResult(progress.tree);
    plan.reports = progress.reports;
    plan.order = progress.remaining();
    plan.active = plan.order;
    plan.unowned = progress.unowned;
    // What is left, weighed against the tree (the first run chose the road).
    deltabrief::Reports left;
    for (const auto& leaf : plan.order) left.insert_or_assign(leaf, progress.reports.at(leaf));
    plan.ratios = deltabrief::fallback_ratios(left, progress.tree, plan.repair);
    plan.fallback_r_leaf = opts.fallback_r_leaf;
    plan.fallback_r_tree = opts.fallback_r_tree;
    const write_roles::RoleBuilder roles(docs_dir, progress.old_tree, progress.tree, old_graph, new_graph);
    plan.write_roles = write_roles::build(roles, plan.reports, plan.order);
    plan.steps.push_back(fmt::format(
        "Resuming an update that stopped: {} of {} leaves done, the tree repaired by the first run",
        progress.order.size() - plan.order.size(), progress.order.size()));
    return plan;
}

}  // namespace lorewick::updater::update_progress
