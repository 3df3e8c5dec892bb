#pragma once
// Timed runs of a program for the benchmarks that go through the user's
// entry: started from an argument vector, its output sent to a file, its wall
// time, CPU time and peak memory taken from the kernel's accounting.
//
// The kernel counts a child's peak memory from its parent's size at the time
// of the fork, and a benchmark has grown big by the time it starts a program.
// So the programs are started by a launcher process forked while the
// benchmark is still small: call start_launcher() first thing in main.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench_cli {

struct Timing {
    int exit_code = -1;
    double wall_ms = 0;
    double cpu_ms = 0;  // user and system time of the program
    double peak_rss_mb = 0;
};

namespace detail {

inline int& to_launcher() {
    static int fd = -1;
    return fd;
}
inline int& from_launcher() {
    static int fd = -1;
    return fd;
}

inline bool read_all(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline void write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the launcher is gone");
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Fields travel as a count of texts, then each text's length and bytes.
inline void send_texts(int fd, const std::vector<std::string>& texts) {
    const size_t count = texts.size();
    write_all(fd, &count, sizeof count);
    for (const auto& t : texts) {
        const size_t n = t.size();
        write_all(fd, &n, sizeof n);
        write_all(fd, t.data(), n);
    }
}

inline bool receive_texts(int fd, std::vector<std::string>& texts) {
    size_t count = 0;
    if (!read_all(fd, &count, sizeof count)) return false;
    texts.assign(count, {});
    for (auto& t : texts) {
        size_t n = 0;
        if (!read_all(fd, &n, sizeof n)) return false;
        t.resize(n);
        if (!read_all(fd, t.data(), n)) return false;
    }
    return true;
}

// Runs `argv` with stdout to `out_path` and stderr to `err_path`.
inline Timing spawn_and_wait(const std::vector<std::string>& argv, const std::string& out_path,
                             const std::string& err_path) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Timing t;
    if (rc != 0) return t;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return t;
    }
    t.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    t.cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    t.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return t;
}

}  // namespace detail

// Forks the launcher; it serves run() until this process ends.
inline void start_launcher() {
    int requests[2], answers[2];
    if (::pipe(requests) != 0 || ::pipe(answers) != 0) throw std::runtime_error("cannot make pipes");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork the launcher");
    if (pid == 0) {
        ::close(requests[1]);
        ::close(answers[0]);
        std::vector<std::string> texts;
        while (detail::receive_texts(requests[0], texts) && texts.size() >= 3) {
            const std::string err = texts.back();
            texts.pop_back();
            const std::string out = texts.back();
            texts.pop_back();
            const Timing t = detail::spawn_and_wait(texts, out, err);
            detail::write_all(answers[1], &t, sizeof t);
        }
        std::_Exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    detail::to_launcher() = requests[1];
    detail::from_launcher() = answers[0];
}

// Runs `argv` with stdout to `out_path` and stderr to `err_path`, through the
// launcher when there is one.
inline Timing run(const std::vector<std::string>& argv, const std::string& out_path,
                  const std::string& err_path = "/dev/null") {
    if (detail::to_launcher() < 0) return detail::spawn_and_wait(argv, out_path, err_path);
    std::vector<std::string> request = argv;
    request.push_back(out_path);
    request.push_back(err_path);
    detail::send_texts(detail::to_launcher(), request);
    Timing t;
    if (!detail::read_all(detail::from_launcher(), &t, sizeof t)) throw std::runtime_error("the launcher is gone");
    if (t.exit_code < 0) throw std::runtime_error("cannot start " + argv[0]);
    return t;
}

}  // namespace bench_cli

// The main of a benchmark program that times programs: the launcher first,
// while this process is still small, then the benchmarks.
#define BENCH_CLI_MAIN()                        \
    int main(int argc, char** argv) {           \
        bench_cli::start_launcher();            \
        benchmark::Initialize(&argc, argv);     \
        benchmark::RunSpecifiedBenchmarks();    \
        benchmark::Shutdown();                  \
        return 0;                               \
    }
