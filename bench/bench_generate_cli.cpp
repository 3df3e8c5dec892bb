// `lorewick generate` as a user runs it, on generated docs folders of N
// modules (parents of 19 leaves each, every module owning two components;
// the program is found next to this benchmark in the build tree, or named
// by LOREWICK_BIN):
//
//   BM_GenerateEveryPage/N   every page present, so no agent starts; the
//                            command's run over the modules, then its
//                            cross-linking pass. Beside it, in the same
//                            iteration, `lorewick crosslink` over the same
//                            (already linked) pages: own_cpu_ms is
//                            generate's CPU less that pass's, what generate
//                            itself costs.
//   BM_GenerateWithAgents/N  no page present, every module's agent run by
//                            an instant stand-in `claude` that answers and
//                            writes nothing (the command then exits 1: every
//                            page is missing).
//
// cpu_ms is the command's user and system time (the stand-in's included),
// cpu_per_module_ms that over N; wall_ms and peak_MB as measured by the
// kernel. With LOREWICK_BENCH_KEEP naming a folder, each corpus is also
// written there (N/every, N/agents, N/graph.json, N/bin/claude, N/repo) for
// timing the program on its own.
//
// Measured (medians of 5 whole-process runs, CPU seconds, on a shared and
// busy machine):
//   modules  generate, every page  crosslink, same pages  generate with agents
//       100         0.194                 0.144                 4.39
//     1,000         0.322                 0.274
//    10,000         1.836                 1.639
// With every page present, generate's own part (its CPU less the pass's)
// stays near 0.05 s up to 1,000 modules and 0.2 s at 10,000. With agents,
// most of a module's 44 ms is the stand-in's own start (a shell and cat).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/cli_run.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/graph.hpp"

namespace {

namespace files = common::files;
namespace paths = common::paths;
using common::ordered_json;

constexpr int kGroup = 20;  // a parent and its 19 leaves

std::string program() {
    if (const char* bin = std::getenv("LOREWICK_BIN")) return bin;
    return std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick";
}

// Answers as `claude -p` does with one turn, whatever it is asked, and
// writes nothing.
const char* STAND_IN = R"(#!/bin/sh
sid=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--session-id" ]; then sid="$a"; fi
  prev="$a"
done
cat > /dev/null
printf '%s\n' "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"$sid\",\"cwd\":\"/w\",\"model\":\"m\",\"tools\":[],\"mcp_servers\":[]}"
printf '%s\n' "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"num_turns\":1,\"result\":\"Done.\",\"session_id\":\"$sid\",\"usage\":{\"input_tokens\":10,\"output_tokens\":5}}"
)";

void write_corpus(const std::string& root, int modules) {
    ordered_json tree = ordered_json::object();
    lorewick::graph::ComponentGraph graph;
    std::vector<std::vector<std::string>> paths_of;
    auto own = [&](const std::string& name) {
        ordered_json ids = ordered_json::array();
        for (const char* symbol : {"::Reader", "::load"}) {
            const std::string id = "src/" + name + ".py" + symbol;
            lorewick::graph::Node node;
            node.id = id;
            const std::string short_name = symbol + 2;
            node.name = short_name;
            node.component_type = "function";
            node.relative_path = "src/" + name + ".py";
            node.source_code = "def " + short_name + "():\n    return '" + name + "'\n";
            graph.insert_or_assign(id, node);
            ids.push_back(id);
        }
        return ids;
    };
    for (int p = 0; p * kGroup < modules; ++p) {
        const std::string parent = "pkg" + std::to_string(p);
        ordered_json children = ordered_json::object();
        for (int l = 1; l < kGroup && p * kGroup + l < modules; ++l) {
            const std::string leaf = parent + "_mod" + std::to_string(l);
            children[leaf] = {{"components", own(leaf)}, {"children", ordered_json::object()}};
            paths_of.push_back({parent, leaf});
        }
        tree[parent] = {{"components", own(parent)}, {"children", std::move(children)}};
        paths_of.push_back({parent});
    }
    const std::string tree_text = common::dumps_pretty(tree) + "\n";
    for (const char* folder : {"every", "agents", "repo", "bin"}) files::make_dirs(paths::join(root, folder));
    files::write_atomic(paths::join({root, "every", "module_tree.json"}), tree_text);
    files::write_atomic(paths::join({root, "agents", "module_tree.json"}), tree_text);
    files::write_atomic(paths::join(root, "graph.json"), common::dumps_pretty(lorewick::graph::graph_to_json(graph)));
    files::write_atomic(paths::join({root, "bin", "claude"}), STAND_IN, 0755);
    // Pages that mention their neighbours, as written pages do.
    for (std::size_t i = 0; i < paths_of.size(); ++i) {
        const auto& path = paths_of[i];
        const auto& next = paths_of[(i + 1) % paths_of.size()];
        const std::string text = "# " + path.back() + "\n\nThe " + path.back() + " module reads rows with `Reader` and " +
                                 "hands them to " + next.back() + ", whose `load` keeps them.\n";
        const std::string full = paths::join({root, "every", lorewick::pageplan::module_doc_relpath(path, "hierarchical")});
        files::make_dirs(paths::dirname(full));
        files::write_atomic(full, text);
    }
    files::write_atomic(paths::join({root, "every", "overview.md"}), "# Overview\n\nStart at pkg0.\n");
}

