// Component graph files as the commands read them, and the commands that read
// them, run as a user runs them. Each figure stands beside its floor,
// measured in the same run:
//
//   BM_ReadGraphFile/N   graph::load_graph on a file of N components (10,000,
//                        100,000, 200,000): first_ms the first read in the
//                        process, parse_ms the best of three after it;
//                        floors: reading the file's bytes (read_ms), the
//                        same into memory that asks for huge pages
//                        (read_huge_ms, the cheaper read on machines where
//                        fresh pages are dear), and writing new memory as
//                        large as the file (touch_ms); parse_over_read =
//                        parse_ms / read_ms, parse_over_best_read the same
//                        over the cheaper of the two reads. All CPU times.
//   BM_Diff/N/M          `lorewick diff OLD NEW --json`, output to a file;
//   BM_UpdatePlan/N/M    `lorewick update DOCS --old OLD --new NEW --plan`;
//                        N components with 5,000 changes, and with M = 1
//                        20,000 more components moved.
//   BM_Crosslink/N/M     `lorewick crosslink DOCS --graph NEW` on the same
//                        case's docs folder (its module tree, no pages): the
//                        command's cost of taking in a graph file.
//                        Time is the program's wall time and cpu_ms its CPU
//                        time (the run of least CPU of three); parse_ms
//                        loading the command's graph files in this process,
//                        read_ms and touch_ms the floors as above for the
//                        same files; rest_ms = cpu_ms - parse_ms, everything
//                        else the command does, and rest_over_parse its
//                        ratio; cpu_over_parse = cpu_ms / parse_ms (the
//                        command beside reading its graph files);
//                        cpu_over_read = cpu_ms / read_ms.
//
//   bench_graph_files --write-files DIR [N]   writes the files of the cases
//                                             of N components (100,000 by
//                                             default; DIR/changes, DIR/moved)
//                                             instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/cli_run.hpp"
#include "bench/graph_scenario.hpp"
#include "common/files.hpp"
#include "common/memory.hpp"

namespace {

using namespace bench_scenario;

// The program under test; LOREWICK_PROGRAM names another build of it, to set
// two builds side by side on the same files.
const std::string kLorewick = [] {
    const char* other = std::getenv("LOREWICK_PROGRAM");
    return std::string(other && *other ? other : LOREWICK_BINARY_DIR "/apps/lorewick");
}();

common::files::TempDir& scratch() {
    static common::files::TempDir dir("bench-graph-files");
    return dir;
}

// A graph file of `n` components (the old graph of a generated repository).
const std::string& graph_file(size_t n) {
    static std::map<size_t, std::string> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    const std::string path = scratch().path() + "/graph_" + std::to_string(n) + ".json";
    common::files::write_atomic(path, common::dumps_pretty(lorewick::graph::graph_to_json(build(n, false).old_graph)));
    return made.emplace(n, path).first->second;
}

// The folder of a case of `n` components, with a mass move when `moved`:
// old.json, new.json, docs/.
const std::string& case_dir(size_t n, bool moved) {
    static std::map<std::pair<size_t, bool>, std::string> made;
    auto it = made.find({n, moved});
    if (it != made.end()) return it->second;
    const std::string dir = scratch().path() + "/case_" + std::to_string(n) + (moved ? "_moved" : "_changes");
    write_files(build(n, moved), dir);
    return made.emplace(std::make_pair(n, moved), dir).first->second;
}

double cpu_ms_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The least CPU time of `runs` runs of `fn`, in milliseconds.
double best_cpu_ms(const std::function<void()>& fn, int runs = 3) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpu_ms_now();
        fn();
        best = std::min(best, cpu_ms_now() - t0);
    }
    return best;
}

// The floor: a file's bytes read into memory, nothing more.
size_t read_bytes_only(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    ::fstat(fd, &st);
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(st.st_size)]);
    size_t got = 0;
    for (ssize_t n; got < static_cast<size_t>(st.st_size) &&
                    (n = ::read(fd, buf.get() + got, static_cast<size_t>(st.st_size) - got)) > 0;)
        got += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(buf.get());
    return got;
}

