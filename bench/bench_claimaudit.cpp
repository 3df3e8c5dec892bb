// Benchmarks of the ownership check on a large generated module tree:
// 200,000 component ids in 1,000 top-level modules (13 nodes each, three
// levels deep), about 1% repeated by a parent of the node that lists them and
// about 2% re-listed by a later top-level module.
//
//   bench_claimaudit                       run the benchmarks
//   bench_claimaudit --write-tree DIR      write DIR/module_tree.json (same
//        [IDS TOP_LEVEL]                   tree), e.g. to time the claimaudit
//                                          program with /usr/bin/time -v
//
// The in-process benchmarks report the process's peak resident set so far
// (peak_rss_MB). BM_Program runs the claimaudit program itself beside its
// floor, a plain Python implementation of the same check
// (claimaudit_reference.py), on the same tree: the best of three runs of
// each, their CPU and wall times, peak memory, and the ratio of CPU times.
#include <sys/resource.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cli_run.hpp"
#include "common/files.hpp"
#include "lorewick/templates/docs/claimaudit.hpp"
#include "lorewick/templates/docs/claimaudit_replay.hpp"

namespace {

namespace ca = lorewick::claimaudit;

std::string json_str(const std::string& s) { return "\"" + s + "\""; }

// The module tree as JSON text; deterministic for given sizes.
std::string make_tree(size_t total_ids, size_t top_level) {
    std::mt19937_64 rng(20240601);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    const size_t per_top = total_ids / top_level;
    constexpr size_t kNodes = 13;  // top, 4 children, 2 grandchildren each
    std::vector<std::string> earlier;  // ids of modules already written
    size_t serial = 0;
    std::string out = "{\n";
    for (size_t t = 0; t < top_level; ++t) {
        // Ids per node: the remainder goes to the top node.
        std::vector<std::vector<std::string>> ids(kNodes);
        for (size_t k = 0; k < per_top; ++k) {
            size_t node = k % kNodes;
            std::string id;
            double r = coin(rng);
            if (r < 0.02 && !earlier.empty()) {
                id = earlier[rng() % earlier.size()];  // owned by an earlier top-level module
            } else if (r < 0.03 && node < 5 && !ids[node + 4].empty()) {
                id = ids[node + 4].front();  // a parent repeats an id of its subtree
            } else {
                id = "src/pkg" + std::to_string(t) + "/file" + std::to_string(serial / 7) + ".py::Sym" +
                     std::to_string(serial);
                ++serial;
            }
            ids[node].push_back(id);
        }
        auto comps = [&](size_t node) {
            std::string s = "\"components\": [";
            for (size_t i = 0; i < ids[node].size(); ++i) s += (i ? ", " : "") + json_str(ids[node][i]);
            return s + "]";
        };
        out += (t ? ",\n" : "") + json_str("module_" + std::to_string(t)) + ": {" + comps(0) + ", \"children\": {";
        for (size_t c = 0; c < 4; ++c) {
            out += (c ? ", " : "") + json_str("part_" + std::to_string(t) + "_" + std::to_string(c)) + ": {" +
                   comps(1 + c) + ", \"children\": {";
            for (size_t g = 0; g < 2; ++g) {
                size_t node = 5 + c * 2 + g;
                out += (g ? ", " : "") + json_str("leaf_" + std::to_string(t) + "_" + std::to_string(c) + "_" +
                                                std::to_string(g)) +
                       ": {" + comps(node) + "}";
            }
            out += "}}";
        }
        out += "}}";
        for (const auto& node : ids)
            for (size_t i = 0; i < node.size(); i += 5) earlier.push_back(node[i]);
    }
    return out + "\n}\n";
}

const std::string& tree_text(size_t total_ids, size_t top_level) {
    static std::string text;
    static size_t made_ids = 0, made_top = 0;
    if (made_ids != total_ids || made_top != top_level) {
        text = make_tree(total_ids, top_level);
        made_ids = total_ids;
        made_top = top_level;
    }
    return text;
}

void report_memory(benchmark::State& state) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = tree_text(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        auto doc = ca::json::Document::parse(text);
        benchmark::DoNotOptimize(doc.root().size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    report_memory(state);
}

// Walk, global duplicates and the replay of generation order, as the
// program runs them.
void BM_Replay(benchmark::State& state) {
    const std::string& text = tree_text(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    auto doc = ca::json::Document::parse(text);
    for (auto _ : state) {
        const auto forest = ca::detail::read_forest(doc.root());
        const auto report = ca::detail::check_forest(forest);
        benchmark::DoNotOptimize(report.verdicts.size());
    }
    state.counters["ids"] = static_cast<double>(state.range(0));
    report_memory(state);
}

// The whole run as the program does it: read, check, render, write.
void BM_FullCheck(benchmark::State& state) {
    const std::string& text = tree_text(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    common::files::TempDir dir("bench-claimaudit");
    common::files::write_atomic(dir.path() + "/module_tree.json", text);
    std::ostringstream out, err;
    int status = 0;
    for (auto _ : state) {
        out.str("");
        status = ca::run(dir.path(), out, err);
    }
    if (status != 1) state.SkipWithError("the generated tree should have findings");
    state.counters["report_MB"] =
        static_cast<double>(common::files::read_bytes(dir.path() + "/validation_results/module_tree_ownership.md")
                                .size()) /
        1e6;
    report_memory(state);
}

// The best of three runs of `argv`.
bench_cli::Timing best_run(const std::vector<std::string>& argv, const std::string& out) {
    bench_cli::Timing best;
    best.cpu_ms = 1e300;
    for (int i = 0; i < 3; ++i) {
        bench_cli::Timing t = bench_cli::run(argv, out);
        if (t.cpu_ms < best.cpu_ms) best = t;
    }
    return best;
}

void BM_Program(benchmark::State& state) {
    const std::string& text = tree_text(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    common::files::TempDir dir("bench-claimaudit-program");
    common::files::write_atomic(dir.path() + "/module_tree.json", text);
    const std::string program = dir.path() + "/claimaudit";
    common::files::write_atomic(program, common::files::read_bytes(LOREWICK_BINARY_DIR "/apps/claimaudit"));
    ::chmod(program.c_str(), 0755);
    const std::string out = dir.path() + "/out.txt";
    bench_cli::Timing ours, python;
    for (auto _ : state) {
        ours = best_run({program}, out);
        python = best_run({"/usr/bin/env", "python3", LOREWICK_SOURCE_DIR "/bench/claimaudit_reference.py", dir.path()},
                          out);
        state.SetIterationTime(ours.wall_ms / 1e3);
    }
    if (ours.exit_code != 1 || python.exit_code != 1) state.SkipWithError("both runs should find issues");
    state.counters["cpu_ms"] = ours.cpu_ms;
    state.counters["peak_rss_MB"] = ours.peak_rss_mb;
    state.counters["python_wall_ms"] = python.wall_ms;
    state.counters["python_cpu_ms"] = python.cpu_ms;
    state.counters["python_rss_MB"] = python.peak_rss_mb;
    state.counters["speedup_cpu"] = python.cpu_ms / ours.cpu_ms;
}

// 200,000 ids in 1,000 top-level modules, plus scaling in ids and in modules.
BENCHMARK(BM_Parse)->Args({200000, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replay)
    ->Args({50000, 1000})
    ->Args({200000, 1000})
    ->Args({800000, 1000})
    ->Args({200000, 250})
    ->Args({200000, 4000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullCheck)->Args({200000, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Program)->Args({200000, 1000})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--write-tree") {
        size_t ids = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 200000;
        size_t top = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 1000;
        common::files::make_dirs(argv[2]);
        common::files::write_atomic(std::string(argv[2]) + "/module_tree.json", make_tree(ids, top));
        std::printf("wrote %s/module_tree.json (%zu ids, %zu top-level modules)\n", argv[2], ids, top);
        return 0;
    }
    bench_cli::start_launcher();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
