// Hostile sizes, run the way a user meets them: the lorewick program on
// generated files (found next to this benchmark in the build tree, or named
// by LOREWICK_BIN).
//
//   BM_DiffAlikeMoved/N    `lorewick diff` when N components with small,
//                          alike bodies all move to a renamed package folder
//                          (each body names the package, so none pairs by
//                          identical text). pairing_ms is the graph diff alone,
//                          in this process, on the same files.
//   BM_LongBracketLine/K/P `lorewick crosslink` on a docs folder whose page
//                          holds one line of K KB of escaped brackets: P = 0
//                          a run of "\[", P = 1 "a \[x\] " repeated, with a
//                          mention of the module at the line's end.
//   BM_DeepTree_*/D        update --plan, crosslink and organize on a docs
//                          folder whose module tree is a chain D modules deep;
//                          past the limit of 1,000 the commands refuse it.
//
// Times are the child's wall time; child_peak_MB its peak resident set.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/cli_run.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/graph.hpp"

namespace {

namespace files = common::files;
namespace paths = common::paths;

std::string program() {
    if (const char* bin = std::getenv("LOREWICK_BIN")) return bin;
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "lorewick";
    self[n] = '\0';
    return paths::join(paths::dirname(paths::dirname(self)), "apps/lorewick");
}

struct Run {
    int code = -1;
    double ms = 0;
    double peak_mb = 0;
    std::string out;
};

// Started through the shared launcher, forked in main while this process is
// small, so that the child's peak resident set is its own.
Run run(const std::vector<std::string>& args, const std::string& out_file) {
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    const bench_cli::Timing t = bench_cli::run(argv, out_file);
    return {t.exit_code, t.wall_ms, t.peak_rss_mb, files::read_bytes(out_file)};
}

void report(benchmark::State& state, const Run& r) {
    state.SetIterationTime(r.ms / 1000.0);
    state.counters["child_peak_MB"] = r.peak_mb;
    state.counters["exit"] = r.code;
}

// ---- rename pairing of alike moved bodies -------------------------------------------

struct GraphFiles {
    files::TempDir dir{"bench-alike"};
    std::string old_file, new_file;
};

std::string node_json(const std::string& name, const std::string& path, const std::string& body) {
    return common::dumps(common::ordered_json{{"name", name},
                                              {"component_type", "function"},
                                              {"relative_path", path},
                                              {"source_code", body},
                                              {"depends_on", common::ordered_json::array()}});
}

// N getters reading one store through the package; the package folder is
// renamed, and with it every body's reference to it.
const GraphFiles& alike_moved(size_t n) {
    static std::map<size_t, std::unique_ptr<GraphFiles>> made;
    auto& slot = made[n];
    if (slot) return *slot;
    slot = std::make_unique<GraphFiles>();
    std::string old_text = "{", new_text = "{";
    for (size_t i = 0; i < n; ++i) {
        const std::string k = std::to_string(i), file = "/m" + std::to_string(i / 10) + ".py";
        const std::string body =
            "def get_" + k + "(self):\n    return pkg.store.lookup(self, " + k + ", default=None, strict=True)\n";
        std::string moved = body;
        moved.replace(moved.find("pkg."), 4, "pkg2.");
        const char* sep = i ? ",\n" : "";
        old_text += sep + common::quote("pkg" + file + "::get_" + k) + ": " + node_json("get_" + k, "pkg" + file, body);
        new_text += sep + common::quote("pkg2" + file + "::get_" + k) + ": " +
                    node_json("get_" + k, "pkg2" + file, moved);
    }
    slot->old_file = paths::join(slot->dir.path(), "old.json");
    slot->new_file = paths::join(slot->dir.path(), "new.json");
    files::write_atomic(slot->old_file, old_text + "}\n");
    files::write_atomic(slot->new_file, new_text + "}\n");
    return *slot;
}

void BM_DiffAlikeMoved(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    const GraphFiles& g = alike_moved(n);
    const std::string out = paths::join(g.dir.path(), "out.txt");
    Run r;
    for (auto _ : state) {
        r = run({"diff", g.old_file, g.new_file}, out);
        report(state, r);
    }
    state.counters["renamed"] = r.out.find("renamed: " + std::to_string(n)) != std::string::npos ? n : 0;
    const auto old_graph = lorewick::graph::load_graph(g.old_file);
    const auto new_graph = lorewick::graph::load_graph(g.new_file);
    auto t0 = std::chrono::steady_clock::now();
    auto diff = lorewick::updater::edgeshift::diff_graphs(old_graph, new_graph);
    state.counters["pairing_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(diff);
}

// ---- long lines of escaped brackets --------------------------------------------------

struct BracketDocs {
    files::TempDir dir{"bench-brackets"};
    std::string docs;
};

const BracketDocs& bracket_docs(size_t kb, int pattern) {
    static std::map<std::pair<size_t, int>, std::unique_ptr<BracketDocs>> made;
    auto& slot = made[{kb, pattern}];
    if (slot) return *slot;
    slot = std::make_unique<BracketDocs>();
    BracketDocs& d = *slot;
    d.docs = paths::join(d.dir.path(), "docs");
    files::make_dirs(d.docs);
    files::write_atomic(paths::join(d.docs, "module_tree.json"),
                        R"({"api": {"components": [], "children": {}}, "store": {"components": [], "children": {}}})");
    files::write_atomic(paths::join(d.docs, "api.md"), "# API\n");
    const std::string unit = pattern == 0 ? "\\[" : "a \\[x\\] ";
    std::string line;
    line.reserve(kb * 1024 + unit.size());
    while (line.size() < kb * 1024) line += unit;
    files::write_atomic(paths::join(d.docs, "store.md"), "# Store\n\n" + line + " api\n");
    return d;
}

void BM_LongBracketLine(benchmark::State& state) {
    const BracketDocs& d = bracket_docs(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
    const std::string out = paths::join(d.dir.path(), "out.txt");
    for (auto _ : state) report(state, run({"crosslink", d.docs}, out));
}

// ---- deep module trees ---------------------------------------------------------------

struct DeepDocs {
    files::TempDir dir{"bench-deep"};
    std::string docs, old_file, new_file;
};

// A docs folder whose tree is a chain `depth` modules deep, each module
// listing one component; a few flat pages; graphs where every tenth body
// changed.
const DeepDocs& deep_docs(size_t depth) {
    static std::map<size_t, std::unique_ptr<DeepDocs>> made;
    auto& slot = made[depth];
    if (slot) return *slot;
    slot = std::make_unique<DeepDocs>();
    DeepDocs& d = *slot;
    d.docs = paths::join(d.dir.path(), "docs");
    files::make_dirs(d.docs);
    auto id = [](size_t k) { return "pkg/m" + std::to_string(k) + ".py::C" + std::to_string(k); };
    std::string tree;
    for (size_t k = 1; k <= depth; ++k) {
        tree += k == 1 ? "{" : "\"children\": {";
        tree += "\"m" + std::to_string(k) + "\": {\"components\": [" + common::quote(id(k)) + "], ";
    }
    tree += "\"children\": {}";
    for (size_t k = 0; k < depth; ++k) tree += "}}";
    files::write_atomic(paths::join(d.docs, "module_tree.json"), tree);
    files::write_atomic(paths::join(d.docs, "metadata.json"), R"({"generation_info": {"layout": "flat"}})");
    files::write_atomic(paths::join(d.docs, "overview.md"), "# Overview\n\nStart at m1.\n");
    files::write_atomic(paths::join(d.docs, "m1.md"), "# m1\n\nThe top; below it m2.\n");
    files::write_atomic(paths::join(d.docs, "m2.md"), "# m2\n\nBelow m1.\n");
    std::string old_text = "{", new_text = "{";
    for (size_t k = 1; k <= depth; ++k) {
        const std::string body = "class C" + std::to_string(k) + ":\n    size = " + std::to_string(k) + "\n";
        const std::string changed = k % 10 == 0 ? body + "    extra = True\n" : body;
        const std::string path = "pkg/m" + std::to_string(k) + ".py";
        const char* sep = k > 1 ? ",\n" : "";
        old_text += sep + common::quote(id(k)) + ": " + node_json("C" + std::to_string(k), path, body);
        new_text += sep + common::quote(id(k)) + ": " + node_json("C" + std::to_string(k), path, changed);
    }
    d.old_file = paths::join(d.dir.path(), "old.json");
    d.new_file = paths::join(d.dir.path(), "new.json");
    files::write_atomic(d.old_file, old_text + "}\n");
    files::write_atomic(d.new_file, new_text + "}\n");
    return d;
}

using Command = std::vector<std::string> (*)(const DeepDocs&);

void deep(benchmark::State& state, Command command) {
    const DeepDocs& d = deep_docs(static_cast<size_t>(state.range(0)));
    const std::string out = paths::join(d.dir.path(), "out.txt");
    for (auto _ : state) report(state, run(command(d), out));
}

void BM_DeepTree_UpdatePlan(benchmark::State& state) {
    deep(state, [](const DeepDocs& d) -> std::vector<std::string> {
        return {"update", d.docs, "--old", d.old_file, "--new", d.new_file, "--plan"};
    });
}
void BM_DeepTree_Crosslink(benchmark::State& state) {
    deep(state, [](const DeepDocs& d) -> std::vector<std::string> { return {"crosslink", d.docs}; });
}
void BM_DeepTree_Organize(benchmark::State& state) {
    deep(state, [](const DeepDocs& d) -> std::vector<std::string> { return {"organize", d.docs}; });
}

BENCHMARK(BM_DiffAlikeMoved)->Arg(4000)->Arg(16000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LongBracketLine)
    ->Args({100, 0})->Args({400, 0})->Args({100, 1})->Args({400, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DeepTree_UpdatePlan)
    ->Arg(500)->Arg(1000)->Arg(5000)->Arg(10000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DeepTree_Crosslink)
    ->Arg(500)->Arg(1000)->Arg(5000)->Arg(10000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DeepTree_Organize)
    ->Arg(500)->Arg(1000)->Arg(5000)->Arg(10000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCH_CLI_MAIN()
