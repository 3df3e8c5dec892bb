#include "lorewick/src/be/updater/update_plan.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/leaf_mode.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::updater::update_plan {

namespace {

using common::ordered_json;

ordered_json paths_json(const std::vector<LeafPath>& paths) {
    ordered_json out = ordered_json::array();
    for (const auto& p : paths) out.push_back(module_tree::path_json(p));
    return out;
}

// --- the step lines -----------------------------------------------------------

std::string diff_step(const edgeshift::EdgeShift& diff) {
    return "Graph diff: " + edgeshift::detail::counts_repr(diff.counts());
}

std::string repair_step(const branchmend::RepairResult& repair) {
    const auto routed = std::count_if(repair.routing.begin(), repair.routing.end(),
                                      [](const auto& d) { return d.leaf_path.has_value(); });
    return fmt::format(
        "Tree repair: {} renamed, {} removed, {} routed, {} orphans, {} nodes deleted, {} leaves created, {} "
        "growth-flagged",
        repair.renamed.size(), repair.removed.size(), routed, repair.orphans.size(), repair.deleted_nodes.size(),
        repair.created_leaves.size(), repair.growth_flagged.size());
}

// None when the closure had no untracked change to look at.
std::optional<std::string> ownership_step(size_t candidates, const ownership::Adoptions& adoptions,
                                          const options::UpdateOptions& opts) {
    if (!opts.use_ownership_closure) return std::nullopt;
    if (candidates == 0) return std::nullopt;
    common::OrderedMap<std::string, size_t> by_rule;
    for (const auto& [cid, adoption] : adoptions) ++by_rule[adoption.rule()];
    return fmt::format("Ownership closure: {} untracked changed, {} adopted {}, {} left as context", candidates,
                       adoptions.size(), edgeshift::detail::counts_repr(by_rule), candidates - adoptions.size());
}

std::string reports_step(const deltabrief::Reports& reports, const std::vector<LeafPath>& active) {
    return fmt::format("Change reports: {} units, {} active", reports.size(), active.size());
}

}  // namespace

std::vector<Unowned> find_unowned(const edgeshift::EdgeShift& diff, const graph::ComponentGraph& new_graph,
                                  const module_tree::OwnerMap& owner) {
    // The new side of a rename is no new component: the repair renames it
    // where its old id was listed, and one whose old id no module listed
    // stays untracked as before (the ownership closure may adopt it for
    // this update).
    std::vector<Unowned> out;
    for (const auto& cid : diff.added) {
        if (!new_graph.contains(cid) || module_tree::find_owner(owner, cid)) continue;
        const graph::Node* node = new_graph.find(cid);
        out.push_back({cid, node && node->relative_path ? node->relative_path->str() : std::string()});
    }
    return out;
}

namespace {

Unowned unowned_of(const std::string& cid, const graph::ComponentGraph& new_graph) {
    const graph::Node* node = new_graph.find(cid);
    return {cid, node && node->relative_path ? node->relative_path->str() : std::string()};
}

// Each of `carried` that the repaired tree places now (routed by this
// update, or added to a module by hand since the update that left it out)
// is one no page documents yet: the report of the module that owns it says
// so, and the module's page is edited for it.
void mark_undocumented(deltabrief::Reports& reports, const std::set<std::string>& carried,
                       const module_tree::OwnerMap& owner) {
    for (const auto& cid : carried) {
        const LeafPath* path = module_tree::find_owner(owner, cid);
        if (!path || path->empty()) continue;
        deltabrief::LeafReport* report = reports.find(*path);
        if (!report) {
            reports.insert_or_assign(*path, deltabrief::LeafReport(*path));
            report = reports.find(*path);
        }
        // Each of `carried` once, in one module: no look-up, so a long list
        // placed in one module stays linear.
        report->undocumented.push_back(cid);
    }
}

}  // namespace

