// Page layout on a large docs directory: 2,000 pages (20 top-level modules,
// 180 below them, 1,800 leaves) holding 20,000 links between pages. One page
// in ten of the nested ones sits at the docs root, and many links point at
// stale places.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"

namespace pp = lorewick::pageplan;
namespace files = common::files;

namespace {

// 20 top modules, 9 mid modules under each (180), and 10 leaves under each mid (1,800): 2,000
// pages. Ten links per page gives 20,000 links.
constexpr int kTop = 20, kMid = 9, kLeaf = 10, kLinksPerPage = 10;

struct Corpus {
    common::ordered_json tree = common::ordered_json::object();
    // Paths in build order: each top module, then each of its mids followed by that mid's ten
    // leaves.
    std::vector<pp::ModulePath> paths;
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        for (int i = 0; i < kTop; ++i) {
            std::string top = "mod" + std::to_string(i);
            common::ordered_json mids = common::ordered_json::object();
            out.paths.push_back({top});
            for (int j = 0; j < kMid; ++j) {
                std::string mid = top + "_" + std::to_string(j);
                common::ordered_json leaves = common::ordered_json::object();
                out.paths.push_back({top, mid});
                for (int k = 0; k < kLeaf; ++k) {
                    std::string leaf = mid + "_" + std::to_string(k);
                    // Only leaves carry a component; top and mid nodes have empty component
                    // arrays.
                    leaves[leaf] = {{"components", {"pkg/" + leaf + ".py::Thing"}}, {"children", common::ordered_json::object()}};
                    out.paths.push_back({top, mid, leaf});
                }
                mids[mid] = {{"components", common::ordered_json::array()}, {"children", leaves}};
            }
            out.tree[top] = {{"components", common::ordered_json::array()}, {"children", mids}};
        }
        return out;
    }();
    return c;
}

// Linear congruential step on the caller's state. It returns the top 24 bits, so a fixed seed
// gives the same sequence, and the same pages, on every generate.
uint32_t next_rand(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Writes the docs directory; `misplace` puts every tenth nested page at the root.
void generate(const std::string& docs, bool misplace) {
    const Corpus& c = corpus();
    files::write_atomic(common::paths::join(docs, "module_tree.json"), common::dumps_pretty(c.tree));
    files::write_atomic(common::paths::join(docs, "metadata.json"),
                        R"({"generation_info": {"layout": "hierarchical"}})");
    uint32_t seed = 12345;
    for (size_t n = 0; n < c.paths.size(); ++n) {
        const auto& path = c.paths[n];
        // Misplaced when nested and n % 10 == 0. Index 0 is "mod0" (top, left alone), 1 is mod0_0,
        // 2 to 11 are its leaves, so n = 10 is leaf mod0_0_8 and gets the flat relpath.
        std::string rel = pp::module_doc_relpath(path, misplace && path.size() > 1 && n % 10 == 0
                                                           ? pp::Layout("flat")
                                                           : pp::Layout("hierarchical"));
        std::string text = "# " + path.back() + "\n\nWhat this module does, in a few sentences.\n\n";
        for (int l = 0; l < kLinksPerPage; ++l) {
            const auto& to = c.paths[next_rand(seed) % c.paths.size()];
            std::string dest;
            // Three link kinds chosen evenly: a bare file name, a path into a wrong folder with a
            // fragment, and a correct relative link to the hierarchical place.
            switch (next_rand(seed) % 3) {
                case 0: dest = to.back() + ".md"; break;                             // root-style
                case 1: dest = "../stale/" + to.back() + ".md#usage"; break;         // wrong folder
                default: dest = pp::relative_link(rel, pp::module_doc_relpath(to, "hierarchical"));
            }
            text += "- See [" + to.back() + "](" + dest + ") for details.\n";
        }
        // A link-shaped text inside a fenced code block ends every page.
        text += "\n```python\nexample = [x](not_a_page.md)\n```\n";
        std::string full = common::paths::join(docs, rel);
        files::make_dirs(common::paths::dirname(full));
        files::write_atomic(full, text);
    }
    // A root page outside the tree, linking by bare name to the first top module.
    files::write_atomic(common::paths::join(docs, "overview.md"), "# Overview\n\n[first](mod0.md)\n");
}

void BM_OrganizeMisplaced(benchmark::State& state) {
    std::unique_ptr<files::TempDir> tmp;
    for (auto _ : state) {
        state.PauseTiming();
        // Resetting first removes the previous folder before the new one is made; organize_docs
        // changes the folder, so each timed call needs freshly generated pages.
        tmp.reset();  // the previous run's folder goes away untimed
        tmp = std::make_unique<files::TempDir>("bench-pageplan");
        generate(tmp->path(), true);
        state.ResumeTiming();
        pp::organize_docs(tmp->path(), "hierarchical");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().paths.size()));
}
BENCHMARK(BM_OrganizeMisplaced)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OrganizeNoChange(benchmark::State& state) {
    files::TempDir tmp("bench-pageplan");
    generate(tmp.path(), true);
    // The first organize_docs runs untimed, so every timed call works on the folder the previous
    // call left.
    pp::organize_docs(tmp.path(), "hierarchical");
    for (auto _ : state) pp::organize_docs(tmp.path(), "hierarchical");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().paths.size()));
}
BENCHMARK(BM_OrganizeNoChange)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RewritePageLinks(benchmark::State& state) {
    // The path map is built outside the loop, so only the rewrite of 200 bare-name links on page
    // mod1/mod1_2.md is timed.
    const auto map = pp::doc_relpaths(corpus().tree, "hierarchical");
    std::string text;
    uint32_t seed = 7;
    for (int l = 0; l < 200; ++l)
        text += "Text [x](" + corpus().paths[next_rand(seed) % corpus().paths.size()].back() + ".md) more.\n";
    for (auto _ : state) benchmark::DoNotOptimize(pp::rewrite_page_links(text, "mod1/mod1_2.md", map));
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_RewritePageLinks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
