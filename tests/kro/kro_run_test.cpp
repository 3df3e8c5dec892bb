// `kro run` as a user runs it, with a fake `claude` and `codex` on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "common/env_paths.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tests/kro/providers/fake_agent.hpp"
#include "tests/kro/providers/fake_claude_tui.hpp"
#include "tests/support/named_places.hpp"
#include "tests/support/process.hpp"
#include "tests/support/unprivileged.hpp"

using kro_test::FakeAgent;

namespace {

const std::vector<std::string> kClaudeHi = {
    R"({"type":"system","subtype":"init","session_id":"@SID@","model":"claude-sonnet-4-5","mcp_servers":[]})",
    R"({"type":"assistant","message":{"id":"m1","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hello from the fake model"}],"usage":{"input_tokens":12,"output_tokens":5}}})",
    R"({"type":"result","subtype":"success","is_error":false,"result":"Hello from the fake model","total_cost_usd":0.0123,"usage":{"input_tokens":12,"output_tokens":5,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})",
};

// How a run is started, beyond its arguments.
struct RunSetting {
    std::vector<std::string> through = {};  // a program that starts `kro` with its arguments
    std::optional<std::string> cwd = std::nullopt;
    std::vector<std::string> env = {};  // further NAME=value entries
    bool output_closed = false;
    std::optional<std::string> output_file = std::nullopt;
};

test_support::ProcessResult kro_run_with(const FakeAgent& fake, const std::string& home,
                                         const std::vector<std::string>& args, const RunSetting& setting) {
    std::vector<std::string> argv = setting.through;
    argv.push_back(std::string(LOREWICK_BINARY_DIR) + "/apps/kro");
    argv.push_back("run");
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ProcessOptions options;
    options.cwd = setting.cwd;
    options.output_closed = setting.output_closed;
    options.output_file = setting.output_file;
    std::vector<std::string> env = {"HOME=" + home, "PATH=" + fake.bin() + ":/usr/bin:/bin", "FAKE_DIR=" + fake.dir(),
                                    "NO_COLOR=1"};
    env.insert(env.end(), setting.env.begin(), setting.env.end());
    options.env = env;
    return test_support::run_process(argv, options);
}

test_support::ProcessResult kro_run(const FakeAgent& fake, const std::string& home, const std::vector<std::string>& args,
                                    bool output_closed = false, std::optional<std::string> output_file = std::nullopt) {
    return kro_run_with(fake, home, args, {.output_closed = output_closed, .output_file = std::move(output_file)});
}

// A shell word of a path.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

TEST(KroRun, ShowsTheAnswerUsageAndCost) {
    FakeAgent fake;
    common::files::TempDir home("kro-run-home");
    fake.events(kClaudeHi);
    auto r = kro_run(fake, home.path(), {"claude_code", "say hi", "--model", "claude-sonnet-4-5", "--option", "reasoning=\"low\""});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Hello from the fake model"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tokens=12in/5out"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cost=$0.0123"), std::string::npos) << r.out;
    auto argv = fake.runs().at(0);
    EXPECT_NE(std::find(argv.begin(), argv.end(), "low"), argv.end());
}

TEST(KroRun, JsonSaveAndResume) {
    FakeAgent fake;
    common::files::TempDir home("kro-run-home");
    fake.events(kClaudeHi);
    const std::string saved = common::paths::join(home.path(), "t.json");
    auto r = kro_run(fake, home.path(), {"claude_code", "say hi", "--json", "--save", saved});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto t = common::loads(r.out);
    EXPECT_EQ(t["agent"], "claude_code");
    EXPECT_EQ(t["turns"].size(), 1u);
    EXPECT_EQ(r.out, common::files::read_bytes(saved));

    auto again = kro_run(fake, home.path(), {"claude_code", "more", "--resume", saved, "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(common::loads(again.out)["turns"].size(), 2u);
    auto argv = fake.runs().at(1);
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
}

// The trajectory is stored once the run is paid for: a missing folder is
// made first (and again after the run, where it may be, when it was
// removed meanwhile), and a place where no file can be written is refused
// in one line before the program starts.
TEST(KroRun, SaveMakesAMissingFolderAndRefusesAnUnwritablePlaceBeforeTheRun) {
    FakeAgent fake;
    common::files::TempDir home("kro-run-home");
    fake.events(kClaudeHi);
    const std::string saved = common::paths::join({home.path(), "new", "deeper", "t.json"});
    auto r = kro_run(fake, home.path(), {"claude_code", "say hi", "--save", saved});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(common::loads(common::files::read_bytes(saved))["turns"].size(), 1u);

    const std::string plain = common::paths::join(home.path(), "plain");
    common::files::write_atomic(plain, "x");
    const struct {
        std::string save;
        int exit_code;
        std::string err;
    } refused[] = {
        {common::paths::join(plain, "t.json"), 1, "kro run: --save: [Errno 20] Not a directory: "},
        {common::paths::join(home.path(), "new"), 1, "kro run: --save: [Errno 21] Is a directory: "},
        {"", 2, "kro run: --save: the file name is empty\n"},
    };
    for (const auto& c : refused) {
        auto no = kro_run(fake, home.path(), {"claude_code", "say hi", "--save", c.save});
        EXPECT_EQ(no.exit_code, c.exit_code) << c.save << no.err;
        EXPECT_EQ(no.err.rfind(c.err, 0), 0u) << no.err;
        EXPECT_EQ(std::count(no.err.begin(), no.err.end(), '\n'), 1) << no.err;
        EXPECT_EQ(fake.runs().size(), 1u) << "the program ran for " << c.save;
    }
    EXPECT_EQ(common::files::read_bytes(plain), "x");

    // The folders the check made, removed during the run, are made again
    // for the write after it; but not in another user's folder put in
    // their place: the trajectory is then kept elsewhere.
    const std::string again = common::paths::join(home.path(), "again");
    const std::string again_saved = common::paths::join({again, "deeper", "t.json"});
    common::files::write_atomic(fake.file("during"), "rm -rf " + quoted(again) + "\n");
    r = kro_run(fake, home.path(), {"claude_code", "say hi", "--save", again_saved});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(common::loads(common::files::read_bytes(again_saved))["turns"].size(), 1u);
    if (::geteuid() == 0) {
        const std::string nobody = std::to_string(test_support::nobody_uid());
        common::files::write_atomic(fake.file("during"), "rm -rf " + quoted(again) + " && mkdir " + quoted(again) +
                                                             " && chown " + nobody + ":" + nobody + " " +
                                                             quoted(again) + "\n");
        r = kro_run(fake, home.path(), {"claude_code", "say hi", "--save", again_saved});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("kro run: refusing to make the folder '" + again + "/deeper' (on the way to '" +
                                  again_saved + "'): past another user's folder or link",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("\nkro run: --save: the trajectory is kept in "), std::string::npos) << r.err;
        EXPECT_EQ(common::files::list_dir(again), std::vector<std::string>{});
    }
    common::files::remove_file(fake.file("during"));
}

// --save takes a place only where the user meant it: a link another user
// planted in a shared sticky folder, a link or folder of another user
// that leads out of that user's own folders, a device, a FIFO, a folder,
// a link loop and a name too long to make are refused in one line before
// the program starts, and left as they were; a link the kernel would
// follow is written through, and the user's own places are written.
TEST(KroRun, SaveRefusesAPlaceItMustNotReplaceBeforeTheRun) {
    FakeAgent fake;
    common::files::TempDir home("kro-run-home");
    fake.events(kClaudeHi);
    const std::string places_folder = common::paths::join(home.path(), "places");
    common::files::make_dirs(places_folder);
    const auto places = test_support::refused_places(places_folder);
    for (const auto& place : places.refused) {
        SCOPED_TRACE(place.name);
        auto no = kro_run(fake, home.path(), {"claude_code", "say hi", "--save", place.path});
        EXPECT_EQ(no.exit_code, 1) << no.out << no.err;
        EXPECT_EQ(no.err.rfind("kro run: --save: ", 0), 0u) << no.err;
        EXPECT_NE(no.err.find(place.refusal), std::string::npos) << no.err;
        EXPECT_EQ(std::count(no.err.begin(), no.err.end(), '\n'), 1) << no.err;
        EXPECT_TRUE(fake.runs().empty()) << "the program ran";
        EXPECT_EQ(place.changed(), "");
    }

    // --save /dev/stdout names the open file standard output is, whatever
    // it is open on: a pipe, or a file it appends to (`>> runs.log`), which
    // keeps its lines. --json prints the trajectory there instead.
    const std::string runs_log = common::paths::join(home.path(), "runs.log");
    common::files::write_atomic(runs_log, "an earlier run\n");
    for (const bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? ">> runs.log" : "a pipe");
        auto out = kro_run(fake, home.path(), {"claude_code", "say hi", "--save", "/dev/stdout"}, false,
                           to_file ? std::optional<std::string>(runs_log) : std::nullopt);
        EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
        EXPECT_EQ(out.err,
                  "kro run: --save: refusing to follow the link '/proc/self' (on the way to '/dev/stdout'): a link "
                  "of /proc, which names an open file or a process's folder, not a place\n");
        EXPECT_TRUE(fake.runs().empty()) << "the program ran";
    }
    EXPECT_EQ(common::files::read_bytes(runs_log), "an earlier run\n");

    const auto followed = test_support::followed_links(common::paths::join(home.path(), "links")).front();
    auto r = kro_run(fake, home.path(), {"claude_code", "say hi", "--save", followed.link});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(common::files::is_symlink(followed.link));
    EXPECT_EQ(common::loads(common::files::read_bytes(followed.target))["turns"].size(), 1u);

    // This user's own places: a link as a folder, and folders missing on
    // the way made, also below that link and in a shared sticky folder.
    for (const auto& own : test_support::own_places(common::paths::join(home.path(), "own"))) {
        SCOPED_TRACE(own.name);
        auto saved = kro_run(fake, home.path(), {"claude_code", "say hi", "--save", own.path});
        ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
        EXPECT_EQ(common::loads(common::files::read_bytes(own.written))["turns"].size(), 1u);
    }
}

// A run that no rate prices is stored as one, and `kro stats` counts it
// apart rather than as a free run.
TEST(KroRun, ARunWithoutARateIsStoredAndCountedAsOne) {
    FakeAgent fake;
    common::files::TempDir home("kro-run-home");
    fake.events({R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})",
                 R"({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"hi"}})",
                 R"({"type":"turn.completed","usage":{"input_tokens":40,"cached_input_tokens":0,"output_tokens":6}})"});
    const std::string folder = common::paths::join(home.path(), "st");
    common::files::make_dirs(folder);
    const std::string saved = common::paths::join(folder, "trajectory.json");
    auto r = kro_run(fake, home.path(), {"codex", "say hi", "--model", "model-without-rate", "--save", saved});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no rate for codex/model-without-rate"), std::string::npos) << r.out;
    const auto stored = common::loads(common::files::read_bytes(saved));
    EXPECT_EQ(stored["turns"][0]["usage"]["unpriced"], "codex/model-without-rate") << stored.dump(2);
    EXPECT_EQ(stored["total_usage"]["unpriced"], "codex/model-without-rate") << stored.dump(2);

