#include "lorewick/src/be/updater/leaf_updates.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/text.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/doc_generator.hpp"
#include "lorewick/src/be/docs_metadata.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/pagescribe.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"
#include "lorewick/src/be/updater/prompt_floor.hpp"
#include "lorewick/src/be/updater/routing_agent.hpp"
#include "lorewick/src/be/updater/update_progress.hpp"
#include "lorewick/src/be/updater/update_transaction.hpp"
#include "lorewick/src/be/updater/write_roles.hpp"
#include "lorewick/src/file_manager.hpp"
#include "lorewick/src/graph.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::leaf_updates {

namespace {

const common::log::Logger logger{"lorewick.src.be.updater.leaf_updates"};

const std::string INTERRUPTED = "interrupted";

// Why the update stopped before its end: the usage limit or an
// interruption. Every leaf from there on is reported as not done.
struct Stop {
    std::string reason;  // empty while the update runs
    std::optional<int64_t> usage_limit_minutes;
    bool interrupted = false;

    explicit operator bool() const { return !reason.empty(); }
    // Notes an interruption that came between two runs.
    void check_pending() {
        if (reason.empty() && common::interrupt::pending()) {
            interrupted = true;
            reason = INTERRUPTED;
        }
    }
};

// Runs `call` (one agent run), noting a usage limit or an interruption in
// `stop` instead of letting it end the update. False when it stopped.
template <typename Call>
bool run_unless_stopped(Stop& stop, Call&& call) {
    stop.check_pending();
    if (stop) return false;
    try {
        call();
        return true;
    } catch (const backend::UsageLimitError& e) {
        stop.usage_limit_minutes = e.minutes();
        stop.reason = e.what();
    } catch (const common::Interruption&) {
        stop.interrupted = true;
        stop.reason = INTERRUPTED;
    }
    return false;
}

// What the record gained during one leaf's run, as the leaf's outcome.
LeafOutcome outcome_of(const records::UpdateRecord& record, std::size_t calls_before, std::size_t verdicts_before,
                       const deltabrief::LeafReport& report) {
    LeafOutcome outcome;
    outcome.path = report.leaf_path;
    outcome.mode = report.mode;
    bool regenerated = false;
    for (std::size_t i = calls_before; i < record.calls.size(); ++i) {
        const auto& call = record.calls[i];
        if (call.error)
            outcome.errors.push_back(*call.error);
        else if (call.kind == "create" || call.kind == "rewrite")
            regenerated = true;
    }
    const records::PageVerdict* last_on_leaf = nullptr;
    for (std::size_t i = verdicts_before; i < record.verdicts.size(); ++i) {
        const auto& v = record.verdicts[i];
        if (v.page == report.page()) last_on_leaf = &v;
        // A "rewrite" verdict and the rewrite it caused read the same:
        // said once.
        std::string text = v.verdict + " " + v.page + ": " + v.reason;
        if (std::find(outcome.verdicts.begin(), outcome.verdicts.end(), text) == outcome.verdicts.end())
            outcome.verdicts.push_back(std::move(text));
    }
    // A regeneration is the leaf page's last step: its verdict says whether
    // the module run left the page. One that completed without it failed,
    // as `generate` counts a module without its page.
    if (regenerated && last_on_leaf && !last_on_leaf->on_disk) outcome.errors.push_back(NO_PAGE_WRITTEN);
    return outcome;
}

// The leaves in update order, each through the runner, until the update
// stops; a leaf edited in parts records each part as it finishes, and one
// a stopped run left half done goes on with the rest of its report.
void run_leaves(UpdateRun& run, pagescribe::PageScribeRunner& runner, update_transaction::UpdateTransaction& txn,
                const std::function<void(const LeafOutcome&)>& on_leaf, Stop& stop,
                const std::function<void(const LeafOutcome&)>& finished) {
    module_tree::ModuleTree& tree = runner.tree;
    for (const auto& path : run.plan.order) {
        const deltabrief::LeafReport* report = run.plan.reports.find(path);
        if (!report || path.empty()) continue;
        std::vector<std::string> ids;
        if (const auto* node = module_tree::node_at(tree, path)) ids = module_tree::components_of(*node);
        const std::size_t calls_before = run.record.calls.size();
        const std::size_t verdicts_before = run.record.verdicts.size();
        const std::string stem = report->page();
        const pagescribe::WriteRoles* planned = run.plan.write_roles.find(path);
        deltabrief::LeafReport rest = *report;
        runner.in_parts = {};
        if (const update_progress::PartsDone* parts = txn.progress().parts_done.find(path)) {
            rest = parts->rest_of(*report);
            runner.in_parts.resumed = parts->verdicts;
        }
        runner.in_parts.part_done = [&txn, &path](const deltabrief::LeafReport& part,
                                                  const pagescribe::VerdictMap& so_far) {
            txn.part_done(path, part, so_far);
        };
        const bool ran = run_unless_stopped(stop, [&] {
            runner.run(rest,
                       planned ? write_roles::existing(*planned, runner.docs_dir, stem)
                               : pagescribe::WriteRoles{{stem, {write_roles::ROLE_LEAF}}},
                       ids);
        });
        runner.in_parts = {};
        if (!ran) {
            LeafOutcome outcome;
            outcome.path = path;
            outcome.mode = report->mode;
            outcome.not_done = stop.reason;
            if (on_leaf) on_leaf(outcome);
            run.leaves.push_back(std::move(outcome));
            continue;
        }
        LeafOutcome outcome = outcome_of(run.record, calls_before, verdicts_before, *report);
        if (!outcome.failed() && finished) finished(outcome);
        if (on_leaf) on_leaf(outcome);
        run.leaves.push_back(std::move(outcome));
    }
}

// With related pages not handed to the agent, the leaves' runs removed the
// pages of their ancestors; each module that is still in the tree gets its
// page written anew, deepest first and the overview last, as `generate`
// orders them. A failure counts against the leaf whose run removed it.
void regenerate_invalidated(UpdateRun& run, pagescribe::PageScribeRunner& runner,
                            const std::function<void(const LeafOutcome&)>& on_leaf) {
    std::map<std::string, std::string> removed_by;  // page stem -> leaf whose run removed it
    for (const auto& v : run.record.verdicts)
        if (v.verdict == "delete" && v.reason == pagescribe::REASON_ANCESTOR) removed_by.emplace(v.page, v.leaf);
    if (removed_by.empty()) return;
    module_tree::ModuleTree& tree = runner.tree;
    for (const auto& path : doc_generator::run_order(tree)) {
        const std::string stem = module_tree::page_stem(path);
        const auto by = removed_by.find(stem);
        if (by == removed_by.end() || pagestore::page_exists(runner.docs_dir, stem)) continue;
        std::vector<std::string> ids;
        if (!path.empty())
            if (const auto* node = module_tree::node_at(tree, path)) ids = module_tree::components_of(*node);
        const std::size_t calls_before = run.record.calls.size();
        const std::size_t verdicts_before = run.record.verdicts.size();
        runner._regenerate_leaf(stem, path, ids, REASON_ANCESTOR_REGENERATED);
        deltabrief::LeafReport as_module(path);
        as_module.mode = leaf_mode::Mode::regenerate;
        LeafOutcome outcome = outcome_of(run.record, calls_before, verdicts_before, as_module);
        if (outcome.failed())
            for (auto& leaf : run.leaves)
                if (!leaf.path.empty() && leaf.path.back() == by->second)
                    leaf.errors.push_back(stem + ": " + outcome.errors.front());
        if (on_leaf) on_leaf(outcome);
        run.regenerated.push_back(std::move(outcome));
    }
}

// The fall-back: every module of the repaired tree written anew by the
// module agent, in the order `generate` runs them (children first, the
// overview last), each a line of its own.
void rebuild_all(UpdateRun& run, pagescribe::PageScribeRunner& runner, update_transaction::UpdateTransaction& txn,
                 const std::function<void(const LeafOutcome&)>& on_leaf, Stop& stop,
                 const std::vector<update_plan::LeafPath>& modules) {
    module_tree::ModuleTree& tree = runner.tree;
    std::set<std::string> failed;
    for (const auto& path : modules) {
        const std::string stem = module_tree::page_stem(path);
        std::vector<std::string> ids;
        if (!path.empty())
            if (const auto* node = module_tree::node_at(tree, path)) ids = module_tree::components_of(*node);
        const std::size_t calls_before = run.record.calls.size();
        const std::size_t verdicts_before = run.record.verdicts.size();
        deltabrief::LeafReport as_module(path);
        as_module.mode = leaf_mode::Mode::rebuild;
        if (!run_unless_stopped(stop, [&] { runner._regenerate_leaf(stem, path, ids, REASON_FULL_REBUILD); })) {
            LeafOutcome outcome;
            outcome.path = path;
            outcome.mode = leaf_mode::Mode::rebuild;
            outcome.not_done = stop.reason;
            if (on_leaf) on_leaf(outcome);
            run.leaves.push_back(std::move(outcome));
            continue;
        }
        LeafOutcome outcome = outcome_of(run.record, calls_before, verdicts_before, as_module);
        if (outcome.failed()) failed.insert(stem);
        if (on_leaf) on_leaf(outcome);
        run.leaves.push_back(std::move(outcome));
    }
    // A stopped first run of a rebuild is undone whole (rolled back): the
    // old tree goes back, and with it every old page. A resumed one keeps
    // what its runs wrote: the tree on disk is the repaired one.
    if (stop && !run.plan.resumed) return;
    for (const auto& outcome : run.leaves)
        if (!outcome.not_done.empty()) failed.insert(module_tree::page_stem(outcome.path));
    txn.settle_pages(run.record, tree, failed);
    // Recorded with the rest of the run when it commits.
    for (const auto& outcome : run.leaves)
        if (!outcome.failed()) txn.progress().done.push_back(outcome.path);
}

// A fresh plan made because the record there could not be used: its first
// line says why (and that a run sets it aside), and what the tree on disk
// placed besides stays placed.
void note_unusable_record(update_plan::UpdatePlan& plan, const update_progress::Start& start,
                          const module_tree::ModuleTree& tree_on_disk, const graph::ComponentGraph& new_graph,
                          bool set_aside) {
    if (start.unusable.empty()) return;
    plan.steps.insert(plan.steps.begin(), start.unusable_line(set_aside));
    plan.record_unusable = true;
    if (update_progress::keep_placements(plan.repair.tree, tree_on_disk, new_graph) > 0)
        plan.unowned =
            update_plan::still_unowned(plan.unowned, plan.diff, new_graph, module_tree::owner_map(plan.repair.tree));
}

// How many of `ids` a module of `tree` holds: added to it by hand since
// the last update left them out, their module's page documents them now.
std::size_t held_by_modules(const std::vector<std::string>& ids, const module_tree::ModuleTree& tree) {
    if (ids.empty()) return 0;
    const module_tree::OwnerMap owners = module_tree::owner_map(tree);
    return static_cast<std::size_t>(std::count_if(
        ids.begin(), ids.end(), [&](const std::string& cid) { return module_tree::find_owner(owners, cid) != nullptr; }));
}

// A plan from the graph the docs document to itself documents only what the
// last update left owned by no module: its first line says so. When a
// module holds some of them now and not all, it says how many, so the
// count agrees with the components the plan names as owned by no module.
void note_placing(update_plan::UpdatePlan& plan, const docs_facts::DocsFacts& docs, const graph::GraphFile& old_file,
                  const graph::GraphFile& new_file) {
    if (old_file.digest() != new_file.digest() || docs.documented_graph() != new_file.digest()) return;
    plan.placing = true;
    const std::vector<std::string>& ids = docs.left_out(new_file).ids;
    const std::size_t held = held_by_modules(ids, docs.tree());
    std::string line = "The docs already document " + new_file.path() + " (graph digest " +
                       new_file.digest().substr(0, 12) + "): the update documents only the " +
                       common::counted(static_cast<int64_t>(ids.size()), "component", "components") +
                       " the last update left owned by no module";
    if (held > 0 && held < ids.size())
        line += " (" + std::to_string(held) + (held == 1 ? " of them is in a module now)" : " of them are in modules now)");
    plan.steps.insert(plan.steps.begin(), std::move(line));
}

// The plan of an update from `start`: the rest of a stopped update
// (`progress`, its record: what it left owned by no module given its chance
// with the routing agent, when it is asked for now), or a fresh plan.
// `set_aside`: a record there that cannot be used is set aside (a run), or
// would be (a plan shown).
update_plan::UpdatePlan plan_from_start(const update_progress::Start& start, update_progress::UpdateProgress* progress,
                                        bool set_aside, const docs_facts::DocsFacts& docs,
                                        const graph::GraphFile& old_file, const graph::GraphFile& new_file,
                                        const options::UpdateOptions& opts, std::size_t budget,
                                        const branchmend::OrphanRouter& route_orphans,
                                        const recluster::Complete& ask_model) {
    if (progress) {
        if (opts.use_routing_agent && !progress->unowned.empty())
            update_progress::place_unowned(*progress, new_file.graph(), route_orphans);
        return update_progress::resume_plan(*progress, docs.path(), old_file, new_file, opts);
    }
    auto plan = update_plan::plan_update(docs, old_file, new_file, opts, route_orphans, ask_model, budget,
                                         &start.plan_from);
    note_unusable_record(plan, start, docs.tree(), new_file.graph(), set_aside);
    note_placing(plan, docs, old_file, new_file);
    return plan;
}

// How a plan is made with a routing callable and a model to ask.
using MakePlan = std::function<update_plan::UpdatePlan(const branchmend::OrphanRouter& route_orphans,
                                                       const recluster::Complete& ask_model)>;

// What the first plan's own model calls need, handed to the caller before
// any model call (a run refuses a budget there).
using FirstPlan = std::function<void(update_plan::UpdatePlan& first, prompt_floor::Floor needs)>;

// The backend of a runner that only measures prompts: it runs no agent.
class MeasuresPromptsOnly final : public backend::LLMBackend {
public:
    void run_module_agent_on(module_tree::ModuleTree&, const std::string&, const graph::ComponentGraph&,
                             const std::vector<std::string>&, const std::vector<std::string>&,
                             const std::string&) override {
        refuse();
    }
    backend::AgentReply run_update_agent(const std::string&, const std::string&,
                                         const backend::LoreWickDeps&) override {
        refuse();
    }

private:
    [[noreturn]] static void refuse() { throw common::RuntimeError("a runner that measures prompts runs no agent"); }
};

// What the edit prompts of the plan's active leaves need, with its changes
// and pages, as their runs build them (a full rebuild edits none).
prompt_floor::Floor leaf_floor(update_plan::UpdatePlan& plan, const config::Config& config,
                               const std::string& docs_dir, const graph::ComponentGraph& graph,
                               const options::UpdateOptions& opts) {
    if (plan.full_rebuild) return {};
    MeasuresPromptsOnly measures;
    records::UpdateRecord unwritten;
    const pagescribe::PageScribeRunner planned(config, measures, docs_dir, graph, plan.repair.tree, plan.diff, opts,
                                               unwritten);
    return prompt_floor::leaf_prompts(plan, planned);
}

// The refusal of a budget below what a prompt of the run needs whatever is
// cut, made on the first plan, before any model call, naming a budget that
// fits them all: the fixed text of every module's prompts, the first plan's
// own calls (`needs`: routing, re-clustering) and each active leaf's edit
// prompts. A run and a plan shown both check here: a plan refuses the
// budget its run would refuse.
FirstPlan budget_floor_check(const config::Config& config, std::string docs_dir, const graph::GraphFile& new_file,
                             const options::UpdateOptions& opts) {
    return [&config, docs_dir = std::move(docs_dir), &new_file, &opts](update_plan::UpdatePlan& first,
                                                                      prompt_floor::Floor needs) {
        prompt_floor::Floor floor = prompt_floor::frames(config, first.repair.tree, new_file.graph());
        floor.raise_to(needs);
        floor.raise_to(leaf_floor(first, config, docs_dir, new_file.graph(), opts));
        prompt_floor::check(std::move(floor), config::prompt_budget_tokens(config));
    };
}

// A plan, and whether it was made again with the routing agent's share.
struct SharedPlan {
    update_plan::UpdatePlan plan;
    bool again = false;
};

// The plan a run works through, made as the run makes it: first with
// stand-ins for `route_orphans` and `ask_model` that note what the plan
// asks them and answer nothing (`first_made`, when given, sees that plan);
// then, when it asked the routing agent, again, the routing agent asked
// about no more of the components to place than its share at the budget
// of `config` (prompt_floor::PlanningCalls::within_share). The plan then
// says what it was asked about, what the rules placed beside what an
// earlier batch placed, and what waits for a later run. A run and a plan
// shown both make their batches here.
SharedPlan plan_within_share(const MakePlan& make, const branchmend::OrphanRouter& route_orphans,
                             const recluster::Complete& ask_model, const config::Config& config,
                             const graph::GraphFile& new_file, const options::UpdateOptions& opts,
                             const FirstPlan& first_made) {
    const std::size_t budget = config::prompt_budget_tokens(config);
    prompt_floor::PlanningCalls planning;
    SharedPlan out{make(planning.router_for(route_orphans), planning.model_for(ask_model)), false};
    prompt_floor::Floor needs = planning.needs(out.plan, config, new_file.graph(), opts);
    if (first_made) first_made(out.plan, std::move(needs));
    out.plan.routing_budget = budget;
    if (!planning.asked()) return out;
    out.plan = make(planning.within_share(route_orphans, budget), ask_model);
    out.again = true;
    update_plan::UpdatePlan& plan = out.plan;
    plan.routing_budget = budget;
    // A resumed run keeps what its first run left for later.
    const auto& left = planning.left_for_later();
    plan.routing_left.insert(left.begin(), left.end());
    plan.routing_asked = planning.asked_within_share();
    plan.routing_beside = planning.placed_beside();
    plan.routing_room = planning.no_room_after(plan, config, new_file.graph(), budget);
    return out;
}

// The incremental road: the leaves in update order, each recorded as it
// finishes, then the ancestor pages the legacy invalidation removed.
void update_leaves(UpdateRun& run, pagescribe::PageScribeRunner& runner, update_transaction::UpdateTransaction& txn,
                   const std::function<void(const LeafOutcome&)>& on_leaf, Stop& stop) {
    run_leaves(run, runner, txn, on_leaf, stop,
               [&](const LeafOutcome& outcome) { txn.leaf_done(outcome.path, runner.tree); });
    if (stop) return;
    regenerate_invalidated(run, runner, on_leaf);
    // A leaf whose invalidated ancestor was not written anew failed after
    // all: the next run does it again.
    std::vector<update_plan::LeafPath>& done = txn.progress().done;
    for (const auto& leaf : run.leaves)
        if (leaf.failed()) done.erase(std::remove(done.begin(), done.end(), leaf.path), done.end());
}

// A run that was not stopped ends here. After every leaf succeeded: links
// repaired and added across the folder, and the folder marked as
// documenting the new graph, unless the pass left a page it could not write
// (that page may still link a removed one) or components wait for the
// routing agent; the record then goes.
void close_update(UpdateRun& run, update_transaction::UpdateTransaction& txn, const config::Config& config,
                  const std::string& docs_dir, const graph::GraphFile& new_file, const module_tree::ModuleTree& tree) {
    const graph::ComponentGraph& new_graph = new_file.graph();
    // A module run may record sub-modules in the tree: what the tree lists
    // at the end is what the pages document.
    run.plan.unowned =
        update_plan::still_unowned(run.plan.unowned, run.plan.diff, new_graph, module_tree::owner_map(tree));
    run.record.unowned.clear();
    for (const auto& u : run.plan.unowned) run.record.unowned.push_back(u.component_id);
    txn.record_unowned(run.plan.unowned);
    if (run.failed()) {
        // The rebuild removed the pages of modules that are gone, while a
        // failed module kept its old page: the pass repairs the links of
        // every page there is, so none points at a removed one. The graph
        // stays unrecorded: a page is missing or out of date.
        if (run.plan.full_rebuild) run.crosslink = crosslinker::crosslink_docs(docs_dir, tree, &new_graph);
        return;
    }
    run.crosslink = crosslinker::crosslink_docs(docs_dir, tree, &new_graph);
    // Components the routing agent may still place are documented by no
    // page yet: the docs do not document the new graph, and the next update
    // asks the agent again.
    if (run.plan.waits_for_placement()) return;
    // A page the pass could not write may still link a removed one.
    if (!run.crosslink->complete()) return;
    // What is left owned by no module stays listed: a later update places
    // it, or finds it placed by hand, and has its module's page document it.
    docs_metadata::record_generation(docs_dir, pageplan::config_layout(config), new_file.digest(), run.record.unowned);
    txn.finish();
}

}  // namespace

