// `lorewick generate` and `lorewick update` (without --plan) as a user runs
// them, with a fake `claude` on the search path that answers but writes no
// page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/env_paths.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tests/support/docs_folder.hpp"
#include "tests/support/named_places.hpp"
#include "tests/support/process.hpp"
#include "tests/support/time_limit.hpp"

namespace generate_tests {

namespace {

namespace files = common::files;
namespace paths = common::paths;
using ::testing::HasSubstr;

const std::string EXAMPLES = paths::join(LOREWICK_SOURCE_DIR, "examples");
const std::string FAKE = paths::join({LOREWICK_TESTS_DIR, "kro", "providers", "fake_agent.sh"});

struct GenerateCommand : ::testing::Test {
    files::TempDir root{"lw-generate"};
    std::string docs = paths::join(root.path(), "docs");
    std::string repo = paths::join(root.path(), "repo");
    std::string bin = paths::join(root.path(), "bin");
    std::string run = paths::join(root.path(), "run");

    // The docs folder: a fresh copy of the example docs.
    void example_docs() const {
        test_support::run_process({"/bin/rm", "-rf", docs});
        test_support::run_process({"/bin/cp", "-R", EXAMPLES + "/docs", docs});
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(example_docs());
        for (const auto& d : {repo, bin, run}) files::make_dirs(d);
        ASSERT_EQ(::symlink(FAKE.c_str(), paths::join(bin, "claude").c_str()), 0);
        files::write_atomic(
            paths::join(run, "events"),
            R"({"type":"system","subtype":"init","session_id":"@SID@","cwd":"/w","model":"m","tools":[],"mcp_servers":[]})"
            "\n"
            R"({"type":"result","subtype":"success","is_error":false,"num_turns":1,"result":"Done.","session_id":"@SID@","usage":{"input_tokens":10,"output_tokens":5}})"
            "\n");
    }

    // The test's environment with the fake `claude` first on the search path,
    // reading and recording in `run`, and no KRO_LOG.
    test_support::ProcessOptions with_fake_claude() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("PATH=", 0) != 0 && entry.rfind("KRO_LOG=", 0) != 0) env.push_back(entry);
        }
        env.push_back("PATH=" + bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
        env.push_back("FAKE_DIR=" + run);
        test_support::ProcessOptions options;
        options.env = env;
        return options;
    }
    test_support::ProcessResult lorewick(std::vector<std::string> args) {
        return test_support::run_lorewick(args, with_fake_claude());
    }
    std::string argv_text() const {
        const std::string f = paths::join(run, "argv");
        return files::exists(f) ? files::read_text(f) : "";
    }
    // The process id of the first fake agent that started; none when no
    // agent wrote one in time.
    std::optional<pid_t> started_agent() const { return test_support::wait_for_pid_file(paths::join(run, "pid")); }
    // What the agents were told: system prompts and messages.
    std::string prompts_text() const {
        const std::string f = paths::join(run, "prompts");
        return files::exists(f) ? files::read_text(f) : "";
    }
};

// The README's recipe on a fresh copy of the example docs: every page sits
// at its place in the layout the folder records, so nothing is named as
// misplaced and one agent runs for each page removed.
TEST_F(GenerateCommand, TheExampleDocsKeepTheirRecordedLayout) {
    auto r = lorewick({"crosslink", docs});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    example_docs();
    for (const char* page : {"auth.md", "auth/tokens.md", "overview.md"}) files::remove_file(paths::join(docs, page));
    r = lorewick({"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo", repo});
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("warning"))) << r.err;
    const auto lines = common::splitlines(argv_text());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "--end--"), 3) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[7/13] auth/tokens: no page written"));
}

TEST_F(GenerateCommand, ExistingPagesAreSkippedAndAMissingPageFailsTheRun) {
    auto r = lorewick({"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo", repo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("api/server/routes: skipped (page exists)"));
    EXPECT_EQ(argv_text(), "");  // no agent started
    // The docs record the graph they document, beside the layout they keep.
    const auto meta = common::loads(files::read_text(paths::join(docs, "metadata.json")));
    EXPECT_EQ(meta["generation_info"]["layout"], "hierarchical");
    EXPECT_EQ(meta["generation_info"]["graph_digest"], common::sha1_hex(files::read_bytes(EXAMPLES + "/graph.json")));

    files::remove_file(paths::join(docs, "cli.md"));
    r = lorewick({"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo", repo});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("cli: no page written (turns 1, tool calls 0"));
    EXPECT_THAT(r.out, HasSubstr("1 page missing:\n  cli.md\n"));
    EXPECT_THAT(r.err, HasSubstr("lorewick generate: 1 page missing: cli.md\n"));
    // The other pages are cross-linked all the same: the links to the
    // missing page are repaired, none is left dangling.
    EXPECT_THAT(r.out, HasSubstr("dangling removed"));
    EXPECT_EQ(test_support::dangling_links(docs), std::vector<std::string>{});
    // The agent was started with our tool server allowed.
    const auto args = common::split(argv_text(), "\n");
    auto allowed = std::find(args.begin(), args.end(), "--allowedTools");
    ASSERT_NE(allowed, args.end());
    EXPECT_THAT(*(allowed + 1), ::testing::StartsWith("mcp__lorewick_"));
    // Each module's line tells its place in the run; the last line sums up.
    // The agent's model "m" has no rate: its cost is unknown, not free.
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[[0-9]+/[0-9]+\\] cli: no page written \\(turns 1, tool calls 0, "
                                                "cost unknown \\(no rate for claude_code/m\\)\\)\n"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\nTotals: pages 0 written, [0-9]+ skipped, 1 missing; 1 agent run, 1 turn, 0 tool "
                                                "calls, 15 tokens, cost unknown \\(1 run without a rate\\); "
                                                "elapsed [0-9.]+s\n$"));

    // With --json: an object per module, then the totals.
    r = lorewick({"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo", repo, "--json"});
    EXPECT_EQ(r.exit_code, 1);
    const auto lines = common::splitlines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    std::size_t modules = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto m = common::loads(lines[i]);
        EXPECT_EQ(m["type"], "module") << lines[i];
        EXPECT_EQ(m["index"], i + 1);
        EXPECT_EQ(m["count"], lines.size() - 1);
        if (m["module"] == "cli") {
            EXPECT_EQ(m["status"], "no page");
            EXPECT_TRUE(m["cost_usd"].is_null()) << lines[i];
        }
        ++modules;
    }
    const auto totals = common::loads(lines.back());
    EXPECT_EQ(totals["type"], "totals");
    EXPECT_EQ(totals["missing"], 1);
    EXPECT_EQ(totals["unpriced_runs"], 1);
    EXPECT_EQ(totals["skipped"], static_cast<long>(modules) - 1);
    EXPECT_EQ(totals["missing_pages"], common::ordered_json::array({"cli.md"}));
}

TEST_F(GenerateCommand, UpdateRunsTheLeavesSavesTheTreeAndWritesTheRecord) {
    const std::string record = paths::join(root.path(), "record.json");
    auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json",
                       "--repo", repo, "--record", record});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("storage/cache (delete): ok; delete cache: module removed from the tree"));
    EXPECT_FALSE(files::exists(paths::join(docs, "storage/cache.md")));
    const auto rec = common::loads(files::read_text(record));
    EXPECT_EQ(rec["pages_removed"], common::ordered_json::array({"cache"}));
    EXPECT_FALSE(common::loads(files::read_text(paths::join(docs, "module_tree.json")))["storage"]["children"].contains(
        "cache"));

    // A leaf whose agent fails is recorded; the others proceed; exit 1.
    files::write_atomic(paths::join(run, "exit"), "1");
    files::write_atomic(paths::join(run, "stderr"), "overloaded");
    test_support::run_process({"/bin/rm", "-rf", docs});
    test_support::run_process({"/bin/cp", "-R", EXAMPLES + "/docs", docs});
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json",
                  "--repo", repo});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("storage/models (edit): failed: RuntimeError: "));
    // The deleted leaf's page goes; the agent that would mend its parent
    // pages failed as well.
    EXPECT_THAT(r.out, HasSubstr("storage/cache (delete): failed: RuntimeError: "));
    EXPECT_FALSE(files::exists(paths::join(docs, "storage/cache.md")));

    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, HasSubstr("--repo"));
}

