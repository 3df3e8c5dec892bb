// `kro stats` as a user runs it: totals of a folder of stored trajectories,
// one file's record, exit codes, and the progress line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/tallyscan.hpp"
#include "tests/kro/trajectory_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/unprivileged.hpp"

using common::ordered_json;
using common::paths::join;
using kro::tallyscan::TallyScan;
namespace files = common::files;
namespace fixture = trajectory_fixture;

namespace {

// Path of the built kro program, fixed at compile time from the build directory; every test runs
// this binary and checks its output against the library.
const std::string kStatsProgram = std::string(LOREWICK_BINARY_DIR) + "/apps/kro";

// HOME points at the fixture's own temporary folder, PATH is passed through (empty when unset) and
// TERM is fixed, so a run does not depend on the caller's shell settings.
std::vector<std::string> environment(const std::string& home) {
    const char* path = std::getenv("PATH");
    return {"HOME=" + home, std::string("PATH=") + (path ? path : ""), "TERM=xterm"};
}

// The value cell of the table row `label`, without its padding; "" when
// there is no such row.
std::string cell(const std::string& table, const std::string& label) {
    // The row is found by its leading "│ label " text, and the first such row wins. Since "│" is
    // three bytes in UTF-8, from + 3 skips the separator after the label. For "│ Cost (USD) │
    // $0.5000 │", from is the middle bar, to is the last bar, and the stripped text between them
    // is "$0.5000".
    for (const auto& line : common::splitlines(table)) {
        const std::string lead = "│ " + label + " ";
        if (!line.starts_with(lead)) continue;
        const auto from = line.find("│", lead.size());
        const auto to = line.rfind("│");
        // A row with no bar after the label, or only one, has no value cell to return.
        if (from == std::string::npos || to <= from) return "";
        return common::strip(line.substr(from + 3, to - from - 3));
    }
    return "";
}

// Keys come out in the object's iteration order, so comparing the vectors below checks the order
// of the fields as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// exit_code stays -1 when the child did not exit normally, for example when it was killed by a
// signal.
struct PtyRun {
    int exit_code = -1;
    std::string out;
    std::string err;  // what the terminal on standard error received
};

// Runs kro with standard error on a real pseudo-terminal and standard
// output on a pipe.
PtyRun run_with_terminal_stderr(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int master = -1;
    int slave = -1;
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 24;
    // A fixed 100 by 24 window gives the program a terminal of known size.
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    int out_pipe[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program. The dup2 onto descriptor 1 makes a
    // copy without that flag, so only standard output keeps the write end.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {kStatsProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The strings are copied because data() on a const string yields const char*, which execve's
    // array cannot hold. The copies must outlive the exec, so they live in this frame.
    std::vector<std::string> envs = env;
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // In the child, standard input is /dev/null, standard output is the pipe and standard error is
    // the terminal's slave side. Exit code 127 marks an execve that failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(slave, 2);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(slave);
    ::close(out_pipe[1]);
    // The parent has just closed its own copies of the slave and the pipe's write end. Only
    // because of that can each reader see an end once the child exits; otherwise the loop would
    // wait out the 30-second timeout.
    PtyRun run;
    // Both descriptors are read in one loop, so neither stream fills up and blocks the child while
    // the other is being drained.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    int open_fds = 2;
    // The loop stops when both streams have ended, or when poll times out after 30 seconds or
    // fails. A timeout leaves whatever was read so far.
    while (open_fds > 0 && ::poll(fds, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error events also lead to a read, so the end of a stream is noticed.
            // Entries set to -1 are skipped here, and poll ignores them too.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            // Index 0 is the pipe (standard output) and index 1 is the terminal master (standard
            // error).
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            } else {
                // End of output; a terminal reports it as an error once its
                // last writer is gone.
                fds[i].fd = -1;
                // Both a zero-byte read and a failed read close the stream.
                --open_fds;
            }
        }
    }
    // The wait comes only after both streams are drained, so the child cannot be left blocked on a
    // full pipe while the parent waits for it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out_pipe[0]);
    ::close(master);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The fixture builds, inside tmp_, six trajectories: seeds 0 to 4 under runs/sessions and seed 5
// as runs/old/x.traj.json. It adds one more under runs/archive, a truncated JSON file under
// runs/sessions/broken, and an empty folder. The tests expect seven counted runs and no unreadable
// entry, so the broken file is neither counted nor listed.
class KroStats : public ::testing::Test {
protected:
    void SetUp() override {
        for (int seed = 0; seed < 6; ++seed) {
            const std::string rel = seed == 5 ? "runs/old/x.traj.json"
                                              : "runs/sessions/s" + std::to_string(seed) + "/trajectory.json";
            // Turn counts cycle as 1 + seed % 3, giving 1, 2, 3, 1, 2, 3. Seed 3 gets 9000 as its
            // third argument where the others get 100.
            fixture::write(join(tmp_.path(), rel), fixture::sample(seed, 1 + seed % 3, seed == 3 ? 9000 : 100));
        }
        fixture::write(join(tmp_.path(), "runs/archive/s9/trajectory.json"), fixture::sample(9));
        files::make_dirs(join(tmp_.path(), "runs/sessions/broken"));
        files::write_atomic(join(tmp_.path(), "runs/sessions/broken/trajectory.json"), "{\n  \"model\": ");
        files::make_dirs(join(tmp_.path(), "empty"));
    }

    // "stats" is put in front of the arguments, and the run's working directory is tmp_, so
    // relative folders such as "runs" resolve inside the fixture. The program parameter lets the
    // unprivileged test run a different path.
    test_support::ProcessResult kro(const std::vector<std::string>& args,
                                    const std::string& program = kStatsProgram) const {
        std::vector<std::string> argv = {program, "stats"};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ProcessOptions options;
        options.env = environment(home_.path());
        options.cwd = tmp_.path();
        return test_support::run_process(argv, options);
    }

    // The records the library gives for the same folder, in its order.
    std::vector<ordered_json> library_records(const kro::tallyscan::ScanOptions& options = {}) const {
        std::vector<ordered_json> out;
        const std::string cwd = common::paths::cwd();
        EXPECT_EQ(::chdir(tmp_.path().c_str()), 0);
        for (const auto& r : TallyScan::iter_directory("runs", options)) out.push_back(r.to_dict());
        EXPECT_EQ(::chdir(cwd.c_str()), 0);
        return out;
    }

    // tmp_ holds the trajectories and home_ is a separate empty folder that serves as HOME.
    files::TempDir tmp_{"kro-stats"};
    files::TempDir home_{"kro-stats-home"};
};

}  // namespace

TEST_F(KroStats, JsonTotalsAndRecords) {
    struct Case {
        std::vector<std::string> args;
        kro::tallyscan::ScanOptions options;
    };
    // Aggregate order is {patterns, skip_parts}: both default patterns are kept, and any path with
    // an "archive" or "old" part is skipped.
    const kro::tallyscan::ScanOptions skipping = {{"**/trajectory.json", "**/*.traj.json"}, {"archive", "old"}};
    // Options take one value each, before or after the folder.
    const Case cases[] = {
        {{"runs"}, {}},
        {{"runs", "--skip", "archive", "--skip", "old"}, skipping},
        {{"--skip", "archive", "--skip", "old", "runs"}, skipping},
        {{"--skip=archive", "--skip=old", "runs"}, skipping},
        {{"runs", "--pattern", "**/*.traj.json"}, {{"**/*.traj.json"}, {}}},
        {{"--pattern", "**/*.traj.json", "runs"}, {{"**/*.traj.json"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // --json and --records always come first, so each case also checks that options mixed
        // around the folder are accepted.
        std::vector<std::string> args = {"--json", "--records"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = kro(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");  // no progress line on a pipe
        const ordered_json out = ordered_json::parse(r.out);
        EXPECT_EQ(keys_of(out), (std::vector<std::string>{"directory", "patterns", "skip_parts", "count", "cost_usd",
                                                          "input_tokens", "output_tokens", "cache_read_tokens",
                                                          "cache_write_tokens", "total_tokens", "duration_ms",
                                                          "usage_limited", "unpriced_runs", "unreadable", "records"}));
        EXPECT_EQ(out["unreadable"], ordered_json::array());
        EXPECT_EQ(out["directory"], "runs");
        EXPECT_EQ(out["patterns"], ordered_json(c.options.patterns));
        EXPECT_EQ(out["skip_parts"], ordered_json(c.options.skip_parts));

        // The totals are recomputed from the library's records in record order. The cost is
        // compared exactly, which holds only if the program adds the costs in that same order.
        // total_tokens is input plus output only; cache tokens are not included.
        const auto records = library_records(c.options);
        EXPECT_EQ(out["records"], ordered_json(records));
        int64_t in = 0, outp = 0, cr = 0, cw = 0, dur = 0, limited = 0;
        double cost = 0.0;
        for (const auto& rec : records) {
            in += rec["input_tokens"].get<int64_t>();
            outp += rec["output_tokens"].get<int64_t>();
            cr += rec["cache_read_tokens"].get<int64_t>();
            cw += rec["cache_write_tokens"].get<int64_t>();
            dur += rec["duration_ms"].get<int64_t>();
            limited += rec["usage_limited"].get<bool>() ? 1 : 0;
            cost += rec["cost_usd"].get<double>();
        }
        EXPECT_EQ(out["count"], records.size());
        EXPECT_EQ(out["input_tokens"], in);
        EXPECT_EQ(out["output_tokens"], outp);
        EXPECT_EQ(out["cache_read_tokens"], cr);
        EXPECT_EQ(out["cache_write_tokens"], cw);
        EXPECT_EQ(out["total_tokens"], in + outp);
        EXPECT_EQ(out["duration_ms"], dur);
        EXPECT_EQ(out["usage_limited"], limited);
        EXPECT_EQ(out["cost_usd"].get<double>(), cost);
    }
    // Seven runs with the default options: five under sessions, one under old and one under
    // archive. Without --records the key is absent.
    EXPECT_EQ(ordered_json::parse(kro({"runs", "--json"}).out)["count"], 7);
    EXPECT_FALSE(ordered_json::parse(kro({"runs", "--json"}).out).contains("records"));
}

TEST_F(KroStats, TableForAPerson) {
    const auto r = kro({"runs"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Standard output is a pipe here, so the table must carry no escape sequences.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    const ordered_json totals = ordered_json::parse(kro({"runs", "--json"}).out);
    // Commas go every three digits from the right. For 1234567, i starts at 4, giving "1234,567",
    // then i is 1, giving "1,234,567".
    const auto grouped = [](int64_t n) {
        std::string s = std::to_string(n);
        for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
        return s;
    };
    for (const auto& [label, key] : std::vector<std::pair<std::string, std::string>>{
             {"Trajectories", "count"}, {"Input tokens", "input_tokens"}, {"Output tokens", "output_tokens"},
             {"Cache-read tokens", "cache_read_tokens"}, {"Total tokens", "total_tokens"},
             {"Usage limited", "usage_limited"}}) {
        const std::string value = grouped(totals[key].get<int64_t>());
        EXPECT_NE(r.out.find(label), std::string::npos) << label;
        // This checks only that the label and the grouped value each appear somewhere in the
        // table, not that they share a row.
        EXPECT_NE(r.out.find(value), std::string::npos) << label << " " << value << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("Trajectories under runs"), std::string::npos);
    // The table shows the cost with a dollar sign and four decimals.
    EXPECT_NE(r.out.find("$" + common::format_fixed(totals["cost_usd"].get<double>(), 4)), std::string::npos) << r.out;
}

// A run with turns no rate priced: its priced turns count in the cost, the
// run is counted apart, and the mark stays out of its record.
TEST_F(KroStats, RunsWithoutARateAreCountedApart) {
    // One turn priced at $0.000111, one that no rate priced.
    auto partly = fixture::sample(2, 2);
    partly.turns[0].usage.cost_usd = 0.000111;
    partly.turns[1].usage.cost_usd = 0.0;
    partly.turns[1].usage.unpriced = "codex/gpt-5";
    // After the edits, the run's usage is rebuilt from its two turns so the run total matches
    // them.
    partly.usage = partly.turns[0].usage + partly.turns[1].usage;
    auto unpriced = fixture::sample(2, 1);
    unpriced.turns[0].usage.cost_usd = 0.0;
    unpriced.turns[0].usage.unpriced = "codex/gpt-5";
    unpriced.usage = unpriced.turns[0].usage;
    auto priced = fixture::sample(4, 1);
    priced.turns[0].usage.cost_usd = 0.5;
    priced.usage = priced.turns[0].usage;
    const auto put = [&](const std::string& rel, const fixture::Trajectory& t) {
        fixture::write(join(tmp_.path(), rel), t);
    };
    put("mixed/a/trajectory.json", partly);
    put("mixed/b/trajectory.json", priced);
    put("partly/a/trajectory.json", partly);
    put("unpriced/a/trajectory.json", unpriced);
    put("unpriced/b/trajectory.json", unpriced);
    put("priced/a/trajectory.json", priced);

    struct Case {
        std::string folder;
        std::string cost;  // the table's cell, whole
        double cost_usd;
        int unpriced_runs;
    };
    // A run counts as without a rate when any of its turns is unpriced, even if other turns are
    // priced. mixed: 0.000111 + 0.5 = 0.500111, shown as $0.5001 plus one such run. unpriced: no
    // priced turn at all gives "unknown" with a count of 2. priced: 0.5 with no suffix.
    const Case cases[] = {
        {"mixed", "$0.5001 + 1 run without a rate", 0.500111, 1},
        {"partly", "$0.0001 + 1 run without a rate", 0.000111, 1},
        {"unpriced", "unknown (2 runs without a rate)", 0.0, 2},
        {"priced", "$0.5000", 0.5, 0},
    };
    // The record fields have no unpriced mark; the mark shows only in the totals and in the
    // single-file JSON.
    const std::vector<std::string> record_keys = {
        "path",         "agent",    "model",         "session_id",        "created_at",
        "completed_at", "usage_limited", "duration_ms", "cost_usd",       "input_tokens",
        "output_tokens", "cache_read_tokens", "cache_write_tokens"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto table = kro({c.folder});
        ASSERT_EQ(table.exit_code, 0) << table.err;
        EXPECT_EQ(cell(table.out, "Cost (USD)"), c.cost) << table.out;
        const ordered_json totals = ordered_json::parse(kro({c.folder, "--json", "--records"}).out);
        EXPECT_EQ(totals["unpriced_runs"], c.unpriced_runs);
        // NEAR is used because 0.000111 + 0.5 has no exact binary value, while the library's own
        // total must match the program's exactly.
        EXPECT_NEAR(totals["cost_usd"].get<double>(), c.cost_usd, 1e-12);
        EXPECT_EQ(TallyScan::directory_total_cost(join(tmp_.path(), c.folder)), totals["cost_usd"].get<double>());
        for (const auto& record : totals["records"]) EXPECT_EQ(keys_of(record), record_keys) << record.dump();
    }

    struct FileCase {
        std::string file;
        std::string cost;
        std::string unpriced;
    };
    // For a single file, the table names the model that had no rate, and the JSON carries that
    // name in "unpriced", or "" when every turn was priced.
    const FileCase files_cases[] = {
        {"partly/a/trajectory.json", "$0.0001 + turns with no rate for codex/gpt-5", "codex/gpt-5"},
        {"unpriced/a/trajectory.json", "unknown (no rate for codex/gpt-5)", "codex/gpt-5"},
        {"priced/a/trajectory.json", "$0.5000", ""},
    };
    for (const auto& c : files_cases) {
        SCOPED_TRACE(c.file);
        const auto one = kro({"--file", c.file});
        EXPECT_EQ(cell(one.out, "Cost (USD)"), c.cost) << one.out;
        const auto out = ordered_json::parse(kro({"--file", c.file, "--json"}).out);
        EXPECT_EQ(keys_of(out["record"]), record_keys);
        EXPECT_EQ(out["unpriced"], c.unpriced);
    }
}

TEST_F(KroStats, OneFile) {
    const std::string file = "runs/sessions/s1/trajectory.json";
    // The library record is built from the absolute path. Its path is then replaced by the
    // relative argument, because the CLI reports the file as it was given.
    const auto expected = TallyScan::from_path(join(tmp_.path(), file));
    ASSERT_TRUE(expected);
    const auto r = kro({"--file", file, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ordered_json record = expected->to_dict();
    record["path"] = file;
    EXPECT_EQ(ordered_json::parse(r.out), ordered_json({{"record", record}, {"unpriced", ""}}));

    const auto table = kro({"--file", file});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_NE(table.out.find(expected->session_id), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(expected->model), std::string::npos);
}

// Exit code 1 means the run failed on its input: a missing folder, a file given as a folder, a
// truncated or missing file in table mode. Exit code 2 means the arguments were rejected: no
// folder, --file together with a folder, --records without --json, absolute, parent or empty
// patterns, --skip with --file, or an unknown flag. With --json, a missing file and a folder given
// to --file both exit 0 with a null record.
TEST_F(KroStats, ExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // exact, when the run fails
    };
    const Case cases[] = {
        {{"missing"}, 1, ""},
        {{"runs/sessions/s1/trajectory.json"}, 1, ""},
        {{"--file", "runs/sessions/broken/trajectory.json"}, 1, ""},
        {{"--file", "missing.json"}, 1, ""},
        {{"--file", "missing.json", "--json"}, 0, "{\n  \"record\": null\n}\n"},
        {{"--file", "runs", "--json"}, 0, "{\n  \"record\": null\n}\n"},
        {{}, 2, ""},
        {{"runs", "--file", "x.json"}, 2, ""},
        {{"runs", "--records"}, 2, ""},
        {{"runs", "--pattern", "/etc/*.json"}, 2, ""},
        {{"runs", "--pattern", "../*.json"}, 2, ""},
        {{"runs", "--pattern", ""}, 2, ""},
        {{"--file", "x.json", "--skip", "a"}, 2, ""},
        {{"runs", "--yaml"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = kro(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.exit_code == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_FALSE(r.err.empty());
        }
        // Failures with exit code 1 are a single line with the "kro stats: " prefix.
        if (c.exit_code == 1) {
            EXPECT_TRUE(r.err.starts_with("kro stats: ")) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
        }
    }
    EXPECT_EQ(kro({"missing"}).err, "kro stats: no such folder: missing\n");

    // An empty folder has zero totals.
    const auto empty = kro({"empty", "--json"});
    ASSERT_EQ(empty.exit_code, 0) << empty.err;
    // An empty folder still reports the default patterns and zero for every total, and there is no
    // records key because --records was not given.
    EXPECT_EQ(ordered_json::parse(empty.out),
              ordered_json::parse(R"({"directory": "empty", "patterns": ["**/trajectory.json", "**/*.traj.json"],
                  "skip_parts": [], "count": 0, "cost_usd": 0.0, "input_tokens": 0, "output_tokens": 0,
                  "cache_read_tokens": 0, "cache_write_tokens": 0, "total_tokens": 0, "duration_ms": 0,
                  "usage_limited": 0, "unpriced_runs": 0, "unreadable": []})"));
    EXPECT_EQ(kro({"empty"}).exit_code, 0);
}

TEST_F(KroStats, ProgressOnlyOnATerminal) {
    // This helper neither adds "stats" nor changes the working directory, so the folder is passed
    // as an absolute path.
    const auto on_terminal =
        run_with_terminal_stderr({"stats", join(tmp_.path(), "runs"), "--json"}, environment(home_.path()));
    ASSERT_EQ(on_terminal.exit_code, 0) << on_terminal.err;
    // The first progress update is written before any trajectory has been counted, hence "0
    // trajectories".
    EXPECT_NE(on_terminal.err.find("Scanning " + join(tmp_.path(), "runs") + ": 0 trajectories"), std::string::npos)
        << on_terminal.err;
    // The line is wiped at the end, leaving the terminal clean for output.
    EXPECT_TRUE(on_terminal.err.ends_with("\r\x1b[K")) << testing::PrintToString(on_terminal.err);
    EXPECT_EQ(ordered_json::parse(on_terminal.out)["count"], 7);

    const auto on_pipe = kro({"runs", "--json"});
    // The same scan with standard error on a pipe writes nothing there.
    EXPECT_EQ(on_pipe.err, "");
}

// What the scan cannot read is named, on standard error and in the JSON, and
// left out of the totals: a file the user may not read and a folder the user
// may not list.
TEST_F(KroStats, UnreadableFilesAndFoldersAreNamed) {
    const std::string program = test_support::unprivileged_program(kStatsProgram);
    // The lambda builds a plain-text report, and every check runs on that text after it returns. A
    // chmod failure is reported as text and fails the first assertion.
    const std::string outcome = test_support::run_unprivileged(tmp_.path(), [&]() -> std::string {
        // Mode 0 makes the file unreadable and makes the folder s2 impossible to list.
        if (::chmod(join(tmp_.path(), "runs/sessions/s1/trajectory.json").c_str(), 0) != 0 ||
            ::chmod(join(tmp_.path(), "runs/sessions/s2").c_str(), 0) != 0)
            return "chmod failed";
        const auto r = kro({"runs", "--json"}, program);
        std::string report = "exit " + std::to_string(r.exit_code) + "\n" + r.err;
        // Parsing without exceptions turns malformed output into a discarded value, which goes
        // into the report instead of throwing.
        const ordered_json out = ordered_json::parse(r.out, nullptr, false);
        if (out.is_discarded()) return report + "no JSON: " + r.out;
        std::vector<std::string> named = out["unreadable"].get<std::vector<std::string>>();
        // The names are sorted so the report does not depend on the order of the scan.
        std::sort(named.begin(), named.end());
        report += "count " + out["count"].dump() + "\n";
        for (const auto& n : named) report += "json " + n + "\n";
        return report;
    });
    // rfind at position 0 is a prefix test: the report must begin with exit code 0.
    ASSERT_EQ(outcome.rfind("exit 0\n", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("kro stats: 2 paths could not be read and are not counted:\n"), std::string::npos)
        << outcome;
    EXPECT_NE(outcome.find("\n  runs/sessions/s1/trajectory.json\n"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("\n  runs/sessions/s2\n"), std::string::npos) << outcome;
    // Five runs remain: seven minus the unreadable s1 file and minus s2's one trajectory, which
    // cannot be reached. The folder is named by itself, not by its contents.
    EXPECT_NE(outcome.find("count 5\njson runs/sessions/s1/trajectory.json\njson runs/sessions/s2\n"),
              std::string::npos)
        << outcome;
}
