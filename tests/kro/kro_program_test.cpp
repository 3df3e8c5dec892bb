// The kro program as a user runs it, with a temporary home folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "tests/support/process.hpp"

using common::ordered_json;
namespace files = common::files;
using common::paths::join;

namespace {

// Every test runs the built binary under the build folder, never one found on PATH.
const std::string kProgram = std::string(LOREWICK_BINARY_DIR) + "/apps/kro";

// Each test gets a fresh temporary home folder, so the program's `~/.kro` starts out missing and
// nothing of the real user's is read or changed.
class KroProgram : public ::testing::Test {
protected:
    // The environment holds only HOME, pointing at the temporary home, and the test's own PATH,
    // empty when unset. `program` lets a test run a copy of the binary placed elsewhere.
    test_support::ProcessResult kro(const std::vector<std::string>& args, const std::string& program = kProgram) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ProcessOptions options;
        const char* path = std::getenv("PATH");
        options.env = std::vector<std::string>{"HOME=" + home_.path(), std::string("PATH=") + (path ? path : "")};
        return test_support::run_process(argv, options);
    }
    std::string config_path() const { return join({home_.path(), ".kro", "config.json"}); }
    // The `.kro` folder is made before the file is written into it.
    void write_config(const std::string& bytes) const {
        files::make_dirs(join(home_.path(), ".kro"));
        files::write_atomic(config_path(), bytes);
    }
    // The raw bytes are returned, so tests can require a file to be left exactly as it was,
    // formatting included.
    std::string config() const { return files::read_bytes(config_path()); }

    files::TempDir home_{"kro-cli-home"};
};

}  // namespace

