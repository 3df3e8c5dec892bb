// Cross-linking as a user runs it: `lorewick crosslink DOCS --graph GRAPH.json`
// on generated docs folders (the program is found next to this benchmark in
// the build tree, or named by LOREWICK_BIN).
//
//   BM_CrosslinkPasses/P   P pages (2,000: about 35 MB; 20 top-level
//                          modules, 180 below them, the rest leaves)
//                          documenting 25 components a leaf (50,400 at 2,000
//                          pages) whose names are mentioned all over the
//                          pages, in code spans and in prose, with links to
//                          repair and dangling links to unwrap. One iteration
//                          times, side by side:
//                            floor_ms    reading every page and writing it
//                                        back, as a minimal loop of plain
//                                        POSIX calls does (in this process);
//                            first_ms    the pass over the fresh pages (all change);
//                            second_ms   the pass over its own output (nothing changes);
//                            setup_ms    the command on the same tree and
//                                        graph with no pages: reading the
//                                        graph file and the tree;
//                          and first_x, second_x: the passes over the floor.
//                          The *_cpu counters are the same in CPU time
//                          (first_x_cpu, second_x_cpu their ratios; the
//                          passes use several threads, the floor one).
//   BM_CrosslinkFewPages/N N modules (every leaf listing two components) and
//                          only a dozen pages: the modules without a page.
//
// Times are the program's wall time; peak_MB its peak resident set. With
// LOREWICK_BEFORE_BIN naming another build of the program, the passes are
// also timed with it in the same iteration, over the same fresh pages
// (before_first_ms, before_second_ms and their ratios to the floor), so that
// a change is measured beside the build it replaces. With
// LOREWICK_BENCH_KEEP naming a folder, each corpus is also written there
// (P/docs, P/empty, P/graph.json) for profiling the program on its own.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/cli_run.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/graph.hpp"

namespace pp = lorewick::pageplan;
namespace files = common::files;
namespace paths = common::paths;

