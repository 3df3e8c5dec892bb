// lorewick diff OLD.json NEW.json: the component-level change set of two
// component graph files.
#include <algorithm>
#include <iostream>
#include <optional>
#include <vector>

#include "apps/lorewick/command.hpp"
#include "common/json.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::app {
namespace {

namespace options = updater::options;

// Command-line values for diff; the two tuning options stay text and unset unless given, so only
// the given ones override the UpdateOptions defaults.
struct DiffArgs {
    std::string old_path;
    std::string new_path;
    bool json = false;
    bool records = false;
    std::optional<std::string> tau_ren;
    std::optional<std::string> max_diff_tokens;
};

int run_diff(const DiffArgs& a) {
    namespace es = updater::edgeshift;
    options::UpdateOptions opts;
    // set_option parses the text here; the same call already ran on it through sets() while the
    // command line was read.
    if (a.tau_ren) options::set_option(opts, "tau_ren", *a.tau_ren);
    if (a.max_diff_tokens) options::set_option(opts, "max_diff_tokens", *a.max_diff_tokens);
    // Both graph files are loaded together and kept alive until process exit, as is the diff built
    // from them.
    const auto& graphs = kept_until_exit(graph::load_graph_pair(a.old_path, a.new_path));
    // Only --records shows the change records; the counts and the JSON
    // change set need the sets alone.
    const es::DiffScope scope = a.records ? es::DiffScope::with_records : es::DiffScope::sets_only;
    const es::EdgeShift& diff = kept_until_exit(es::diff_graphs(graphs.first, graphs.second, opts, scope));
    // With neither flag, only the per-class counts are printed, one "class: n" line each.
    if (!a.json && !a.records) {
        for (const auto& [cls, n] : diff.counts()) std::cout << cls << ": " << n << "\n";
        return 0;
    }
    // Both flags may be given: the pretty JSON change set comes first, then the record lines.
    if (a.json) std::cout << common::dumps_pretty(diff.to_dict()) << "\n";
    if (a.records) {
        std::vector<const es::ChangeRecord*> recs;
        // Pointers avoid copying the records; sorting them by component_id gives a fixed output
        // order whatever order the map iterates in.
        for (const auto& [id, rec] : diff.records) recs.push_back(&rec);
        std::sort(recs.begin(), recs.end(),
                  [](const auto* x, const auto* y) { return x->component_id < y->component_id; });
        for (const auto* rec : recs) std::cout << common::dumps(rec->to_dict()) << "\n";
    }
    return 0;
}

// The check of an option that sets the update option `name`.
CLI::Validator sets(const char* name) {
    // Each check applies the value to a throwaway UpdateOptions, so a value set_option would
    // refuse is refused while the command line is read, before any graph is loaded.
    return accepted_by([name](const std::string& value) {
        options::UpdateOptions scratch;
        options::set_option(scratch, name, value);
    });
}

const Register diff_command{Command{
    "diff",
    "Show what changed between two component graph files",
    [](CLI::App& app) -> std::function<int()> {
        // Shared so the returned action keeps the parsed values alive after setup returns.
        auto args = std::make_shared<DiffArgs>();
        app.add_option("old", args->old_path, "component graph file of the previous run")->required();
        app.add_option("new", args->new_path, "component graph file of the current run")->required();
        app.add_flag("--json", args->json, "print the change set as JSON");
        app.add_flag("--records", args->records, "print each change record as one JSON line, by component id");
        app.add_option("--tau-ren", args->tau_ren, "smallest body similarity of a rename, 0 to 1 (default 0.8)")
            ->check(sets("tau_ren"));
        app.add_option("--max-diff-tokens", args->max_diff_tokens,
                       "token budget of each stored diff, 0 for whole diffs (default 1500)")
            ->check(sets("max_diff_tokens"));
        return [args] { return run_diff(*args); };
    },
}};

}  // namespace
}  // namespace lorewick::app
