#include "lorewick/src/be/doc_generator.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/file_manager.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::doc_generator {

namespace {

using common::ordered_json;

std::string joined(const std::vector<std::string>& path, const std::string& overview) {
    if (path.empty()) return overview;
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "/" : "") + path[i];
    return out;
}

ordered_json load_tree(const std::string& docs_dir) {
    auto tree = file_manager::load_json(common::paths::join(docs_dir, config::MODULE_TREE_FILENAME));
    if (!tree) throw common::ValueError("no module tree in " + docs_dir);
    if (!tree->is_object()) throw common::TypeError("the module tree of " + docs_dir + " is not an object");
    return *tree;
}

// The page stem of the module at `path` ("overview" for the root).
std::string page_name(const std::vector<std::string>& path) {
    return path.empty() ? config::OVERVIEW_FILENAME.substr(0, config::OVERVIEW_FILENAME.size() - 3) : path.back();
}

// "4.2s", "1m 05s", "2h 03m 09s"
std::string elapsed_text(double seconds) {
    if (seconds < 60) return fmt::format("{:.1f}s", seconds);
    const long whole = static_cast<long>(seconds);
    if (whole < 3600) return fmt::format("{}m {:02}s", whole / 60, whole % 60);
    return fmt::format("{}h {:02}m {:02}s", whole / 3600, whole / 60 % 60, whole % 60);
}

// Every token a run's usage counts: input, output, cache read and write.
long tokens_of(const ordered_json& usage) {
    long total = 0;
    if (!usage.is_object()) return total;
    for (const char* key : {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"})
        if (auto it = usage.find(key); it != usage.end() && it->is_number_integer()) total += it->get<long>();
    return total;
}

ordered_json cost_json(const std::optional<double>& cost) { return cost ? ordered_json(*cost) : ordered_json(nullptr); }

}  // namespace

std::string ModuleOutcome::line() const {
    const std::string where = fmt::format("[{}/{}] {}", index, count, joined(path, name + " (overview)"));
    if (status == "failed") return where + ": failed: " + error;
    if (status == "skipped") return where + ": skipped (page exists)";
    std::string out = fmt::format("{}: {} (turns {}, tool calls {}", where,
                                  status == "no page" ? "no page written" : "written", turns, tool_calls);
    if (cost_usd) out += fmt::format(", cost ${:.4f}", *cost_usd);
    return out + ")";
}

ordered_json ModuleOutcome::to_json() const {
    ordered_json out{{"type", "module"},   {"index", index},       {"count", count},
                     {"module", joined(path, "")}, {"name", name}, {"status", status},
                     {"turns", turns},     {"tool_calls", tool_calls}, {"tokens", tokens},
                     {"cost_usd", cost_json(cost_usd)}, {"seconds", seconds}};
    if (status == "failed") out["error"] = error;
    return out;
}

std::string Totals::line() const {
    return fmt::format("Totals: pages {} written, {} skipped, {} missing; {} turns, {} tool calls, {} tokens, "
                       "cost ${:.4f}; elapsed {}",
                       written, skipped, missing, turns, tool_calls, tokens, cost_usd.value_or(0.0),
                       elapsed_text(seconds));
}

ordered_json Totals::to_json() const {
    return ordered_json{{"type", "totals"}, {"written", written},   {"skipped", skipped},
                        {"failed", failed}, {"missing", missing},   {"turns", turns},
                        {"tool_calls", tool_calls}, {"tokens", tokens}, {"cost_usd", cost_json(cost_usd)},
                        {"seconds", seconds}};
}

namespace {

void add_to(Totals& totals, const ModuleOutcome& m) {
    if (m.status == "written") ++totals.written;
    if (m.status == "skipped") ++totals.skipped;
    if (m.status == "failed") ++totals.failed;
    totals.turns += m.turns;
    totals.tool_calls += m.tool_calls;
    totals.tokens += m.tokens;
    if (m.cost_usd) totals.cost_usd = totals.cost_usd.value_or(0.0) + *m.cost_usd;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::vector<std::vector<std::string>> run_order(const ordered_json& module_tree) {
    std::vector<std::vector<std::string>> pre;
    module_tree::walk(module_tree, [&](const module_tree::LeafPath& path, const ordered_json&) {
        if (std::all_of(path.begin(), path.end(), [](const std::string& n) { return common::paths::is_safe_component(n); }))
            pre.push_back(path);
    });
    // Children before their parent: a stable sort by depth, deepest first,
    // keeps siblings in tree order.
    std::stable_sort(pre.begin(), pre.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    pre.emplace_back();
    return pre;
}

GenerateResult generate(krobridge::KroBridge& backend, const std::string& docs_dir_in,
                        const graph::ComponentGraph& graph,
                        const std::function<void(const ModuleOutcome&)>& on_module) {
    const std::string docs_dir = common::paths::abspath(docs_dir_in);
    const std::string repo_name = common::paths::basename(backend._repo_root);
    const auto started = std::chrono::steady_clock::now();
    GenerateResult result;
    // The tree as the latest run left it: a run may record sub-modules.
    ordered_json current = load_tree(docs_dir);
    const auto order = run_order(current);
    for (const auto& path : order) {
        const auto module_started = std::chrono::steady_clock::now();
        ModuleOutcome outcome;
        outcome.index = result.modules.size() + 1;
        outcome.count = order.size();
        outcome.path = path;
        outcome.name = path.empty() ? repo_name : path.back();
        std::vector<std::string> ids;
        if (const ordered_json* node = module_tree::node_at(current, path)) ids = module_tree::components_of(*node);
        try {
            ordered_json after = backend.run_module_agent(outcome.name, graph, ids, path, docs_dir);
            if (after.is_object()) current = std::move(after);
            if (backend.last_counters) {
                // A run may complete without writing the page (a denied
                // tool, an agent that gave up): not reported as written.
                outcome.status = pageplan::find_doc(docs_dir, page_name(path), current) ? "written" : "no page";
                outcome.turns = backend.last_counters->turns;
                outcome.tool_calls = backend.last_counters->tool_calls;
                if (backend.last_usage) outcome.tokens = tokens_of(*backend.last_usage);
                if (backend.last_usage && backend.last_usage->is_object() && backend.last_usage->contains("cost_usd") &&
                    (*backend.last_usage)["cost_usd"].is_number())
                    outcome.cost_usd = (*backend.last_usage)["cost_usd"].get<double>();
            } else {
                outcome.status = "skipped";
            }
        } catch (const std::exception& e) {
            outcome.status = "failed";
            outcome.error = common::kind_of(e) + ": " + e.what();
        }
        outcome.seconds = seconds_since(module_started);
        add_to(result.totals, outcome);
        if (on_module) on_module(outcome);
        result.modules.push_back(std::move(outcome));
    }

    const ordered_json& tree = current;
    for (const auto& path : run_order(tree)) {
        if (!pageplan::find_doc(docs_dir, page_name(path), tree))
            result.missing.push_back(path.empty() ? config::OVERVIEW_FILENAME
                                                  : pageplan::module_doc_relpath(path, pageplan::config_layout(backend._config)));
    }
    if (result.missing.empty()) result.crosslink = crosslinker::crosslink_docs(docs_dir, tree, &graph);
    result.totals.missing = static_cast<long>(result.missing.size());
    result.totals.seconds = seconds_since(started);
    return result;
}

}  // namespace lorewick::doc_generator
