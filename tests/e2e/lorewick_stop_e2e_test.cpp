// What stops `lorewick update` and `lorewick generate` early, through the
// real `claude -p` (and `codex exec`) and the scripted model: the account's
// usage limit (a 429 "You have hit your usage limit…") stops the runs at
// that leaf or module and is reported, and a TERM while the agent is
// mid-turn stops the program, puts the set-aside page back, writes the
// record and leaves no process and no private folder behind.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/lorewick_run.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/time_limit.hpp"

extern char** environ;

namespace stop_e2e {
namespace {

using e2e_support::AgentHome;
using e2e_support::leftovers;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
using ::testing::HasSubstr;
namespace files = common::files;
namespace paths = common::paths;

const std::string EXAMPLES = paths::join(LOREWICK_SOURCE_DIR, "examples");
const std::string LOREWICK = std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick";

// The environment of a run: the program's folder first on the search path
// and TMPDIR at `tmp`, where the private folders go.
std::vector<std::string> environment(const AgentHome& home, const std::string& exe, const std::string& tmp) {
    std::vector<std::string> env = *e2e_support::command_options(home, paths::dirname(exe)).env;
    e2e_support::set_variable(env, "TMPDIR", tmp);
    return env;
}

// The run's folders, whose docs are a copy of the sample docs or a tree of
// leaf modules.
struct Folders : e2e_support::RunFolders {
    Folders() : RunFolders("lorewick-stop-e2e") {}
    // The docs folder: a copy of the sample docs.
    bool sample_docs() const { return copy_docs(paths::join(EXAMPLES, "docs")); }
    // The docs folder: a tree of leaf modules, each with the one component
    // "<name>.py::<name>", and the graph of those components.
    void leaf_modules(const std::vector<std::string>& names) const {
        json tree = json::object(), graph_json = json::object();
        for (const auto& name : names) {
            const std::string id = name + ".py::" + name;
            tree[name] = {{"components", {id}}, {"children", json::object()}};
            graph_json[id] = {{"name", name}, {"relative_path", name + ".py"}, {"source_code", "class X: pass"},
                              {"depends_on", json::array()}};
        }
        write_docs(tree.dump(2), graph_json.dump(2));
    }
};

// The usage-limit answer of the model: a 429 that the program must not retry.
json usage_limit_error(Program program) {
    const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(90))
                           .count();
    return {{"status", 429},
            {"message", "You have hit your usage limit. Your limit resets in 90 minutes."},
            {"type", program == Program::codex ? "usage_limit_reached" : "rate_limit_error"},
            {"headers", {{"x-should-retry", "false"}}},
            {"extra", {{"resets_at", reset}}}};
}

// What a stopped update leaves for its retry: the repaired tree (the deleted
// leaf `storage/cache` gone from it) and the progress record.
void expect_resumable(const std::string& docs, const std::string& tree_before) {
    const std::string tree = files::read_text(paths::join(docs, "module_tree.json"));
    EXPECT_NE(tree, tree_before);
    EXPECT_FALSE(json::parse(tree)["storage"]["children"].contains("cache")) << tree;
    EXPECT_TRUE(files::is_file(paths::join(docs, "update_progress.json")));
}

// The minutes of every "not done: usage limit reached: retry in N minutes"
// line, and how many lines there were.
std::vector<int> limit_minutes(const std::string& out) {
    std::vector<int> minutes;
    const std::string mark = "not done: usage limit reached: retry in ";
    for (const auto& line : common::split(out, "\n")) {
        auto at = line.find(mark);
        if (at != std::string::npos) minutes.push_back(std::stoi(line.substr(at + mark.size())));
    }
    return minutes;
}

class LorewickUsageLimitE2E : public ::testing::TestWithParam<Program> {};

// The first leaf's agent meets the usage limit: every leaf is reported not
// done with the wait the program gave, the deleted leaf's page stays, the
// tree is not saved, the record shows the error, exit 1. A page that an
// earlier, killed run had set aside is put back first.
TEST_P(LorewickUsageLimitE2E, UpdateStopsAtTheLeafThatMetTheLimit) {
    const Program program = GetParam();
    E2E_PROGRAM(exe, program);
    ScriptedModel server(json{{"fallback", {{"error", usage_limit_error(program)}}}});
    AgentHome home(program, server.base_url());

    const Folders f;
    const std::string& docs = f.docs;
    ASSERT_TRUE(f.sample_docs());
    const std::string tree_before = files::read_text(paths::join(docs, "module_tree.json"));
    const std::string overview = files::read_text(paths::join(docs, "overview.md"));
    // What a killed run leaves: the old page hidden, a half-written one in its place.
    files::rename_path(paths::join(docs, "overview.md"), paths::join(docs, ".overview.md.previous"));
    files::write_atomic(paths::join(docs, "overview.md"), "# half a page");

    test_support::ProcessOptions options = e2e_support::command_options(home, paths::dirname(*exe));
    e2e_support::set_variable(*options.env, "TMPDIR", f.tmp);
    const std::string& record = f.record;
    auto r = test_support::run_lorewick(
        {"update", docs, "--old", paths::join(EXAMPLES, "graph_old.json"), "--new", paths::join(EXAMPLES, "graph_new.json"),
         "--repo", home.work(), "--provider", e2e_support::provider_name(program), "--record", record},
        options);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 1) << all;
    EXPECT_THAT(r.out, ::testing::StartsWith("Restored overview.md (set aside by an interrupted run)\n")) << all;
    EXPECT_EQ(files::read_text(paths::join(docs, "overview.md")), overview);

