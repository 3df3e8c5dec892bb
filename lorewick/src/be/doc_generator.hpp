#pragma once
// Writes the pages of a docs folder's module tree through the documentation
// backend: one module run per module, children before their parent, the
// repository overview last; then one cross-linking pass over the pages that
// exist (unless the runs were stopped). A module whose page exists is skipped, so a second run starts no
// agent. A failed module is reported and the next one proceeds. The usage
// limit stops the runs: no later module run is started. An interruption (a
// signal recorded by common::interrupt, or a run that was interrupted)
// stops them too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json_fwd.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/krobridge.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::doc_generator {

// What became of one module's run.
enum class ModuleStatus {
    skipped,  // its page exists
    written,
    no_page,  // the run completed without writing the module's page
    failed,
    stopped,  // the usage limit or an interruption stopped the run; no later run was started
};
// The status as lines and JSON records name it: "skipped", "written",
// "no page", "failed", "stopped".
std::string_view status_name(ModuleStatus status);

struct ModuleOutcome {
    std::size_t index = 0;  // 1-based place in the run order
    std::size_t count = 0;  // runs in all
    std::vector<std::string> path;  // empty: the repository overview
    std::string name;
    ModuleStatus status = ModuleStatus::skipped;
    // Written by a sub-agent that the run of a parent module started.
    bool delegated = false;
    long turns = 0;
    long tool_calls = 0;
    long tokens = 0;  // input, output and cache tokens of the run
    // Of the run's priced turns; none when nothing of it was priced.
    std::optional<double> cost_usd;
    // "agent/model" when the run counted tokens for a pair without a rate.
    std::string unpriced;
    double seconds = 0;
    std::string error;  // "Kind: message" of a failed run; why a run stopped
    // Module runs not started because of the stop.
    std::size_t not_started = 0;

    // "[2/7] core/io: written (turns 3, tool calls 5, cost $0.0123)", or
    // "..., cost $0.0001 + turns with no rate for codex/gpt-5.5)", or, with
    // nothing priced, "..., cost unknown (no rate for codex/gpt-5.5))"
    std::string line() const;
    // {"type": "module", "index", "count", "module", "name", "status",
    //  "delegated", "turns", "tool_calls", "tokens", "cost_usd", "seconds"
    //  [, "error"][, "not_started"]}
    common::ordered_json to_json() const;
};

// What a whole run did, summed over its modules.
struct Totals {
    long written = 0;
    long skipped = 0;
    long failed = 0;
    long missing = 0;  // pages missing after the runs
    long runs = 0;     // agent runs that finished, delegated ones included
    long turns = 0;
    long tool_calls = 0;
    long tokens = 0;
    std::optional<double> cost_usd;  // none when no run reported a cost
    long unpriced_runs = 0;          // runs with turns no rate priced: cost_usd leaves those out
    double seconds = 0;

    // "Totals: pages 3 written, 1 skipped, 0 missing; 4 agent runs, 9 turns,
    // 14 tool calls, 5120 tokens, cost $0.0370; elapsed 1m 04s", the cost
    // "$0.0370 + 1 run without a rate" when some run had turns without a
    // rate, "unknown (4 runs without a rate)" when no run was priced
    std::string line() const;
    // {"type": "totals", "written", "skipped", "failed", "missing", "runs",
    //  "turns", "tool_calls", "tokens", "cost_usd", "unpriced_runs", "seconds"}
    common::ordered_json to_json() const;
};

struct GenerateResult {
    std::vector<ModuleOutcome> modules;
    // Modules whose page is missing after the runs (docs-relative page
    // paths they would have), in run order.
    std::vector<std::string> missing;
    // Of those, each at whose place something else stands, and what
    // ("not a regular file").
    std::map<std::string, std::string> missing_why;
    std::optional<crosslinker::CrossLinkReport> crosslink;
    Totals totals;
    // Set when the usage limit stopped the runs: minutes until it resets.
    std::optional<int64_t> usage_limit_minutes;
    // Set when an interruption stopped the runs.
    bool interrupted = false;

    bool stopped() const { return usage_limit_minutes.has_value() || interrupted; }
};

// A docs folder without a module tree file: there is nothing to generate.
class NoModuleTree : public common::ValueError {
public:
    using common::ValueError::ValueError;
};

// The docs folder's module tree, read and checked as every command reads
// one (module_tree::load_module_tree); NoModuleTree when there is no file,
// or only a link to none.
common::ordered_json read_module_tree(const std::string& docs_dir);
// The same file's text, read and refused as read_module_tree reads and
// refuses it up to reading the text as JSON (module_tree::read_tree_file,
// module_tree::check_tree_text), for a reader of its own.
std::string read_module_tree_text(const std::string& docs_dir);

// The runs of one docs folder, in order: every module of the tree in
// post-order (children first), then the overview (named after the
// repository folder).
std::vector<std::vector<std::string>> run_order(const common::ordered_json& module_tree);

// Generates the pages of `docs_dir` for the components of `graph`.
// `on_module` is told each outcome as it happens. The run's layout is
// recorded in the folder's metadata before the first module run; in a
// folder whose metadata file recorded no layout before, a page at either
// layout's place counts as the module's.
GenerateResult generate(krobridge::KroBridge& backend, const std::string& docs_dir, const graph::ComponentGraph& graph,
                        const std::function<void(const ModuleOutcome&)>& on_module = {});

}  // namespace lorewick::doc_generator