// --record takes a place only where the user meant it: a place it must not
// replace is refused in one line before any agent starts, and left as it
// was; a link the kernel would follow is written through, and so is the
// user's own link standing for a folder.
TEST_F(GenerateCommand, UpdateRefusesARecordPlaceBeforeAnyAgentStarts) {
    const std::string places_folder = paths::join(root.path(), "places");
    files::make_dirs(places_folder);
    const auto places = test_support::refused_places(places_folder);
    const std::vector<std::string> update = {"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new",
                                             EXAMPLES + "/graph_new.json", "--repo", repo, "--record"};
    for (const auto& place : places.refused) {
        SCOPED_TRACE(place.name);
        auto args = update;
        args.push_back(place.path);
        auto r = lorewick(args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("lorewick update: --record: ", 0), 0u) << r.err;
        EXPECT_THAT(r.err, HasSubstr(place.refusal));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(argv_text(), "") << "an agent ran";
        EXPECT_EQ(place.changed(), "");
    }
    EXPECT_TRUE(files::exists(paths::join(docs, "storage/cache.md")));

    // --record /dev/stdout names the open file standard output is: a pipe,
    // or a file it appends to (`>> update.log`), which keeps its lines.
    const std::string update_log = paths::join(root.path(), "update.log");
    files::write_atomic(update_log, "an earlier update\n");
    for (const bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? ">> update.log" : "a pipe");
        auto args = update;
        args.push_back("/dev/stdout");
        auto options = with_fake_claude();
        if (to_file) options.output_file = update_log;
        auto r = test_support::run_lorewick(args, options);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "lorewick update: --record: refusing to follow the link '/proc/self' (on the way to "
                         "'/dev/stdout'): a link of /proc, which names an open file or a process's folder, not a "
                         "place\n");
        EXPECT_EQ(argv_text(), "") << "an agent ran";
    }
    EXPECT_EQ(files::read_bytes(update_log), "an earlier update\n");

    const auto followed = test_support::followed_links(paths::join(root.path(), "links")).front();
    auto args = update;
    args.push_back(followed.link);
    auto r = lorewick(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(files::is_symlink(followed.link));
    EXPECT_EQ(common::loads(files::read_text(followed.target))["pages_removed"],
              common::ordered_json::array({"cache"}));

    // The user's own link standing for a folder, as the docs were.
    const auto own = test_support::own_places(paths::join(root.path(), "own")).front();
    ASSERT_FALSE(own.makes_folders);
    ASSERT_NO_FATAL_FAILURE(example_docs());
    args = update;
    args.push_back(own.path);
    r = lorewick(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(common::loads(files::read_text(own.written))["pages_removed"], common::ordered_json::array({"cache"}));
}

// The record holds what the paid agent runs did: when its folder is gone
// once they are done, the record is kept in a file of the user's own, a
// second line names it, and the update fails.
TEST_F(GenerateCommand, UpdateKeepsTheRecordWhenItsPlaceFailsAfterTheRun) {
    const std::string records = paths::join(root.path(), "records");
    const std::string home = paths::join(root.path(), "home");
    for (const auto& d : {records, home}) files::make_dirs(d);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    files::write_atomic(paths::join(run, "during"), "rm -rf '" + records + "'\n");
    auto options = with_fake_claude();
    std::erase_if(*options.env, [](const std::string& entry) { return entry.rfind("HOME=", 0) == 0; });
    options.env->push_back("HOME=" + home);
    const std::string record = paths::join(records, "r.json");
    auto r = test_support::run_lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new",
                                         EXAMPLES + "/graph_new.json", "--repo", repo, "--record", record},
                                        options);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(argv_text(), "") << "no agent ran";
    const auto lines = common::splitlines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "lorewick update: [Errno 2] No such file or directory: '" + record + "'");
    const std::string lead = "lorewick update: --record: the record is kept in ";
    const std::string tail = " instead";
    ASSERT_EQ(lines[1].rfind(lead, 0), 0u) << r.err;
    ASSERT_TRUE(lines[1].size() > lead.size() + tail.size() && lines[1].ends_with(tail)) << r.err;
    const std::string kept = lines[1].substr(lead.size(), lines[1].size() - lead.size() - tail.size());
    EXPECT_EQ(paths::dirname(kept), paths::join({home, ".lorewick", "unsaved"}));
    EXPECT_THAT(paths::basename(kept), ::testing::StartsWith("record-"));
    struct stat st{};
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << kept;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(common::loads(files::read_text(kept))["pages_removed"], common::ordered_json::array({"cache"}));
}

// A leaf whose page the agent run did not write failed: exit 1, as
// `generate` counts a missing page.
TEST_F(GenerateCommand, UpdateFailsALeafWhosePageWasNotWritten) {
    files::remove_file(paths::join(docs, "storage/models.md"));
    auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json",
                       "--repo", repo});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("storage/models (edit): failed: no page written"));
    EXPECT_THAT(r.err, HasSubstr("lorewick update: a leaf update failed"));
    EXPECT_FALSE(files::exists(paths::join(docs, "storage/models.md")));
}

// A page the cross-linking pass cannot write is named, the run fails and
// the graph is not recorded as documented.
TEST_F(GenerateCommand, APageTheCrossLinkingPassCannotWriteFailsTheRun) {
    files::write_atomic(paths::join(docs, "notes.md"), "# Notes\n\nSee the [CLI](cli.md) \xff.\n");
    files::remove_file(paths::join(docs, "metadata.json"));
    auto r = lorewick({"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo", repo});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(argv_text(), "");  // every page exists
    EXPECT_THAT(r.err, HasSubstr("lorewick generate: cross-linking: notes.md: skipped: not valid UTF-8\n"));
    // A page skipped unread is not called unwritten.
    EXPECT_THAT(r.err, HasSubstr("lorewick generate: the cross-linking pass left pages it could not link (named "
                                 "above); the graph is not recorded\n"));
    // The layout is recorded before the first module run; the graph is not.
    const auto meta = common::loads(files::read_text(paths::join(docs, "metadata.json")));
    EXPECT_EQ(meta, common::loads(R"({"generation_info": {"layout": "hierarchical"}})"));
}

// Flat docs: the module agent is told the flat page path its links expect.
TEST_F(GenerateCommand, UpdateWritesWhereTheRecordedLayoutExpects) {
    auto r = lorewick({"organize", docs, "--layout", "flat"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto meta = common::loads(files::read_text(paths::join(docs, "metadata.json")));
    meta["generation_info"]["layout"] = "flat";
    files::write_atomic(paths::join(docs, "metadata.json"), meta.dump());
    files::remove_file(paths::join(docs, "models.md"));
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json",
                  "--repo", repo});
    EXPECT_THAT(r.out, HasSubstr("storage/models (edit): failed: no page written"));
    EXPECT_THAT(prompts_text(), HasSubstr("\"models.md\" in the docs folder (layout: flat)"));
    EXPECT_THAT(prompts_text(), ::testing::Not(HasSubstr("storage/models.md")));
}

