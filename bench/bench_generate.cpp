// `generate` over 5,100 modules (100 parents of 50 leaves each) with an
// in-process agent that writes each page at once through its kit, beside
// merely writing the same pages: the difference is the backend's own cost
// per module (tree load and save, page lookup, prompts, worker thread,
// directory switch). BM_PromptBytes runs the same at 1,000, 5,000 and
// 20,000 modules and reports the largest prompt (system and user prompt of
// one run) and the bytes of all prompts: the largest stays under the
// prompt budget, the total grows with the number of modules.
// BM_PromptBytesBuilt builds the same prompts without the runs.
//
// Measured (parents of 49 leaves; budget 96,000 bytes = 24,000 tokens):
//   modules  largest prompt  bytes per module  all prompts
//     1,001        12,653          9,769          9.8 MB
//     5,001        17,373         12,179         60.9 MB
//    20,001        44,733         12,677        253.5 MB
// (BM_PromptBytes gave the same figures at 1,000 and 5,000 modules; at
// 20,000 its runs took longer than the session had on a loaded machine, so
// the 20,000 row is BM_PromptBytesBuilt's, 12 s.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/doc_generator.hpp"
#include "lorewick/src/be/kro_toolkit.hpp"
#include "lorewick/src/be/krobridge.hpp"
#include "lorewick/src/be/prompt_template.hpp"

namespace {

using common::ordered_json;
namespace files = common::files;
namespace paths = common::paths;

constexpr int kParents = 100;
constexpr int kLeaves = 50;
constexpr int kPromptLeaves = 49;  // parents of 49 leaves: 50 modules each

struct Scenario {
    ordered_json tree = ordered_json::object();
    lorewick::graph::ComponentGraph graph;
    std::vector<std::string> pages;  // docs-relative
};

Scenario make_scenario(int parents, int leaves) {
    Scenario s;
    for (int p = 0; p < parents; ++p) {
        const std::string parent = "pkg" + std::to_string(p);
        ordered_json children = ordered_json::object();
        for (int l = 0; l < leaves; ++l) {
            const std::string leaf = parent + "_mod" + std::to_string(l);
            const std::string id = parent + "/" + leaf + ".py::f";
            lorewick::graph::Node n;
            n.id = id;
            n.relative_path = parent + "/" + leaf + ".py";
            n.source_code = "def f():\n    return " + std::to_string(l) + "\n";
            s.graph.insert(id, n);
            children[leaf] = ordered_json{{"components", ordered_json::array({id})}, {"children", ordered_json::object()}};
            s.pages.push_back(parent + "/" + leaf + ".md");
        }
        s.tree[parent] = ordered_json{{"components", ordered_json::array()}, {"children", std::move(children)}};
        s.pages.push_back(parent + ".md");
    }
    s.pages.push_back("overview.md");
    return s;
}

const Scenario& scenario() {
    static const Scenario s = make_scenario(kParents, kLeaves);
    return s;
}

std::string page_text(const std::string& name) { return "# " + name + "\n\nWhat " + name + " does.\n"; }

void BM_GenerateInProcess(benchmark::State& state) {
    const Scenario& s = scenario();
    files::TempDir repo("bench-gen-repo");
    // The backend wants its program on the search path; the in-process
    // agent never starts it.
    files::TempDir bin("bench-gen-bin");
    files::write_atomic(paths::join(bin.path(), "claude"), "#!/bin/sh\nexit 1\n", 0755);
    const char* old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path() + ":" + (old_path ? old_path : "")).c_str(), 1);
    lorewick::config::Config config;
    config.repo_path = repo.path();
    auto runner = [](const kro::agent::AgentOptions& options, const std::string&) {
        auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
        const auto& deps = kit->deps();
        std::string page;
        for (const auto& p : deps.path_to_current_module) page += (page.empty() ? "" : "/") + p;
        kit->write_page((page.empty() ? "overview" : page) + ".md", page_text(deps.current_module_name));
        kro::models::Trajectory t;
        t.turns.emplace_back();
        return t;
    };
    std::size_t modules = 0;
    for (auto _ : state) {
        state.PauseTiming();
        files::TempDir docs("bench-gen-docs");
        files::write_atomic(paths::join(docs.path(), "module_tree.json"), common::dumps_pretty(s.tree) + "\n");
        lorewick::krobridge::KroBridge backend(config, runner);
        backend.require_tool_server_reached = false;
        state.ResumeTiming();
        auto result = lorewick::doc_generator::generate(backend, docs.path(), s.graph);
        modules = result.modules.size();
        if (!result.missing.empty()) state.SkipWithError("pages missing");
    }
    state.counters["modules"] = static_cast<double>(modules);
    state.counters["per_module"] =
        benchmark::Counter(static_cast<double>(modules), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_GenerateInProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PromptBytes(benchmark::State& state) {
    const Scenario s = make_scenario(static_cast<int>(state.range(0)) / (kPromptLeaves + 1), kPromptLeaves);
    files::TempDir repo("bench-gen-repo");
    files::TempDir bin("bench-gen-bin");
    files::write_atomic(paths::join(bin.path(), "claude"), "#!/bin/sh\nexit 1\n", 0755);
    const char* old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path() + ":" + (old_path ? old_path : "")).c_str(), 1);
    lorewick::config::Config config;
    config.repo_path = repo.path();
    std::size_t largest = 0, total = 0, runs = 0;
    auto runner = [&](const kro::agent::AgentOptions& options, const std::string& prompt) {
        const std::size_t bytes = options.system_prompt.value_or("").size() + prompt.size();
        largest = std::max(largest, bytes);
        total += bytes;
        ++runs;
        auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
        const auto& deps = kit->deps();
        std::string page;
        for (const auto& p : deps.path_to_current_module) page += (page.empty() ? "" : "/") + p;
        kit->write_page((page.empty() ? "overview" : page) + ".md", page_text(deps.current_module_name));
        kro::models::Trajectory t;
        t.turns.emplace_back();
        return t;
    };
    for (auto _ : state) {
        state.PauseTiming();
        largest = total = runs = 0;
        files::TempDir docs("bench-gen-docs");
        files::write_atomic(paths::join(docs.path(), "module_tree.json"), common::dumps_pretty(s.tree) + "\n");
        lorewick::krobridge::KroBridge backend(config, runner);
        backend.require_tool_server_reached = false;
        state.ResumeTiming();
        auto result = lorewick::doc_generator::generate(backend, docs.path(), s.graph);
        if (!result.missing.empty()) state.SkipWithError("pages missing");
    }
    state.counters["modules"] = static_cast<double>(runs);
    state.counters["largest_prompt_bytes"] = static_cast<double>(largest);
    state.counters["budget_bytes"] = static_cast<double>(lorewick::prompt_template::PROMPT_BUDGET_BYTES);
    state.counters["total_prompt_bytes"] = static_cast<double>(total);
    state.counters["bytes_per_module"] = static_cast<double>(total) / static_cast<double>(runs ? runs : 1);
}
BENCHMARK(BM_PromptBytes)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1);

