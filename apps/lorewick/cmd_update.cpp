// lorewick update DOCS --old OLD.json --new NEW.json --plan [--json]
// [--option NAME=VALUE ...]: diffs two component graphs, repairs the docs'
// module tree, closes ownership of untracked changes, builds one change report
// per leaf and prints the active leaves in update order with the fall-back
// ratios. Running the leaf updates needs the documentation backend.
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/lorewick/command.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/branchmend.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/ownership.hpp"
#include "lorewick/src/be/updater/tree.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::app {
namespace {

using common::ordered_json;
namespace updater = lorewick::updater;

struct UpdateArgs {
    std::string docs;
    std::string old_graph;
    std::string new_graph;
    bool plan = false;
    bool json = false;
    std::vector<std::string> options;
};

ordered_json paths_json(const std::vector<updater::tree::LeafPath>& paths) {
    ordered_json out = ordered_json::array();
    for (const auto& p : paths) out.push_back(updater::tree::path_json(p));
    return out;
}

// "own 2, up 1, entered 1" for the lists of a report that are not empty.
std::string report_summary(const updater::deltabrief::LeafReport& r) {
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
    if (r.reclustered) parts.push_back("reclustered");
    return common::join(parts, ", ");
}

int run_update(const UpdateArgs& args) {
    updater::options::UpdateOptions opts;
    for (const auto& assignment : args.options) {
        try {
            updater::options::apply_assignment(opts, assignment);
        } catch (const common::ValueError& e) {
            std::cerr << "lorewick update: --option " << assignment << ": " << e.what() << "\n";
            return 2;
        }
    }
    if (!args.plan) {
        std::cerr << "lorewick update: running the leaf updates needs the documentation backend, which is not "
                     "built yet; use --plan to print the update plan\n";
        return 1;
    }
    if (!common::files::is_dir(args.docs)) {
        std::cerr << "lorewick update: not a docs directory: " << args.docs << "\n";
        return 1;
    }
    const updater::tree::ModuleTree old_tree = pageplan::load_module_tree(args.docs);
    if (!old_tree.is_object() || old_tree.empty()) {
        std::cerr << "lorewick update: no module tree in " << args.docs << " (" << config::MODULE_TREE_FILENAME
                  << ")\n";
        return 1;
    }
    const auto [old_graph, new_graph] = graph::load_graph_pair(args.old_graph, args.new_graph);
    // Every component of the new graph is tracked.
    std::set<std::string> tracked;
    for (const auto& [id, node] : new_graph) tracked.insert(id);

    common::log::LogCapture steps;
    const updater::edgeshift::EdgeShift diff = updater::edgeshift::diff_graphs(old_graph, new_graph, opts);
    const updater::branchmend::RepairResult repair =
        updater::branchmend::repair_tree(old_tree, diff, new_graph, tracked, opts);
    const updater::ownership::Adoptions adoptions =
        updater::ownership::close_ownership(diff, old_tree, repair.tree, old_graph, new_graph, opts, {}, &repair);
    const updater::deltabrief::Reports reports = updater::deltabrief::build_reports(
        diff, old_tree, repair.tree, old_graph, new_graph, nullptr, repair, opts, {}, adoptions);
    const auto active = updater::deltabrief::active_set(reports);
    const auto ratios = updater::deltabrief::fallback_ratios(reports, repair.tree, repair);
    const auto order = updater::deltabrief::order_active(active, repair.tree, new_graph);

    if (args.json) {
        ordered_json out = ordered_json::object();
        out["change_set"] = diff.to_dict();
        out["repair"] = repair.to_dict();
        out["repaired_tree"] = repair.tree;
        ordered_json adopted = ordered_json::object();
        for (const auto& [id, adoption] : adoptions) adopted[id] = adoption.to_dict();
        out["adoptions"] = std::move(adopted);
        ordered_json reps = ordered_json::object();
        for (const auto& [path, report] : reports) reps[updater::tree::path_key(path)] = report.to_dict();
        out["reports"] = std::move(reps);
        out["active"] = paths_json(active);
        out["fallback_ratios"] = ratios.to_dict();
        out["order"] = paths_json(order);
        std::cout << common::dumps_pretty(out) << "\n";
        return 0;
    }

    std::cout << "Update plan for " << args.docs << "\n";
    for (const auto& record : steps.records())
        if (record.level == spdlog::level::info && record.logger.rfind("lorewick.src.be.updater.", 0) == 0)
            std::cout << "  " << record.message << "\n";
    std::cout << "Active leaves in update order:\n";
    size_t n = 0;
    for (const auto& path : order) {
        const auto& report = reports.at(path);
        std::string key = updater::tree::path_key(path);
        std::string line = "  " + std::to_string(++n) + ". " + key;
        if (common::cp_len(key) < 24) line += std::string(24 - common::cp_len(key), ' ');
        line += " " + report.mode;
        std::string summary = report_summary(report);
        if (!summary.empty()) line += std::string(8 - std::min<size_t>(7, report.mode.size()), ' ') + summary;
        std::cout << line << "\n";
    }
    if (order.empty()) std::cout << "  (none)\n";
    std::cout << "Fall-back ratios: r_leaf " << common::format_fixed(ratios.r_leaf, 4) << ", r_tree "
              << common::format_fixed(ratios.r_tree, 4) << " (" << ratios.n_active << " active, " << ratios.n_leaves
              << " leaves, " << ratios.n_structural << " structural)\n";
    return 0;
}

const Register reg{Command{
    "update",
    "Plan an incremental update of the docs from an old and a new component graph",
    [](CLI::App& app) -> std::function<int()> {
        auto args = std::make_shared<UpdateArgs>();
        app.add_option("DOCS", args->docs, "The docs directory (with its module tree)")->required();
        app.add_option("--old", args->old_graph, "Component graph before the change")->required();
        app.add_option("--new", args->new_graph, "Component graph after the change")->required();
        app.add_flag("--plan", args->plan, "Print the update plan; run no agent");
        app.add_flag("--json", args->json, "Print the plan as one JSON object");
        app.add_option("--option", args->options, "Override an update option, NAME=VALUE (repeatable)")
            ->allow_extra_args(false);
        return [args] { return run_update(*args); };
    },
}};

}  // namespace
}  // namespace lorewick::app