// The docs record the graph they document: a second update with the same
// graphs starts no agent, and an update from another graph needs --force.
TEST_F(GenerateCommand, UpdateKnowsWhichGraphTheDocsDocument) {
    auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json",
                       "--repo", repo});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("dangling removed"));
    const auto meta = common::loads(files::read_text(paths::join(docs, "metadata.json")));
    EXPECT_EQ(meta["generation_info"]["layout"], "hierarchical");
    EXPECT_EQ(meta["generation_info"]["main_model"], "claude-sonnet-4-5");  // other members kept
    EXPECT_EQ(meta["generation_info"]["graph_digest"].get<std::string>().size(), 40u);

    files::remove_file(paths::join(run, "argv"));
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json",
                  "--repo", repo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("The docs already document " + EXAMPLES + "/graph_new.json"));
    EXPECT_THAT(r.out, HasSubstr("nothing to update"));
    EXPECT_EQ(argv_text(), "");

    // The docs document graph_new.json, not graph.json.
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph.json", "--new", EXAMPLES + "/graph_old.json",
                  "--repo", repo});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("the docs document another graph"));
    EXPECT_THAT(r.err, HasSubstr("--force"));
    EXPECT_EQ(argv_text(), "");
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph.json", "--new", EXAMPLES + "/graph_old.json",
                  "--repo", repo, "--force"});
    EXPECT_THAT(r.err, HasSubstr("warning: the docs document another graph"));
    EXPECT_NE(argv_text(), "");
}

TEST_F(GenerateCommand, UpdateHelpSaysWhereTheSharesEnd) {
    auto r = lorewick({"update", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, HasSubstr("1 is the largest"));
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json",
                  "--plan", "--option", "tau_grow=1.5"});
    EXPECT_EQ(r.exit_code, 2);
}

// --prompt-budget is a whole number of tokens, 1 or more, and one whose
// prompts claude would refuse on standard input is refused before any
// agent starts: one line each, exit 2, the docs as they were. The plan of
// the update refuses what its run refuses.
TEST_F(GenerateCommand, APromptBudgetIsAWholeNumberTheProgramTakes) {
    const std::string tree_before = files::read_bytes(paths::join(docs, "module_tree.json"));
    const std::vector<std::string> update = {"update", docs, "--old", EXAMPLES + "/graph_old.json",
                                             "--new", EXAMPLES + "/graph_new.json"};
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), update.begin(), update.end());
        return more;
    };
    const std::vector<std::vector<std::string>> commands = {
        with({"--repo", repo}),
        with({"--plan"}),
        with({"--plan", "--json"}),
        {"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo", repo},
    };
    const struct {
        const char* budget;
        std::string says;
    } cases[] = {
        {"0", "a whole number of tokens, 1 or more, is needed, not '0'"},
        {"-5", "a whole number of tokens, 1 or more, is needed, not '-5'"},
        {"abc", "a whole number of tokens, 1 or more, is needed, not 'abc'"},
        {"2147483647", "--prompt-budget: a budget of 2147483647 tokens lets a prompt carry about 8589934588 bytes (4 "
                       "a token), more than claude takes on standard input (10485760 characters)\n"},
    };
    for (const auto& command : commands) {
        for (const auto& c : cases) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--prompt-budget", c.budget});
            const auto r = lorewick(args);
            EXPECT_EQ(r.exit_code, 2) << command[0] << " " << c.budget << "\n" << r.out << r.err;
            EXPECT_THAT(r.err, ::testing::StartsWith("lorewick " + command[0] + ": --prompt-budget")) << r.err;
            EXPECT_THAT(r.err, HasSubstr(c.says));
            EXPECT_EQ(common::splitlines(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(argv_text(), "");  // no agent started
    EXPECT_EQ(files::read_bytes(paths::join(docs, "module_tree.json")), tree_before);
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> files_below(const std::string& dir) {
    std::map<std::string, std::string> out;
    files::walk(dir, [&](const std::string& at, std::vector<std::string>&, std::vector<std::string>& names) {
        for (const auto& name : names) out[paths::join(at, name)] = files::read_bytes(paths::join(at, name));
    });
    return out;
}

// A --repo that is no folder to work in is refused in one line, exit 1,
// before any agent starts and before the docs or the record change: the
// agents would only fail in it one by one.
TEST_F(GenerateCommand, ARepoThatIsNoFolderIsRefusedBeforeAnything) {
    const std::string record = paths::join(root.path(), "record.json");
    const std::string nowhere = paths::join(root.path(), "nowhere");
    const std::string file = paths::join(root.path(), "a-file");
    files::write_atomic(file, "not a folder\n");
    // generate would write this page, update removes storage/cache.md.
    files::remove_file(paths::join(docs, "cli.md"));
    const auto before = files_below(docs);
    struct Repo {
        std::string repo;
        std::string says;
    };
    std::vector<Repo> repos = {
        {nowhere, "[Errno 2] No such file or directory: '" + nowhere + "'"},
        {file, "[Errno 20] Not a directory: '" + file + "'"},
    };
    // Root enters any folder: a folder one may not enter is refused only
    // to others.
    const std::string closed = paths::join(root.path(), "closed");
    files::make_dirs(closed);
    if (::geteuid() != 0 && ::chmod(closed.c_str(), 0600) == 0)
        repos.push_back({closed, "[Errno 13] Permission denied: '" + closed + "'"});
    const std::vector<std::vector<std::string>> commands = {
        {"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json", "--record",
         record, "--repo"},
        {"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo"},
    };
    for (const auto& command : commands) {
        for (const auto& c : repos) {
            auto args = command;
            args.push_back(c.repo);
            const auto r = lorewick(args);
            SCOPED_TRACE(command[0] + " --repo " + c.repo);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "lorewick " + command[0] + ": --repo: " + c.says + "\n");
        }
    }
    ::chmod(closed.c_str(), 0700);
    EXPECT_EQ(argv_text(), "");  // no agent started
    EXPECT_EQ(files_below(docs), before);
    EXPECT_FALSE(files::exists(record));
}

// Above a fall-back threshold the update writes every page anew, as
// `generate` does; runs that write no page lose no page.
TEST_F(GenerateCommand, UpdateFallsBackToAFullRebuildAndLosesNoPage) {
    const std::string models = files::read_text(paths::join(docs, "storage/models.md"));
    auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json",
                       "--repo", repo, "--option", "fallback_r_tree=0.1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, ::testing::StartsWith("Road: full rebuild: r_tree 0.1429 is above 0.1; every page of the "
                                             "repaired tree is written anew\n"));
    EXPECT_THAT(r.out, HasSubstr("storage/models (rebuild): failed: no page written\n"));
    EXPECT_THAT(r.out, HasSubstr("overview (rebuild): failed: no page written\n"));
    EXPECT_THAT(r.err, ::testing::ContainsRegex("lorewick update: a module run of the full rebuild failed \\([^)]*"
                                                "storage/models[^)]*\\); each failed module keeps its old page\n"));
    // The kept pages are linked anew: none points at a page the rebuild
    // removed, and the new graph is not recorded.
    const std::string kept = files::read_text(paths::join(docs, "storage/models.md"));
    EXPECT_TRUE(kept.starts_with(models.substr(0, models.find("## Session")))) << kept;
    EXPECT_THAT(r.out, HasSubstr("dangling removed"));
    EXPECT_EQ(test_support::dangling_links(docs), std::vector<std::string>{});
    EXPECT_TRUE(files::exists(paths::join(docs, "overview.md")));
    const auto meta = common::loads(files::read_text(paths::join(docs, "metadata.json")));
    EXPECT_NE(meta["generation_info"].value("graph_digest", ""),
              common::sha1_hex(files::read_bytes(EXAMPLES + "/graph_new.json")));
}

