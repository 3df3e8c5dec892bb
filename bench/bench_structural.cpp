// The structural update steps on a generated repository: 100,000
// components with 5,000 changes, and a variant where 20,000 components
// move to a new directory. Times are per stage (diff, repair, closure).
// Another moves 10,000 components and edits each body a little. A last case
// repairs a tree whose one leaf lists every component.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "bench/graph_scenario.hpp"
#include "lorewick/src/be/updater/branchmend.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/ownership.hpp"

namespace {

using lorewick::graph::ComponentGraph;
using lorewick::graph::Node;
namespace es = lorewick::updater::edgeshift;
namespace bm = lorewick::updater::branchmend;
namespace own = lorewick::updater::ownership;
using common::ordered_json;

using namespace bench_scenario;

// Size used for all three generated scenarios and for the one-leaf tree. The scenarios are static,
// so this is read only when they are first built.
constexpr size_t N = 100000;

// Runs the three stages in order, because each one needs the result of the one before. The graphs
// are diffed, the module tree is repaired with that diff, and ownership is closed over inputs
// holding both the old and the repaired tree. Each stage is timed on its own with steady_clock,
// and the sums are divided by the iteration count afterwards.
void run(benchmark::State& state, int variant) {
    // The three statics are built on the first call of run, before the timed loop. That first call
    // builds all three scenarios, whichever variant asked for them.
    static Scenario standard = build(N, false);
    static Scenario moved = build(N, true);
    static Scenario touched = build(N, false, 10000);
    // Variant 0 is the standard 5,000 changes and 1 adds the mass move. Any other value selects
    // the scenario with 10,000 moved and touched components.
    const Scenario& s = variant == 0 ? standard : variant == 1 ? moved : touched;
    lorewick::updater::options::UpdateOptions opts;
    double t_diff = 0, t_repair = 0, t_close = 0;
    size_t renamed = 0, adopted = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto diff = es::diff_graphs(s.old_graph, s.new_graph, opts);
        auto t1 = std::chrono::steady_clock::now();
        auto repair = bm::repair_tree(s.tree, diff, s.new_graph, s.tracked_new, opts);
        auto t2 = std::chrono::steady_clock::now();
        // Built only after repair_tree returns, because it takes repair.tree as the new tree
        // beside the unrepaired s.tree. close_ownership also receives the repair result itself.
        const lorewick::updater::update_inputs::UpdateInputs in(diff, s.tree, repair.tree, s.old_graph, s.new_graph, opts);
        auto closure = own::close_ownership(in, {}, &repair);
        auto t3 = std::chrono::steady_clock::now();
        t_diff += std::chrono::duration<double, std::milli>(t1 - t0).count();
        t_repair += std::chrono::duration<double, std::milli>(t2 - t1).count();
        t_close += std::chrono::duration<double, std::milli>(t3 - t2).count();
        // Overwritten on each iteration, so these counters report the last iteration's counts.
        renamed = diff.renamed.size();
        adopted = closure.size();
        benchmark::DoNotOptimize(repair);
    }
    // With Iterations(1) below, n is 1, so each *_ms counter is simply that single run's time for
    // the stage.
    const double n = static_cast<double>(state.iterations());
    state.counters["diff_ms"] = t_diff / n;
    state.counters["repair_ms"] = t_repair / n;
    state.counters["closure_ms"] = t_close / n;
    state.counters["renamed"] = static_cast<double>(renamed);
    state.counters["adopted"] = static_cast<double>(adopted);
}

// Repair alone on a tree whose one leaf lists all 100,000 components:
// 20,000 renames, 20,000 additions to the leaf's files, 5,000 deletions.
void BM_Repair_OneBigLeaf(benchmark::State& state) {
    // Built once by an immediately invoked lambda into a static const. Building it is not part of
    // the timed loop, which times repair_tree alone.
    static const auto input = [] {
        struct Input {
            ComponentGraph graph;
            ordered_json tree = ordered_json::object();
            es::EdgeShift diff;
            std::set<std::string> tracked;
        } in;
        ordered_json list = ordered_json::array();
        for (size_t i = 0; i < N; ++i) {
            std::string id = id_of(i);
            list.push_back(id);
            // The first 20,000 ids stay in the leaf's list under their old names, while the graph
            // holds them only under "moved/" names. For example, i = 5 maps "pkg0/mod0.py::fn_5"
            // to "moved/pkg0/mod0.py::fn_5". Ids 20,000 to 24,999 are marked deleted and left out
            // of the graph entirely.
            if (i < 20000) {
                std::string moved = "moved/" + id;
                in.diff.renamed.insert_or_assign(id, moved);
                in.graph.insert_or_assign(moved, make_node(moved, "moved/" + file_of(i), "pass", {}));
            } else if (i < 25000) {
                in.diff.deleted.insert(id);
            } else {
                in.graph.insert_or_assign(id, make_node(id, file_of(i), "pass", {}));
            }
        }
        // The whole list goes into a single top-level node named "all", so every rename and
        // deletion lands in one component array.
        in.tree["all"]["components"] = std::move(list);
        for (size_t i = 0; i < 20000; ++i) {
            // Spacing by 3 from 25,000 keeps every addition inside files of surviving components.
            // For example, i = 0 gives "pkg250/mod2500.py::added_0", and the last one, i = 19,999,
            // uses file_of(84997).
            size_t near = 25000 + i * 3;
            std::string id = file_of(near) + "::added_" + std::to_string(i);
            in.graph.insert_or_assign(id, make_node(id, file_of(near), "pass", {}));
            in.diff.added.insert(id);
            in.tracked.insert(id);
        }
        return in;
    }();
    lorewick::updater::options::UpdateOptions opts;
    for (auto _ : state) {
        auto repair = bm::repair_tree(input.tree, input.diff, input.graph, input.tracked, opts);
        benchmark::DoNotOptimize(repair);
    }
}

// These wrappers only choose the variant passed to run.
void BM_Structural_5000Changes(benchmark::State& state) { run(state, 0); }
void BM_Structural_MassMove20000(benchmark::State& state) { run(state, 1); }
void BM_Structural_MovedAndTouched10000(benchmark::State& state) { run(state, 2); }

// Each case runs exactly one iteration.
BENCHMARK(BM_Structural_5000Changes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Structural_MassMove20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Structural_MovedAndTouched10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Repair_OneBigLeaf)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