std::vector<Unowned> still_unowned(const std::vector<Unowned>& listed, const edgeshift::EdgeShift& diff,
                                   const graph::ComponentGraph& new_graph, const module_tree::OwnerMap& owner) {
    std::vector<Unowned> out = find_unowned(diff, new_graph, owner);
    for (const auto& u : listed)
        if (new_graph.contains(u.component_id) && !module_tree::find_owner(owner, u.component_id))
            out.push_back(unowned_of(u.component_id, new_graph));
    std::sort(out.begin(), out.end(),
              [](const Unowned& a, const Unowned& b) { return a.component_id < b.component_id; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Unowned& a, const Unowned& b) { return a.component_id == b.component_id; }),
              out.end());
    return out;
}

void finish_plan(UpdatePlan& plan, const deltabrief::Reports& weighed, const options::UpdateOptions& opts,
                 bool choose_road) {
    plan.ratios = deltabrief::fallback_ratios(weighed, plan.repair.tree, plan.repair, plan.reclustered);
    plan.fallback_r_leaf = opts.fallback_r_leaf;
    plan.fallback_r_tree = opts.fallback_r_tree;
    plan.routing_agent = opts.use_routing_agent;
    if (choose_road)
        plan.full_rebuild = plan.ratios.r_leaf > opts.fallback_r_leaf || plan.ratios.r_tree > opts.fallback_r_tree;
}

namespace {

// The steps of a fresh plan, in order, over the inputs `in` (whose new tree
// is the plan's repaired one: empty until the repair fills it).
void plan_into(UpdatePlan& plan, const update_inputs::UpdateInputs& in, const reference_index::RefIndex* ref_index,
               const branchmend::OrphanRouter& route_orphans, const recluster::Complete& ask_model,
               std::size_t budget_tokens, const std::set<std::string>& page_names,
               const std::vector<std::string>& left_before) {
    const ModuleTree& old_tree = in.old_tree;
    const graph::ComponentGraph& new_graph = in.new_graph;
    const options::UpdateOptions& opts = in.opts;
    // Every component of the new graph counts as tracked; the repair asks
    // only about the added ones, which are all in the new graph.
    // A new leaf takes no name whose page it does not own: neither a name
    // of the old tree (a module the update removes keeps its page until
    // then) nor the name of a page of the folder.
    std::set<std::string> reserved = module_tree::all_names(old_tree);
    reserved.insert(page_names.begin(), page_names.end());
    // What the last update left owned by no module (under the ids of the
    // new graph) is placed as if it had just been added (one placed by hand
    // since stays where it is). One whose old id the change renames is no
    // added one either: no module lists its old id to rename.
    std::set<std::string> carried;
    // The repair places them all as it places what it was left (with the
    // routing agent, in its batches), added again or not.
    std::set<std::string> left_over;
    for (const auto& cid : left_before) {
        if (!new_graph.contains(cid)) continue;
        left_over.insert(cid);
        if (!plan.diff.added.count(cid)) carried.insert(cid);
    }
    plan.repair = branchmend::repair_tree(old_tree, plan.diff, new_graph, plan.diff.added, opts, route_orphans,
                                          &in.new_users(), &reserved, left_over);
    plan.left_over = std::move(left_over);
    // Grown leaves are split before anything reads the tree's leaves.
    plan.reclustering =
        recluster::recluster_grown(plan.repair.tree, plan.repair.growth_flagged, new_graph, ask_model, &reserved,
                                   budget_tokens);
    plan.reclustered = recluster::reclustered_leaves(plan.reclustering);
    size_t candidates = 0;
    // The closure places what its rules cannot through the same routing
    // callable as the repair (rule 4), when the options allow it.
    plan.adoptions = ownership::close_ownership(in, route_orphans, &plan.repair, &candidates);
    plan.reports = deltabrief::build_reports(in, ref_index ? *ref_index : reference_index::RefIndex(), plan.repair,
                                             plan.reclustered, plan.adoptions);
    mark_undocumented(plan.reports, carried, in.new_owners().get());
    std::vector<Unowned> listed;
    for (const auto& cid : carried) listed.push_back(unowned_of(cid, new_graph));
    plan.unowned = still_unowned(listed, plan.diff, new_graph, in.new_owners().get());
    plan.routing_unasked = opts.use_routing_agent && !route_orphans;
    plan.active = deltabrief::active_set(plan.reports);
    plan.order = deltabrief::order_active(plan.active, plan.repair.tree, new_graph, &in.new_owners());
    finish_plan(plan, plan.reports, opts, true);

    plan.steps.push_back(diff_step(plan.diff));
    plan.steps.push_back(repair_step(plan.repair));
    for (const auto& outcome : plan.reclustering) plan.steps.push_back(outcome.line());
    if (auto line = ownership_step(candidates, plan.adoptions, opts))
        plan.steps.push_back(std::move(*line));
    plan.steps.push_back(reports_step(plan.reports, plan.active));
}

}  // namespace