// Every agent run (and the one-shot completion) answers with `text`.
void answer_with(const std::string& run, const std::string& text) {
    common::ordered_json init = common::loads(
        R"({"type":"system","subtype":"init","session_id":"@SID@","cwd":"/w","model":"m","tools":[],"mcp_servers":[]})");
    common::ordered_json said = common::loads(
        R"({"type":"assistant","message":{"id":"m1","type":"message","role":"assistant","model":"m","content":[],)"
        R"("stop_reason":null,"usage":{"input_tokens":10,"output_tokens":5}},"session_id":"@SID@"})");
    said["message"]["content"].push_back({{"type", "text"}, {"text", text}});
    common::ordered_json result = common::loads(
        R"({"type":"result","subtype":"success","is_error":false,"num_turns":1,"session_id":"@SID@",)"
        R"("usage":{"input_tokens":10,"output_tokens":5}})");
    result["result"] = text;
    files::write_atomic(paths::join(run, "events"), init.dump() + "\n" + said.dump() + "\n" + result.dump() + "\n");
}

// The sample's new graph plus a component in a file no module owns, which
// no ownership rule can place.
std::string graph_with_unplaceable_component(const std::string& folder) {
    auto graph = common::loads(files::read_text(EXAMPLES + "/graph_new.json"));
    graph["tools/x.py::helper"] = common::loads(
        R"({"name": "helper", "component_type": "function", "relative_path": "tools/x.py", "depends_on": [], )"
        R"("source_code": "def helper():\n    return 1\n"})");
    const std::string path = paths::join(folder, "graph_new.json");
    files::write_atomic(path, graph.dump());
    return path;
}

// One token below the smallest budget that fits, the run refuses before
// any agent starts, naming that budget (with the routing agent, its share
// of it); the plan refuses it alike, in text and in JSON: the same line,
// the same exit status, nothing printed. At the budget named, the plan is
// shown.
TEST_F(GenerateCommand, ThePlanRefusesTheBudgetTheRunRefuses) {
    const std::string new_graph = graph_with_unplaceable_component(root.path());
    const std::vector<std::string> update = {"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", new_graph};
    const std::string tree_before = files::read_bytes(paths::join(docs, "module_tree.json"));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--option", "use_routing_agent=true"}}) {
        SCOPED_TRACE(options.empty() ? "without the routing agent" : "with the routing agent");
        const auto at = [&](int budget, std::vector<std::string> more) {
            std::vector<std::string> args = update;
            args.insert(args.end(), options.begin(), options.end());
            args.insert(args.end(), {"--prompt-budget", std::to_string(budget)});
            args.insert(args.end(), more.begin(), more.end());
            return lorewick(args);
        };
        const auto named = at(1, {"--repo", repo});
        const std::string lead = "the smallest budget that fits is ";
        const auto figure_at = named.err.find(lead);
        ASSERT_NE(figure_at, std::string::npos) << named.err;
        const int figure = std::stoi(named.err.substr(figure_at + lead.size()));
        EXPECT_THAT(named.err, HasSubstr(options.empty() ? " tokens\n" : " of them the routing agent's share ("));
        const auto run = at(figure - 1, {"--repo", repo});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.err, ::testing::StartsWith("lorewick update: a prompt budget of " +
                                                   std::to_string(figure - 1) + " tokens is below what "));
        EXPECT_EQ(common::splitlines(run.err).size(), 1u) << run.err;
        for (const std::vector<std::string>& plan :
             {std::vector<std::string>{"--plan"}, std::vector<std::string>{"--plan", "--json"}}) {
            const auto refused = at(figure - 1, plan);
            EXPECT_EQ(refused.exit_code, run.exit_code) << plan.back();
            EXPECT_EQ(refused.err, run.err) << plan.back();
            EXPECT_EQ(refused.out, "") << plan.back();
            EXPECT_EQ(at(figure, plan).exit_code, 0) << plan.back();
        }
    }
    EXPECT_EQ(argv_text(), "");  // no agent started
    EXPECT_EQ(files::read_bytes(paths::join(docs, "module_tree.json")), tree_before);
}

// A component the rules cannot place is owned by no module, and the update
// says so; the same update again with use_routing_agent, as the line says,
// routes it by one model call, whose answer puts it in a leaf, and edits
// that module's page alone for it.
TEST_F(GenerateCommand, UpdateRoutesWhatTheRulesCannotPlace) {
    const std::string new_graph = graph_with_unplaceable_component(root.path());
    auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", new_graph, "--plan"});
    EXPECT_THAT(r.out, HasSubstr("1 orphans"));
    // Every agent run answers with the placement; the update agents find no
    // verdict in it and change nothing.
    const std::string answer = "```json\n{\"placements\": {\"tools/x.py::helper\": \"cli\"}}\n```";
    common::ordered_json init = common::loads(
        R"({"type":"system","subtype":"init","session_id":"@SID@","cwd":"/w","model":"m","tools":[],"mcp_servers":[]})");
    common::ordered_json said = common::loads(
        R"({"type":"assistant","message":{"id":"m1","type":"message","role":"assistant","model":"m","content":[],)"
        R"("stop_reason":null,"usage":{"input_tokens":10,"output_tokens":5}},"session_id":"@SID@"})");
    said["message"]["content"].push_back({{"type", "text"}, {"text", answer}});
    common::ordered_json result = common::loads(
        R"({"type":"result","subtype":"success","is_error":false,"num_turns":1,"session_id":"@SID@",)"
        R"("usage":{"input_tokens":10,"output_tokens":5}})");
    result["result"] = answer;
    files::write_atomic(paths::join(run, "events"), init.dump() + "\n" + said.dump() + "\n" + result.dump() + "\n");
    // Without the routing agent the component stays owned by no module, and
    // no rerun would place it: the update names it, warns that no page
    // documents it, and finishes; the next run has nothing to do.
    EXPECT_THAT(r.out, HasSubstr("1 new component is owned by no module"));
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", new_graph, "--repo", repo});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n  tools/x.py::helper (tools/x.py)\n")) << r.out;
    EXPECT_THAT(r.err, HasSubstr("warning: 1 new component owned by no module is left out: no page documents it ("))
        << r.err;
    const std::vector<std::string> without_agent = {"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new",
                                                    new_graph, "--repo", repo};
    r = lorewick(without_agent);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("nothing to update")) << r.out;
    EXPECT_THAT(r.err, HasSubstr("warning: 1 new component owned by no module is left out: no page documents it ("))
        << r.err;
    const std::vector<std::string> with_agent = {"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new",
                                                 new_graph, "--option", "use_routing_agent=true"};
    auto run_args = with_agent;
    run_args.insert(run_args.end(), {"--repo", repo});
    // A routing agent whose answer places nothing keeps NEW unrecorded
    // (exit 1), and the record stays for the next routing run. The same
    // update without the agent then has nothing to do and ends with exit 0:
    // it leaves no record behind (the list stays in the metadata), and its
    // plan agrees.
    const std::string record = paths::join(docs, "update_progress.json");
    const std::string placing_events = files::read_text(paths::join(run, "events"));
    files::write_atomic(paths::join(run, "events"), init.dump() + "\n" +
                                                        R"({"type":"result","subtype":"success","is_error":false,)"
                                                        R"("num_turns":1,"result":"Done.","session_id":"@SID@"})" +
                                                        "\n");
    r = lorewick(run_args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("the routing agent did not place it")) << r.err;
    EXPECT_TRUE(files::exists(record));
    r = lorewick(without_agent);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("nothing to update")) << r.out;
    EXPECT_FALSE(files::exists(record));
    EXPECT_THAT(common::loads(files::read_text(paths::join(docs, "metadata.json")))["generation_info"]["unowned"].dump(),
                HasSubstr("tools/x.py::helper"));
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", new_graph, "--plan", "--json"});
    EXPECT_EQ(common::loads(r.out)["state"]["kind"], "nothing") << r.out;
    files::write_atomic(paths::join(run, "events"), placing_events);
    // The same update with the routing agent: the plan says what it does,
    // and the run places the component and edits that one module's page.
    auto plan_args = with_agent;
    plan_args.push_back("--plan");
    r = lorewick(plan_args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("the update documents only the 1 component the last update left owned by no module"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("(the update asks the routing agent to place it (a plan asks no model)")) << r.out;
    files::write_atomic(paths::join(run, "prompts"), "");
    r = lorewick(run_args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("the update documents only the 1 component the last update left owned by no module"));
    EXPECT_THAT(r.out, HasSubstr("cli (edit): ok"));
    std::size_t leaves_run = 0;
    for (const std::string mode : {" (edit): ", " (create): ", " (delete): "})
        for (std::size_t at = r.out.find(mode); at != std::string::npos; at = r.out.find(mode, at + 1)) ++leaves_run;
    EXPECT_EQ(leaves_run, 1u) << r.out;
    const auto tree = common::loads(files::read_text(paths::join(docs, "module_tree.json")));
    EXPECT_THAT(tree["cli"]["components"].dump(), HasSubstr("tools/x.py::helper")) << r.out << r.err;
    EXPECT_THAT(prompts_text(), HasSubstr("## Components to place"));
    EXPECT_THAT(prompts_text(), HasSubstr("No page documents these components of the module yet"));
    r = lorewick(run_args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("nothing to update")) << r.out;
}

