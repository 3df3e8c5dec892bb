// Cross-linking a large docs directory: 2,000 pages (about 16 MB; 20
// top-level modules, 180 below them, 1,800 leaves) documenting 50,000
// components whose names are mentioned, in code spans and in prose, all over
// the pages, with links to repair and dangling links to unwrap.
//
//   first pass:  the pass over the freshly generated pages (all change);
//   second pass: the pass over its own output (nothing changes);
//   read+write:  reading every page and writing it back, for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/graph.hpp"

namespace cl = lorewick::crosslinker;
namespace pp = lorewick::pageplan;
namespace files = common::files;

namespace {

constexpr int kTop = 20, kMid = 9, kLeaf = 10, kComponentsPerLeaf = 25, kPageBytes = 8000;

uint32_t next_rand(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

struct Corpus {
    common::ordered_json tree = common::ordered_json::object();
    lorewick::graph::ComponentGraph graph;
    std::vector<pp::ModulePath> paths;
    std::vector<std::string> names;                      // short component names
    std::map<std::string, std::string> pages;            // docs-relative path -> text
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        uint32_t seed = 4242;
        std::vector<std::string> ids;
        std::vector<std::vector<std::string>> owned;  // per path
        for (int i = 0; i < kTop; ++i) {
            std::string top = "mod" + std::to_string(i);
            common::ordered_json mids = common::ordered_json::object();
            out.paths.push_back({top});
            owned.emplace_back();
            for (int j = 0; j < kMid; ++j) {
                std::string mid = top + "_" + std::to_string(j);
                common::ordered_json leaves = common::ordered_json::object();
                out.paths.push_back({top, mid});
                owned.emplace_back();
                for (int k = 0; k < kLeaf; ++k) {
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
                        out.names.push_back(name);
                        mine.push_back(id);
                        comps.push_back(id);
                    }
                    leaves[leaf] = {{"components", comps}, {"children", common::ordered_json::object()}};
                    out.paths.push_back({top, mid, leaf});
                    owned.push_back(mine);
                }
                mids[mid] = {{"components", common::ordered_json::array()}, {"children", leaves}};
            }
            out.tree[top] = {{"components", common::ordered_json::array()}, {"children", mids}};
        }
        for (const auto& id : ids) {
            lorewick::graph::Node node;
            node.id = id;
            node.component_type = "function";
            std::vector<std::string> deps;
            for (int d = 0; d < 3; ++d) deps.push_back(ids[next_rand(seed) % ids.size()]);
            node.depends_on = deps;
            out.graph.insert_or_assign(id, node);
        }
        // Pages: headings for their own components, prose full of mentions.
        static const char* words[] = {"the", "module", "reads", "rows", "and", "keeps", "a", "cache", "of",
                                      "requests,", "then", "returns", "results.", "It", "uses"};
        for (size_t p = 0; p < out.paths.size(); ++p) {
            const auto& path = out.paths[p];
            std::string rel = pp::module_doc_relpath(path, "hierarchical");
            std::string text = "# " + path.back() + "\n\nOverview of the module.\n\n";
            size_t own = 0;
            while (text.size() < static_cast<size_t>(kPageBytes)) {
                if (!owned[p].empty() && own < owned[p].size() && next_rand(seed) % 4 == 0) {
                    const std::string& id = owned[p][own++];
                    text += "## " + id.substr(id.find("::") + 2) + "\n\n";
                }
                std::string line;
                for (int w = 0; w < 14; ++w) {
                    uint32_t r = next_rand(seed) % 20;
                    if (r == 0) {
                        line += "`" + out.names[next_rand(seed) % out.names.size()] + "()` ";
                    } else if (r == 1) {
                        line += out.names[next_rand(seed) % out.names.size()] + " ";
                    } else if (r == 2) {
                        const auto& to = out.paths[next_rand(seed) % out.paths.size()];
                        line += "the " + to.back() + " module ";
                    } else if (r == 3) {
                        const auto& to = out.paths[next_rand(seed) % out.paths.size()];
                        line += next_rand(seed) % 2 ? "[" + to.back() + "](" + to.back() + ".md#Usage) "
                                                    : "[gone](missing" + std::to_string(r) + ".md) ";
                    } else {
                        line += std::string(words[next_rand(seed) % (sizeof words / sizeof *words)]) + " ";
                    }
                }
                text += line + "\n";
                if (next_rand(seed) % 25 == 0) text += "\n```python\nresult = call(" + path.back() + ")\n```\n\n";
            }
            out.pages[rel] = text;
        }
        return out;
    }();
    return c;
}

void write_pages(const std::string& docs) {
    const Corpus& c = corpus();
    for (const auto& [rel, text] : c.pages) {
        std::string full = common::paths::join(docs, rel);
        files::make_dirs(common::paths::dirname(full));
        files::write_atomic(full, text);
    }
}

size_t corpus_bytes() {
    size_t n = 0;
    for (const auto& [rel, text] : corpus().pages) n += text.size();
    return n;
}

void BM_FirstPass(benchmark::State& state) {
    const Corpus& c = corpus();
    files::TempDir dir("bench-crosslink");
    cl::CrossLinkReport report;
    for (auto _ : state) {
        state.PauseTiming();
        write_pages(dir.path());
        state.ResumeTiming();
        report = cl::crosslink_docs(dir.path(), c.tree, &c.graph);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
    state.SetLabel(report.summary());
}

void BM_SecondPass(benchmark::State& state) {
    const Corpus& c = corpus();
    files::TempDir dir("bench-crosslink");
    write_pages(dir.path());
    cl::crosslink_docs(dir.path(), c.tree, &c.graph);
    cl::CrossLinkReport report;
    for (auto _ : state) report = cl::crosslink_docs(dir.path(), c.tree, &c.graph);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
    state.SetLabel(report.summary());
}

void BM_ReadAndWriteOnly(benchmark::State& state) {
    const Corpus& c = corpus();
    files::TempDir dir("bench-crosslink");
    write_pages(dir.path());
    for (auto _ : state) {
        for (const auto& [rel, text] : c.pages) {
            std::string full = common::paths::join(dir.path(), rel);
            std::string page = files::read_text(full, true);
            page.push_back('\n');
            files::write_atomic(full, page);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
}

}  // namespace

BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SecondPass)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReadAndWriteOnly)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