UpdatePlan plan_update(const ModuleTree& old_tree, const graph::ComponentGraph& old_graph,
                       const graph::ComponentGraph& new_graph, const options::UpdateOptions& opts,
                       const reference_index::RefIndex* ref_index, const branchmend::OrphanRouter& route_orphans,
                       const recluster::Complete& ask_model, std::size_t budget_tokens,
                       const std::vector<std::string>& left_before) {
    UpdatePlan plan;
    plan.diff = edgeshift::diff_graphs(old_graph, new_graph, opts);
    const update_inputs::UpdateInputs in(plan.diff, old_tree, plan.repair.tree, old_graph, new_graph, opts);
    const docs_facts::LeftOut left = docs_facts::read_left_out(left_before, new_graph, &plan.diff.renamed);
    plan.left_out_dropped = left.dropped;
    plan_into(plan, in, ref_index, route_orphans, ask_model, budget_tokens, {}, left.ids);
    return plan;
}

UpdatePlan plan_update(const docs_facts::DocsFacts& docs, const graph::GraphFile& old_file,
                       const graph::GraphFile& new_file, const options::UpdateOptions& opts,
                       const branchmend::OrphanRouter& route_orphans, const recluster::Complete& ask_model,
                       std::size_t budget_tokens, const ModuleTree* plan_from) {
    const std::string& docs_dir = docs.path();
    if (!common::files::is_dir(docs_dir)) throw common::NotADirectoryError("not a docs directory: " + docs_dir);
    const ModuleTree& old_tree = plan_from ? *plan_from : docs.tree();
    if (!old_tree.is_object() || old_tree.empty())
        throw common::ValueError("no module tree in " + docs_dir + " (" + config::MODULE_TREE_FILENAME + ")");
    const graph::ComponentGraph& old_graph = old_file.graph();
    const graph::ComponentGraph& new_graph = new_file.graph();
    std::vector<pageplan::UnreadPage> unread;
    const reference_index::RefIndex refs =
        reference_index::build_reference_index(docs_dir, old_graph, new_graph, old_tree, &unread);
    // The pages at the top of the folder: any other module page is at a
    // module's place, whose name the old tree has.
    std::set<std::string> page_names;
    for (const auto& name : common::files::list_dir(docs_dir, common::files::ListOrder::as_listed))
        if (name.size() > 3 && name.ends_with(".md")) page_names.insert(name.substr(0, name.size() - 3));
    UpdatePlan plan;
    plan.diff = edgeshift::diff_graphs(old_graph, new_graph, opts);
    const update_inputs::UpdateInputs in(plan.diff, old_tree, plan.repair.tree, old_graph, new_graph, opts);
    // The list names components of the graph the docs document: a
    // component the change set renames is listed under its new id.
    const docs_facts::LeftOut left = docs_facts::read_left_out(docs.left_unowned(), new_graph, &plan.diff.renamed);
    plan.left_out_dropped = left.dropped;
    plan_into(plan, in, &refs, route_orphans, ask_model, budget_tokens, page_names, left.ids);
    // Said last: the first step line is the one a run shows of the steps.
    for (const auto& page : unread)
        plan.steps.push_back("References of " + page.page + " not read: " + page.reason);
    const write_roles::RoleBuilder roles(docs_dir, old_tree, plan.repair.tree, old_graph, new_graph,
                                         {&in.old_users(), &in.new_users(), &in.old_owners(), &in.new_owners(), &old_tree});
    plan.write_roles = write_roles::build(roles, plan.reports, plan.order);
    return plan;
}