// A component the last update left owned by no module whose file the next
// update moves: that update names it under its new id, drops nothing, and
// lists it so; the routing agent, asked by the same update again, then has
// the module that receives it document it on its page alone.
TEST_F(GenerateCommand, ALeftOutComponentWhoseFileMovesIsRoutedUnderItsNewId) {
    const std::string new_graph = graph_with_unplaceable_component(root.path());
    const std::string metadata = paths::join(docs, "metadata.json");
    auto meta = common::loads(files::read_text(metadata));
    meta["generation_info"]["graph_digest"] = common::sha1_hex(files::read_bytes(new_graph));
    meta["generation_info"]["unowned"] = common::ordered_json::array({"tools/x.py::helper"});
    files::write_atomic(metadata, meta.dump());
    auto moved = common::loads(files::read_text(new_graph));
    const std::string id = "src/tools/x.py::helper";
    moved[id] = moved["tools/x.py::helper"];
    moved[id]["relative_path"] = "src/tools/x.py";
    moved.erase("tools/x.py::helper");
    const std::string moved_graph = paths::join(root.path(), "graph_moved.json");
    files::write_atomic(moved_graph, moved.dump());
    const std::vector<std::string> update = {"update", docs, "--old", new_graph, "--new", moved_graph};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = update;
        args.insert(args.end(), more.begin(), more.end());
        return lorewick(args);
    };
    const std::string named = "1 new component is owned by no module; no page documents it (";
    const std::string listed = "\n  " + id + " (src/tools/x.py)\n";
    auto r = with({"--plan"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(named)) << r.out;
    EXPECT_THAT(r.out, HasSubstr(listed)) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("dropped"))) << r.out;
    r = with({"--repo", repo});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(listed)) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("dropped"))) << r.out;
    EXPECT_THAT(r.err, HasSubstr("warning: 1 new component owned by no module is left out: no page documents it ("))
        << r.err;
    meta = common::loads(files::read_text(metadata));
    EXPECT_EQ(meta["generation_info"]["unowned"], common::ordered_json::array({id})) << meta.dump();
    EXPECT_EQ(meta["generation_info"]["graph_digest"], common::sha1_hex(files::read_bytes(moved_graph)));

    // The routing remedy: the plan names the component, and the run places
    // it in `cli` and edits that page alone.
    answer_with(run, "```json\n{\"placements\": {\"" + id + "\": \"cli\"}}\n```");
    r = with({"--plan", "--option", "use_routing_agent=true"});
    EXPECT_THAT(r.out, HasSubstr("the update documents only the 1 component the last update left owned by no module"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr(listed)) << r.out;
    r = with({"--repo", repo, "--option", "use_routing_agent=true"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("cli (edit): ok")) << r.out;
    std::size_t leaves_run = 0;
    for (const std::string mode : {" (edit): ", " (create): ", " (delete): "})
        for (std::size_t at = r.out.find(mode); at != std::string::npos; at = r.out.find(mode, at + 1)) ++leaves_run;
    EXPECT_EQ(leaves_run, 1u) << r.out;
    const auto tree = common::loads(files::read_text(paths::join(docs, "module_tree.json")));
    EXPECT_THAT(tree["cli"]["components"].dump(), HasSubstr(id)) << r.out << r.err;
    EXPECT_THAT(prompts_text(), HasSubstr("No page documents these components of the module yet"));
    EXPECT_THAT(prompts_text(), HasSubstr("`" + id + "`"));
    EXPECT_FALSE(common::loads(files::read_text(metadata))["generation_info"].contains("unowned"));
}

// The list of what the last update left owned by no module is read against
// the new graph: ids that are no component of it are dropped with one line
// that counts them, each once, and only the real ones are counted, listed
// or placed.
TEST_F(GenerateCommand, TheLeftOutListCountsOnlyComponentsOfTheNewGraph) {
    const std::string new_graph = graph_with_unplaceable_component(root.path());
    const std::string metadata = paths::join(docs, "metadata.json");
    auto meta = common::loads(files::read_text(metadata));
    meta["generation_info"]["graph_digest"] = common::sha1_hex(files::read_bytes(new_graph));
    const auto listing = [&](bool with_the_component) {
        common::ordered_json listed = common::ordered_json::array();
        for (int i = 0; i < 1000; ++i) {
            listed.push_back("gone/m" + std::to_string(i) + ".py::f");
            // Listed twice: counted once, in the graph or not.
            if (with_the_component && (i == 10 || i == 500)) listed.push_back("tools/x.py::helper");
            if (i == 999) listed.push_back("gone/m0.py::f");
        }
        meta["generation_info"]["unowned"] = listed;
        files::write_atomic(metadata, meta.dump());
    };
    listing(true);
    const std::string dropped = "1000 ids metadata.json lists as left owned by no module are no component of the new "
                                "graph: dropped\n";
    const std::vector<std::string> update = {"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", new_graph};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = update;
        args.insert(args.end(), more.begin(), more.end());
        return lorewick(args);
    };
    auto r = with({"--plan"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Nothing to update"));
    EXPECT_THAT(r.out, HasSubstr("1 new component is owned by no module; no page documents it ("))
        << r.out.substr(0, 2000);
    EXPECT_THAT(r.out, HasSubstr("\n  tools/x.py::helper\n" + dropped)) << r.out.substr(0, 2000);
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("gone/")));
    r = with({"--plan", "--json"});
    const auto plan = common::loads(r.out);
    EXPECT_EQ(plan["state"]["kind"], "nothing");
    EXPECT_EQ(plan["unowned"].size(), 1u) << plan["unowned"].dump().substr(0, 200);
    r = with({"--plan", "--option", "use_routing_agent=true"});
    EXPECT_THAT(r.out, HasSubstr("the update documents only the 1 component the last update left owned by no module"))
        << r.out.substr(0, 2000);
    EXPECT_THAT(r.out, HasSubstr(dropped));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("gone/")));
    // The routing agent is asked about the component alone (its answer
    // places nothing).
    r = with({"--repo", repo, "--option", "use_routing_agent=true"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.out, HasSubstr("the update documents only the 1 component the last update left owned by no module"))
        << r.out.substr(0, 2000);
    EXPECT_THAT(r.out, HasSubstr(dropped));
    EXPECT_THAT(prompts_text(), HasSubstr("tools/x.py::helper"));
    EXPECT_THAT(prompts_text(), ::testing::Not(HasSubstr("gone/")));
    files::remove_file(paths::join(run, "argv"));
    r = with({"--repo", repo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("nothing to update\n" + dropped)) << r.out.substr(0, 2000);
    EXPECT_THAT(r.err, HasSubstr("warning: 1 new component owned by no module is left out")) << r.err;
    EXPECT_EQ(argv_text(), "");
    EXPECT_FALSE(files::exists(paths::join(docs, "update_progress.json")));
    // Ids of no component alone leave the routing agent nothing to place.
    listing(false);
    r = with({"--plan", "--option", "use_routing_agent=true"});
    EXPECT_THAT(r.out, HasSubstr("Nothing to update")) << r.out.substr(0, 2000);
    EXPECT_THAT(r.out, HasSubstr(dropped));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("owned by no module;")));
    // One id of no component, listed twice, is one id dropped.
    meta["generation_info"]["unowned"] = common::ordered_json::array({"zz/none.py::Nothing", "zz/none.py::Nothing"});
    files::write_atomic(metadata, meta.dump());
    r = with({"--plan"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n1 id metadata.json lists as left owned by no module is no component of the new "
                                 "graph: dropped\n"))
        << r.out;
}