    // Seven active pages (six leaves and the inner module `storage`), none
    // done, each with the wait the program gave.
    const auto minutes = limit_minutes(r.out);
    ASSERT_EQ(minutes.size(), 7u) << all;
    for (int m : minutes) {
        EXPECT_GE(m, 85) << all;
        EXPECT_LE(m, 91) << all;
    }
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(": ok"))) << all;
    EXPECT_THAT(r.err, HasSubstr("lorewick update: stopped by the usage limit"));
    // Nothing after the limit: the deleted leaf keeps its page, one agent
    // run only. The repaired tree and the progress record stay for the
    // retry, which resumes rather than repairing the tree again.
    EXPECT_TRUE(files::is_file(paths::join(docs, "storage/cache.md")));
    expect_resumable(docs, tree_before);
    const auto rec = json::parse(files::read_text(record));
    ASSERT_EQ(rec["calls"].size(), 1u) << rec.dump(2);
    EXPECT_THAT(rec["calls"][0]["error"].get<std::string>(),
                ::testing::StartsWith("UsageLimitError: usage limit reached: retry in "));
    EXPECT_TRUE(rec["pages_removed"].empty());
    EXPECT_TRUE(rec["verdicts"].empty());
    EXPECT_THAT(leftovers(docs, f.tmp), ::testing::IsEmpty());
}

// `generate` starts no module run after the first usage limit and says so
// once.
TEST_P(LorewickUsageLimitE2E, GenerateStartsNoRunAfterTheLimit) {
    const Program program = GetParam();
    E2E_PROGRAM(exe, program);
    ScriptedModel server(json{{"fallback", {{"error", usage_limit_error(program)}}}});
    AgentHome home(program, server.base_url());

    const Folders f;
    f.leaf_modules({"first", "second", "third"});
    test_support::ProcessOptions options = e2e_support::command_options(home, paths::dirname(*exe));
    e2e_support::set_variable(*options.env, "TMPDIR", f.tmp);
    auto r = test_support::run_lorewick({"generate", f.docs, "--graph", f.graph, "--repo", home.work(), "--provider",
                                         e2e_support::provider_name(program)},
                                        options);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 1) << all;
    EXPECT_THAT(r.out, ::testing::ContainsRegex("first: stopped: usage limit reached: retry in [0-9]+ minutes; 3 "
                                                "module runs not started\n"))
        << all;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("no page written"))) << all;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("second"))) << all;
    EXPECT_THAT(r.err, HasSubstr("lorewick generate: stopped by the usage limit"));
    // One run, whatever the program retried within it.
    std::set<std::string> prompts;
    for (const auto& req : server.turn_requests()) prompts.insert(req["last_text"].dump());
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_THAT(leftovers(f.docs, f.tmp), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Programs, LorewickUsageLimitE2E, ::testing::Values(Program::claude, Program::codex),
                         [](const auto& info) { return std::string(e2e_support::program_name(info.param)); });

