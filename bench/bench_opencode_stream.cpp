// The opencode session's event handling: a 100 MB JSON event stream (text,
// and tool calls whose outputs are about 1 MB each) replayed by a stand-in
// `opencode` into OpencodeSession::send, beside merely reading the same
// lines from the same child.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "kro/display.hpp"
#include "kro/providers/child_process.hpp"
#include "kro/providers/opencode.hpp"

namespace {

namespace fs = std::filesystem;

// 100 calls with outputs of about 1,000,000 bytes each make the stream roughly 100 MB.
constexpr std::size_t kCalls = 100;
constexpr std::size_t kOutputBytes = 1000 * 1000;

// A folder holding bin/opencode (prints the event file) and the events.
struct Replay {
    fs::path dir;
    // Size of the events file, used to report bytes processed per iteration.
    std::size_t bytes = 0;
};

const Replay& replay() {
    static const Replay r = [] {
        std::string tmpl = (fs::temp_directory_path() / "bench-opencode-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        Replay out;
        out.dir = tmpl;
        fs::create_directories(out.dir / "bin");
        const fs::path events = out.dir / "events.jsonl";
        {
            std::ofstream f(events, std::ios::binary);
            std::string chunk;
            while (chunk.size() < kOutputBytes) chunk += "line of tool output \\\"quoted\\\" and more text 0123456789\\n";
            f << R"({"type":"step_start","sessionID":"ses_bench","part":{}})" << "\n";
            // Each call writes four lines: a text event, a running tool_use, a completed tool_use
            // carrying the chunk, and a step_finish.
            for (std::size_t i = 0; i < kCalls; ++i) {
                const std::string id = "call_" + std::to_string(i);
                f << R"({"type":"text","sessionID":"ses_bench","part":{"text":"Looking at file )" << i << R"("}})" << "\n";
                f << R"({"type":"tool_use","sessionID":"ses_bench","part":{"type":"tool","tool":"read","callID":")" << id
                  << R"(","state":{"status":"running","input":{"filePath":"src/file.cpp"}}}})" << "\n";
                f << R"({"type":"tool_use","sessionID":"ses_bench","part":{"type":"tool","tool":"read","callID":")" << id
                  << R"(","state":{"status":"completed","input":{"filePath":"src/file.cpp"},"output":")" << chunk << R"("}}})" << "\n";
                f << R"({"type":"step_finish","sessionID":"ses_bench","part":{"cost":0.001,"tokens":{"input":100,"output":20,"reasoning":0,"cache":{"read":10,"write":0}}}})" << "\n";
            }
        }
        // Read after the stream's scope has closed it, so the size includes everything flushed.
        out.bytes = fs::file_size(events);
        const fs::path program = out.dir / "bin" / "opencode";
        {
            std::ofstream f(program);
            f << "#!/bin/sh\nexec cat '" << events.string() << "'\n";
        }
        ::chmod(program.c_str(), 0755);
        // With PATH unset, the new value is the bin folder followed by a lone ":".
        const std::string path = (out.dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        ::setenv("PATH", path.c_str(), 1);
        kro::display::set_global_display(nullptr);
        return out;
    }();
    return r;
}

void BM_SendReplay(benchmark::State& state) {
    const Replay& r = replay();
    for (auto _ : state) {
        // A fresh session each iteration, so the child launch is timed along with parsing.
        kro::providers::opencode::OpencodeSession session({});
        auto turn = session.send("go");
        // The check expects exactly two output blocks per call, 200 in all.
        if (turn.output.size() != 2 * kCalls) state.SkipWithError("unexpected blocks");
        benchmark::DoNotOptimize(turn);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}
BENCHMARK(BM_SendReplay)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same child and the same bytes, with each line only counted.
void BM_ReadLinesOnly(benchmark::State& state) {
    const Replay& r = replay();
    for (auto _ : state) {
        kro::providers::child_process::LaunchSpec spec;
        spec.argv = {(r.dir / "bin" / "opencode").string()};
        spec.env = kro::providers::child_process::current_environment();
        auto child = kro::providers::child_process::Child::start(spec);
        std::size_t lines = 0;
        child->run([&](std::string_view) { ++lines; });
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}
BENCHMARK(BM_ReadLinesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