// A signal while the routing agent thinks: the run stops there, before any
// page or the tree changes, says it was stopped by the signal, writes its
// record and exits with 128 + the signal.
TEST_F(GenerateCommand, UpdateStoppedDuringTheRoutingCallSaysSoAndWritesItsRecord) {
    const std::string new_graph = graph_with_unplaceable_component(root.path());
    const std::string tree_before = files::read_bytes(paths::join(docs, "module_tree.json"));
    const std::string record = paths::join(root.path(), "record.json");
    files::write_atomic(paths::join(run, "hang"), "");
    std::optional<test_support::ProcessResult> r;
    std::thread update([&] {
        r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", new_graph, "--repo", repo,
                      "--option", "use_routing_agent=true", "--record", record});
    });
    // The routing call's agent is the first: TERM to the program that
    // started it.
    const std::optional<pid_t> agent = started_agent();
    ASSERT_TRUE(agent);
    ::kill(test_support::parent_of(*agent), SIGTERM);
    update.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signal, 0);
    EXPECT_EQ(r->exit_code, 128 + SIGTERM) << r->out << r->err;
    EXPECT_EQ(r->err, "lorewick update: stopped by SIGTERM\n");
    EXPECT_THAT(r->out, ::testing::Not(HasSubstr("No leaf needs an update")));
    EXPECT_EQ(files::read_bytes(paths::join(docs, "module_tree.json")), tree_before);
    EXPECT_TRUE(common::loads(files::read_text(record)).is_object());
}

// The sample graphs with three more classes in the file of storage/models:
// the repair places them there, and the leaf, four of whose six components
// are new, is flagged as grown.
std::string grown_graph(const std::string& folder) {
    auto graph = common::loads(files::read_text(EXAMPLES + "/graph_new.json"));
    for (const char* name : {"Role", "Permission", "Token"})
        graph[std::string("webapp/storage/models.py::") + name] = {{"name", name},
                                                                   {"component_type", "class"},
                                                                   {"relative_path", "webapp/storage/models.py"},
                                                                   {"depends_on", common::ordered_json::array()},
                                                                   {"source_code", std::string("class ") + name + ":\n    pass\n"}};
    const std::string path = paths::join(folder, "graph_grown.json");
    files::write_atomic(path, graph.dump());
    return path;
}

// A grown leaf is split by one model call into the modules of its answer:
// the saved tree records them, and their reports (and so the agents'
// prompts) say they were re-clustered. A plan only says it will ask.
TEST_F(GenerateCommand, UpdateReclustersAGrownLeaf) {
    const std::string grown = grown_graph(root.path());
    auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", grown, "--plan"});
    EXPECT_THAT(r.out, HasSubstr("1 growth-flagged"));
    EXPECT_THAT(r.out, HasSubstr("Re-clustering storage/models: asked of the model when the update runs"));
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", grown, "--plan", "--json"});
    EXPECT_EQ(common::loads(r.out)["reclustering"][0]["status"], "planned") << r.out;
    EXPECT_EQ(argv_text(), "");

    answer_with(run,
                "<GROUPED_COMPONENTS>\n"
                R"({"accounts": {"path": "webapp/storage", "components": ["webapp/storage/models.py::User", )"
                R"("webapp/storage/models.py::ApiKey", "webapp/storage/models.py::Role"]}, )"
                R"("access": {"path": "webapp/storage", "components": ["webapp/storage/models.py::Permission", )"
                R"("webapp/storage/models.py::Token", "webapp/auth/tokens.py::issue_token"]}})"
                "\n</GROUPED_COMPONENTS>");
    const std::string record = paths::join(root.path(), "record.json");
    r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", grown, "--repo", repo, "--record",
                  record});
    EXPECT_THAT(r.out, HasSubstr("Re-clustering storage/models: split into storage/models/accounts, "
                                 "storage/models/access\n"));
    const auto tree = common::loads(files::read_text(paths::join(docs, "module_tree.json")));
    const auto& models = tree["storage"]["children"]["models"];
    // What no module of the answer took stays with the leaf, now their parent;
    // a component of another leaf stays where it was.
    EXPECT_EQ(models["components"], common::ordered_json::array({"webapp/storage/models.py::Session"}));
    EXPECT_EQ(models["children"]["access"]["components"],
              common::ordered_json::array({"webapp/storage/models.py::Permission", "webapp/storage/models.py::Token"}));
    EXPECT_EQ(models["children"]["accounts"]["components"].size(), 3u);
    EXPECT_THAT(tree["auth"]["children"]["tokens"]["components"].dump(), HasSubstr("issue_token"));
    // The new leaves ran (this fake writes no page); their agents were told.
    EXPECT_THAT(r.out, HasSubstr("storage/models/accounts (edit): failed: no page written"));
    EXPECT_THAT(r.out, HasSubstr("storage/models/access (edit): failed: no page written"));
    EXPECT_THAT(prompts_text(), HasSubstr("split it into sub-modules"));
    EXPECT_THAT(prompts_text(), HasSubstr("\"reclustered\": true"));
    EXPECT_THAT(prompts_text(), HasSubstr("is one of the sub-modules that its parent module was split into"));
    EXPECT_TRUE(common::loads(files::read_text(record))["write_sets"].contains("accounts"));
}

// An answer that is no grouping, or a failed call, leaves the grown leaf as
// it is, and a line says so.
TEST_F(GenerateCommand, UpdateLeavesAGrownLeafWhenReclusteringFails) {
    const std::string grown = grown_graph(root.path());
    struct Case {
        std::string exit_code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"0", "Re-clustering storage/models: the answer did not parse; the leaf stays as it is\n"},
        {"1", "Re-clustering storage/models: the model call failed (RuntimeError: "},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(example_docs());
        files::write_atomic(paths::join(run, "exit"), c.exit_code);
        answer_with(run, "Split it in two: accounts and access.");
        auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", grown, "--repo", repo});
        EXPECT_THAT(r.out, HasSubstr(c.line)) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("; the leaf stays as it is\n"));
        const auto tree = common::loads(files::read_text(paths::join(docs, "module_tree.json")));
        const auto& models = tree["storage"]["children"]["models"];
        EXPECT_TRUE(models["children"].empty()) << c.exit_code;
        EXPECT_EQ(models["components"].size(), 6u) << c.exit_code;
        EXPECT_THAT(r.out, HasSubstr("storage/models (edit)"));
    }
}