namespace {

constexpr int kTop = 20, kMid = 9, kComponentsPerLeaf = 28, kPageBytes = 17500;

std::string program() {
    if (const char* bin = std::getenv("LOREWICK_BIN")) return bin;
    return std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick";
}

uint32_t next_rand(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// A generated docs folder: the pages as written, the module tree and the
// graph file beside them.
struct Corpus {
    files::TempDir dir{"bench-crosslink"};
    std::string docs, graph_file, empty_docs;
    std::map<std::string, std::string> pages;  // docs-relative path -> text
    size_t bytes = 0;
};

// A copy of the corpus's files in `folder`, its pages as fresh.
void keep_copy(const Corpus& c, const std::string& folder, const std::string& tree_text) {
    for (const auto& [rel, text] : c.pages) {
        const std::string full = paths::join({folder, "docs", rel});
        files::make_dirs(paths::dirname(full));
        files::write_atomic(full, text);
    }
    files::make_dirs(paths::join(folder, "empty"));
    files::write_atomic(paths::join({folder, "docs", "module_tree.json"}), tree_text);
    files::write_atomic(paths::join({folder, "empty", "module_tree.json"}), tree_text);
    files::write_atomic(paths::join(folder, "graph.json"), files::read_bytes(c.graph_file));
}

const Corpus& corpus(size_t page_count) {
    static std::map<size_t, std::unique_ptr<Corpus>> made;
    auto& slot = made[page_count];
    if (slot) return *slot;
    slot = std::make_unique<Corpus>();
    Corpus& out = *slot;
    out.docs = paths::join(out.dir.path(), "docs");
    out.empty_docs = paths::join(out.dir.path(), "empty");
    out.graph_file = paths::join(out.dir.path(), "graph.json");

    const size_t leaves = page_count > kTop * (kMid + 1) ? page_count - kTop * (kMid + 1) : kTop * kMid;
    const size_t per_mid = (leaves + kTop * kMid - 1) / (kTop * kMid);
    uint32_t seed = 4242;
    common::ordered_json tree = common::ordered_json::object();
    lorewick::graph::ComponentGraph graph;
    std::vector<pp::ModulePath> module_paths;
    std::vector<std::vector<std::string>> owned;  // per module path
    std::vector<std::string> ids, names;
    size_t leaf_count = 0;
    for (int i = 0; i < kTop; ++i) {
        std::string top = "mod" + std::to_string(i);
        common::ordered_json mids = common::ordered_json::object();
        module_paths.push_back({top});
        owned.emplace_back();
        for (int j = 0; j < kMid; ++j) {
            std::string mid = top + "_" + std::to_string(j);
            common::ordered_json kids = common::ordered_json::object();
            module_paths.push_back({top, mid});
            owned.emplace_back();
            for (size_t k = 0; k < per_mid && leaf_count < leaves; ++k, ++leaf_count) {
                std::string leaf = mid + "_" + std::to_string(k);
                common::ordered_json comps = common::ordered_json::array();
                std::vector<std::string> mine;
                for (int n = 0; n < kComponentsPerLeaf; ++n) {
                    size_t serial = ids.size();
                    std::string name = serial % 3 == 0   ? "Handler" + std::to_string(serial)
                                       : serial % 3 == 1 ? "load_item_" + std::to_string(serial)
                                                         : "Reader" + std::to_string(serial) + ".read";
                    std::string id = "src/" + leaf + "/file" + std::to_string(n % 5) + ".py::" + name;
                    ids.push_back(id);
                    names.push_back(name);
                    mine.push_back(id);
                    comps.push_back(id);
                }
                kids[leaf] = {{"components", comps}, {"children", common::ordered_json::object()}};
                module_paths.push_back({top, mid, leaf});
                owned.push_back(mine);
            }
            mids[mid] = {{"components", common::ordered_json::array()}, {"children", kids}};
        }
        tree[top] = {{"components", common::ordered_json::array()}, {"children", mids}};
    }
    for (const auto& id : ids) {
        lorewick::graph::Node node;
        node.id = id;
        node.name = id.substr(id.find("::") + 2);
        node.component_type = "function";
        node.relative_path = id.substr(0, id.find("::"));
        std::vector<std::string> deps;
        for (int d = 0; d < 3; ++d) deps.push_back(ids[next_rand(seed) % ids.size()]);
        node.depends_on = deps;
        graph.insert_or_assign(id, node);
    }
    // Pages: headings for their own components, prose full of mentions.
    static const char* words[] = {"the", "module", "reads", "rows", "and", "keeps", "a", "cache", "of",
                                  "requests,", "then", "returns", "results.", "It", "uses"};
    for (size_t p = 0; p < module_paths.size(); ++p) {
        const auto& path = module_paths[p];
        std::string text = "# " + path.back() + "\n\nOverview of the module.\n\n";
        size_t own = 0;
        while (text.size() < static_cast<size_t>(kPageBytes)) {
            if (own < owned[p].size() && next_rand(seed) % 4 == 0) {
                const std::string& id = owned[p][own++];
                text += "## " + id.substr(id.find("::") + 2) + "\n\n";
            }
            std::string line;
            for (int w = 0; w < 14; ++w) {
                uint32_t r = next_rand(seed) % 20;
                if (r == 0) {
                    line += "`" + names[next_rand(seed) % names.size()] + "()` ";
                } else if (r == 1) {
                    line += names[next_rand(seed) % names.size()] + " ";
                } else if (r == 2) {
                    line += "the " + module_paths[next_rand(seed) % module_paths.size()].back() + " module ";
                } else if (r == 3) {
                    const auto& to = module_paths[next_rand(seed) % module_paths.size()];
                    line += next_rand(seed) % 2 ? "[" + to.back() + "](" + to.back() + ".md#Usage) "
                                                : "[gone](missing" + std::to_string(r) + ".md) ";
                } else {
                    line += std::string(words[next_rand(seed) % (sizeof words / sizeof *words)]) + " ";
                }
            }
            text += line + "\n";
            if (next_rand(seed) % 25 == 0) text += "\n```python\nresult = call(" + path.back() + ")\n```\n\n";
        }
        out.bytes += text.size();
        out.pages[pp::module_doc_relpath(path, "hierarchical")] = std::move(text);
    }
    const std::string tree_text = common::dumps_pretty(tree);
    files::make_dirs(out.docs);
    files::make_dirs(out.empty_docs);
    files::write_atomic(paths::join(out.docs, "module_tree.json"), tree_text);
    files::write_atomic(paths::join(out.empty_docs, "module_tree.json"), tree_text);
    files::write_atomic(out.graph_file, common::dumps_pretty(lorewick::graph::graph_to_json(graph)));
    if (const char* keep = std::getenv("LOREWICK_BENCH_KEEP"))
        keep_copy(out, paths::join(keep, std::to_string(page_count)), tree_text);
    return out;
}

void write_pages(const Corpus& c) {
    for (const auto& [rel, text] : c.pages) {
        std::string full = paths::join(c.docs, rel);
        files::make_dirs(paths::dirname(full));
        files::write_atomic(full, text);
    }
}

double cpu_now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Floor {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// Reads every page and writes it back in place: the least a pass that
// rewrites every page can cost.
Floor read_and_rewrite(const Corpus& c) {
    std::vector<char> buf(1 << 20);
    const double cpu = cpu_now_ms();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [rel, text] : c.pages) {
        const std::string full = paths::join(c.docs, rel);
        int fd = ::open(full.c_str(), O_RDONLY);
        if (fd < 0) continue;
        size_t n = 0;
        for (ssize_t got; (got = ::read(fd, buf.data() + n, buf.size() - n)) > 0;) n += static_cast<size_t>(got);
        ::close(fd);
        fd = ::open(full.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0) continue;
        for (size_t at = 0; at < n;) {
            ssize_t put = ::write(fd, buf.data() + at, n - at);
            if (put <= 0) break;
            at += static_cast<size_t>(put);
        }
        ::close(fd);
    }
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            cpu_now_ms() - cpu};
}

bench_cli::Timing crosslink(const std::string& docs, const std::string& graph_file, const std::string& out,
                            const std::string& bin = program()) {
    std::vector<std::string> argv{bin, "crosslink", docs};
    if (!graph_file.empty()) {
        argv.push_back("--graph");
        argv.push_back(graph_file);
    }
    return bench_cli::run(argv, out);
}

void BM_CrosslinkPasses(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<size_t>(state.range(0)));
    const std::string first_out = paths::join(c.dir.path(), "first.txt");
    const std::string second_out = paths::join(c.dir.path(), "second.txt");
    bench_cli::Timing first, second, setup, before_first, before_second;
    const char* before_bin = std::getenv("LOREWICK_BEFORE_BIN");
    Floor floor;
    for (auto _ : state) {
        if (before_bin) {
            write_pages(c);
            before_first = crosslink(c.docs, c.graph_file, first_out, before_bin);
            before_second = crosslink(c.docs, c.graph_file, second_out, before_bin);
        }
        write_pages(c);
        floor = read_and_rewrite(c);
        first = crosslink(c.docs, c.graph_file, first_out);
        second = crosslink(c.docs, c.graph_file, second_out);
        setup = crosslink(c.empty_docs, c.graph_file, paths::join(c.dir.path(), "setup.txt"));
        if (first.exit_code != 0 || second.exit_code != 0 || setup.exit_code != 0) {
            state.SkipWithError("crosslink failed");
            return;
        }
        state.SetIterationTime((first.wall_ms + second.wall_ms) / 1000.0);
    }
    // The first pass's summary, and the second's, which changes nothing.
    std::string out = files::read_bytes(first_out);
    out = out.substr(0, out.find('\n')) + "; then " + files::read_bytes(second_out);
    state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
    state.counters["floor_ms"] = floor.wall_ms;
    state.counters["first_ms"] = first.wall_ms;
    state.counters["second_ms"] = second.wall_ms;
    state.counters["setup_ms"] = setup.wall_ms;
    state.counters["first_x"] = first.wall_ms / floor.wall_ms;
    state.counters["second_x"] = second.wall_ms / floor.wall_ms;
    // The same in CPU time, which a busy machine disturbs less.
    state.counters["floor_cpu"] = floor.cpu_ms;
    state.counters["first_cpu"] = first.cpu_ms;
    state.counters["second_cpu"] = second.cpu_ms;
    state.counters["setup_cpu"] = setup.cpu_ms;
    state.counters["first_x_cpu"] = first.cpu_ms / floor.cpu_ms;
    state.counters["second_x_cpu"] = second.cpu_ms / floor.cpu_ms;
    state.counters["peak_MB"] = first.peak_rss_mb;
    if (before_bin) {
        state.counters["before_first_ms"] = before_first.wall_ms;
        state.counters["before_second_ms"] = before_second.wall_ms;
        state.counters["before_first_x"] = before_first.wall_ms / floor.wall_ms;
        state.counters["before_second_x"] = before_second.wall_ms / floor.wall_ms;
        state.counters["before_first_cpu"] = before_first.cpu_ms;
        state.counters["before_second_cpu"] = before_second.cpu_ms;
    }
    state.SetLabel(out.substr(0, out.find('\n')));
}