// The prompts alone, as a module run builds them (system prompt with the
// page tools, then the leaf, parent or overview prompt with the pages below
// it), for every module of the same scenarios: the same figures without the
// runs' own cost, quick at any size.
void BM_PromptBytesBuilt(benchmark::State& state) {
    namespace pt = lorewick::prompt_template;
    const Scenario s = make_scenario(static_cast<int>(state.range(0)) / (kPromptLeaves + 1), kPromptLeaves);
    const std::string layout = "hierarchical";
    std::size_t largest = 0, total = 0, runs = 0;
    auto count = [&](const std::string& system, const std::string& user) {
        largest = std::max(largest, system.size() + user.size());
        total += system.size() + user.size();
        ++runs;
    };
    for (auto _ : state) {
        largest = total = runs = 0;
        pt::ChildPages top_pages;
        for (auto p = s.tree.begin(); p != s.tree.end(); ++p) {
            pt::ChildPages pages;
            for (auto l = p.value()["children"].begin(); l != p.value()["children"].end(); ++l) {
                const std::vector<std::string> path = {p.key(), l.key()};
                const std::string system = pt::format_leaf_system_prompt(l.key(), std::nullopt, path, layout) +
                                           "\n\n" + pt::format_page_tools_note(false);
                count(system, pt::format_user_prompt(l.key(), {l.value()["components"][0].get<std::string>()},
                                                     s.graph, s.tree, path, layout, system.size()));
                pages.emplace_back(l.key(), page_text(l.key()));
            }
            const std::vector<std::string> path = {p.key()};
            const std::string system = pt::format_leaf_system_prompt(p.key(), std::nullopt, path, layout) + "\n\n" +
                                       pt::format_page_tools_note(false);
            count(system, pt::format_parent_user_prompt(p.key(), {}, s.graph, s.tree, path, pages, layout,
                                                        system.size()));
            top_pages.emplace_back(p.key(), page_text(p.key()));
        }
        const std::string system = pt::format_leaf_system_prompt("repo", std::nullopt, {}, layout) + "\n\n" +
                                   pt::format_page_tools_note(false);
        count(system, pt::format_overview_user_prompt("repo", s.tree, top_pages, layout, system.size()));
    }
    state.counters["modules"] = static_cast<double>(runs);
    state.counters["largest_prompt_bytes"] = static_cast<double>(largest);
    state.counters["budget_bytes"] = static_cast<double>(pt::PROMPT_BUDGET_BYTES);
    state.counters["total_prompt_bytes"] = static_cast<double>(total);
    state.counters["bytes_per_module"] = static_cast<double>(total) / static_cast<double>(runs ? runs : 1);
}
BENCHMARK(BM_PromptBytesBuilt)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WritePagesOnly(benchmark::State& state) {
    const Scenario& s = scenario();
    for (auto _ : state) {
        state.PauseTiming();
        files::TempDir docs("bench-gen-docs");
        state.ResumeTiming();
        for (const auto& page : s.pages) {
            const std::string full = paths::join(docs.path(), page);
            files::make_dirs(paths::dirname(full));
            files::write_atomic(full, page_text(paths::splitext(paths::basename(page)).first));
        }
    }
    state.counters["per_module"] =
        benchmark::Counter(static_cast<double>(s.pages.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_WritePagesOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