// Two runs on one docs folder: the second stops at once with one line naming
// the first, before it touches anything (the first run's set-aside pages
// are not an interrupted run's to restore); the first goes on as if alone.
TEST_F(GenerateCommand, ASecondRunOnTheFolderStopsAtOnce) {
    files::write_atomic(paths::join(run, "hang"), "");
    const std::string old_graph = EXAMPLES + "/graph_old.json";
    const std::string new_graph = EXAMPLES + "/graph_new.json";
    std::optional<test_support::ProcessResult> first;
    std::thread first_run(
        [&] { first = lorewick({"update", docs, "--old", old_graph, "--new", new_graph, "--repo", repo}); });
    // The first run holds the folder once its first agent has started.
    const std::optional<pid_t> agent = started_agent();
    ASSERT_TRUE(agent);
    const std::string holder = common::strip(files::read_bytes(paths::join(docs, ".lorewick.lock")));
    const struct {
        std::vector<std::string> args;
        const char* command;
    } seconds[] = {
        {{"update", docs, "--old", old_graph, "--new", new_graph, "--repo", repo}, "update"},
        {{"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo", repo}, "generate"},
        // They move, rewrite or check what the running agents write.
        {{"organize", docs, "--layout", "flat"}, "organize"},
        {{"crosslink", docs}, "crosslink"},
        {{"validate", docs}, "validate"},
    };
    const std::string pages_before = test_support::run_process({"/bin/ls", "-lR", "--time-style=full-iso", docs}).out;
    for (const auto& second : seconds) {
        const auto r = lorewick(second.args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.err, std::string("lorewick ") + second.command + ": another lorewick run is using " + docs +
                             " (pid " + holder + ")\n");
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Restored")));
    }
    EXPECT_EQ(test_support::run_process({"/bin/ls", "-lR", "--time-style=full-iso", docs}).out, pages_before);
    // Let the first run go on: no agent hangs any more, the hanging one ends.
    files::remove_file(paths::join(run, "hang"));
    ::kill(*agent, SIGKILL);
    first_run.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->signal, 0);
    EXPECT_THAT(first->out, HasSubstr("storage/cache (delete): ok"));
    EXPECT_FALSE(files::exists(paths::join(docs, ".lorewick.lock")));
}

// The private folders ("kro-claude-…", with the tool server's token) in
// `tmp`.
std::vector<std::string> run_folders(const std::string& tmp) {
    std::vector<std::string> out;
    for (const auto& name : files::list_dir(tmp))
        if (name.starts_with("kro-claude-")) out.push_back(name);
    return out;
}

// A run killed outright leaves its private folder; the next run of the user
// removes it, and never the folder of a run that is still alive.
TEST_F(GenerateCommand, AKilledRunsPrivateFolderGoesWithTheNextRun) {
    const std::string tmp = paths::join(root.path(), "tmp");
    const std::string quick_run = paths::join(root.path(), "quick-run");
    files::make_dirs(tmp);
    files::make_dirs(quick_run);
    files::write_atomic(paths::join(quick_run, "events"), files::read_bytes(paths::join(run, "events")));
    // `fake_dir` holds what the fake agent reads and writes.
    const auto options = [&](const std::string& fake_dir) {
        test_support::ProcessOptions o = with_fake_claude();
        std::erase_if(*o.env, [](const std::string& e) { return e.starts_with("FAKE_DIR=") || e.starts_with("TMPDIR="); });
        o.env->push_back("FAKE_DIR=" + fake_dir);
        o.env->push_back("TMPDIR=" + tmp);
        return o;
    };
    // Other docs, so that the runs do not wait for each other's folder.
    const auto docs_copy = [&](const std::string& name) {
        const std::string copy = paths::join(root.path(), name);
        test_support::run_process({"/bin/cp", "-R", docs, copy});
        return copy;
    };
    const std::string docs_b = docs_copy("docs-b");
    const std::string docs_c = docs_copy("docs-c");
    const auto update = [&](const std::string& folder, const std::string& fake_dir) {
        return test_support::run_lorewick({"update", folder, "--old", EXAMPLES + "/graph_old.json", "--new",
                                           EXAMPLES + "/graph_new.json", "--repo", repo},
                                          options(fake_dir));
    };

    // The first run's agent hangs: its private folder is there meanwhile.
    files::write_atomic(paths::join(run, "hang"), "");
    std::optional<test_support::ProcessResult> first;
    std::thread first_run([&] { first = update(docs, run); });
    const std::optional<pid_t> agent = started_agent();
    ASSERT_TRUE(agent);
    const auto alive = run_folders(tmp);
    ASSERT_EQ(alive.size(), 1u);

    // A run beside it leaves that folder alone (and removes its own).
    auto r = update(docs_b, quick_run);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(run_folders(tmp), alive);

    // KILL: nothing of the first run can clean up.
    ::kill(test_support::parent_of(*agent), SIGKILL);
    first_run.join();
    ::kill(*agent, SIGKILL);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->signal, SIGKILL);
    EXPECT_EQ(run_folders(tmp), alive);

    r = update(docs_c, quick_run);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(run_folders(tmp), std::vector<std::string>{});
}

// The docs folder's own files planted as links to files elsewhere: an
// update reads them, but writes the folder's files in their place, never
// through the links.
TEST_F(GenerateCommand, UpdateNeverWritesThroughALinkedTreeOrRecord) {
    const std::string elsewhere = paths::join(root.path(), "elsewhere");
    files::make_dirs(elsewhere);
    for (const char* name : {"module_tree.json", "metadata.json"}) {
        const std::string outside = paths::join(elsewhere, name);
        files::write_atomic(outside, files::read_bytes(paths::join(docs, name)));
        files::remove_file(paths::join(docs, name));
        ASSERT_EQ(::symlink(outside.c_str(), paths::join(docs, name).c_str()), 0);
    }
    const auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new",
                             EXAMPLES + "/graph_new.json", "--repo", repo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"module_tree.json", "metadata.json"}) {
        EXPECT_EQ(files::read_bytes(paths::join(elsewhere, name)), files::read_bytes(paths::join(EXAMPLES + "/docs", name)))
            << name;
        EXPECT_FALSE(files::is_symlink(paths::join(docs, name))) << name;
    }
    // What the update wrote is in the folder: the tree without the deleted
    // leaf, the record of the graph the docs now document.
    EXPECT_FALSE(common::loads(files::read_text(paths::join(docs, "module_tree.json")))["storage"]["children"].contains(
        "cache"));
    EXPECT_EQ(common::loads(files::read_text(paths::join(docs, "metadata.json")))["generation_info"]["graph_digest"],
              common::sha1_hex(files::read_bytes(EXAMPLES + "/graph_new.json")));
}

// Under a file-size limit smaller than the module tree, the update's first
// write fails: the run ends with a line saying which write and why, exit 1,
// never by SIGXFSZ, and leaves no temporary file and no page set aside.
TEST_F(GenerateCommand, AFileSizeLimitFailsTheWriteNotTheRun) {
    const auto prlimit = common::env_paths::which("prlimit");
    if (!prlimit) GTEST_SKIP() << "prlimit is not installed";
    const std::string tree = paths::join(docs, "module_tree.json");
    const std::string tree_before = files::read_bytes(tree);
    const auto r = test_support::run_process(
        {*prlimit, "--fsize=" + std::to_string(tree_before.size() / 2), std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick",
         "update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json", "--repo", repo},
        with_fake_claude());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("File too large"));
    EXPECT_EQ(common::splitlines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(files::read_bytes(tree), tree_before);
    files::walk(docs, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& names) {
        for (const auto& name : names)
            EXPECT_FALSE(name.ends_with(".lwtmp") || name.ends_with(".previous")) << paths::join(dir, name);
    });
}