    test_support::ProcessOptions options;
    options.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
    auto stats = test_support::run_process({std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "stats", folder}, options);
    ASSERT_EQ(stats.exit_code, 0) << stats.err;
    EXPECT_NE(stats.out.find("unknown (1 run without a rate)"), std::string::npos) << stats.out;
    EXPECT_EQ(stats.out.find("$0.0000"), std::string::npos) << stats.out;
    // The stored run's record has the same members as any other; the mark
    // is counted beside it.
    auto json = test_support::run_process(
        {std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "stats", folder, "--json", "--records"}, options);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto totals = common::loads(json.out);
    EXPECT_EQ(totals["unpriced_runs"], 1);
    ASSERT_EQ(totals["records"].size(), 1u) << json.out;
    std::vector<std::string> keys;
    for (const auto& [key, value] : totals["records"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "agent", "model", "session_id", "created_at", "completed_at",
                                              "usage_limited", "duration_ms", "cost_usd", "input_tokens",
                                              "output_tokens", "cache_read_tokens", "cache_write_tokens"}));
}

// `kro run ... | head -1`: the reader is gone before the run is shown; the
// run goes on, its trajectory is saved and the program ends quietly.
TEST(KroRun, AClosedOutputKeepsTheRun) {
    FakeAgent fake;
    common::files::TempDir home("kro-run-home");
    fake.events(kClaudeHi);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "live view");
        const std::string saved = common::paths::join(home.path(), json ? "json.json" : "live.json");
        std::vector<std::string> args = {"claude_code", "say hi", "--save", saved};
        if (json) args.push_back("--json");
        auto r = kro_run(fake, home.path(), args, true);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(common::files::is_file(saved));
        EXPECT_EQ(common::loads(common::files::read_bytes(saved))["turns"].size(), 1u);
    }
}