std::string LeafOutcome::line() const {
    std::string where;
    for (std::size_t i = 0; i < path.size(); ++i) where += (i ? "/" : "") + path[i];
    if (path.empty()) where = module_tree::page_stem(path);
    where += " (" + std::string(leaf_mode::mode_name(mode)) + ")";
    if (!not_done.empty()) return where + ": not done: " + not_done;
    if (failed()) {
        std::string out = where + ": failed: " + errors.front();
        return out;
    }
    std::string out = where + ": ok";
    for (std::size_t i = 0; i < verdicts.size(); ++i) out += (i ? ", " : "; ") + verdicts[i];
    return out;
}

bool UpdateRun::failed() const {
    for (const auto& leaf : leaves)
        if (leaf.failed()) return true;
    return false;
}

std::vector<std::string> UpdateRun::failed_modules() const {
    std::vector<std::string> out;
    for (const auto& leaf : leaves)
        if (leaf.failed()) out.push_back(leaf.path.empty() ? module_tree::page_stem(leaf.path) : common::join(leaf.path, "/"));
    return out;
}

DocumentedGraph documented_graph(const docs_facts::DocsFacts& docs, const graph::GraphFile& old_graph,
                                 const graph::GraphFile& new_graph) {
    DocumentedGraph out;
    out.old_digest = old_graph.digest();
    out.new_digest = new_graph.digest();
    out.documented = docs.documented_graph();
    return out;
}

