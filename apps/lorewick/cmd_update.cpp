// lorewick update DOCS --old OLD.json --new NEW.json --plan [--json]
// [--option NAME=VALUE ...]: the plan of an incremental update of the docs
// (graph diff, repaired module tree, effective owners, one change report per
// leaf, the active leaves in update order and the fall-back ratios). Running
// the leaf updates needs the documentation backend.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "apps/lorewick/command.hpp"
#include "common/json.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"

namespace lorewick::app {
namespace {

namespace options = updater::options;

struct UpdateArgs {
    std::string docs;
    std::string old_graph;
    std::string new_graph;
    bool plan = false;
    bool json = false;
    std::vector<std::string> options;
};

int run_update(const UpdateArgs& args) {
    options::UpdateOptions opts;
    for (const auto& assignment : args.options) options::apply_assignment(opts, assignment);
    if (!args.plan) {
        std::cerr << "lorewick update: running the leaf updates needs the documentation backend, which is not "
                     "built yet; use --plan to print the update plan\n";
        return 1;
    }
    const auto plan = updater::update_plan::plan_update(args.docs, args.old_graph, args.new_graph, opts);
    if (args.json)
        std::cout << common::dumps_pretty(plan.to_dict()) << "\n";
    else
        std::cout << plan.to_text(args.docs);
    return 0;
}

const Register update_command{Command{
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
            ->allow_extra_args(false)
            ->check(accepted_by([](const std::string& assignment) {
                options::UpdateOptions scratch;
                options::apply_assignment(scratch, assignment);
            }));
        return [args] { return run_update(*args); };
    },
}};

}  // namespace
}  // namespace lorewick::app
