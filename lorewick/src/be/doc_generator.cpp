#include "lorewick/src/be/doc_generator.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/pricing.hpp"
#include "lorewick/src/be/docs_metadata.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/config.hpp"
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

// "4.2s", "1m 05s", "2h 03m 09s"
std::string elapsed_text(double seconds) {
    if (seconds < 60) return fmt::format("{:.1f}s", seconds);
    const long whole = static_cast<long>(seconds);
    if (whole < 3600) return fmt::format("{}m {:02}s", whole / 60, whole % 60);
    return fmt::format("{}h {:02}m {:02}s", whole / 3600, whole / 60 % 60, whole % 60);
}

// Every token a run's usage counts: input, output, cache read and write.
long tokens_of(const kro::models::UsageStats& usage) {
    return static_cast<long>(usage.input_tokens + usage.output_tokens + usage.cache_read_tokens +
                             usage.cache_write_tokens);
}

ordered_json cost_json(const std::optional<double>& cost) { return cost ? ordered_json(*cost) : ordered_json(nullptr); }

}  // namespace

std::string_view status_name(ModuleStatus status) {
    switch (status) {
        case ModuleStatus::skipped: return "skipped";
        case ModuleStatus::written: return "written";
        case ModuleStatus::no_page: return "no page";
        case ModuleStatus::failed: return "failed";
        case ModuleStatus::stopped: return "stopped";
    }
    return "";
}

std::string ModuleOutcome::line() const {
    const std::string where = fmt::format("[{}/{}] {}", index, count, joined(path, name + " (overview)"));
    if (status == ModuleStatus::failed) return where + ": failed: " + error;
    if (status == ModuleStatus::skipped) return where + ": skipped (page exists)";
    if (status == ModuleStatus::stopped)
        return fmt::format("{}: stopped: {}; {} module run{} not started", where, error, not_started,
                           not_started == 1 ? "" : "s");
    std::string out = fmt::format("{}: {}{} (turns {}, tool calls {}", where,
                                  status == ModuleStatus::no_page ? "no page written" : "written",
                                  delegated ? " by a sub-agent" : "", turns, tool_calls);
    if (cost_usd || !unpriced.empty()) out += ", cost " + kro::pricing::run_cost_text(cost_usd.value_or(0.0), unpriced);
    return out + ")";
}

ordered_json ModuleOutcome::to_json() const {
    ordered_json out{{"type", "module"},   {"index", index},       {"count", count},
                     {"module", joined(path, "")}, {"name", name}, {"status", status_name(status)},
                     {"delegated", delegated},
                     {"turns", turns},     {"tool_calls", tool_calls}, {"tokens", tokens},
                     {"cost_usd", cost_json(cost_usd)}, {"seconds", seconds}};
    if (status == ModuleStatus::failed || status == ModuleStatus::stopped) out["error"] = error;
    if (status == ModuleStatus::stopped) out["not_started"] = not_started;
    return out;
}

std::string Totals::line() const {
    return fmt::format("Totals: pages {} written, {} skipped, {} missing; {}, {}, {}, {}, cost {}; elapsed {}",
                       written, skipped, missing, common::counted(runs, "agent run", "agent runs"),
                       common::counted(turns, "turn", "turns"), common::counted(tool_calls, "tool call", "tool calls"),
                       common::counted(tokens, "token", "tokens"),
                       kro::pricing::cost_sum_text(cost_usd.value_or(0.0), runs, unpriced_runs),
                       elapsed_text(seconds));
}

ordered_json Totals::to_json() const {
    return ordered_json{{"type", "totals"}, {"written", written},   {"skipped", skipped},
                        {"failed", failed}, {"missing", missing},   {"runs", runs}, {"turns", turns},
                        {"tool_calls", tool_calls}, {"tokens", tokens}, {"cost_usd", cost_json(cost_usd)},
                        {"unpriced_runs", unpriced_runs}, {"seconds", seconds}};
}