// Usage errors exit with 2 and say something on standard error; none of them may create `~/.kro`.
TEST_F(KroProgram, HelpVersionAndUsageErrors) {
    auto help = kro({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("pricing"), std::string::npos);
    auto version = kro({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "kro 0.1.0\n");

    // Among the cases: three counts instead of four, a negative count, 9223372036854775808 (one
    // past the largest 64-bit signed integer), a fractional count, a rate that is not a number,
    // and an unknown list flag.
    const std::vector<std::vector<std::string>> usage_errors = {
        {},
        {"nope"},
        {"pricing"},
        {"pricing", "get", "codex"},
        {"pricing", "cost", "codex", "gpt-5", "1", "2", "3"},
        {"pricing", "cost", "codex", "gpt-5", "-1", "2", "3", "4"},
        {"pricing", "cost", "codex", "gpt-5", "9223372036854775808", "0", "0", "0"},
        {"pricing", "cost", "codex", "gpt-5", "1.5", "0", "0", "0"},
        {"pricing", "set", "codex", "gpt-5", "--input", "cheap"},
        {"pricing", "list", "--yaml"},
    };
    for (const auto& args : usage_errors) {
        auto r = kro(args);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(files::exists(join(home_.path(), ".kro")));
}

// Each price is printed as the shortest decimal and always keeps a decimal point ("10.0", "0.0").
// For example 1,000,000 input and 1,000,000 output tokens at Claude's 3.0 input rate per million
// give 18.0, so that output rate is 15.0.
TEST_F(KroProgram, CostPrintsTheShortestDecimal) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"opencode", "openai/gpt-5.5", "1200", "300", "800", "5000"}, "0.0154\n"},
        {{"opencode", "openai/gpt-5.5", "2000000", "0", "0", "0"}, "10.0\n"},
        {{"opencode", "openai/gpt-5.5", "1", "0", "0", "0"}, "0.000005\n"},
        {{"opencode", "openai/gpt-5.5", "0", "0", "0", "0"}, "0.0\n"},
        {{"claude", "claude-sonnet-4-5", "1000000", "1000000", "0", "0"}, "18.0\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"pricing", "cost"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = kro(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    // A pair without a rate has no price to print, whatever the counts.
    for (const std::vector<std::string>& unknown : {std::vector<std::string>{"codex", "gpt-5.5", "1000", "100", "0", "0"},
                                                   {"nobody", "nothing", "0", "0", "0", "0"}}) {
        // An unknown pair exits with 1 and prints nothing on standard output, only the reason on
        // standard error.
        std::vector<std::string> args = {"pricing", "cost"};
        args.insert(args.end(), unknown.begin(), unknown.end());
        auto r = kro(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, testing::HasSubstr("no rate for " + unknown[0] + "/" + unknown[1]));
    }
    // The largest 64-bit count is accepted; the printed text must parse back to the same double as
    // count × 1.25 ÷ 1e6.
    auto big = kro({"pricing", "cost", "codex", "gpt-5", "9223372036854775807", "0", "0", "0"});
    EXPECT_EQ(big.exit_code, 0);
    EXPECT_EQ(std::strtod(big.out.c_str(), nullptr), 9223372036854775807.0 * 1.25 / 1e6);
}

// "claude", "claude-code" and "claude_code" all name one agent, stored as "claude_code"; only the
// flags given are written, and the file is made readable by its owner alone.
TEST_F(KroProgram, OverridesRoundTripThroughTheConfiguration) {
    auto set = kro({"pricing", "set", "claude", "claude-sonnet-4-5", "--output", "40", "--cached-input", "0.25"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(ordered_json::parse(config()),
              ordered_json::parse(
                  R"({"pricing": {"claude_code": {"claude-sonnet-4-5": {"cached_input": 0.25, "output": 40.0}}}})"));
    // The stat result is not checked; `st` starts zeroed, so a missing file fails the mode check
    // instead.
    struct stat st{};
    ::stat(config_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto get = kro({"pricing", "get", "claude-code", "claude-sonnet-4-5"});
    // `get` merges the baked input rate 3.0 with the two overrides, printed in the order input,
    // cached_input, output.
    EXPECT_EQ(get.out, "{\"input\": 3.0, \"cached_input\": 0.25, \"output\": 40.0}\n");
    EXPECT_EQ(kro({"pricing", "cost", "claude_code", "claude-sonnet-4-5", "0", "1000000", "0", "0"}).out, "40.0\n");

    auto list = kro({"pricing", "list", "--json"});
    ASSERT_EQ(list.exit_code, 0);
    const ordered_json rows = ordered_json::parse(list.out);
    bool found = false;
    for (const auto& row : rows) {
        std::vector<std::string> keys;
        // Keys are collected in order because ordered_json keeps insertion order, and each row's
        // member order is part of the output.
        for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"agent", "model", "input", "cached_input", "output", "source"}));
        if (row["agent"] == "claude_code" && row["model"] == "claude-sonnet-4-5") {
            found = true;
            EXPECT_EQ(row, ordered_json::parse(R"({"agent": "claude_code", "model": "claude-sonnet-4-5",
                      "input": 3.0, "cached_input": 0.25, "output": 40.0, "source": "user"})"));
        }
    }
    EXPECT_TRUE(found);

    // Removing the last override also drops the emptied agent and `pricing` objects, leaving `{}`;
    // a second unset changes nothing and still exits with 0.
    auto unset = kro({"pricing", "unset", "claude", "claude-sonnet-4-5"});
    EXPECT_EQ(unset.exit_code, 0);
    EXPECT_EQ(unset.out, "Removed the override of claude_code claude-sonnet-4-5.\n");
    EXPECT_EQ(ordered_json::parse(config()), ordered_json::object());
    auto again = kro({"pricing", "unset", "claude", "claude-sonnet-4-5"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "No override of claude_code claude-sonnet-4-5; nothing changed.\n");
}

// Names that look like markup, and a backslash, must come out literally in the table; standard
// output is a pipe here.
TEST_F(KroProgram, TheTableShowsNamesLiterally) {
    ASSERT_EQ(kro({"pricing", "set", "[bold]agent[/]", "m\\[x]", "--input", "1"}).exit_code, 0);
    auto list = kro({"pricing", "list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("[bold]agent[/]"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("m\\[x]"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Cached input"), std::string::npos);
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);  // not a terminal: no escape codes
}

// A negative, infinite or NaN rate is refused with exit 1 and a single error line, and the file
// keeps its exact bytes, including the unrelated "other" member.
TEST_F(KroProgram, RefusalsLeaveTheConfigurationAsItWas) {
    const std::string start = "{\n  \"pricing\": {\"codex\": {\"gpt-5\": {\"input\": 2.0}}},\n  \"other\": [1]\n}\n";
    write_config(start);
    const std::vector<std::vector<std::string>> refused = {
        {"pricing", "set", "codex", "gpt-5", "--input", "-1"},
        {"pricing", "set", "codex", "gpt-5", "--output", "inf"},
        {"pricing", "set", "codex", "gpt-5", "--output", "nan"},
    };
    for (const auto& args : refused) {
        auto r = kro(args);
        EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(config(), start);
    }

    // With a configuration that does not parse, set and unset both fail naming its path and leave
    // it untouched.
    const std::string broken = "{\"pricing\": {\"codex\": {\"gpt-5\": {\"input\": 9.0}}}";  // unclosed
    write_config(broken);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"pricing", "set", "codex", "gpt-5", "--input", "1"}, {"pricing", "unset", "codex", "gpt-5"}}) {
        auto r = kro(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(config_path()), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(config(), broken);
    }
    // Lookups go on with the baked rates and say why once.
    auto get = kro({"pricing", "get", "codex", "gpt-5"});
    EXPECT_EQ(get.exit_code, 0);
    EXPECT_EQ(get.out, "{\"input\": 1.25, \"cached_input\": 0.125, \"output\": 10.0}\n");
    EXPECT_NE(get.err.find(config_path()), std::string::npos);
    EXPECT_EQ(config(), broken);
}