bool places_left_out(const docs_facts::DocsFacts& docs, const graph::GraphFile& new_graph,
                     const options::UpdateOptions& opts) {
    const std::vector<std::string>& left = docs.left_out(new_graph).ids;
    if (left.empty()) return false;
    return opts.use_routing_agent || held_by_modules(left, docs.tree()) > 0;
}

const graph::GraphFile& update_from(const docs_facts::DocsFacts& docs, const graph::GraphFile& old_graph,
                                    const graph::GraphFile& new_graph, const options::UpdateOptions& opts,
                                    bool force) {
    return !force && documented_graph(docs, old_graph, new_graph).at_new() && places_left_out(docs, new_graph, opts)
               ? new_graph
               : old_graph;
}

update_plan::UpdatePlan nothing_plan(const docs_facts::DocsFacts& docs, const graph::GraphFile& new_graph,
                                     const options::UpdateOptions& opts) {
    update_plan::UpdatePlan plan;
    plan.nothing_to_do = true;
    // Still named: what the last update left owned by no module, with the
    // remedies (the graph is read for which ids are components, not for
    // their files).
    const docs_facts::LeftOut& left = docs.left_out(new_graph);
    for (const auto& cid : left.ids) plan.unowned.push_back({cid, ""});
    plan.left_out_dropped = left.dropped;
    plan.repair = branchmend::RepairResult(docs.tree());
    update_plan::finish_plan(plan, {}, opts, false);
    plan.steps.push_back("Nothing to update: the docs already document " + new_graph.path() + " (graph digest " +
                         new_graph.digest().substr(0, 12) + ")");
    return plan;
}