namespace {

void add_to(Totals& totals, const ModuleOutcome& m) {
    if (m.status == ModuleStatus::written) ++totals.written;
    if (m.status == ModuleStatus::skipped) ++totals.skipped;
    if (m.status == ModuleStatus::failed) ++totals.failed;
    totals.turns += m.turns;
    totals.tool_calls += m.tool_calls;
    totals.tokens += m.tokens;
    if (m.cost_usd) totals.cost_usd = totals.cost_usd.value_or(0.0) + *m.cost_usd;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

ordered_json read_module_tree(const std::string& docs_dir) {
    const std::string file = common::paths::join(docs_dir, config::MODULE_TREE_FILENAME);
    // A link to a file that is not there is no tree either. A link that
    // cannot be followed for another reason (a loop, a folder closed to us)
    // is the reader's to report.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
        const std::string what = common::files::is_symlink(file)
                                     ? file + " is a link to a file that does not exist"
                                     : config::MODULE_TREE_FILENAME;
        throw NoModuleTree("no module tree in " + docs_dir + " (" + what + ")");
    }
    return module_tree::load_module_tree(docs_dir);
}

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
    // The runs write each page at its place in this layout, and a page is
    // the module's only there: the run records the layout, so a page it
    // counted at another place would be a page the next run does not count.
    const std::string layout = pageplan::config_layout(backend._config);
    // The tree as the latest run left it: a run may record sub-modules.
    ordered_json current = read_module_tree(docs_dir);
    // Recorded before the first page is written, so that a run that does not
    // finish still tells the next one where its pages are.
    docs_metadata::record_layout(docs_dir, layout);
    auto report = [&](ModuleOutcome outcome) {
        add_to(result.totals, outcome);
        if (on_module) on_module(outcome);
        result.modules.push_back(std::move(outcome));
    };
    // A finished run: its own line names the module whose page it wrote.
    auto finished = [&](ModuleOutcome& outcome, const krobridge::KroBridge::ModuleRun& run) {
        outcome.status = pageplan::find_module_doc(docs_dir, run.module_path, layout) ? ModuleStatus::written
                                                                                       : ModuleStatus::no_page;
        outcome.turns = run.counters.turns;
        outcome.tool_calls = run.counters.tool_calls;
        outcome.tokens = tokens_of(run.usage);
        // The priced turns of a run that also had turns without a rate still
        // cost what they cost; only a run with nothing priced has no cost.
        if (run.usage.unpriced.empty() || run.usage.cost_usd != 0.0) outcome.cost_usd = run.usage.cost_usd;
        if (!run.usage.unpriced.empty()) ++result.totals.unpriced_runs;
        outcome.unpriced = run.usage.unpriced;
        ++result.totals.runs;
    };
    const auto order = run_order(current);
    for (std::size_t at = 0; at < order.size(); ++at) {
        const auto& path = order[at];
        const auto module_started = std::chrono::steady_clock::now();
        ModuleOutcome outcome;
        outcome.index = at + 1;
        outcome.count = order.size();
        outcome.path = path;
        outcome.name = path.empty() ? repo_name : path.back();
        if (common::interrupt::pending()) {
            result.interrupted = true;
            outcome.status = ModuleStatus::stopped;
            outcome.error = "interrupted";
            outcome.not_started = order.size() - at - 1;
            report(std::move(outcome));
            break;
        }
        // A module whose page is there costs this lookup and its line: with
        // every page present a run over thousands of modules stays quick.
        bool page_there = false;
        try {
            page_there = backend.existing_page(docs_dir, path).has_value();
        } catch (const common::files::NotRegularFileError& e) {
            // No page, and none may be written there: the module fails
            // before its agent starts, and its page is missing.
            outcome.status = ModuleStatus::failed;
            outcome.error = common::kind_of(e) + ": " + e.what();
        }
        if (page_there || outcome.status == ModuleStatus::failed) {
            if (page_there) outcome.status = ModuleStatus::skipped;
            outcome.seconds = seconds_since(module_started);
            report(std::move(outcome));
            continue;
        }
        std::vector<std::string> ids;
        if (const ordered_json* node = module_tree::node_at(current, path)) ids = module_tree::components_of(*node);
        bool own_run = false;
        try {
            // The run works on our tree in place: what it records is there
            // for the modules after it, and nothing is read or copied whole.
            common::interrupt::stop_wins(
                [&] { return backend.run_module_agent_on(current, outcome.name, graph, ids, path, docs_dir); });
            // A run may complete without writing the page (a denied tool, an
            // agent that gave up): not reported as written.
            own_run = backend.last_counters.has_value();
            if (!own_run) outcome.status = ModuleStatus::skipped;
        } catch (const backend::UsageLimitError& e) {
            result.usage_limit_minutes = e.minutes();
            outcome.status = ModuleStatus::stopped;
            outcome.error = e.what();
        } catch (const std::exception& e) {
            outcome.status = ModuleStatus::failed;
            outcome.error = common::kind_of(e) + ": " + e.what();
        } catch (const common::Interruption&) {
            result.interrupted = true;
            outcome.status = ModuleStatus::stopped;
            outcome.error = "interrupted";
        }
        outcome.seconds = seconds_since(module_started);
        // The sub-modules that sub-agents wrote for this run, then its own
        // (a line of its own too when a sub-agent's limit stopped the call
        // after the module's run had finished).
        for (const auto& run : backend.last_runs) {
            const bool own = run.module_path == path;
            if (own && own_run) {
                finished(outcome, run);
                continue;
            }
            ModuleOutcome line;
            line.index = outcome.index;
            line.count = outcome.count;
            line.path = run.module_path;
            line.name = own ? outcome.name : run.module_name;
            line.delegated = !own;
            finished(line, run);
            report(std::move(line));
        }
        if (outcome.status == ModuleStatus::stopped) {
            outcome.not_started = order.size() - at - 1;
            report(std::move(outcome));
            break;
        }
        report(std::move(outcome));
    }
    result.totals.seconds = seconds_since(started);
    if (result.stopped()) return result;

    const ordered_json& tree = current;
    for (const auto& path : run_order(tree)) {
        if (pageplan::find_module_doc(docs_dir, path, layout)) continue;
        const std::string rel = path.empty() ? config::OVERVIEW_FILENAME : pageplan::module_doc_relpath(path, layout);
        result.missing.push_back(rel);
        if (pageplan::is_special_file(common::paths::join(docs_dir, rel)))
            result.missing_why.emplace(rel, pageplan::not_regular_reason());
    }
    // A missing page costs only itself: the others are linked all the same,
    // and a link to the missing one is repaired as any missing target is.
    result.crosslink = crosslinker::crosslink_docs(docs_dir, tree, &graph, {}, layout);
    result.totals.missing = static_cast<long>(result.missing.size());
    result.totals.seconds = seconds_since(started);
    return result;
}

}  // namespace lorewick::doc_generator
