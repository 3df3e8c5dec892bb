// Throughput of the terminal bridge: 256 MB of program output through the
// bridge on a test terminal, for tail limits of nothing, 64 KiB and 64 MiB,
// beside `cat` writing the same file straight into the same kind of terminal.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/terminal.hpp"

namespace {

namespace fs = std::filesystem;

// 256,000,000 bytes (decimal megabytes), not a power of two.
constexpr std::size_t kBytes = 256u * 1000 * 1000;

// A file of text lines, made once.
const fs::path& data_file() {
    // Built once. The 1 MiB block is repeated, and the last write is cut by the min so the file is
    // exactly kBytes: 244 full blocks and a partial one.
    static const fs::path path = [] {
        std::string tmpl = (fs::temp_directory_path() / "bench-pty-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        const fs::path file = fs::path(tmpl) / "output.txt";
        std::ofstream out(file, std::ios::binary);
        std::string block;
        while (block.size() < (1 << 20)) block += "agent output line with some text in it, 0123456789\n";
        block.resize(1 << 20);
        for (std::size_t written = 0; written < kBytes; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kBytes - written)));
        std::atexit([] { fs::remove_all(data_file().parent_path()); });
        return file;
    }();
    return path;
}

// Reads the terminal until `marker` arrives or the program's side closes;
// returns the bytes read.
std::size_t drain(test_support::Terminal& term, const std::string& marker) {
    // Reads in 64 KiB pieces.
    std::vector<char> buf(1 << 16);
    // Keeps only the last 256 bytes read, so a short marker split across two reads is still found
    // without holding the whole stream.
    std::string tail;
    std::size_t total = 0;
    for (;;) {
        pollfd p{term.master(), POLLIN, 0};
        // Ten seconds without data counts as a hang and aborts the run with an exception.
        if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("the terminal went quiet");
        const ssize_t n = ::read(term.master(), buf.data(), buf.size());
        // Zero or an error (as when the program's side of the terminal has closed) ends the drain
        // with the count so far.
        if (n <= 0) return total;
        total += static_cast<std::size_t>(n);
        // An empty marker means read until close, with no tail kept.
        if (!marker.empty()) {
            tail.append(buf.data(), static_cast<std::size_t>(n));
            if (tail.find(marker) != std::string::npos) return total;
            if (tail.size() > 256) tail.erase(0, tail.size() - 256);
        }
    }
}

void BM_CatIntoTerminal(benchmark::State& state) {
    const fs::path& file = data_file();
    test_support::TerminalOptions options;
    options.raw = true;  // as the bridge leaves it
    for (auto _ : state) {
        test_support::Terminal term({"/bin/cat", file.string()}, options);
        // Drains to close, then reaps the child; a count below kBytes marks the run as failed.
        const std::size_t n = drain(term, "");
        term.wait_exit();
        if (n < kBytes) state.SkipWithError("short output");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Bridge(benchmark::State& state) {
    const fs::path& file = data_file();
    // The driver's location comes from the compile-time LOREWICK_BINARY_DIR.
    const std::string driver = std::string(LOREWICK_BINARY_DIR) + "/tests/pty_driver";
    for (auto _ : state) {
        // Starting the driver, waiting for READY and typing "go" are untimed, so only the output
        // up to DONE is measured.
        state.PauseTiming();
        test_support::Terminal term(
            {driver, "bridge", "--summary", "--capture", std::to_string(state.range(0)), "--", "/bin/cat", file.string()});
        if (!term.wait_for("READY")) state.SkipWithError("driver did not start");
        term.type("go\n");
        state.ResumeTiming();
        const std::size_t n = drain(term, "DONE");
        // The closing input and the child's exit are also kept out of the timing.
        state.PauseTiming();
        term.type("\n");
        term.wait_exit();
        if (n < kBytes) state.SkipWithError("short output");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_CatIntoTerminal)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is passed as --capture: 0, 65,536 and 67,108,864 bytes.
BENCHMARK(BM_Bridge)->Arg(0)->Arg(64 << 10)->Arg(64 << 20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
