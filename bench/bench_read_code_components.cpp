// The MCP tool read_code_components on a large request, beside its floor:
//
//   BM_ReadCodeComponents   one call for 10,000 components of 5 KB each into a
//                           session's workspace (each file written under a
//                           temporary name and renamed, through folders opened
//                           without following links), reply included;
//   BM_WriteFilesDirectly   the same 10,000 files, same names and bytes,
//                           written with open/write/close into one folder.
//
// Each iteration starts from an empty sources folder (emptied outside the
// timing). files_per_s counts the files written.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/mcp/session.hpp"
#include "lorewick/mcp/tools/sourceglance.hpp"

namespace {

namespace ss = lorewick::mcp::session;
namespace ws = lorewick::mcp::workspace;

constexpr int kComponents = 10000;
constexpr size_t kSourceBytes = 5000;

std::string source_of(int i) {
    std::string line = "    value_" + std::to_string(i) + " = compute(value_" + std::to_string(i) + ")\n";
    std::string out = "def component_" + std::to_string(i) + "():\n";
    while (out.size() < kSourceBytes) out += line;
    out.resize(kSourceBytes);
    return out;
}

std::string id_of(int i) { return "pkg/module_" + std::to_string(i / 100) + ".py::component_" + std::to_string(i); }

void empty_folder(const std::string& dir) {
    for (const auto& name : common::files::list_dir(dir)) common::files::remove_file(common::paths::join(dir, name));
}

void BM_ReadCodeComponents(benchmark::State& state) {
    common::files::TempDir repo("bench-rcc");
    ss::SessionStore store;
    ss::Session s;
    s.id = "bench";
    common::ordered_json ids = common::ordered_json::array();
    for (int i = 0; i < kComponents; ++i) {
        lorewick::graph::Node node;
        node.id = id_of(i);
        node.source_code = source_of(i);
        node.language = "python";
        s.components.insert(node.id, node);
        ids.push_back(node.id);
    }
    s.workspace = std::make_shared<ws::SessionWorkspace>(repo.path(), s.id);
    const std::string sources = s.workspace->sources_dir();
    store.add(std::move(s));
    const common::ordered_json arguments = {{"session_id", "bench"}, {"component_ids", ids}};
    for (auto _ : state) {
        state.PauseTiming();
        empty_folder(sources);
        state.ResumeTiming();
        const std::string reply = lorewick::mcp::tools::sourceglance::handle_read_code_components(arguments, store);
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["files_per_s"] = benchmark::Counter(double(kComponents), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteFilesDirectly(benchmark::State& state) {
    common::files::TempDir dir("bench-direct");
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kComponents; ++i) {
        const std::string id = id_of(i);
        files.emplace_back(common::paths::join(dir.path(), ws::detail::safe_filename(id)),
                           "// Component: " + id + "\n// Language: python\n" + source_of(i));
    }
    for (auto _ : state) {
        state.PauseTiming();
        empty_folder(dir.path());
        state.ResumeTiming();
        for (const auto& [path, text] : files) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) state.SkipWithError("write failed");
            ::close(fd);
        }
    }
    state.counters["files_per_s"] = benchmark::Counter(double(kComponents), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ReadCodeComponents)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WriteFilesDirectly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