ordered_json UpdatePlan::to_dict() const {
    ordered_json out = ordered_json::object();
    out["change_set"] = diff.to_dict();
    out["repair"] = repair.to_dict();
    ordered_json grown = ordered_json::array();
    for (const auto& outcome : reclustering) grown.push_back(outcome.to_dict());
    out["reclustering"] = std::move(grown);
    out["repaired_tree"] = repair.tree;
    ordered_json adopted = ordered_json::object();
    for (const auto& [id, adoption] : adoptions) adopted[id] = adoption.to_dict();
    out["adoptions"] = std::move(adopted);
    ordered_json reps = ordered_json::object();
    for (const auto& [path, report] : reports) reps[module_tree::path_key(path)] = report.to_dict();
    out["reports"] = std::move(reps);
    out["active"] = paths_json(active);
    out["fallback_ratios"] = ratios.to_dict();
    out["order"] = paths_json(order);
    ordered_json roles = ordered_json::object();
    for (const auto& [path, leaf_roles] : write_roles) {
        ordered_json pages = ordered_json::object();
        for (const auto& [stem, list] : leaf_roles) pages[stem] = list;
        roles[module_tree::path_key(path)] = std::move(pages);
    }
    out["write_roles"] = std::move(roles);
    ordered_json fallback = ordered_json::object();
    fallback["full_rebuild"] = full_rebuild;
    fallback["r_leaf_threshold"] = fallback_r_leaf;
    fallback["r_tree_threshold"] = fallback_r_tree;
    out["fallback"] = std::move(fallback);
    ordered_json unowned_list = ordered_json::array();
    for (const auto& u : unowned) unowned_list.push_back(u.to_dict());
    out["unowned"] = std::move(unowned_list);
    if (routing_agent) {
        const auto ids = [](const auto& list) {
            ordered_json a = ordered_json::array();
            for (const auto& id : list) a.push_back(edgeshift::detail::safe_text(id));
            return a;
        };
        ordered_json share = ordered_json::object();
        share["budget_tokens"] = routing_budget;
        share["asked"] = ids(routing_asked);
        share["placed_beside"] = ids(routing_beside);
        share["left_for_later"] = ids(routing_left);
        out["routing_share"] = std::move(share);
    }
    ordered_json state = ordered_json::object();
    state["kind"] = nothing_to_do ? "nothing" : resumed ? "resume" : "fresh";
    if (resumed) {
        state["done"] = paths_json(done);
        state["left"] = paths_json(order);
    }
    out["state"] = std::move(state);
    return out;
}

ordered_json Unowned::to_dict() const {
    ordered_json out = ordered_json::object();
    out["component_id"] = edgeshift::detail::safe_text(component_id);
    out["file"] = edgeshift::detail::safe_text(file);
    return out;
}

std::string Unowned::line() const { return file.empty() ? component_id : component_id + " (" + file + ")"; }

std::vector<std::string> UpdatePlan::unowned_lines() const {
    std::vector<std::string> out;
    if (unowned.empty()) return out;
    out.push_back(std::to_string(unowned.size()) + (unowned.size() == 1 ? " new component is" : " new components are") +
                  " owned by no module; no page documents " + (unowned.size() == 1 ? "it" : "them") + " (" +
                  unowned_hint() + "):");
    // A plan that leaves some for a later run says which of them the
    // routing agent is asked about.
    const bool marked = routing_unasked && !routing_left.empty();
    const std::set<std::string> asked(routing_asked.begin(), routing_asked.end());
    for (const auto& u : unowned) {
        std::string line = "  " + u.line();
        if (marked && asked.contains(u.component_id)) line += ": asked of the routing agent";
        if (marked && routing_left.contains(u.component_id)) line += ": left for a later run";
        out.push_back(std::move(line));
    }
    return out;
}

std::optional<std::string> UpdatePlan::left_out_dropped_line() const {
    if (left_out_dropped == 0) return std::nullopt;
    const bool one = left_out_dropped == 1;
    return common::counted(static_cast<int64_t>(left_out_dropped), "id", "ids") + " " +
           pageplan::METADATA_FILENAME + " lists as left owned by no module " + (one ? "is" : "are") +
           " no component of the new graph: dropped";
}

