// Benchmarks of trajectory statistics over a folder the way the store lays it
// out: sessions/<id>/trajectory.json, 10,000 files of about 5 MB each. The
// files are sparse (their first and last 4096 bytes written where the whole
// text would put them, a hole between), so the folder takes little disk
// while every reader of the two ends sees the real bytes.
//
//   directory_total_cost    the statistics as a caller gets them: the walk,
//                           then head and tail of each file
//   read_heads_and_tails    the floor: the same walk, then open, fstat, two
//                           preads and close per file, nothing picked out
//   full_parse              each file read whole and built into a
//                           Trajectory, as the fall-back does; over a few
//                           dense files of the same text (a sparse file is
//                           no JSON), with the time for 10,000 scaled
//
// Counters: per_file (time per file), bytes_read_per_file (from the
// process's read counter), and for full_parse seconds_for_10000. The page
// cache is warm after the first iteration. Generated files live in a
// temporary folder removed at the end.
//
// TALLY_BENCH_FILES and TALLY_BENCH_DENSE_FILES change the two counts.
//
// Measured on a shared 8-core machine under heavy load (load average 20-27),
// warm cache, files of 5,002,6xx bytes:
//   directory_total_cost   424 ms for 10,000 files   42 us/file   8,192 bytes read per file
//   read_heads_and_tails   354 ms for 10,000 files   35 us/file   8,192 bytes read per file
//   full_parse             151 ms/file over 20 files, about 1,505 s for 10,000; 5.0 MB read per file
// The statistics cost 1.2 times the bare reading and run about 3,500 times
// faster than parsing every file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "kro/models.hpp"
#include "kro/tallyscan.hpp"
#include "tests/kro/trajectory_fixture.hpp"

namespace {

using common::paths::join;
using kro::tallyscan::TallyScan;
namespace fixture = trajectory_fixture;

constexpr uint64_t kPad = 5'000'000;  // tool output bytes: files of about 5 MB

size_t env_count(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Bytes this process has read through read-like calls so far.
uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

std::string session_path(const std::string& root, size_t i) {
    char id[32];
    std::snprintf(id, sizeof id, "s%05zu", i);
    return join({root, "sessions", id, "trajectory.json"});
}

// Walks `dir` and calls `fn` for every trajectory.json below it.
void walk(const std::string& dir, const std::function<void(const std::string&)>& fn) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR) walk(path, fn);
        else if (name == "trajectory.json") fn(path);
    }
    ::closedir(d);
}

void report(benchmark::State& state, size_t files, uint64_t bytes) {
    state.counters["files"] = static_cast<double>(files);
    state.counters["per_file"] = benchmark::Counter(static_cast<double>(files),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    state.counters["bytes_read_per_file"] =
        static_cast<double>(bytes) / static_cast<double>(files) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const size_t sparse_files = env_count("TALLY_BENCH_FILES", 10'000);
    const size_t dense_files = env_count("TALLY_BENCH_DENSE_FILES", 20);

    common::files::TempDir tmp("bench-tallyscan");
    const std::string sparse_root = join(tmp.path(), "sparse");
    const std::string dense_root = join(tmp.path(), "dense");
    uint64_t file_size = 0;
    for (size_t i = 0; i < sparse_files; ++i)
        file_size = fixture::write_sparse(session_path(sparse_root, i), fixture::sample(static_cast<int>(i)), kPad);
    for (size_t i = 0; i < dense_files; ++i)
        fixture::write_dense(session_path(dense_root, i), fixture::sample(static_cast<int>(i)), kPad);
    std::fprintf(stderr, "%zu sparse and %zu dense trajectories of %llu bytes each under %s\n", sparse_files,
                 dense_files, static_cast<unsigned long long>(file_size), tmp.path().c_str());

    benchmark::RegisterBenchmark("directory_total_cost", [&](benchmark::State& state) {
        const uint64_t before = bytes_read();
        double cost = 0.0;
        for (auto _ : state) {
            cost = TallyScan::directory_total_cost(sparse_root);
            benchmark::DoNotOptimize(cost);
        }
        report(state, sparse_files, bytes_read() - before);
        state.counters["total_cost_usd"] = cost;
    })->Unit(benchmark::kMillisecond);

    benchmark::RegisterBenchmark("read_heads_and_tails", [&](benchmark::State& state) {
        const uint64_t before = bytes_read();
        for (auto _ : state) {
            size_t n = 0;
            walk(sparse_root, [&](const std::string& path) {
                char head[4096];
                char tail[4096];
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return;
                struct stat st {};
                if (::fstat(fd, &st) == 0 && st.st_size > 8192) {
                    benchmark::DoNotOptimize(::pread(fd, head, sizeof head, 0));
                    benchmark::DoNotOptimize(::pread(fd, tail, sizeof tail, st.st_size - 4096));
                    ++n;
                }
                ::close(fd);
            });
            benchmark::DoNotOptimize(n);
        }
        report(state, sparse_files, bytes_read() - before);
    })->Unit(benchmark::kMillisecond);

    benchmark::RegisterBenchmark("full_parse", [&](benchmark::State& state) {
        const uint64_t before = bytes_read();
        for (auto _ : state) {
            double cost = 0.0;
            walk(dense_root, [&](const std::string& path) {
                cost += TallyScan::from_trajectory(kro::models::read_trajectory_file(path), path).cost_usd;
            });
            benchmark::DoNotOptimize(cost);
        }
        report(state, dense_files, bytes_read() - before);
        state.counters["seconds_for_10000"] = benchmark::Counter(
            static_cast<double>(dense_files) / 10'000.0,
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    })->Unit(benchmark::kMillisecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