update_plan::UpdatePlan finish_nothing_to_update(const docs_facts::DocsFacts& docs, const graph::GraphFile& new_graph,
                                                 const options::UpdateOptions& opts) {
    update_progress::clear_reached(docs.path(), new_graph.digest());
    return nothing_plan(docs, new_graph, opts);
}

update_plan::UpdatePlan plan_now(const docs_facts::DocsFacts& docs, const graph::GraphFile& given_old,
                                 const graph::GraphFile& new_graph, const options::UpdateOptions& opts, bool force,
                                 std::size_t budget_tokens) {
    const std::string& docs_dir = docs.path();
    const graph::GraphFile& old_graph = update_from(docs, given_old, new_graph, opts, force);
    const DocumentedGraph documented = documented_graph(docs, old_graph, new_graph);
    if (documented.at_new() && !force && !places_left_out(docs, new_graph, opts)) {
        // With the routing agent, a share of nothing to place, at the budget.
        update_plan::UpdatePlan nothing = nothing_plan(docs, new_graph, opts);
        nothing.routing_budget = budget_tokens;
        return nothing;
    }
    update_progress::Start start =
        update_progress::start_from(docs_dir, documented.old_digest, documented.new_digest, docs.tree(), &new_graph);
    update_progress::UpdateProgress* progress = start.progress ? &*start.progress : nullptr;
    // A plan asks no model, whatever it is handed.
    const MakePlan make = [&](const branchmend::OrphanRouter& route_orphans, const recluster::Complete&) {
        return plan_from_start(start, progress, /*set_aside=*/false, docs, old_graph, new_graph, opts,
                               budget_tokens, route_orphans, {});
    };
    // The plan as the command's run makes it at the budget, refused where
    // the run refuses before its first model call. The routing agent's
    // batches: its calls answered by a stand-in that places nothing. The
    // model, which the run asks to split grown leaves, is asked nothing
    // (it is named only so that the share and the floor keep room for the
    // split requests).
    config::Config config;
    config.layout = docs.layout();
    config.prompt_budget_tokens = static_cast<int>(budget_tokens);
    const recluster::Complete run_asks_model = [](const std::string&) { return std::optional<std::string>(); };
    const branchmend::OrphanRouter router = opts.use_routing_agent ? routing_agent::plan_router() : nullptr;
    auto plan = plan_within_share(make, router, run_asks_model, config, new_graph, opts,
                                  budget_floor_check(config, docs_dir, new_graph, opts))
                    .plan;
    plan.routing_unasked = opts.use_routing_agent;
    return plan;
}