// Baked rates are looked for in `defaults/pricing.json` beside the binary, then in
// `share/kro/defaults/pricing.json` one folder up; a copy of the binary in a bare folder finds
// neither.
TEST_F(KroProgram, BakedRatesAreFoundBesideTheProgram) {
    files::TempDir dir{"kro-install"};
    const std::string bin = join(dir.path(), "bin");
    files::make_dirs(bin);
    const std::string copy = join(bin, "kro");
    files::write_atomic(copy, files::read_bytes(kProgram));
    ::chmod(copy.c_str(), 0755);

    // With no baked table the list is an empty JSON array, with exit 0.
    auto none = kro({"pricing", "list", "--json"}, copy);
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "[]\n");
    // Every place looked at is named, so that the user knows where the table may go.
    EXPECT_NE(none.err.find("Could not read baked pricing at " + join({bin, "defaults", "pricing.json"}) + " or " +
                            join({dir.path(), "share", "kro", "defaults", "pricing.json"}) + "\n"),
              std::string::npos)
        << none.err;
    // The pair is named as the user typed it.
    auto cost = kro({"pricing", "cost", "claude", "claude-sonnet-4-5", "10", "0", "0", "0"}, copy);
    // The hint repeats the agent as typed ("claude"), not its stored name.
    EXPECT_EQ(cost.exit_code, 1);
    EXPECT_NE(cost.err.find("no rate for claude/claude-sonnet-4-5 (kro pricing set claude claude-sonnet-4-5 "),
              std::string::npos)
        << cost.err;

    const std::string installed = join({dir.path(), "share", "kro", "defaults"});
    files::make_dirs(installed);
    // With only the shared-folder table present, its rate 1.5 is used.
    files::write_atomic(join(installed, "pricing.json"), R"({"opencode": {"m": {"input": 1.5}}})");
    EXPECT_EQ(kro({"pricing", "get", "opencode", "m"}, copy).out, "{\"input\": 1.5}\n");

    files::make_dirs(join(bin, "defaults"));
    // Once a table is beside the binary too, its 2.5 wins over the shared one.
    files::write_atomic(join({bin, "defaults", "pricing.json"}), R"({"opencode": {"m": {"input": 2.5}}})");
    EXPECT_EQ(kro({"pricing", "get", "opencode", "m"}, copy).out, "{\"input\": 2.5}\n");
}

// Standard output is a pipe whose read end is closed before the fork, so the first write the
// program makes fails; it must still exit normally with 0 and write nothing on standard error.
TEST_F(KroProgram, AClosedOutputEndsTheProgramQuietly) {
    // `fds` becomes the child's standard output and `err` its standard error.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    ::close(fds[0]);  // nobody will read
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);  // as a shell starts a program
        ::dup2(fds[1], 1);
        ::dup2(err[1], 2);
        ::close(err[0]);
        const std::string home = "HOME=" + home_.path();
        // execve takes non-const pointers; the strings outlive the call, and the environment holds
        // HOME alone, with no PATH.
        char* env[] = {const_cast<char*>(home.c_str()), nullptr};
        char* argv[] = {const_cast<char*>(kProgram.c_str()), const_cast<char*>("pricing"),
                        const_cast<char*>("list"), nullptr};
        ::execve(kProgram.c_str(), argv, env);
        ::_exit(127);
    }
    ::close(fds[1]);
    ::close(err[1]);
    std::string errors;
    char buf[4096];
    // Standard error is read until end of file or a read error.
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal such as SIGPIPE fails here, and the signal number is shown.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(errors, "");
}