namespace {

// `kro stats --json` on `folder`.
common::ordered_json kro_stats(const std::string& home, const std::string& folder) {
    test_support::ProcessOptions options;
    options.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin"};
    auto stats =
        test_support::run_process({std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "stats", folder, "--json"}, options);
    EXPECT_EQ(stats.exit_code, 0) << stats.err;
    EXPECT_EQ(stats.err, "");
    return common::loads(stats.out);
}

// What a run whose save failed tells: the save's `error`, after the run's
// own failure (`run_failure`, its line) when the run failed, and the exit
// status (`exit_code`) the run's failure gives.
struct KeptRun {
    std::string error;
    bool resumed = false;  // the kept file tried with --resume and `kro stats`
    bool json = false;     // the run printed its trajectory
    std::string run_failure = "";
    int exit_code = 1;
};

// The line after the save's failure names the file the trajectory is kept
// in: the whole run, in a file of the user's own under ~/.kro/unsaved,
// which --resume takes and `kro stats` on that folder counts (tried when
// `resumed`). A run with --json has printed that trajectory on standard
// output all the same.
void expect_kept_trajectory(const FakeAgent& fake, const std::string& home, const test_support::ProcessResult& r,
                            const KeptRun& expected) {
    const bool resumed = expected.resumed;
    EXPECT_EQ(r.exit_code, expected.exit_code) << r.out << r.err;
    auto lines = common::splitlines(r.err);
    if (!expected.run_failure.empty()) {
        ASSERT_FALSE(lines.empty()) << r.err;
        EXPECT_EQ(lines[0], "kro run: " + expected.run_failure);
        lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "kro run: " + expected.error);
    const std::string lead = "kro run: --save: the trajectory is kept in ";
    const std::string tail = " instead";
    ASSERT_EQ(lines[1].rfind(lead, 0), 0u) << r.err;
    ASSERT_TRUE(lines[1].size() > lead.size() + tail.size() && lines[1].ends_with(tail)) << r.err;
    const std::string kept = lines[1].substr(lead.size(), lines[1].size() - lead.size() - tail.size());
    EXPECT_EQ(common::paths::dirname(kept), common::paths::join({home, ".kro", "unsaved"}));
    EXPECT_TRUE(kept.ends_with(".traj.json")) << kept;
    struct stat st{};
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << kept;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(common::paths::dirname(kept).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string text = common::files::read_bytes(kept);
    const auto t = common::loads(text);
    EXPECT_EQ(t["agent"], "claude_code");
    EXPECT_EQ(t["turns"].size(), 1u);
    EXPECT_NE(text.find("Hello from the fake model"), std::string::npos) << text;
    if (expected.json) {
        EXPECT_EQ(r.out, text);
    }
    if (!resumed) return;
    const auto totals = kro_stats(home, common::paths::dirname(kept));
    EXPECT_EQ(totals["count"], 1) << totals.dump(2);
    EXPECT_EQ(totals["cost_usd"], 0.0123) << totals.dump(2);
    EXPECT_EQ(totals["input_tokens"], 12) << totals.dump(2);
    EXPECT_EQ(totals["output_tokens"], 5) << totals.dump(2);
    EXPECT_EQ(totals["unreadable"].size(), 0u) << totals.dump(2);
    common::files::remove_file(fake.file("during"));
    auto again = kro_run(fake, home, {"claude_code", "more", "--resume", kept, "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(common::loads(again.out)["turns"].size(), 2u);
}

}  // namespace

// The run is paid for: when its --save place fails once the run is done
// (the working folder of a relative name removed, a folder the check made
// replaced by a file), the trajectory is kept and the run still fails.
// With --json the trajectory is printed all the same.
TEST(KroRun, ASavePlaceThatFailsAfterTheRunKeepsTheTrajectory) {
    FakeAgent fake;
    fake.events(kClaudeHi);
    const struct Case {
        std::string name;
        std::string save;    // relative to the working folder "work"
        std::string during;  // what happens meanwhile, in the home folder
        std::string error;
        bool json = false;
    } cases[] = {
        {"the working folder removed", "rel.json", "rm -rf work",
         "[Errno 2] No such file or directory: 'rel.json'"},
        {"a folder made for the file replaced by a file", "made/t.json", "rm -rf work/made && echo x > work/made",
         "[Errno 20] Not a directory: 'made/t.json'"},
        {"the same with --json", "made/t.json", "rm -rf work/made && echo x > work/made",
         "[Errno 20] Not a directory: 'made/t.json'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::files::TempDir home("kro-run-home");
        const std::string work = common::paths::join(home.path(), "work");
        common::files::make_dirs(work);
        common::files::write_atomic(fake.file("during"), "cd " + quoted(home.path()) + " && " + c.during + "\n");
        std::vector<std::string> args = {"claude_code", "say hi", "--save", c.save};
        if (c.json) args.push_back("--json");
        auto r = kro_run_with(fake, home.path(), args, {.cwd = work});
        expect_kept_trajectory(fake, home.path(), r, {.error = c.error, .resumed = &c == &cases[0], .json = c.json});
    }
}

// A run of two messages whose second fails, or is stopped by TERM, while
// the save's place goes: the run's failure is told first, as when the save
// works, then the save's two lines; the exit status is the run's failure's,
// and --json prints the first message's paid answer all the same.
TEST(KroRun, ARunThatFailsAndWhoseSaveFailsTellsBothAndKeepsTheTrajectory) {
    FakeAgent fake;
    fake.events(kClaudeHi);
    const std::string failed = "claude exited with code 1: Hello from the fake model";
    const struct Case {
        std::string name;
        std::string second;  // what the second message's run does, in the home folder
        std::string run_failure;
        int exit_code;
        bool json;
    } cases[] = {
        {"the agent program fails", "echo 1 > \"$FAKE_DIR/exit\"", failed, 1, false},
        {"the same with --json", "echo 1 > \"$FAKE_DIR/exit\"", failed, 1, true},
        {"TERM during the run, with --json", "kill -TERM $(awk '{print $4}' /proc/$PPID/stat); sleep 1",
         "interrupted", 128 + SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::files::TempDir home("kro-run-home");
        const std::string work = common::paths::join(home.path(), "work");
        const auto run = [&](const std::string& during) {
            common::files::make_dirs(work);
            ::unlink(fake.file("exit").c_str());
            ::unlink(fake.file("first").c_str());
            common::files::write_atomic(fake.file("during"), "cd " + quoted(home.path()) +
                                                                 " && if [ -f \"$FAKE_DIR/first\" ]; then " + during +
                                                                 "; else touch \"$FAKE_DIR/first\"; fi\n");
            std::vector<std::string> args = {"claude_code", "one", "two", "--save", "rel.json"};
            if (c.json) args.push_back("--json");
            return kro_run_with(fake, home.path(), args, {.cwd = work});
        };
        // With a save that works: the run's line alone.
        const auto saved = run(c.second);
        EXPECT_EQ(saved.exit_code, c.exit_code) << saved.err;
        EXPECT_EQ(saved.err, "kro run: " + c.run_failure + "\n");
        if (c.json) {
            EXPECT_EQ(saved.out, "");
        }
        EXPECT_EQ(common::loads(common::files::read_bytes(common::paths::join(work, "rel.json")))["turns"].size(), 1u);

        const auto r = run("rm -rf work; " + c.second);
        expect_kept_trajectory(fake, home.path(), r,
                               {.error = "[Errno 2] No such file or directory: 'rel.json'",
                                .json = c.json,
                                .run_failure = c.run_failure,
                                .exit_code = c.exit_code});
    }
    common::files::remove_file(fake.file("during"));
}

// A file system that fills up during the run (a small tmpfs of the run's
// own mount namespace) keeps the trajectory the same way.
TEST(KroRun, AFullFileSystemKeepsTheTrajectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    const auto unshare = common::env_paths::which("unshare");
    if (!unshare || !common::env_paths::which("mount")) GTEST_SKIP() << "unshare or mount is not installed";
    if (test_support::run_process({*unshare, "--mount", "true"}).exit_code != 0)
        GTEST_SKIP() << "unshare --mount is not permitted here";
    FakeAgent fake;
    fake.events(kClaudeHi);
    common::files::TempDir home("kro-run-home");
    const std::string full = common::paths::join(home.path(), "full");
    common::files::make_dirs(full);
    common::files::write_atomic(fake.file("during"), "cat /dev/zero > " + quoted(full + "/fill") + " 2>/dev/null\n");
    const std::string saved = common::paths::join(full, "t.json");
    auto r = kro_run_with(fake, home.path(), {"claude_code", "say hi", "--save", saved},
                          {.through = {*unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
                                       "mount -t tmpfs -o size=64k kro-full \"$0\" && exec \"$@\"", full}});
    expect_kept_trajectory(fake, home.path(), r, {.error = "[Errno 28] No space left on device: '" + saved + "'"});
}

// With neither the home, $TMPDIR nor /tmp the user's alone, the second
// line says the trajectory could not be kept, and nothing is made.
TEST(KroRun, ATrajectoryThatCannotBeKeptEitherIsSaidSo) {
    FakeAgent fake;
    fake.events(kClaudeHi);
    common::files::TempDir home("kro-run-home");
    common::files::TempDir temp("kro-run-temp");
    const std::string work = common::paths::join(home.path(), "work");
    common::files::make_dirs(work);
    common::files::write_atomic(fake.file("during"), "rm -rf " + quoted(work) + "\n");
    ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0);
    const auto outcome = test_support::run_with_refused_tmp(
        {home.path(), temp.path(), fake.bin(), fake.dir(), LOREWICK_TEST_DATA, LOREWICK_BINARY_DIR}, [&] {
            const auto before = common::files::list_dir("/tmp");
            auto r = kro_run_with(fake, home.path(), {"claude_code", "say hi", "--save", "rel.json"},
                                  {.cwd = work, .env = {"TMPDIR=" + temp.path()}});
            return std::to_string(r.exit_code) + "\n" + r.err +
                   (common::files::list_dir("/tmp") == before ? "" : "/tmp changed\n");
        });
    ::chmod(home.path().c_str(), 0700);
    if (!outcome) GTEST_SKIP() << "no mount namespace may be had here";
    EXPECT_EQ(*outcome, "1\nkro run: [Errno 2] No such file or directory: 'rel.json'\n"
                        "kro run: --save: the trajectory could not be kept elsewhere either (refusing '" +
                            home.path() + "': other users may write to it; refusing '" + temp.path() +
                            "': other users may write to it and it has no sticky bit; refusing '/tmp': other "
                            "users may write to it and it has no sticky bit)\n");
    EXPECT_EQ(common::files::list_dir(home.path()), std::vector<std::string>{});
    EXPECT_EQ(common::files::list_dir(temp.path()), std::vector<std::string>{});
}

// One disk holds the home, the --save place and /tmp (a small /tmp of the
// test's own mount namespace), and the run fills it: nothing can keep the
// trajectory, but --json still prints it, for standard output needs no
// disk. The two lines and the exit status are those of any such run; a
// standard output on that disk too fails, and a line of its own says so.
// A run of two messages whose second fails as the disk fills prints the
// first one's paid answer the same way, after telling its failure.
TEST(KroRun, WithJsonATrajectoryNothingCanKeepIsStillPrinted) {
    FakeAgent fake;
    fake.events(kClaudeHi);
    const std::string fill = "cat /dev/zero > /tmp/fill 2>/dev/null";
    const std::string failed = "kro run: claude exited with code 1: Hello from the fake model";
    const struct Case {
        std::string name;
        bool to_file;  // standard output a file on that disk
        bool failing;  // two messages, the second failing
    } cases[] = {
        {"standard output a pipe", false, false},
        {"standard output a file on that disk", true, false},
        {"the second message fails", false, true},
    };
    const auto outcome = test_support::run_with_small_tmp(
        {fake.bin(), fake.dir(), LOREWICK_TEST_DATA, LOREWICK_BINARY_DIR}, 64 * 1024, [&] {
            common::files::make_dirs("/tmp/home");
            ::chmod("/tmp/home", 0700);
            common::ordered_json results = common::ordered_json::array();
            for (const auto& c : cases) {
                std::optional<std::string> output_file;
                if (c.to_file) output_file = "/tmp/out.json";
                std::vector<std::string> args = {"claude_code", "say hi"};
                if (c.failing) {
                    args.push_back("and fail");
                    common::files::write_atomic(fake.file("during"), "if [ -f \"$FAKE_DIR/first\" ]; then echo 1 > "
                                                                     "\"$FAKE_DIR/exit\"; " + fill +
                                                                         "; else touch \"$FAKE_DIR/first\"; fi\n");
                } else {
                    common::files::write_atomic(fake.file("during"), fill + "\n");
                }
                args.insert(args.end(), {"--save", "/tmp/runs/t.json", "--json"});
                auto r = kro_run(fake, "/tmp/home", args, false, output_file);
                common::ordered_json result = common::ordered_json::object();
                result["exit"] = r.exit_code;
                result["out"] = c.to_file ? common::files::read_bytes(*output_file) : r.out;
                result["err"] = r.err;
                result["saved"] = common::files::exists("/tmp/runs/t.json");
                results.push_back(std::move(result));
                common::files::remove_file("/tmp/fill");
            }
            return common::dumps(results);
        });
    if (!outcome) GTEST_SKIP() << "no mount namespace may be had here";
    ASSERT_TRUE(outcome->starts_with("[")) << *outcome;
    const auto results = common::loads(*outcome);
    ASSERT_EQ(results.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const auto& result = results[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result["exit"], 1) << *outcome;
        auto lines = common::splitlines(result["err"].get<std::string>());
        if (c.to_file && !lines.empty()) {
            EXPECT_EQ(lines[0], "kro run: [Errno 28] No space left on device: '<stdout>'");
            lines.erase(lines.begin());
        }
        if (c.failing && !lines.empty()) {
            EXPECT_EQ(lines[0], failed);
            lines.erase(lines.begin());
        }
        ASSERT_EQ(lines.size(), 2u) << *outcome;
        EXPECT_EQ(lines[0], "kro run: [Errno 28] No space left on device: '/tmp/runs/t.json'");
        EXPECT_TRUE(lines[1].starts_with("kro run: --save: the trajectory could not be kept elsewhere either "
                                         "([Errno 28] No space left on device: '/tmp/home/.kro/unsaved/trajectory-"))
            << lines[1];
        EXPECT_NE(lines[1].find("; [Errno 28] No space left on device: '/tmp/kro-unsaved-"), std::string::npos)
            << lines[1];
        EXPECT_FALSE(result["saved"].get<bool>());
        if (c.to_file) continue;
        ASSERT_NE(result["out"], "");
        const auto t = common::loads(result["out"].get<std::string>());
        EXPECT_EQ(t["agent"], "claude_code");
        EXPECT_EQ(t["turns"].size(), 1u);
        EXPECT_NE(result["out"].get<std::string>().find("Hello from the fake model"), std::string::npos);
    }
}

// Root with the home and $TMPDIR of another user (as `sudo -E` leaves
// them): the trajectory is kept in a new folder of root's alone in /tmp,
// and the line names the file.
TEST(KroRun, AnotherUsersHomeAndTemporaryFolderLeaveTmp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run with another user's folders";
    FakeAgent fake;
    fake.events(kClaudeHi);
    common::files::TempDir home("kro-run-home");
    common::files::TempDir temp("kro-run-temp");
    common::files::TempDir place("kro-run-work");
    const std::string work = common::paths::join(place.path(), "work");
    common::files::make_dirs(work);
    for (const auto& folder : {home.path(), temp.path()})
        ASSERT_EQ(::chown(folder.c_str(), test_support::nobody_uid(), test_support::nobody_uid()), 0);
    common::files::write_atomic(fake.file("during"), "rm -rf " + quoted(work) + "\n");
    auto r = kro_run_with(fake, home.path(), {"claude_code", "say hi", "--save", "rel.json"},
                          {.cwd = work, .env = {"TMPDIR=" + temp.path()}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto lines = common::splitlines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "kro run: [Errno 2] No such file or directory: 'rel.json'");
    const std::string lead = "kro run: --save: the trajectory is kept in ";
    const std::string tail = " instead";
    ASSERT_EQ(lines[1].rfind(lead + "/tmp/kro-unsaved-", 0), 0u) << r.err;
    ASSERT_TRUE(lines[1].ends_with(tail)) << r.err;
    const std::string kept = lines[1].substr(lead.size(), lines[1].size() - lead.size() - tail.size());
    EXPECT_TRUE(kept.ends_with(".traj.json")) << kept;
    const std::string folder = common::paths::dirname(kept);
    EXPECT_EQ(common::paths::dirname(folder), "/tmp");
    struct stat st{};
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << kept;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(common::loads(common::files::read_bytes(kept))["turns"].size(), 1u);
    EXPECT_EQ(common::files::list_dir(home.path()), std::vector<std::string>{});
    EXPECT_EQ(common::files::list_dir(temp.path()), std::vector<std::string>{});
    common::files::remove_tree(folder);
}

TEST(KroRun, LimitsFailuresAndBadUsage) {
    FakeAgent fake;
    common::files::TempDir home("kro-run-home");
    fake.events({R"({"type":"turn.failed","error":{"message":"You’ve hit your usage limit. Try again in 45 minutes."}})"});
    fake.exit_code(1);
    auto limited = kro_run(fake, home.path(), {"codex", "say hi"});
    EXPECT_EQ(limited.exit_code, 1);
    EXPECT_NE(limited.err.find("45 minutes"), std::string::npos) << limited.err;

    fake.events({R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized: Incorrect API key provided."}})"});
    auto failed = kro_run(fake, home.path(), {"codex", "say hi"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("Incorrect API key provided."), std::string::npos) << failed.err;

    EXPECT_EQ(kro_run(fake, home.path(), {"codex", "x", "--option", "reasoning=high"}).exit_code, 2);
    EXPECT_EQ(kro_run(fake, home.path(), {"codex"}).exit_code, 2);
    auto unknown = kro_run(fake, home.path(), {"nope", "x"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("Unknown provider"), std::string::npos);
}

TEST(KroRun, InteractiveClaudeWithItsOptionsAndItsUsageLimit) {
    kro_test::FakeClaudeTui fake;
    fake.script({R"(line {"type":"assistant","message":{"id":"m","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hello from the screen"}],"stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":5}}})"},
                1);
    fake.write("limit", "You've hit your limit \xC2\xB7 resets in 45 minutes\r\n");
    fake.script({"show limit"}, 2);
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "run", "tuitail"};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ProcessOptions options;
        options.env = std::vector<std::string>{"HOME=" + fake.home(), "PATH=" + fake.bin() + ":/usr/bin:/bin",
                                               "FAKE_DIR=" + fake.dir(), "NO_COLOR=1"};
        return test_support::run_process(argv, options);
    };
    auto r = run({"say hi", "--model", "claude-sonnet-4-5", "--reasoning", "high", "--system-prompt", "be brief",
                  "--cwd", fake.work()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Hello from the screen"), std::string::npos) << r.out;
    auto argv = fake.runs().at(0);
    for (const char* arg : {"--effort", "high", "--system-prompt", "be brief", "--model", "claude-sonnet-4-5"})
        EXPECT_NE(std::find(argv.begin(), argv.end(), arg), argv.end()) << arg;

    auto limited = run({"say hi", "--cwd", fake.work()});
    EXPECT_EQ(limited.exit_code, 1);
    EXPECT_NE(limited.err.find("usage limit: retry in 45 minutes"), std::string::npos) << limited.err;
}

TEST(KroProviders, LiveProbeOfTheInteractiveClaude) {
    kro_test::FakeClaudeTui fake;
    fake.write("limit", "You've hit your limit \xC2\xB7 resets in 45 minutes\r\n");
    fake.script({"show limit"});
    test_support::ProcessOptions options;
    options.env = std::vector<std::string>{"HOME=" + fake.home(), "PATH=" + fake.bin() + ":/usr/bin:/bin",
                                           "FAKE_DIR=" + fake.dir(), "NO_COLOR=1", "COLUMNS=200"};
    options.cwd = fake.work();
    auto r = test_support::run_process({std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "providers", "--live"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string row;
    for (const auto& line : common::split(r.out, "\n"))
        if (line.find("tuitail") != std::string::npos) row = line;
    EXPECT_NE(row.find("wait 45 min"), std::string::npos) << r.out;
}

// A stored resume key that is not the form its program issues never reaches
// a command line: "--last" would resume whatever conversation came last.
TEST(KroRun, AStoredResumeKeyOfTheWrongFormIsRefused) {
    struct Case {
        std::string provider;
        std::string member;
        std::string key;
    };
    const Case cases[] = {
        {"codex", "codex_thread_id", "--last"},
        {"codex", "codex_thread_id", "0199a213-81c0-7800-8aa1-bbab2a035a53 --last"},
        {"claude_code", "claude_session_id", "-c"},
        {"tuitail", "claude_session_id", "--continue"},
        {"opencode", "opencode_session_id", "--session=ses_other"},
        {"opencode", "opencode_session_id", "ses_a/../b"},
    };
    for (const auto& c : cases) {
        FakeAgent fake;
        common::files::TempDir home("kro-run-home");
        const std::string saved = common::paths::join(home.path(), "t.json");
        common::ordered_json t = {{"session_id", "lib"},     {"agent", c.provider}, {"model", ""},
                                  {"turns", common::ordered_json::array()}, {"metadata", {{c.member, c.key}}}};
        common::files::write_atomic(saved, t.dump());
        auto r = kro_run(fake, home.path(), {c.provider, "more", "--resume", saved});
        EXPECT_EQ(r.exit_code, 1) << c.key << r.out << r.err;
        EXPECT_NE(r.err.find("is not a session id of"), std::string::npos) << c.key << ": " << r.err;
        EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
        EXPECT_TRUE(fake.runs().empty()) << c.provider << " ran with " << c.key;
    }
}