std::string UpdatePlan::left_out_line() const {
    const bool one = unowned.size() == 1;
    return std::to_string(unowned.size()) + (one ? " new component" : " new components") + " owned by no module " +
           (one ? "is" : "are") + " left out: no page documents " + (one ? "it" : "them") + " (" + unowned_hint() +
           ")";
}

bool UpdatePlan::waits_for_placement() const {
    return routing_agent && std::any_of(unowned.begin(), unowned.end(), [&](const Unowned& u) {
               return !routing_left.contains(u.component_id);
           });
}

namespace {

// What a run's routing agent was asked about of `of` components to place,
// as many as its prompts had room for: `asked` by its prompts, `beside`
// placed by the rules beside what an earlier batch placed. A run that
// asked it nothing says so.
std::string run_share(std::size_t asked, std::size_t beside, std::size_t of) {
    const std::string of_all = " of the " + std::to_string(of);
    if (beside == 0 && asked > 0)
        return "the routing agent was asked about " + std::to_string(asked) + of_all +
               ", as many as this run's prompts have room for at its budget";
    if (beside == 0)
        return "this run asked the routing agent nothing, its prompts having room for none" + of_all + " at its budget";
    return "this run's prompts have room for " + std::to_string(asked + beside) + of_all +
           " at its budget: the placement rules placed " + std::to_string(beside) +
           " beside what an earlier batch placed, and " +
           (asked > 0 ? "the routing agent was asked about " + std::to_string(asked)
                      : std::string("this run asked the routing agent nothing"));
}

// The same for a plan shown, which asks no model: what the update will
// ask the routing agent about at `budget` tokens, what the rules will
// place beside, and how many wait for a later run.
std::string planned_share(std::size_t asked, std::size_t beside, std::size_t later, std::size_t budget) {
    const std::size_t share = asked + beside;
    std::string out = "at a budget of " + common::counted(static_cast<int64_t>(budget), "token", "tokens") +
                      " the update's prompts have room for " + (share > 0 ? std::to_string(share) : "none") +
                      " of the " + std::to_string(share + later) + ": ";
    std::vector<std::string> parts;
    if (asked > 0)
        parts.push_back("it asks the routing agent about " + std::to_string(asked) + " (a plan asks no model)");
    if (beside > 0)
        parts.push_back("the placement rules place " + std::to_string(beside) + " beside what an earlier batch placed");
    if (asked == 0) parts.push_back("it asks the routing agent nothing");
    out += common::join(parts, ", and ");
    if (later > 0)
        out += share > 0 ? "; the other " + std::to_string(later) + " wait for a later run"
                         : std::string("; they wait for a later run");
    return out;
}

}  // namespace

std::string UpdatePlan::unowned_hint() const {
    const bool one = unowned.size() == 1;
    const std::string them = one ? "it" : "them";
    const std::string or_add = "; or add " + them + " to a module of the module tree";
    if (routing_agent && routing_unasked && (!routing_left.empty() || !routing_beside.empty()))
        return planned_share(routing_asked.size(), routing_beside.size(), routing_left.size(), routing_budget) + or_add;
    if (routing_agent && !routing_unasked && !routing_left.empty()) {
        const std::size_t declined = unowned.size() - std::min(unowned.size(), routing_left.size());
        const std::string share =
            run_share(routing_asked.size(), routing_beside.size(),
                      routing_asked.size() + routing_beside.size() + routing_left.size());
        if (declined > 0)
            return share + (routing_beside.empty() ? ", and" : " and") + " did not place " + std::to_string(declined) +
                   " of those: the next update asks it again about those, then about the rest" + or_add;
        if (routing_room)
            return share + ": no leaf has room for the rest at this budget (the model split none that they "
                   "would join), so the same update again places none of " + them + "; a budget of " +
                   common::counted(static_cast<int64_t>(*routing_room), "token", "tokens") + " has room for the next" +
                   or_add;
        return share + ": the same update again " +
               (routing_beside.empty() ? "asks it about the rest" : "places the rest the same way") + or_add;
    }
    if (routing_agent && routing_unasked)
        return "the update asks the routing agent to place " + them + " (a plan asks no model); or add " + them +
               " to a module of the module tree";
    if (routing_agent)
        return std::string(one ? "the routing agent did not place it" : "the routing agent placed none of them") +
               ": the next update asks it again; or add " + them + " to a module of the module tree";
    return "no rule places " + them + ", and the update finishes without " + them +
           "; --option use_routing_agent=true lets the routing agent place " + them + ", or add " + them +
           " to a module of the module tree";
}