// The same read into memory that asks the kernel for huge pages, as the
// graph reader's own buffer does.
size_t read_bytes_huge(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    ::fstat(fd, &st);
    const size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> buf(new char[size]);
    common::memory::prefer_huge_pages(buf.get(), size);
    size_t got = 0;
    for (ssize_t n; got < size && (n = ::read(fd, buf.get() + got, size - got)) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(buf.get());
    return got;
}

// A second floor: new memory as large as the file, written page by page by
// the program itself, as any reader does that keeps the file's contents in
// records of its own. On some virtual machines a page first written this way
// costs far more than one the kernel fills during a read.
void touch_new_memory(size_t bytes) {
    std::unique_ptr<char[]> buf(new char[bytes]);
    benchmark::DoNotOptimize(buf.get());
    std::memset(buf.get(), 1, bytes);
    benchmark::ClobberMemory();
}

size_t file_size(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return static_cast<size_t>(st.st_size);
}

void BM_ReadGraphFile(benchmark::State& state) {
    const std::string& path = graph_file(static_cast<size_t>(state.range(0)));
    size_t components = 0;
    double first_ms = 0;
    for (auto _ : state) {
        first_ms = best_cpu_ms([&] { components = lorewick::graph::load_graph(path).size(); }, 1);
    }
    const size_t bytes = file_size(path);
    const double read_ms = best_cpu_ms([&] { read_bytes_only(path); }, 5);
    const double read_huge_ms = best_cpu_ms([&] { read_bytes_huge(path); }, 5);
    const double touch_ms = best_cpu_ms([&] { touch_new_memory(bytes); });
    const double parse_ms = best_cpu_ms([&] { benchmark::DoNotOptimize(lorewick::graph::load_graph(path).size()); });
    state.counters["components"] = static_cast<double>(components);
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["read_ms"] = read_ms;
    state.counters["read_huge_ms"] = read_huge_ms;
    state.counters["touch_ms"] = touch_ms;
    state.counters["first_ms"] = first_ms;
    state.counters["parse_ms"] = parse_ms;
    state.counters["parse_over_read"] = parse_ms / read_ms;
    state.counters["parse_over_best_read"] = parse_ms / std::min(read_ms, read_huge_ms);
}

// Runs a command three times and reports the best run beside the floors of
// reading and parsing the graph files it reads.
void time_command(benchmark::State& state, const std::vector<std::string>& argv, const std::string& dir,
                  const std::vector<std::string>& graph_files) {
    const std::string out = dir + "/command-output.txt", err = dir + "/command-errors.txt";
    bench_cli::Timing best;
    best.cpu_ms = 1e300;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            bench_cli::Timing t = bench_cli::run(argv, out, err);
            if (t.exit_code != 0) {
                state.SkipWithError(("the command failed: " + common::files::read_bytes(err)).c_str());
                return;
            }
            if (t.cpu_ms < best.cpu_ms) best = t;
        }
        state.SetIterationTime(best.wall_ms / 1e3);
    }
    size_t bytes = 0;
    for (const auto& f : graph_files) bytes += file_size(f);
    const double read_ms = best_cpu_ms([&] {
        for (const auto& f : graph_files) read_bytes_only(f);
    }, 5);
    const double touch_ms = best_cpu_ms([&] { touch_new_memory(bytes); });
    const double parse_ms = best_cpu_ms([&] {
        if (graph_files.size() == 2) {
            auto graphs = lorewick::graph::load_graph_pair(graph_files[0], graph_files[1]);
            benchmark::DoNotOptimize(graphs.first.size() + graphs.second.size());
        } else {
            for (const auto& f : graph_files) benchmark::DoNotOptimize(lorewick::graph::load_graph(f).size());
        }
    });
    state.counters["files_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["cpu_ms"] = best.cpu_ms;
    state.counters["peak_rss_MB"] = best.peak_rss_mb;
    state.counters["read_ms"] = read_ms;
    state.counters["touch_ms"] = touch_ms;
    state.counters["parse_ms"] = parse_ms;
    state.counters["rest_ms"] = best.cpu_ms - parse_ms;
    state.counters["rest_over_parse"] = (best.cpu_ms - parse_ms) / parse_ms;
    state.counters["cpu_over_parse"] = best.cpu_ms / parse_ms;
    state.counters["cpu_over_read"] = best.cpu_ms / read_ms;
    state.counters["output_MB"] = static_cast<double>(common::files::read_bytes(out).size()) / 1e6;
}

const std::string& case_of(const benchmark::State& state) {
    return case_dir(static_cast<size_t>(state.range(0)), state.range(1) != 0);
}

void BM_Diff(benchmark::State& state) {
    const std::string& dir = case_of(state);
    time_command(state, {kLorewick, "diff", dir + "/old.json", dir + "/new.json", "--json"}, dir,
                 {dir + "/old.json", dir + "/new.json"});
}

void BM_UpdatePlan(benchmark::State& state) {
    const std::string& dir = case_of(state);
    time_command(state,
                 {kLorewick, "update", dir + "/docs", "--old", dir + "/old.json", "--new", dir + "/new.json", "--plan"},
                 dir, {dir + "/old.json", dir + "/new.json"});
}

void BM_Crosslink(benchmark::State& state) {
    const std::string& dir = case_of(state);
    time_command(state, {kLorewick, "crosslink", dir + "/docs", "--graph", dir + "/new.json"}, dir,
                 {dir + "/new.json"});
}

// The sizes of the commands' cases; the mass move needs 20,000 components to
// move.
void command_cases(benchmark::internal::Benchmark* b) {
    b->Args({10000, 0})->Args({100000, 0})->Args({100000, 1})->Args({200000, 0});
}

BENCHMARK(BM_ReadGraphFile)->Arg(10000)->Arg(100000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff)->Apply(command_cases)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatePlan)->Apply(command_cases)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crosslink)->Apply(command_cases)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--write-files") {
        const size_t n = argc >= 4 ? std::stoul(argv[3]) : 100000;
        write_files(build(n, false), std::string(argv[2]) + "/changes");
        if (n >= 20000) write_files(build(n, true), std::string(argv[2]) + "/moved");
        std::printf("wrote %s/changes and %s/moved\n", argv[2], argv[2]);
        return 0;
    }
    bench_cli::start_launcher();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
