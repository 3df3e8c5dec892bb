// Leaf reports, update order and page snapshots on a large synthetic update:
// 100,000 components in 2,000 leaves, 5,000 changed ids.
#include <benchmark/benchmark.h>

#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"
#include "lorewick/src/be/updater/verdicts.hpp"

namespace {

using namespace lorewick::updater;
using common::ordered_json;

// One update's inputs. Every benchmark passes this same tree and graph as both sides of
// UpdateInputs. `repair` stays default-constructed, and so does `opts`, except where
// BM_BuildReportsHub turns off `use_up`.
struct Update {
    ordered_json tree = ordered_json::object();
    lorewick::graph::ComponentGraph graph;
    edgeshift::EdgeShift diff;
    branchmend::RepairResult repair;
    options::UpdateOptions opts;
};

// Leaf l lives in package l / 50, so each package holds 50 leaves; for example cid(123, 4) gives
// "pkg2/mod123.py::f4".
std::string cid(size_t leaf, size_t k) {
    return "pkg" + std::to_string(leaf / 50) + "/mod" + std::to_string(leaf) + ".py::f" + std::to_string(k);
}

// Built once, on first use, by the static's initializer. Each benchmark calls this before its
// timed loop, so the build cost falls outside the measurement.
const Update& big_update() {
    static const Update u = [] {
        Update u;
        // 2,000 leaves of 50 components each, 100,000 components in all.
        const size_t leaves = 2000, per_leaf = 50;
        for (size_t l = 0; l < leaves; ++l) {
            ordered_json comps = ordered_json::array();
            for (size_t k = 0; k < per_leaf; ++k) {
                std::string id = cid(l, k);
                comps.push_back(id);
                lorewick::graph::Node n;
                // Each component uses two of its own leaf and one of a lower leaf.
                n.depends_on = std::vector<std::string>{cid(l, (k + 1) % per_leaf), cid(l, (k + 7) % per_leaf),
                                                        cid((l * 7 + 3) % leaves, k)};
                // The third dependency crosses leaves by (l * 7 + 3) % 2000; for example, leaf 0
                // depends on leaf 3 and leaf 300 on leaf 103.
                u.graph[id] = std::move(n);
            }
            // The package node is created only by its first leaf; the `contains` check stops later
            // leaves from resetting its children.
            std::string inner = "pkg" + std::to_string(l / 50);
            if (!u.tree.contains(inner)) u.tree[inner] = {{"components", ordered_json::array()}, {"children", ordered_json::object()}};
            u.tree[inner]["children"]["mod" + std::to_string(l)] = {{"components", comps}, {"children", ordered_json::object()}};
        }
        // Leaf index steps by 13 modulo 2,000 and the component by i % 50; every fifth i is an
        // interface change and the rest are body changes, e.g. i = 0 puts cid(0, 0) in interface
        // and i = 1 puts cid(13, 1) in body.
        for (size_t i = 0; i < 5000; ++i) {
            std::string id = cid((i * 13) % leaves, i % per_leaf);
            if (i % 5 == 0) u.diff.interface.insert(id);
            else u.diff.body.insert(id);
        }
        // Changed components no leaf lists.
        for (size_t i = 0; i < 500; ++i) {
            // These ids are in the graph and in diff.body but in no leaf's components; each
            // depends on the first component of leaf i, so leaves 0 to 499.
            std::string id = "untracked/x" + std::to_string(i) + ".py::g";
            lorewick::graph::Node n;
            n.depends_on = std::vector<std::string>{cid(i, 0)};
            u.graph[id] = std::move(n);
            u.diff.body.insert(id);
        }
        return u;
    }();
    return u;
}

void BM_BuildReports(benchmark::State& state) {
    const Update& u = big_update();
    for (auto _ : state) {
        // Inputs are rebuilt inside the loop, so their construction is timed along with
        // build_reports.
        const update_inputs::UpdateInputs in(u.diff, u.tree, u.tree, u.graph, u.graph, u.opts);
        auto reports = deltabrief::build_reports(in, nullptr, u.repair);
        benchmark::DoNotOptimize(reports);
    }
}
BENCHMARK(BM_BuildReports)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OrderActive(benchmark::State& state) {
    const Update& u = big_update();
    // Reports and the active set are built before the loop, so only order_active is timed.
    const update_inputs::UpdateInputs in(u.diff, u.tree, u.tree, u.graph, u.graph, u.opts);
    auto reports = deltabrief::build_reports(in, nullptr, u.repair);
    auto active = deltabrief::active_set(reports);
    for (auto _ : state) benchmark::DoNotOptimize(deltabrief::order_active(active, u.tree, u.graph));
    // Records the active set's size, so runs can be compared on how much work order_active had.
    state.counters["active"] = static_cast<double>(active.size());
}
BENCHMARK(BM_OrderActive)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PageSnapshots(benchmark::State& state) {
    // Setup writes 2,000 pages of 4,096 bytes into 40 package folders, with 50 pages each.
    common::files::TempDir tmp("bench-pages");
    const std::string text(4096, 'x');
    for (int i = 0; i < 2000; ++i) {
        std::string dir = common::paths::join(tmp.path(), "pkg" + std::to_string(i / 50));
        common::files::make_dirs(dir);
        common::files::write_atomic(common::paths::join(dir, "mod" + std::to_string(i) + ".md"), text);
    }
    for (auto _ : state) {
        // Both snapshots hash the same unchanged folder, so the loop times two full hash passes
        // plus one comparison.
        auto before = pagestore::page_hashes(tmp.path());
        auto after = pagestore::page_hashes(tmp.path());
        benchmark::DoNotOptimize(pagestore::changed_pages(before, after));
    }
}
BENCHMARK(BM_PageSnapshots)->Unit(benchmark::kMillisecond)->Iterations(3);

// Context of an unowned change next to a generated file component that
// depends on 50,000 others.
void BM_BuildReportsHub(benchmark::State& state) {
    // A local update, built untimed for each run of this benchmark and not shared with big_update.
    Update u;
    lorewick::graph::Node hub;
    hub.depends_on = std::vector<std::string>{};
    // The hub depends on 50,000 components in leaves 0 to 999; each exists in the graph only as an
    // empty Node.
    for (size_t k = 0; k < 50000; ++k) {
        hub.depends_on->push_back(cid(k / 50, k % 50));
        u.graph[cid(k / 50, k % 50)] = lorewick::graph::Node{};
    }
    u.graph["gen/all.py::table"] = hub;
    // The tree has one leaf, "core", which lists only cid(0, 0); the hub is in no leaf.
    u.tree["core"] = ordered_json{{"components", {cid(0, 0)}}, {"children", ordered_json::object()}};
    u.diff.body = {"gen/all.py::table"};
    u.opts.use_up = false;
    for (auto _ : state) {
        const update_inputs::UpdateInputs in(u.diff, u.tree, u.tree, u.graph, u.graph, u.opts);
        auto reports = deltabrief::build_reports(in, nullptr, u.repair);
        benchmark::DoNotOptimize(reports);
    }
}
BENCHMARK(BM_BuildReportsHub)->Unit(benchmark::kMillisecond)->Iterations(2);

// An agent reply whose unfenced verdict object is followed by a long JSON
// log, one object per line: every line opens with "{".
void BM_ParseLongReply(benchmark::State& state) {
    std::string reply = "{\"verdicts\": {\"core\": {\"verdict\": \"patch\", \"reason\": \"done\"}}}\n";
    // Twenty thousand log lines follow the verdict object, so the reply is mostly text that
    // parse_verdicts must get past.
    for (int i = 0; i < 20000; ++i) reply += "{\"event\": \"tool_call\", \"n\": " + std::to_string(i) + "}\n";
    for (auto _ : state) benchmark::DoNotOptimize(verdicts::parse_verdicts(reply));
    state.counters["bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ParseLongReply)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