UpdateRun run_update(backend::LLMBackend& backend, const config::Config& config, const docs_facts::DocsFacts& docs,
                     const graph::GraphFile& old_file, const graph::GraphFile& new_file,
                     const options::UpdateOptions& opts, const std::function<void(const LeafOutcome&)>& on_leaf,
                     const std::function<void(const update_plan::UpdatePlan&)>& on_plan,
                     const branchmend::OrphanRouter& route_orphans, const recluster::Complete& ask_model) {
    const std::string& docs_dir = docs.path();
    // Before the first model call, not after the last leaf.
    docs.check_recordable();
    // A list of left-out components that is not one of ids is refused here,
    // before the plan and any model call.
    docs.left_unowned();
    const std::size_t budget = config::prompt_budget_tokens(config);
    UpdateRun run;
    // An update of the same graphs that stopped goes on where it stopped;
    // any other record is set aside, and the update plans afresh from the
    // tree as it stood before the run that wrote it.
    update_transaction::UpdateTransaction txn(
        docs, update_progress::start_from(docs_dir, old_file.digest(), new_file.digest(), docs.tree(), &new_file));
    try {
        // A budget below what a prompt of the run needs whatever is cut is
        // refused before any model call, naming one that fits them all: the
        // plan is made first with stand-ins that note what it would ask the
        // routing agent and the model, and answer nothing. The routing
        // agent is then asked about as many components as the prompts after
        // it have room for; the rest wait for a later run.
        const update_progress::Start& start = txn.start();
        const MakePlan make = [&](const branchmend::OrphanRouter& route, const recluster::Complete& model) {
            return plan_from_start(start, start.progress ? &txn.progress() : nullptr, /*set_aside=*/true, docs,
                                   old_file, new_file, opts, budget, route, model);
        };
        SharedPlan shared = plan_within_share(make, route_orphans, ask_model, config, new_file, opts,
                                              budget_floor_check(config, docs_dir, new_file, opts));
        run.plan = std::move(shared.plan);
        // The answers placed components and split leaves: their prompts
        // are held to the budget too.
        if (shared.again)
            prompt_floor::check(leaf_floor(run.plan, config, docs_dir, new_file.graph(), opts), budget);
    } catch (const common::Interruption&) {
        // A signal during the routing or re-clustering call: no page and no
        // tree has been touched yet, so the run ends here as a stopped one,
        // and the caller reports it and writes its record.
        run.interrupted = true;
        return run;
    }
    if (on_plan) on_plan(run.plan);
    module_tree::ModuleTree& tree = run.plan.repair.tree;
    // The modules a rebuild writes, in the order `generate` writes them.
    const std::vector<update_plan::LeafPath> modules =
        !run.plan.full_rebuild ? std::vector<update_plan::LeafPath>{}
        : run.plan.resumed     ? run.plan.order
                               : doc_generator::run_order(tree);
    txn.begin(run.plan, modules);
    pagescribe::PageScribeRunner runner(config, backend, docs_dir, new_file.graph(), tree, run.plan.diff, opts,
                                        run.record);
    Stop stop;
    if (run.plan.full_rebuild)
        rebuild_all(run, runner, txn, on_leaf, stop, modules);
    else
        update_leaves(run, runner, txn, on_leaf, stop);
    run.usage_limit_minutes = stop.usage_limit_minutes;
    run.interrupted = stop.interrupted;
    // A stopped first run of a rebuild keeps no tree: its pages still follow
    // the old tree, which goes back, and the next update plans it again. A
    // stopped incremental update, or a resumed rebuild, keeps the repaired
    // tree and its record: the next one does the leaves not done.
    if (stop && run.plan.full_rebuild && !run.plan.resumed) {
        txn.rollback();
        return run;
    }
    // A resumed update finds the tree its first run saved.
    run.tree_saved = txn.commit(tree, !stop && run.failed()) || run.plan.resumed;
    if (stop) return run;
    close_update(run, txn, config, docs_dir, new_file, tree);
    return run;
}

}  // namespace lorewick::updater::leaf_updates