// A corpus of its own for each benchmark: a run may change its folders.
struct Corpus {
    explicit Corpus(int count) : modules(static_cast<std::size_t>(count)) {
        write_corpus(dir.path(), count);
        if (const char* keep = std::getenv("LOREWICK_BENCH_KEEP")) write_corpus(paths::join(keep, std::to_string(count)), count);
    }
    files::TempDir dir{"bench-generate-cli"};
    std::size_t modules;
    std::string every = paths::join(dir.path(), "every");
    std::string agents = paths::join(dir.path(), "agents");
    std::string graph_file = paths::join(dir.path(), "graph.json");
    std::string bin = paths::join(dir.path(), "bin");
    std::string repo = paths::join(dir.path(), "repo");
};

// A command of ours with the stand-in first on the search path.
bench_cli::Timing run(const Corpus& c, std::vector<std::string> args, const std::string& out) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv{"/usr/bin/env", "PATH=" + c.bin + ":" + (path ? path : ""), "KRO_LOG=off",
                                  program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bench_cli::run(argv, out);
}

void report(benchmark::State& state, const Corpus& c, const bench_cli::Timing& t) {
    state.SetIterationTime(t.wall_ms / 1000.0);
    state.counters["modules"] = static_cast<double>(c.modules);
    state.counters["cpu_ms"] = t.cpu_ms;
    state.counters["cpu_per_module_ms"] = t.cpu_ms / static_cast<double>(c.modules);
    state.counters["wall_ms"] = t.wall_ms;
    state.counters["peak_MB"] = t.peak_rss_mb;
}

void BM_GenerateEveryPage(benchmark::State& state) {
    const Corpus c(static_cast<int>(state.range(0)));
    const std::string out = paths::join(c.dir.path(), "every.txt");
    // The pages as a finished run leaves them: linked once.
    if (run(c, {"crosslink", c.every, "--graph", c.graph_file}, out).exit_code != 0) {
        state.SkipWithError("crosslink failed");
        return;
    }
    bench_cli::Timing generate, crosslink;
    for (auto _ : state) {
        generate = run(c, {"generate", c.every, "--graph", c.graph_file, "--repo", c.repo}, out);
        crosslink = run(c, {"crosslink", c.every, "--graph", c.graph_file}, paths::join(c.dir.path(), "linked.txt"));
        if (generate.exit_code != 0 || crosslink.exit_code != 0) {
            state.SkipWithError("generate or crosslink failed");
            return;
        }
    }
    report(state, c, generate);
    state.counters["crosslink_cpu_ms"] = crosslink.cpu_ms;
    state.counters["own_cpu_ms"] = generate.cpu_ms - crosslink.cpu_ms;
    state.counters["own_per_module_ms"] = (generate.cpu_ms - crosslink.cpu_ms) / static_cast<double>(c.modules);
}

void BM_GenerateWithAgents(benchmark::State& state) {
    const Corpus c(static_cast<int>(state.range(0)));
    const std::string out = paths::join(c.dir.path(), "agents.txt");
    bench_cli::Timing t;
    for (auto _ : state) {
        t = run(c, {"generate", c.agents, "--graph", c.graph_file, "--repo", c.repo}, out);
        // Every page is missing afterwards: the stand-in writes none.
        if (t.exit_code != 1) {
            state.SkipWithError("generate did not run every agent");
            return;
        }
    }
    report(state, c, t);
}

}  // namespace

BENCHMARK(BM_GenerateEveryPage)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateWithAgents)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCH_CLI_MAIN()
