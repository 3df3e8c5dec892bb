/*
 * Builds deterministic benchmark repositories by deriving each component's id, file and directory
 * from its index. build draws everything from one generator seeded with 42 and consumes its draws
 * in a fixed order, so the same arguments always give the same graphs, tree and tracked set. The
 * old graph gets random dependencies and bodies, and the module tree lists nine in ten components.
 * The new graph is made by assigning change kinds to slices of a shuffled index order and then
 * rebuilding every node. write_files serializes a finished Scenario as pretty JSON files under one
 * directory.
 */
#pragma once
// Generated repositories for the benchmarks: component graphs of any size
// with a module tree, and the next version of each with a given set of
// changes. Deterministic for given sizes. Also written out as the files the
// commands read.

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "lorewick/src/graph.hpp"

namespace bench_scenario {

using common::ordered_json;
using lorewick::graph::ComponentGraph;
using lorewick::graph::Node;

// 10 components per file and 10 files per directory, so each directory holds 100 components.
constexpr size_t PER_FILE = 10;
constexpr size_t FILES_PER_DIR = 10;

// Every call consumes generator draws, so an extra or reordered call shifts every later draw in
// build. variant is added only to the return line's suffix, so variant 1 differs from variant 0 in
// that line.
inline std::string body_of(size_t i, std::mt19937& rng, int variant = 0) {
    static const char* words[] = {"value", "result", "items", "count", "index", "config", "data", "node", "path", "name"};
    std::uniform_int_distribution<int> w(0, 9), lines(4, 18);
    std::string s = "def fn_" + std::to_string(i) + "(" + words[w(rng)] + ", " + words[w(rng)] + "):\n";
    int n = lines(rng);
    for (int l = 0; l < n; ++l) {
        s += "    " + std::string(words[w(rng)]) + "_" + std::to_string(i) + " = " + words[w(rng)] + "(" +
             std::to_string(l * 7 + static_cast<int>(i % 13)) + ") + " + words[w(rng)] + "\n";
    }
    s += "    return result_" + std::to_string(i + static_cast<size_t>(variant)) + "\n";
    return s;
}

inline std::string dir_of(size_t file) { return "pkg" + std::to_string(file / FILES_PER_DIR); }
// For example, i = 1234 gives file 123, directory "pkg12", path "pkg12/mod123.py" and id
// "pkg12/mod123.py::fn_1234".
inline std::string file_of(size_t i) {
    size_t f = i / PER_FILE;
    return dir_of(f) + "/mod" + std::to_string(f) + ".py";
}
inline std::string id_of(size_t i) { return file_of(i) + "::fn_" + std::to_string(i); }

// old_graph and new_graph are the two versions, tree is the module tree for the old graph, and
// tracked_new is the set of new-graph ids that count as tracked.
struct Scenario {
    ComponentGraph old_graph, new_graph;
    ordered_json tree = ordered_json::object();
    std::set<std::string> tracked_new;
};

// The name is the text after the first "::", so "pkg0/mod0.py::fn_5" gives "fn_5". Every node gets
// the same two parameters.
inline Node make_node(const std::string& id, const std::string& path, std::string src, std::vector<std::string> deps) {
    Node n;
    n.id = id;
    n.name = id.substr(id.find("::") + 2);
    n.component_type = "function";
    n.relative_path = path;
    n.source_code = std::move(src);
    n.depends_on = std::move(deps);
    n.parameters = ordered_json::array({"a", "b"});
    return n;
}

// A repository of `n` components and its next version with 5,000 changes
// (1,500 body, 500 interface, 500 edge, `moved_and_touched` moved and
// touched, 750 added, 750 deleted); with `mass_move`, 20,000 more components
// (whole files) move to a new directory unchanged.
inline Scenario build(size_t n, bool mass_move, size_t moved_and_touched = 1000) {
    const size_t N = n;
    std::mt19937 rng(42);
    Scenario s;
    std::vector<std::string> ids(N);
    for (size_t i = 0; i < N; ++i) ids[i] = id_of(i);
    std::uniform_int_distribution<size_t> pick(0, N - 1);
    std::vector<std::vector<size_t>> deps(N);
    // Four uniform picks per component, so duplicate and self dependencies can occur.
    for (size_t i = 0; i < N; ++i)
        for (int k = 0; k < 4; ++k) deps[i].push_back(pick(rng));
    std::vector<std::string> bodies(N);
    for (size_t i = 0; i < N; ++i) bodies[i] = body_of(i, rng);
    auto dep_ids = [&](size_t i, const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (size_t d : deps[i]) out.push_back(names[d]);
        return out;
    };
    for (size_t i = 0; i < N; ++i) s.old_graph.insert_or_assign(ids[i], make_node(ids[i], file_of(i), bodies[i], dep_ids(i, ids)));

    // Module tree: one leaf per directory under ten top modules; 90% tracked.
    for (size_t i = 0; i < N; ++i) {
        // Indices ending in 9 are left out of the tree, making them the untracked tenth. The top
        // module is the directory index mod 10: i = 1234 is in directory 12, so it goes to area2,
        // leaf pkg12.
        if (i % 10 == 9) continue;
        std::string top = "area" + std::to_string((i / PER_FILE / FILES_PER_DIR) % 10);
        std::string leaf = dir_of(i / PER_FILE);
        auto& node = s.tree[top];
        if (!node.contains("children")) {
            node["components"] = ordered_json::array();
            node["children"] = ordered_json::object();
        }
        auto& l = node["children"][leaf];
        if (!l.contains("components")) {
            l["components"] = ordered_json::array();
            l["children"] = ordered_json::object();
        }
        l["components"].push_back(ids[i]);
    }

    // New graph: 5,000 changes (1,500 body, 500 interface, 500 edge, 1,000
    // moved and touched, 750 added, 750 deleted).
    std::vector<std::string> new_ids = ids;
    // The kind codes are 0 unchanged, 1 body, 2 interface, 3 edge, 4 moved and touched, 5 deleted
    // and 6 mass-moved.
    std::vector<int> kind(N, 0);
    std::vector<size_t> order(N);
    for (size_t i = 0; i < N; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    size_t at = 0;
    // take marks consecutive slices of the shuffled order, so the kinds never overlap. The total,
    // 3,250 plus moved_and_touched, must not exceed n.
    auto take = [&](size_t n, int k) {
        for (size_t j = 0; j < n; ++j) kind[order[at++]] = k;
    };
    take(1500, 1);
    take(500, 2);
    take(500, 3);
    take(moved_and_touched, 4);
    take(750, 5);
    // Only indices below 20,000 that are still kind 0 become kind 6, so changed components in that
    // range keep their own kind.
    if (mass_move) {
        // 20,000 components (whole files) move to a new directory unchanged.
        for (size_t i = 0; i < 20000; ++i)
            if (kind[i] == 0) kind[i] = 6;
    }
    std::vector<std::string> new_path(N);
    for (size_t i = 0; i < N; ++i) {
        new_path[i] = file_of(i);
        if (kind[i] == 4) {
            new_path[i] = "moved/" + file_of(i);
            new_ids[i] = new_path[i] + "::fn_" + std::to_string(i);
        } else if (kind[i] == 6) {
            new_path[i] = "relocated/" + file_of(i);
            new_ids[i] = new_path[i] + "::fn_" + std::to_string(i);
        }
    }
    for (size_t i = 0; i < N; ++i) {
        if (kind[i] == 5) continue;  // deleted
        std::string src = bodies[i];
        // Dependencies are mapped through new_ids, so an edge to a moved component uses that
        // component's new id.
        auto d = dep_ids(i, new_ids);
        Node n = make_node(new_ids[i], new_path[i], src, d);
        if (kind[i] == 1) n.source_code = body_of(i, rng, 1);
        if (kind[i] == 2) n.parameters = ordered_json::array({"a", "b", "c"});
        if (kind[i] == 3) n.depends_on->push_back(ids[pick(rng)]);
        // A small body edit: the last "return" becomes "return 1 +".
        if (kind[i] == 4) {
            std::string b = n.source_code->str();
            b.replace(b.rfind("return"), 6, "return 1 +");
            n.source_code = b;
        }
        s.new_graph.insert_or_assign(new_ids[i], std::move(n));
        // Every changed component is tracked, and so is every unchanged one except those at
        // indices ending in 9.
        if (i % 10 != 9 || kind[i] != 0) s.tracked_new.insert(new_ids[i]);
    }
    // The 750 additions are spread over 50 files under "fresh/". Those with j % 3 nonzero (500 of
    // them) are tracked.
    for (size_t j = 0; j < 750; ++j) {
        std::string id = "fresh/new" + std::to_string(j % 50) + ".py::added_" + std::to_string(j);
        s.new_graph.insert_or_assign(id, make_node(id, "fresh/new" + std::to_string(j % 50) + ".py", body_of(N + j, rng),
                                                   {new_ids[pick(rng)], new_ids[pick(rng)]}));
        if (j % 3) s.tracked_new.insert(id);
    }
    return s;
}

// The files of a scenario in `dir`: old.json and new.json (component graph
// files) and docs/module_tree.json.
inline void write_files(const Scenario& s, const std::string& dir) {
    // Creates docs/ first, because module_tree.json is written into it.
    common::files::make_dirs(dir + "/docs");
    common::files::write_atomic(dir + "/old.json", common::dumps_pretty(lorewick::graph::graph_to_json(s.old_graph)));
    common::files::write_atomic(dir + "/new.json", common::dumps_pretty(lorewick::graph::graph_to_json(s.new_graph)));
    common::files::write_atomic(dir + "/docs/module_tree.json", common::dumps_pretty(s.tree));
}

}  // namespace bench_scenario