// A process started in the background with its output in files.
struct Background {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

Background start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                 const std::string& dir) {
    Background b;
    b.out_path = paths::join(dir, "out.txt");
    b.err_path = paths::join(dir, "err.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, b.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, b.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Hang-ups at their default, though whoever runs the tests may ignore
    // them (nohup): the tests send the run one.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&b.pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0) b.pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return b;
}

// Waits until a request of the run waits in the model's delay, calls
// `before_signal`, sends `sig` and waits for the program to end (KILL after
// 60 s); `stopped` is false when it never got that far or did not end, and
// `waited` says what it waited for in vain.
struct Ended {
    bool stopped = false;
    int status = 0;
    std::string out;
    std::string err;
    std::string waited;
};
Ended signal_mid_turn(const Background& run, const ScriptedModel& server, int sig,
                      const std::function<void()>& before_signal = {}) {
    Ended e;
    const auto waiting_limit = test_support::time_limit(std::chrono::seconds(180));
    const auto give_up = std::chrono::steady_clock::now() + waiting_limit;
    while (server.delayed() == 0 && ::waitpid(run.pid, &e.status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool mid_turn = server.delayed() > 0;
    if (mid_turn) {
        if (before_signal) before_signal();
        ::kill(run.pid, sig);
    } else {
        e.waited = "no request waited in the model's delay within " + test_support::seconds_text(waiting_limit);
    }
    pid_t done = 0;
    const auto end_limit = test_support::time_limit(std::chrono::seconds(60));
    const auto deadline = std::chrono::steady_clock::now() + end_limit;
    while ((done = ::waitpid(run.pid, &e.status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.stopped = done == run.pid && mid_turn;
    if (done == 0) {
        if (mid_turn) e.waited = "the program still ran " + test_support::seconds_text(end_limit) + " after the signal";
        ::kill(run.pid, SIGKILL);
        ::waitpid(run.pid, &e.status, 0);
    }
    e.out = files::read_text(run.out_path);
    e.err = files::read_text(run.err_path);
    return e;
}

// TERM while the agent of a leaf being written anew waits for the model:
// the program stops `claude` and its tool server, puts the old page back
// (the agent had already written a new one), writes the record so far,
// removes its private folder and exits with 143; no process of the test is
// left.
TEST(LorewickStopE2E, TermDuringAnUpdateRestoresThePageAndLeavesNothingRunning) {
    E2E_PROGRAM(exe, Program::claude);
    // Orphans of the run become ours, so none can hide.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string tool = "^mcp__lorewick_[0-9a-f]+__";
    json turns = json::array({
        {{"when", {{"last", "user"}, {"last_re", "Document the module \"models\""}}},
         {"blocks",
          {{{"tool", tool + "write_page$"},
            {"input", {{"content", "# models\n\nHalf of a new page.\n"}}},
            {"input_from_last", {{"path", "Page location: write the page of \"[^\"]+\" to \"([^\"]+)\""}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "^Wrote "}}},
         {"delay", 30},
         {"blocks", {{{"text", "Page of models written."}}}}},
    });
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(Program::claude, server.base_url());

    const Folders f;
    const std::string& docs = f.docs;
    ASSERT_TRUE(f.sample_docs());
    const std::string models = paths::join(docs, "storage/models.md");
    const std::string models_before = files::read_text(models);
    const std::string tree_before = files::read_text(paths::join(docs, "module_tree.json"));
    const std::string& record = f.record;

    // Every leaf written anew, so the first leaf's page is set aside while
    // its agent works.
    Background run = start({LOREWICK, "update", docs, "--old", paths::join(EXAMPLES, "graph_old.json"), "--new",
                            paths::join(EXAMPLES, "graph_new.json"), "--repo", home.work(), "--record", record,
                            "--option", "agent_may_patch_leaf=false"},
                           environment(home, *exe, f.tmp), home.work(), f.root.path());
    ASSERT_GT(run.pid, 0);
    // The first turn answered and its page written: TERM while the next
    // request waits in the model's delay.
    const Ended e = signal_mid_turn(run, server, SIGTERM, [&] {
        EXPECT_EQ(files::read_text(models), "# models\n\nHalf of a new page.\n");
    });
    const std::string& out = e.out;
    const std::string& err = e.err;
    ASSERT_TRUE(e.stopped) << e.waited << "\n" << out << err;
    ASSERT_TRUE(WIFEXITED(e.status)) << "ended by signal " << WTERMSIG(e.status) << "\n" << out << err;
    EXPECT_EQ(WEXITSTATUS(e.status), 143) << out << err;
    EXPECT_THAT(out, HasSubstr("storage/models (edit): not done: interrupted")) << out << err;
    EXPECT_THAT(err, HasSubstr("lorewick update: stopped by SIGTERM"));

    // The old page is back; the repaired tree and the progress record stay
    // for the retry.
    EXPECT_EQ(files::read_text(models), models_before);
    expect_resumable(docs, tree_before);
    EXPECT_TRUE(files::is_file(paths::join(docs, "storage/cache.md")));
    EXPECT_THAT(leftovers(docs, f.tmp), ::testing::IsEmpty());
    // The record so far: the interrupted call.
    const auto rec = json::parse(files::read_text(record));
    ASSERT_EQ(rec["calls"].size(), 1u) << rec.dump(2);
    EXPECT_EQ(rec["calls"][0]["leaf"], "models");
    EXPECT_EQ(rec["calls"][0]["error"], "Interrupted: the run was stopped by a signal");
    // No `claude` (nor anything else of the run) is left.
    EXPECT_THAT(test_support::left_running({*exe}), ::testing::IsEmpty());
}

// INT while `generate` waits for the model: the program stops `claude`,
// reports the module as stopped, starts no other run and exits with 130; no
// process of the test and no private folder is left.
TEST(LorewickStopE2E, IntDuringGenerateStopsTheRunsAndLeavesNothingRunning) {
    E2E_PROGRAM(exe, Program::claude);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string tool = "^mcp__lorewick_[0-9a-f]+__";
    json turns = json::array({
        {{"when", {{"last", "user"}, {"last_re", "Document the module \"first\""}}},
         {"blocks", {{{"tool", tool + "read_components$"}, {"input", {{"component_ids", {"first.py::first"}}}}}}}},
        {{"when", {{"last", "tool_result"}}}, {"delay", 30}, {"blocks", {{{"text", "Done."}}}}},
    });
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(Program::claude, server.base_url());

    const Folders f;
    f.leaf_modules({"first", "second"});
    Background run = start({LOREWICK, "generate", f.docs, "--graph", f.graph, "--repo", home.work()},
                           environment(home, *exe, f.tmp), home.work(), f.root.path());
    ASSERT_GT(run.pid, 0);
    const Ended e = signal_mid_turn(run, server, SIGINT);
    const std::string& out = e.out;
    const std::string& err = e.err;
    ASSERT_TRUE(e.stopped) << e.waited << "\n" << out << err;
    ASSERT_TRUE(WIFEXITED(e.status)) << "ended by signal " << WTERMSIG(e.status) << "\n" << out << err;
    EXPECT_EQ(WEXITSTATUS(e.status), 130) << out << err;
    EXPECT_THAT(out, HasSubstr("first: stopped: interrupted; 2 module runs not started\n")) << out << err;
    EXPECT_THAT(err, HasSubstr("lorewick generate: stopped by SIGINT"));
    EXPECT_FALSE(files::exists(paths::join(f.docs, "first.md")));
    EXPECT_EQ(server.turn_requests().size(), 1u);
    EXPECT_THAT(leftovers(f.docs, f.tmp), ::testing::IsEmpty());
    EXPECT_THAT(test_support::left_running({*exe}), ::testing::IsEmpty());
}

// The sample's new graph with `extra` components, written into `folder`.
std::string new_graph_with(const std::string& folder, const json& extra) {
    json graph = json::parse(files::read_text(paths::join(EXAMPLES, "graph_new.json")));
    for (const auto& [id, node] : extra.items()) graph[id] = node;
    const std::string path = paths::join(folder, "graph_extra.json");
    files::write_atomic(path, graph.dump());
    return path;
}

json class_node(const std::string& name, const std::string& file) {
    return {{"name", name}, {"component_type", "class"}, {"relative_path", file}, {"depends_on", json::array()},
            {"source_code", "class " + name + ":\n    pass\n"}};
}

// A signal while the update's own model call (routing what the rules cannot
// place, splitting a grown leaf) waits for the model: the run stops there,
// as a stop does anywhere, before any page or the tree changes. It never
// reads the stop as the call's answer ("no placement", a leaf left whole):
// no line about the call's outcome, no leaf run, no progress record.
TEST(LorewickStopE2E, ASignalDuringTheUpdatesOwnModelCallStopsItBeforeAnyChange) {
    E2E_PROGRAM(exe, Program::claude);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    json grown = json::object();
    for (const char* name : {"Role", "Permission", "Token"})
        grown[std::string("webapp/storage/models.py::") + name] = class_node(name, "webapp/storage/models.py");
    struct Case {
        const char* call;
        json extra;
        std::string prompt_re;  // the call's prompt
        std::vector<std::string> options;
        int sig;
        const char* sig_name;
    };
    const std::vector<Case> cases = {
        {"routing", {{"tools/x.py::helper", class_node("helper", "tools/x.py")}}, "## Components to place",
         {"--option", "use_routing_agent=true"}, SIGTERM, "SIGTERM"},
        {"routing", {{"tools/x.py::helper", class_node("helper", "tools/x.py")}}, "## Components to place",
         {"--option", "use_routing_agent=true"}, SIGHUP, "SIGHUP"},
        {"re-clustering", grown, "webapp/storage/models\\.py::Permission", {}, SIGINT, "SIGINT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.sig_name);
        json turns = json::array({
            {{"when", {{"last", "user"}, {"last_re", c.prompt_re}}}, {"delay", 30}, {"blocks", {{{"text", "Done."}}}}},
        });
        ScriptedModel server(json{{"turns", turns}});
        AgentHome home(Program::claude, server.base_url());
        const Folders f;
        ASSERT_TRUE(f.sample_docs());
        const std::string tree_before = files::read_text(paths::join(f.docs, "module_tree.json"));
        std::vector<std::string> argv = {LOREWICK, "update", f.docs, "--old", paths::join(EXAMPLES, "graph_old.json"),
                                         "--new", new_graph_with(f.root.path(), c.extra), "--repo", home.work(),
                                         "--record", f.record};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Background run = start(argv, environment(home, *exe, f.tmp), home.work(), f.root.path());
        ASSERT_GT(run.pid, 0);
        const Ended e = signal_mid_turn(run, server, c.sig);
        const std::string all = e.out + e.err;
        ASSERT_TRUE(e.stopped) << e.waited << "\n" << all;
        ASSERT_TRUE(WIFEXITED(e.status)) << "ended by signal " << WTERMSIG(e.status) << "\n" << all;
        EXPECT_EQ(WEXITSTATUS(e.status), 128 + c.sig) << all;
        EXPECT_THAT(e.err, HasSubstr(std::string("lorewick update: stopped by ") + c.sig_name)) << all;
        EXPECT_THAT(e.out, ::testing::Not(HasSubstr("owned by no module"))) << all;
        EXPECT_THAT(e.out, ::testing::Not(HasSubstr("Re-clustering"))) << all;
        EXPECT_THAT(e.out, ::testing::Not(HasSubstr("No leaf needs an update"))) << all;
        EXPECT_EQ(files::read_text(paths::join(f.docs, "module_tree.json")), tree_before);
        EXPECT_FALSE(files::exists(paths::join(f.docs, "update_progress.json")));
        EXPECT_TRUE(json::parse(files::read_text(f.record)).is_object());
        EXPECT_THAT(leftovers(f.docs, f.tmp), ::testing::IsEmpty());
        EXPECT_THAT(test_support::left_running({*exe}), ::testing::IsEmpty());
    }
}

}  // namespace
}  // namespace stop_e2e