// A re-clustered leaf named like a hand-written page at the top of the folder
// gets a name of its own: the hand-written page is neither handed to an
// agent nor linked as a module page, and the new leaf's page is looked for
// at its own place.
TEST_F(GenerateCommand, UpdateGivesANewLeafNoPageItDoesNotOwn) {
    const std::string grown = grown_graph(root.path());
    const std::string guide = paths::join(docs, "guide.md");
    files::write_atomic(guide, "# Guide\n\nWritten by hand.\n");
    answer_with(run,
                "<GROUPED_COMPONENTS>\n"
                R"({"guide": {"path": "webapp/storage", "components": ["webapp/storage/models.py::User", )"
                R"("webapp/storage/models.py::ApiKey", "webapp/storage/models.py::Role"]}, )"
                R"("overview": {"path": "webapp/storage", "components": ["webapp/storage/models.py::Permission", )"
                R"("webapp/storage/models.py::Token"]}})"
                "\n</GROUPED_COMPONENTS>");
    const std::string record = paths::join(root.path(), "record.json");
    auto r = lorewick({"update", docs, "--old", EXAMPLES + "/graph_old.json", "--new", grown, "--repo", repo, "--record",
                       record});
    EXPECT_THAT(r.out, HasSubstr("Re-clustering storage/models: split into storage/models/models_guide, "
                                 "storage/models/models_overview\n"))
        << r.out << r.err;
    EXPECT_EQ(files::read_text(guide), "# Guide\n\nWritten by hand.\n");
    const auto write_sets = common::loads(files::read_text(record))["write_sets"];
    EXPECT_TRUE(write_sets.contains("models_guide")) << write_sets.dump();
    EXPECT_THAT(write_sets.dump(), ::testing::Not(HasSubstr("\"guide\"")));
    EXPECT_THAT(r.out, HasSubstr("storage/models/models_guide (edit): failed: no page written"));
    // The saved tree is one the next command reads.
    EXPECT_EQ(lorewick({"update", docs, "--old", grown, "--new", grown, "--plan"}).exit_code, 0);
}

// A small folder: "core" with the sub-module "sub", and "misc"; the pages of
// core, sub and the overview are there, sub's at the flat layout's place
// (where a flat run writes it), misc's is missing.
struct LayoutRecord : GenerateCommand {
    std::string small = paths::join(root.path(), "small");
    std::string graph = paths::join(root.path(), "empty_graph.json");

    void SetUp() override {
        GenerateCommand::SetUp();
        files::make_dirs(small);
        files::write_atomic(graph, "{}");
        files::write_atomic(paths::join(small, "module_tree.json"),
                            R"({"core": {"components": [], "children": {"sub": {"components": []}}},)"
                            R"( "misc": {"components": []}})");
        for (const char* page : {"core", "sub", "overview"})
            files::write_atomic(paths::join(small, std::string(page) + ".md"), std::string("# ") + page + "\n");
    }
    test_support::ProcessResult generate(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"generate", small, "--graph", graph, "--repo", repo};
        args.insert(args.end(), extra.begin(), extra.end());
        return lorewick(args);
    }
    // The agent runs started so far.
    long runs() const {
        const auto lines = common::splitlines(argv_text());
        return std::count(lines.begin(), lines.end(), "--end--");
    }
};

// A run that does not finish still records its layout, before its first
// agent run: the next run, without --layout, takes the pages it left.
TEST_F(LayoutRecord, AnUnfinishedRunStillRecordsItsLayout) {
    auto r = generate({"--layout", "flat"});
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("1 page missing: misc.md\n"));
    EXPECT_EQ(runs(), 1);
    const auto meta = common::loads(files::read_text(paths::join(small, "metadata.json")));
    EXPECT_EQ(meta["generation_info"]["layout"], "flat");
    // The pages document no graph yet.
    EXPECT_FALSE(meta["generation_info"].contains("graph_digest")) << meta.dump();

    r = generate();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("core/sub: skipped (page exists)"));
    EXPECT_THAT(r.err, HasSubstr("lorewick generate: 1 page missing: misc.md\n"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("core/sub.md")));
    EXPECT_EQ(runs(), 2);  // misc's only
}

// A folder without a metadata file holds new docs, in the hierarchical
// layout unless --layout says otherwise: a page at the flat place of a
// nested module is not its page, and the run names it with the command that
// moves it before it runs the module's agent, as in a folder that records
// its layout.
TEST_F(LayoutRecord, WithNoMetadataFileAPageAtTheOtherPlaceIsNamed) {
    auto r = generate();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("lorewick generate: warning: sub.md: at the flat layout's place; in the hierarchical "
                                 "layout the module's page is core/sub.md, and a page elsewhere does not count as "
                                 "it; `lorewick organize " + small + " --layout hierarchical` moves it\n"));
    EXPECT_EQ(runs(), 2);  // sub's and misc's
    EXPECT_EQ(files::read_text(paths::join(small, "sub.md")), "# sub\n");
}

// A folder whose metadata records no layout (docs kept before layouts were
// recorded, which count as flat): the run takes pages at the flat places and
// records that layout, so a page at the hierarchical place is named with the
// command that moves it by the first run as by the next, and neither counts it.
TEST_F(LayoutRecord, WithNoRecordedLayoutTwoRunsTakeTheSamePages) {
    files::write_atomic(paths::join(small, "metadata.json"), R"({"generation_info": {"main_model": "m"}})");
    files::remove_file(paths::join(small, "sub.md"));
    files::make_dirs(paths::join(small, "core"));
    files::write_atomic(paths::join(small, "core/sub.md"), "# sub\n");
    files::write_atomic(paths::join(small, "misc.md"), "# misc\n");
    for (long run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        auto r = generate();
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("lorewick generate: warning: core/sub.md: at the hierarchical layout's place; "
                                     "in the flat layout the module's page is sub.md, and a page elsewhere does not "
                                     "count as it; `lorewick organize " + small + " --layout flat` moves it\n"));
        EXPECT_THAT(r.err, HasSubstr("lorewick generate: 1 page missing: sub.md\n"));
        EXPECT_EQ(runs(), run);  // sub's only
        const auto meta = common::loads(files::read_text(paths::join(small, "metadata.json")));
        EXPECT_EQ(meta["generation_info"]["layout"], "flat");
        EXPECT_EQ(meta["generation_info"]["main_model"], "m");
    }
    EXPECT_EQ(files::read_text(paths::join(small, "core/sub.md")), "# sub\n");
}

// In a folder that records its layout, a page at the other layout's place
// is not its module's: each command says so, naming the page, its place and
// how to move it, before it runs an agent; once organized, nothing is said.
TEST_F(GenerateCommand, PagesAtTheOtherLayoutsPlaceAreNamedWithHowToMoveThem) {
    const std::string raw = paths::join(root.path(), "raw");
    test_support::run_process({"/bin/cp", "-R", EXAMPLES + "/docs", raw});
    // Two pages left where a flat run writes them.
    for (const char* rel : {"api/client.md", "api/server/routes.md"})
        files::rename_path(paths::join(raw, rel), paths::join(raw, paths::basename(rel)));
    const std::string organize = "`lorewick organize " + raw + " --layout hierarchical` moves it\n";
    const std::vector<std::vector<std::string>> commands = {
        {"crosslink", raw},
        {"generate", raw, "--graph", EXAMPLES + "/graph.json", "--repo", repo},
        {"update", raw, "--old", EXAMPLES + "/graph_old.json", "--new", EXAMPLES + "/graph_new.json", "--repo", repo},
    };
    for (const auto& command : commands) {
        auto r = lorewick(command);
        const std::string lead = "lorewick " + command[0] + ": warning: ";
        EXPECT_THAT(r.err, HasSubstr(lead + "client.md: at the flat layout's place; in the hierarchical layout the "
                                            "module's page is api/client.md, and a page elsewhere does not count as "
                                            "it; " + organize))
            << r.err;
        EXPECT_THAT(r.err, HasSubstr(lead + "routes.md: at the flat layout's place; in the hierarchical layout the "
                                            "module's page is api/server/routes.md"))
            << r.err;
    }
    ASSERT_EQ(lorewick({"organize", raw}).exit_code, 0);
    auto r = lorewick({"crosslink", raw});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace

}  // namespace generate_tests