std::string report_summary(const deltabrief::LeafReport& r) {
    std::vector<std::string> parts;
    auto add = [&](const char* name, const std::vector<std::string>& list) {
        if (!list.empty()) parts.push_back(std::string(name) + " " + std::to_string(list.size()));
    };
    add("own", r.own);
    add("up", r.up);
    add("context", r.context);
    add("refch", r.refch);
    add("entered", r.entered);
    add("left", r.left);
    add("children added", r.children_added);
    add("children removed", r.children_removed);
    add("undocumented", r.undocumented);
    if (r.reclustered) parts.push_back("reclustered");
    return common::join(parts, ", ");
}

std::string UpdatePlan::to_text(const std::string& docs_dir) const {
    std::string out = "Update plan for " + docs_dir + "\n";
    for (const auto& line : steps) out += "  " + line + "\n";
    out += "Active leaves in update order:\n";
    // The columns line up: numbers right-aligned, keys padded to 24 code
    // points and modes to 7, or to the longest of them when that is longer.
    const std::size_t number_width = std::to_string(order.size()).size();
    std::size_t key_width = 24;
    std::size_t mode_width = 7;
    for (const auto& path : order) {
        key_width = std::max(key_width, common::cp_len(module_tree::path_key(path)));
        mode_width = std::max(mode_width, common::cp_len(leaf_mode::mode_name(reports.at(path).mode)));
    }
    size_t n = 0;
    for (const auto& path : order) {
        const auto& report = reports.at(path);
        const std::string key = module_tree::path_key(path);
        const std::string number = std::to_string(++n);
        std::string line = "  " + std::string(number_width - number.size(), ' ') + number + ". " + key;
        const std::string_view mode = leaf_mode::mode_name(report.mode);
        line += std::string(key_width - common::cp_len(key), ' ') + " ";
        line += mode;
        const std::string summary = report_summary(report);
        if (!summary.empty()) line += std::string(mode_width - common::cp_len(mode) + 1, ' ') + summary;
        out += line + "\n";
    }
    if (order.empty()) out += "  (none)\n";
    for (const auto& line : unowned_lines()) out += line + "\n";
    // Where the rules place the last of the batches beside earlier ones,
    // no component is left to name: the share is said on its own.
    if (routing_agent && routing_unasked && unowned.empty() && !routing_beside.empty())
        out += "Routing agent's share: " +
               planned_share(routing_asked.size(), routing_beside.size(), routing_left.size(), routing_budget) + "\n";
    if (auto line = left_out_dropped_line()) out += *line + "\n";
    out += "Fall-back ratios: r_leaf " + common::format_fixed(ratios.r_leaf, 4) + ", r_tree " +
           common::format_fixed(ratios.r_tree, 4) + " (" + std::to_string(ratios.n_active) + " active, " +
           std::to_string(ratios.n_leaves) + (ratios.n_leaves == 1 ? " leaf, " : " leaves, ") +
           std::to_string(ratios.n_structural) + " structural)\n";
    return out + road_line() + "\n";
}

std::string UpdatePlan::road_line() const {
    if (full_rebuild && resumed) return "Road: full rebuild, as its first run chose";
    if (!full_rebuild)
        return "Road: incremental update (fall-back above r_leaf " + common::repr_float(fallback_r_leaf) +
               " or r_tree " + common::repr_float(fallback_r_tree) + ")";
    const bool by_leaf = ratios.r_leaf > fallback_r_leaf;
    return "Road: full rebuild: " + std::string(by_leaf ? "r_leaf " : "r_tree ") +
           common::format_fixed(by_leaf ? ratios.r_leaf : ratios.r_tree, 4) + " is above " +
           common::repr_float(by_leaf ? fallback_r_leaf : fallback_r_tree) +
           "; every page of the repaired tree is written anew";
}

}  // namespace lorewick::updater::update_plan