// N modules in 50 top-level modules, pages for a dozen of them (half in
// their hierarchical folder, half at the docs root) and the overview.
struct FewPages {
    files::TempDir dir{"bench-crosslink-few"};
    std::string docs;
};

const FewPages& few_pages(size_t modules) {
    static std::map<size_t, std::unique_ptr<FewPages>> made;
    auto& slot = made[modules];
    if (slot) return *slot;
    slot = std::make_unique<FewPages>();
    FewPages& f = *slot;
    f.docs = paths::join(f.dir.path(), "docs");
    files::make_dirs(f.docs);
    constexpr size_t kTops = 50;
    common::ordered_json tree = common::ordered_json::object();
    for (size_t t = 0; t < kTops; ++t) {
        common::ordered_json kids = common::ordered_json::object();
        for (size_t k = t; k < modules; k += kTops) {
            if (k < kTops) continue;
            const std::string leaf = "leaf" + std::to_string(k);
            kids[leaf] = {{"components", {"src/" + leaf + ".py::A" + std::to_string(k),
                                          "src/" + leaf + ".py::b_" + std::to_string(k)}},
                          {"children", common::ordered_json::object()}};
        }
        tree["top" + std::to_string(t)] = {{"components", common::ordered_json::array()}, {"children", kids}};
    }
    files::write_atomic(paths::join(f.docs, "module_tree.json"), common::dumps_pretty(tree));
    files::write_atomic(paths::join(f.docs, "overview.md"), "# Overview\n\nStart at top1 and leaf60.\n");
    for (size_t k = 50; k < 62 && k < modules; ++k) {
        const std::string leaf = "leaf" + std::to_string(k);
        const std::string rel = k % 2 ? leaf + ".md" : "top" + std::to_string(k % kTops) + "/" + leaf + ".md";
        files::make_dirs(paths::dirname(paths::join(f.docs, rel)));
        files::write_atomic(paths::join(f.docs, rel),
                            "# " + leaf + "\n\nSee leaf" + std::to_string(k + 1) + ", `A" + std::to_string(k + 1) +
                                "` and b_" + std::to_string(k + 2) + ".\n");
    }
    return f;
}

void BM_CrosslinkFewPages(benchmark::State& state) {
    const FewPages& f = few_pages(static_cast<size_t>(state.range(0)));
    const std::string out = paths::join(f.dir.path(), "out.txt");
    bench_cli::Timing t;
    for (auto _ : state) {
        t = bench_cli::run({program(), "crosslink", f.docs}, out);
        if (t.exit_code != 0) {
            state.SkipWithError("crosslink failed");
            return;
        }
        state.SetIterationTime(t.wall_ms / 1000.0);
    }
    state.counters["peak_MB"] = t.peak_rss_mb;
    const std::string text = files::read_bytes(out);
    state.SetLabel(text.substr(0, text.find('\n')));
}

}  // namespace

BENCHMARK(BM_CrosslinkPasses)->Arg(500)->Arg(2000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrosslinkFewPages)->Arg(5000)->Arg(20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCH_CLI_MAIN()
