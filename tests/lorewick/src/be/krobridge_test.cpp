// The documentation backend with fake `claude` and `codex` programs on the
// search path (and, for delegation, an in-process agent that calls the kit's
// tools as an agent program would).

#include "lorewick/src/be/krobridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/providers/claude_code.hpp"
#include "kro/providers/codex.hpp"
#include "lorewick/src/be/kro_toolkit.hpp"
#include "tests/kro/providers/fake_agent.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using common::ordered_json;
using lorewick::config::Config;
using lorewick::krobridge::KroBridge;
using lorewick::krobridge::ToolGroup;
namespace detail = lorewick::krobridge::detail;
namespace files = common::files;
namespace paths = common::paths;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Three stream-json events that the fake `claude` prints for a clean run: an init event, one
// assistant text, and a result event. The result's text "Page written." is what `complete` and
// `run_update_agent` return, and its usage (10 input, 5 output tokens) is what `last_usage` is
// checked against.
const std::string kClaudeOk[] = {
    R"({"type":"system","subtype":"init","session_id":"@SID@","cwd":"/w","model":"m","tools":[],"mcp_servers":[]})",
    R"({"type":"assistant","message":{"id":"m1","model":"m","content":[{"type":"text","text":"Page written."}],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":5}},"session_id":"@SID@"})",
    R"({"type":"result","subtype":"success","is_error":false,"num_turns":1,"result":"Page written.","session_id":"@SID@","total_cost_usd":0.5,"usage":{"input_tokens":10,"output_tokens":5}})",
};

// Returns a fresh copy each time, so a test can pass a single event, as `claude_ok()[0]`, to make
// a run that stops after its init event.
std::vector<std::string> claude_ok() { return {std::begin(kClaudeOk), std::end(kClaudeOk)}; }

// JSON lines that the fake `codex` prints for a successful turn: a thread start, one agent
// message, and a completed turn with usage. Even so, a run that must reach its tool server fails
// with these, because the fake never connects.
const std::vector<std::string> kCodexOk = {
    R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})",
    R"({"type":"turn.started"})",
    R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Done."}})",
    R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"output_tokens":5}})",
};

// The working directory while the object lives.
class InFolder {
public:
    // Saves the current folder before changing to `dir`. A failed chdir is recorded as a test
    // failure without stopping the test.
    explicit InFolder(const std::string& dir) : before_(paths::cwd()) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
    // Goes back to the saved folder when the scope ends. The tests compare `paths::cwd()` with the
    // folder entered here, so any change left by the bridge shows up before this restore runs.
    ~InFolder() { EXPECT_EQ(::chdir(before_.c_str()), 0); }

private:
    // The working directory as it was before the constructor's chdir.
    std::string before_;
};

// A repository, a docs folder with a module tree, the fake programs and a
// log capture.
struct KroBridgeRun : ::testing::Test {
    // Supplies what the fake programs print, their exit code and their stderr. It records each
    // run's argv in `runs()` and writes files such as "cwd", which holds the program's working
    // directory followed by a newline.
    kro_test::FakeAgent fake;
    // Holds the repository and docs folders. One test also uses it as a PATH that holds no
    // programs.
    files::TempDir root{"krobridge"};
    // Starts each test with MCP_TOOL_TIMEOUT absent, which the constructor test relies on when it
    // expects `getenv` to return null after building a codex bridge.
    test_support::ScopedEnv tool_timeout{"MCP_TOOL_TIMEOUT", std::nullopt};
    // Starts each test with MCP_TIMEOUT absent, so the constructor test can set it to "" itself
    // and check that the bridge keeps that value.
    test_support::ScopedEnv timeout{"MCP_TIMEOUT", std::nullopt};
    // Collects log lines for the whole test; `messages()` filters them to the bridge's logger.
    common::log::LogCapture log;
    // Holds the two components named in the module tree, filled in by SetUp.
    lorewick::graph::ComponentGraph graph;

    std::string repo() const { return paths::join(root.path(), "repo"); }
    std::string docs() const { return paths::join(root.path(), "docs"); }
    // The module tree saved beside the pages; module runs load it from here and save their changes
    // back here.
    std::string tree_file() const { return paths::join(docs(), "module_tree.json"); }

    // Builds a tree in which "core" holds a.py::f and has one child "inner" that holds b.py::g.
    // The page checks in the later tests rely on this shape.
    void SetUp() override {
        files::make_dirs(repo());
        files::make_dirs(docs());
        files::write_atomic(tree_file(), common::dumps_pretty(common::loads(
                                             R"({"core": {"components": ["a.py::f"], "children": {
                                                   "inner": {"components": ["b.py::g"], "children": {}}}}})")) +
                                             "\n");
        // Each id is keyed in the graph with its file and a one-line source, enough for a prompt
        // to be built.
        for (auto [id, file] : {std::pair{"a.py::f", "a.py"}, std::pair{"b.py::g", "b.py"}}) {
            lorewick::graph::Node n;
            n.id = id;
            n.relative_path = file;
            n.source_code = "def x(): pass";
            graph.insert(id, n);
        }
    }

    // A Config pointing at the test repository. It has a depth limit of 2 and a per-leaf token
    // limit of 0, and callers change only the fields a test is about.
    Config config(const std::string& provider = "claude-code") const {
        Config c;
        c.provider = provider;
        c.repo_path = repo();
        c.max_depth = 2;
        c.max_token_per_leaf_module = 0;
        return c;
    }
    // Reads the tree back from disk, so a test can compare it with the tree a run returns or holds
    // in memory.
    ordered_json file_tree() const { return common::loads(files::read_text(tree_file())); }
    // Only lines from the bridge's own logger, so log output from the providers does not disturb
    // exact matches.
    std::vector<std::string> messages() const { return log.messages(lorewick::krobridge::LOGGER_NAME); }
};

// ---- tables and load ---------------------------------------------------------------------

TEST(KroBridgeTables, ProvidersMapAndToolGroups) {
    // The user-facing name "claude-code" maps to the internal "claude_code"; "codex" is the same
    // in both.
    EXPECT_EQ(detail::_resolve_kro_provider("claude-code"), "claude_code");
    EXPECT_EQ(detail::_resolve_kro_provider("codex"), "codex");
    // The internal spelling "claude_code" is refused like any unknown name. The error message
    // lists only the two accepted spellings.
    for (const std::string bad : {"local", "claude_code"}) {
        try {
            detail::_resolve_kro_provider(bad);
            ADD_FAILURE() << bad;
        } catch (const common::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unsupported kro provider '" + bad + "'. Expected one of: ['claude-code', 'codex']");
        }
    }
    // Module agents may read and run in parallel; codex agents may also execute commands.
    EXPECT_EQ(detail::_agent_tool_group_for_provider("claude_code"), ToolGroup::READER | ToolGroup::PARALLEL);
    EXPECT_EQ(detail::_agent_tool_group_for_provider("codex"),
              ToolGroup::READER | ToolGroup::PARALLEL | ToolGroup::EXEC);
    // An update edits its own write set: it delegates to no sub-agent.
    EXPECT_EQ(detail::_update_tool_group_for_provider("claude_code"), ToolGroup::READER);
    // A codex update keeps EXEC while still losing PARALLEL.
    EXPECT_EQ(detail::_update_tool_group_for_provider("codex"), ToolGroup::READER | ToolGroup::EXEC);
}

// A budget is refused when its prompts could pass what the program takes
// on standard input (4 bytes a token, and a character takes a byte or
// more), with both sizes named; the largest budget that fits passes.
TEST(KroBridgeTables, APromptBudgetPastWhatTheProgramTakesIsRefused) {
    // `fits` is the limit divided by 4: 2621440 × 4 = 10485760 for claude, and 262144 × 4 =
    // 1048576 for codex. One token more, for example 2621441 × 4 = 10485764, is refused.
    const struct {
        const char* provider;
        std::size_t fits;
        std::string limit;
    } programs[] = {
        {"claude-code", 2621440, "more than claude takes on standard input (10485760 characters)"},
        {"codex", 262144, "more than codex takes on standard input (1048576 characters)"},
    };
    for (const auto& p : programs) {
        EXPECT_NO_THROW(lorewick::krobridge::check_prompt_budget(p.provider, p.fits)) << p.provider;
        // 2147483647 tokens checks that the byte figure in the message, 4 × tokens = 8589934588,
        // is computed in size_t and printed whole.
        for (const std::size_t tokens : {p.fits + 1, std::size_t{2147483647}}) {
            try {
                lorewick::krobridge::check_prompt_budget(p.provider, tokens);
                ADD_FAILURE() << p.provider << " " << tokens;
            } catch (const common::ValueError& e) {
                EXPECT_EQ(std::string(e.what()), "a budget of " + std::to_string(tokens) +
                                                     " tokens lets a prompt carry about " + std::to_string(4 * tokens) +
                                                     " bytes (4 a token), " + p.limit);
            }
        }
    }
}

TEST(KroBridgeLaunch, CodexServersGetATimeoutEachAndUnsafeNamesAreRefused) {
    // Builds a server that differs only by name; its url is never contacted.
    auto server = [](std::string name) {
        kro::models::MCPServer s;
        s.name = std::move(name);
        s.url = "http://127.0.0.1:1/mcp";
        return s;
    };
    // With no servers the argv comes back unchanged.
    EXPECT_THAT(detail::_patched({"-x"}, {}), ElementsAre("-x"));
    // Each server adds its own "-c" pair in list order. A repeated name is not merged, so "a"
    // yields two identical pairs.
    EXPECT_THAT(detail::_patched({}, {server("a"), server("b-2"), server("a")}),
                ElementsAre("-c", "mcp_servers.a.tool_timeout_sec=86400", "-c",
                            "mcp_servers.b-2.tool_timeout_sec=86400", "-c", "mcp_servers.a.tool_timeout_sec=86400"));
    // A '.' would split the dotted setting key and a '=' would end it early, and an empty name
    // leaves no key segment, so all three are refused.
    for (const char* bad : {"a.b", "a=b", ""}) EXPECT_THROW(detail::_patched({}, {server(bad)}), common::ValueError) << bad;

    // Installed once, on the provider's builder: a session's command line
    // carries the pair after the provider's own settings.
    lorewick::krobridge::ensure_loaded();
    // A second call installs nothing more: the built command below holds the timeout pair exactly
    // once.
    lorewick::krobridge::ensure_loaded();
    EXPECT_TRUE(detail::codex_patch_applied());
    kro::providers::codex::CodexSession session({server("docs")});
    // Builds the argv a codex session would start with, without running it.
    auto cmd = session._build_command("hi");
    EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "mcp_servers.docs.tool_timeout_sec=86400"), 1);
}

TEST(KroBridgeLaunch, AllowListTransform) {
    // Three configs: one with two servers, one without an "mcpServers" key, and one with cut-off
    // JSON whose only server name must never reach a log line.
    files::TempDir dir("allowed");
    const std::string two = paths::join(dir.path(), "two.json");
    files::write_atomic(two, R"({"mcpServers": {"lorewick": {"type": "http"}, "docs": {}}})");
    const std::string none = paths::join(dir.path(), "none.json");
    files::write_atomic(none, R"({"other": 1})");
    const std::string bad = paths::join(dir.path(), "bad.json");
    files::write_atomic(bad, R"({"mcpServers": {"secret-token": )");
    using V = std::vector<std::string>;
    struct Case {
        V cmd;
        V want;
        std::string logged;  // "" none, else a substring of the only line
    };
    // This path is never created, so reading it fails.
    const std::string missing = paths::join(dir.path(), "missing.json");
    // The pair is appended at the end, or inserted before the first "--" when there is one. Server
    // names become "mcp__<name>", joined by commas in config order. Nothing is added for
    // "claude.exe", for an existing "--allowedTools" or "--allowed-tools" before "--", for a
    // config given only after "--", or for a config with no servers. A missing value, a missing
    // file, a JSON string in place of a path, or broken JSON logs one skip line and leaves the
    // argv as it was.
    const Case cases[] = {
        {{}, {}, ""},
        {{"claude.exe", "--mcp-config", two}, {"claude.exe", "--mcp-config", two}, ""},
        {{"/usr/bin/claude", "--mcp-config", two, "-p"},
         {"/usr/bin/claude", "--mcp-config", two, "-p", "--allowedTools", "mcp__lorewick,mcp__docs"},
         "Injected --allowedTools for MCP servers: ['lorewick', 'docs']"},
        // Before "--": after it the pair would be prompt text.
        {{"claude", "--mcp-config", two, "--", "msg"},
         {"claude", "--mcp-config", two, "--allowedTools", "mcp__lorewick,mcp__docs", "--", "msg"},
         "['lorewick', 'docs']"},
        {{"claude", "--", "--mcp-config", two}, {"claude", "--", "--mcp-config", two}, ""},
        {{"claude", "--mcp-config", two, "--allowed-tools", "x"}, {"claude", "--mcp-config", two, "--allowed-tools", "x"}, ""},
        {{"claude", "--mcp-config", two, "--allowedTools", "x"}, {"claude", "--mcp-config", two, "--allowedTools", "x"}, ""},
        {{"claude", "--mcp-config", two, "--", "--allowedTools"},
         {"claude", "--mcp-config", two, "--allowedTools", "mcp__lorewick,mcp__docs", "--", "--allowedTools"},
         "['lorewick', 'docs']"},
        {{"claude", "--mcp-config", none}, {"claude", "--mcp-config", none}, ""},
        {{"claude", "--mcp-config"}, {"claude", "--mcp-config"}, "claude allowedTools patch skipped: "},
        {{"claude", "--mcp-config", missing}, {"claude", "--mcp-config", missing}, "claude allowedTools patch skipped: FileNotFoundError"},
        {{"claude", "--mcp-config", R"({"mcpServers":{"secret-token":{}}})"},
         {"claude", "--mcp-config", R"({"mcpServers":{"secret-token":{}}})"}, "claude allowedTools patch skipped: "},
        {{"claude", "--mcp-config", bad}, {"claude", "--mcp-config", bad}, "claude allowedTools patch skipped: "},
        {{"claude", "--mcp-config", two, "--mcp-config", none},
         {"claude", "--mcp-config", two, "--mcp-config", none, "--allowedTools", "mcp__lorewick,mcp__docs"},
         "['lorewick', 'docs']"},
    };
    // A fresh capture for each case, so each case sees only the lines that its own call logged.
    for (const auto& c : cases) {
        common::log::LogCapture log;
        EXPECT_EQ(detail::_with_allowed_tools(c.cmd), c.want) << ::testing::PrintToString(c.cmd);
        auto lines = log.messages(lorewick::krobridge::LOGGER_NAME);
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(c.cmd);
        } else {
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(c.cmd);
            EXPECT_THAT(lines[0], HasSubstr(c.logged));
            // The skip line names the error but must not echo the config's contents.
            EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("secret-token")));
        }
    }
}

// Once ensure_loaded has installed the claude patch, a real session's command line ends with the
// allow pair, which the fake records in argv.
TEST_F(KroBridgeRun, ClaudeStartsWithTheAllowListOfItsServers) {
    lorewick::krobridge::ensure_loaded();
    EXPECT_TRUE(detail::claude_allowed_patch_applied());
    fake.events(claude_ok());
    kro::models::MCPServer server;
    server.name = "lorewick_x";
    server.url = "http://127.0.0.1:1/mcp";
    kro::providers::claude_code::ClaudeCodeSession session({server});
    // The prompt begins with a dash, yet it is not among the last two arguments; those are the
    // allow pair.
    session.send("-starts with a dash");
    auto argv = fake.runs().at(0);
    ASSERT_GE(argv.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(argv.end() - 2, argv.end()),
                ElementsAre("--allowedTools", "mcp__lorewick_x"));
}

// ---- construction ------------------------------------------------------------------------------

TEST_F(KroBridgeRun, ConstructorChecksTheProgramAndSetsClaudesTimeouts) {
    {
        // With PATH holding no programs, constructing a codex bridge fails at once and tells the
        // user how to install the program.
        test_support::ScopedEnv path("PATH", root.path());
        try {
            KroBridge bridge(config("codex"));
            ADD_FAILURE();
        } catch (const common::RuntimeError& e) {
            EXPECT_STREQ(e.what(),
                         "Subscription mode requires the 'codex' CLI on PATH. Install it and run 'codex login', then "
                         "try again.");
        }
    }
    // An unknown provider fails with ValueError rather than the missing-program error.
    EXPECT_THROW(KroBridge(config("local")), common::ValueError);

    // Building a codex bridge touches no claude timeout variable and logs nothing.
    KroBridge codex(config("codex"));
    EXPECT_EQ(std::getenv("MCP_TOOL_TIMEOUT"), nullptr);
    EXPECT_TRUE(messages().empty());

    // A value the user set, even an empty one, is kept. Only the absent MCP_TOOL_TIMEOUT is set,
    // to 86400000, which is 1000 times the 86400 given to codex servers, and both values are
    // logged in one line.
    test_support::ScopedEnv user("MCP_TIMEOUT", "");
    Config c = config();
    // A relative repository path is resolved against the current folder, and an empty model name
    // becomes no model.
    c.repo_path = "relative/repo";
    c.main_model = "";
    KroBridge claude(c);
    EXPECT_STREQ(std::getenv("MCP_TOOL_TIMEOUT"), "86400000");
    EXPECT_STREQ(std::getenv("MCP_TIMEOUT"), "");
    EXPECT_THAT(messages(), ElementsAre("claude-code MCP timeouts: MCP_TOOL_TIMEOUT=86400000 MCP_TIMEOUT="));
    EXPECT_EQ(claude._repo_root, paths::join(paths::cwd(), "relative/repo"));
    EXPECT_EQ(claude._model, std::nullopt);
    EXPECT_EQ(claude._kro_provider, "claude_code");
    // No usage is recorded until a call completes.
    EXPECT_FALSE(claude.last_usage);
}

// `complete` sends a bare prompt: no tool server, the model given for this call only, and the
// program runs in the caller's folder.
TEST_F(KroBridgeRun, CompleteReturnsTheTextWithoutToolServerOrFolderSwitch) {
    fake.events(claude_ok());
    KroBridge bridge(config());
    const std::string here = paths::cwd();
    EXPECT_EQ(bridge.complete("say hi", std::string("other-model")), "Page written.");
    auto argv = fake.runs().at(0);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--mcp-config"), 0);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "other-model"), 1);
    EXPECT_EQ(files::read_text(fake.file("cwd")), here + "\n");
    ASSERT_TRUE(bridge.last_usage);
    EXPECT_EQ((*bridge.last_usage)["input_tokens"], 10);

    // A result with empty text and no assistant event makes `complete` return nullopt rather than
    // an empty string.
    fake.events({claude_ok()[0], R"({"type":"result","subtype":"success","is_error":false,"result":""})"});
    EXPECT_EQ(bridge.complete("again"), std::nullopt);
}

// ---- module run ----------------------------------------------------------------------------------

TEST_F(KroBridgeRun, ModuleRunSkipsAnExistingPage) {
    // A run whose page already exists returns the tree as loaded, logs one line, and starts no
    // program.
    KroBridge bridge(config());
    struct Case {
        std::string make;  // docs-relative; a trailing "/" makes a folder
        std::string name;
        std::vector<std::string> path;
        std::string line;
    };
    // The overview run (empty path) checks overview.md, and a module run checks its path joined
    // into a page name. A folder at the page's name counts as an existing page.
    const Case cases[] = {
        {"overview.md", "repo", {}, "\u2713 Overview docs already exists at " + paths::join(docs(), "overview.md")},
        {"overview.md/", "repo", {}, "\u2713 Overview docs already exists at " + paths::join(docs(), "overview.md")},
        {"core/inner.md", "inner", {"core", "inner"},
         "\u2713 Module docs already exists at " + paths::join(docs(), "core/inner.md")},
        {"core.md/", "core", {"core"}, "\u2713 Module docs already exists at " + paths::join(docs(), "core.md")},
    };
    // Kept to show that a skipped run returns the saved tree unchanged.
    const std::string tree_text = files::read_text(tree_file());
    for (const auto& c : cases) {
        common::log::LogCapture cap;
        const std::string at = paths::join(docs(), c.make);
        // A trailing "/" makes a folder at the page's place instead of a file.
        if (c.make.back() == '/')
            files::make_dirs(at);
        else {
            files::make_dirs(paths::dirname(at));
            files::write_atomic(at, "# page\n");
        }
        ordered_json tree = bridge.run_module_agent(c.name, graph, {"a.py::f"}, c.path, docs());
        EXPECT_EQ(tree, common::loads(tree_text)) << c.make;
        EXPECT_THAT(cap.messages(lorewick::krobridge::LOGGER_NAME), ElementsAre(c.line)) << c.make;
        // Removes the first path segment of `make`; for "core/inner.md" that is "core". This way
        // the next case starts with no page in place.
        files::remove_tree(paths::join(docs(), c.make.substr(0, c.make.find('/') == std::string::npos
                                                                    ? c.make.size()
                                                                    : c.make.find('/'))));
    }
    // No case started a program or recorded usage.
    EXPECT_TRUE(fake.runs().empty());
    EXPECT_FALSE(bridge.last_usage);
    // A module name that climbs out of the docs folder with "../" is refused before any run.
    EXPECT_THROW(bridge.run_module_agent("../x", graph, {}, {"x"}, docs()), common::ValueError);
}

// Whether a run starts its agent, by what lies where the page would be: the
// overview run stops only at the overview page itself (a repository folder
// named like its top module keeps its overview), and a link counts as a
// page only when it leads to something.
TEST_F(KroBridgeRun, OnlyAnExistingPageItselfSkipsTheRun) {
    struct Case {
        std::string name;
        std::vector<std::string> path;
        std::string link;    // docs-relative page made a link to `target`, or a file when `target` is empty
        std::string target;  // relative to the link's folder
        bool starts;
    };
    // A folder beside docs, holding one page that a link can lead to.
    files::make_dirs(paths::join(root.path(), "outside"));
    files::write_atomic(paths::join(root.path(), "outside/there.md"), "# elsewhere\n");
    const Case cases[] = {
        {"core", {}, "core.md", "", true},                     // top module named like the repository
        {"core", {"core"}, "core.md", "../outside/gone.md", true},   // a link to nothing
        {"core", {"core"}, "core.md", "missing.md", true},           // a link to nothing inside the folder
        {"core", {"core"}, "core.md", "../outside/there.md", false},  // a link to a page that exists
    };
    for (const auto& c : cases) {
        std::vector<std::string> tried;  // what the agent's write_page answered
        // An in-process agent. The first tool server it is given is the kit, and it tries to write
        // through the page's own name, keeping either the kit's answer or its refusal.
        auto runner = [&](const kro::agent::AgentOptions& options, const std::string&) {
            auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
            try {
                tried.push_back(kit->write_page(c.link, "# written\n"));
            } catch (const common::ValueError& e) {
                tried.push_back(std::string("refused: ") + e.what());
            }
            // A trajectory with one empty turn counts as a finished run, so `last_counters` gets
            // set.
            kro::models::Trajectory t;
            t.turns.emplace_back();
            return t;
        };
        KroBridge bridge(config(), runner);
        const std::string at = paths::join(docs(), c.link);
        if (c.target.empty())
            files::write_atomic(at, "# page\n");
        else
            ASSERT_EQ(::symlink(c.target.c_str(), at.c_str()), 0);
        bridge.run_module_agent(c.name, graph, {"a.py::f"}, c.path, docs());
        // `last_counters` is set only when the agent actually ran, so it tells whether the page
        // blocked the run.
        EXPECT_EQ(bridge.last_counters.has_value(), c.starts) << c.link << " -> " << c.target;
        // Only links that lead outside docs are checked for writes through them.
        if (c.target.starts_with("../")) {
            // Whatever the agent tried, nothing is written through the link.
            EXPECT_THAT(tried, ::testing::Each(::testing::StartsWith("refused: ")));
            EXPECT_FALSE(files::exists(paths::join(root.path(), "outside/gone.md")));
            EXPECT_EQ(files::read_text(paths::join(root.path(), "outside/there.md")), "# elsewhere\n");
        }
        files::remove_file(at);
    }
}

TEST_F(KroBridgeRun, ModuleRunWritesThroughTheAgentInTheRunFolderAndRestoresTheDirectory) {
    // The same module run for both providers; each pass enters its own temporary folder, so
    // restoring the directory is checked each time.
    for (const std::string provider : {"claude-code", "codex"}) {
        files::TempDir elsewhere("elsewhere");
        InFolder in(elsewhere.path());
        common::log::LogCapture cap;
        fake.events(provider == "codex" ? kCodexOk : claude_ok());
        Config c = config(provider);
        KroBridge bridge(c);
        bridge.require_tool_server_reached = false;  // the fake never connects
        std::string page = provider == "codex" ? "codex.md" : "claude.md";
        // The module name is the page's stem, and the path {"x"} puts the run one level down.
        ordered_json tree = bridge.run_module_agent(paths::splitext(page).first, graph, {"a.py::f"}, {"x"}, docs());
        // The bridge has put the caller's folder back after the run.
        EXPECT_EQ(paths::cwd(), elsewhere.path());
        // codex runs in the docs folder, claude in the repository.
        EXPECT_EQ(files::read_text(fake.file("cwd")), (provider == "codex" ? docs() : repo()) + "\n");
        ASSERT_TRUE(bridge.last_usage) << provider;
        // The returned tree is the one loaded from disk, still holding "core".
        EXPECT_TRUE(tree.contains("core"));
        auto lines = cap.messages(lorewick::krobridge::LOGGER_NAME);
        // The log line that states the delegation decision for this run, with its depth and token
        // count.
        EXPECT_THAT(lines, ::testing::Contains(HasSubstr(
                               "can delegate: False - is_complex_module: False - start_depth: 1 - num_tokens: ")));
        EXPECT_THAT(lines, ::testing::Contains(HasSubstr("completed via kro (turns=1, tool_calls=0)")));
        auto argv = fake.runs().back();
        if (provider == "codex") {
            // The codex command line carries a timeout pair for the run's own tool server, whose
            // name starts "lorewick_".
            EXPECT_THAT(argv, ::testing::Contains(::testing::MatchesRegex("mcp_servers\\.lorewick_.*\\.tool_timeout_sec=86400")));
        } else {
            // The claude command line allows the run's own tool server.
            EXPECT_THAT(argv, ::testing::Contains(::testing::StartsWith("mcp__lorewick_")));
            // A module run (of `generate`) may hand parts to sub-agents.
            auto tools = std::find(argv.begin(), argv.end(), "--tools");
            ASSERT_NE(tools, argv.end());
            ASSERT_NE(tools + 1, argv.end());
            EXPECT_THAT(*(tools + 1), HasSubstr("Task,Agent"));
        }
    }
}

TEST_F(KroBridgeRun, AFailedRunIsLoggedRaisedAndChangesNothing) {
    files::TempDir elsewhere("elsewhere");
    InFolder in(elsewhere.path());
    // Only the init event, then exit code 3 with "boom" on stderr, so the run fails.
    fake.events({claude_ok()[0]});
    fake.exit_code(3);
    fake.stderr_text("boom");
    KroBridge bridge(config());
    const std::string tree_text = files::read_text(tree_file());
    // The failure is raised as RuntimeError and leaves the folder, the usage and the saved tree as
    // they were, with an error line logged last.
    EXPECT_THROW(bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs()), common::RuntimeError);
    EXPECT_EQ(paths::cwd(), elsewhere.path());
    EXPECT_FALSE(bridge.last_usage);
    EXPECT_EQ(files::read_text(tree_file()), tree_text);
    auto lines = messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::StartsWith("Error processing module core via kro: "));

    // A run folder that cannot be entered: the agent never starts.
    Config c = config("codex");
    // A docs folder that does not exist fails with OSError before any program starts, so the run
    // count is unchanged.
    KroBridge codex(c);
    const auto runs = fake.runs().size();
    EXPECT_THROW(codex.run_module_agent("core", graph, {"a.py::f"}, {"core"}, paths::join(root.path(), "nope")),
                 common::OSError);
    EXPECT_EQ(fake.runs().size(), runs);
    EXPECT_EQ(paths::cwd(), elsewhere.path());
}

// With the default `require_tool_server_reached`, a run whose program reports success but never
// contacted its tool server still fails, and the reason is logged.
TEST_F(KroBridgeRun, ACodexRunWhoseProgramNeverReachedItsToolsFails) {
    fake.events(kCodexOk);
    KroBridge bridge(config("codex"));
    EXPECT_THROW(bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs()), common::RuntimeError);
    EXPECT_THAT(messages().back(), HasSubstr("could not reach its tool server"));
}

// Text that is not JSON fails with ValueError, and the file is left exactly as it was.
TEST_F(KroBridgeRun, ADamagedTreeIsNeverOverwritten) {
    files::write_atomic(tree_file(), "{ not json");
    KroBridge bridge(config());
    EXPECT_THROW(bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs()), common::ValueError);
    EXPECT_EQ(files::read_text(tree_file()), "{ not json");
    // Valid JSON that is not an object fails with TypeError instead.
    files::write_atomic(tree_file(), "[1]");
    EXPECT_THROW(bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs()), common::TypeError);

    // No tree at all: the run goes on and saves none.
    files::remove_file(tree_file());
    // Without a saved tree the run still goes ahead, returns null, and creates no tree file.
    fake.events(claude_ok());
    bridge.require_tool_server_reached = false;
    EXPECT_TRUE(bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs()).is_null());
    EXPECT_FALSE(files::exists(tree_file()));
}

// An in-process agent: it works through the kit it was given, as an agent
// program would through the kit's MCP server.
TEST_F(KroBridgeRun, ADelegatingModuleDocumentsItsSubModulesANestedRunDeeper) {
    // Records each run in the order it started: module name, and whether it may delegate.
    std::vector<std::pair<std::string, bool>> runs;  // (module, may delegate)
    auto runner = [&](const kro::agent::AgentOptions& options, const std::string&) {
        auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
        const auto& deps = kit->deps();
        runs.emplace_back(deps.current_module_name, kit->allow_subagent());
        // A claude module run works in the repository folder, nested runs included.
        EXPECT_EQ(paths::cwd(), repo());
        if (kit->allow_subagent()) {
            // Recording sub-modules names their components. Each document_sub_module then starts a
            // nested run inside this tool call, so "core" is listed before "part_a" and "part_b".
            kit->record_sub_modules(ordered_json{{"part_a", {"a.py::f"}}, {"part_b", {"b.py::g"}}});
            kit->document_sub_module("part_a");
            kit->document_sub_module("part_b");
            // Only recorded sub-modules can be documented; an unrecorded name is refused.
            EXPECT_THROW(kit->document_sub_module("part_c"), common::ValueError);
        } else {
            // In these nested runs allow_subagent is false, and documenting any sub-module is
            // refused.
            EXPECT_THROW(kit->document_sub_module("x"), common::ValueError);
        }
        // The page name is the module path joined by "/": core gives core.md, and part_a (path
        // core, part_a) gives core/part_a.md.
        std::string page;
        for (std::size_t i = 0; i < deps.path_to_current_module.size(); ++i)
            page += (i ? "/" : "") + deps.path_to_current_module[i];
        kit->write_page(page + ".md", "# " + deps.current_module_name + "\n");
        kro::models::Trajectory t;
        t.turns.emplace_back();
        return t;
    };
    Config c = config();
    c.max_depth = 2;
    KroBridge bridge(c, runner);
    bridge.require_tool_server_reached = false;
    ordered_json tree = bridge.run_module_agent("core", graph, {"a.py::f", "b.py::g"}, {"core"}, docs());
    // Exactly three runs, and only the top one was allowed to delegate.
    EXPECT_THAT(runs, ElementsAre(std::pair{std::string("core"), true}, std::pair{std::string("part_a"), false},
                                  std::pair{std::string("part_b"), false}));
    EXPECT_TRUE(files::is_file(paths::join(docs(), "core/part_a.md")));
    EXPECT_TRUE(files::is_file(paths::join(docs(), "core.md")));
    // The recorded sub-modules become children of "core" in the returned tree, and the saved file
    // equals it.
    EXPECT_EQ(tree["core"]["children"]["part_b"]["components"], ordered_json::array({"b.py::g"}));
    EXPECT_EQ(file_tree(), tree);
}

// Each run of a delegating module counts: the call's usage is the sum of
// its own run and its sub-module runs, and every run is listed with the
// module whose page it wrote.
TEST_F(KroBridgeRun, EveryRunOfADelegatingModuleReachesTheCallsUsage) {
    auto runner = [&](const kro::agent::AgentOptions& options, const std::string&) {
        auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
        const auto& deps = kit->deps();
        if (kit->allow_subagent()) {
            kit->record_sub_modules(ordered_json{{"part_a", {"a.py::f"}}, {"part_b", {"b.py::g"}}});
            kit->document_sub_module("part_a");
            kit->document_sub_module("part_b");
        }
        kit->write_page(common::join(deps.path_to_current_module, "/") + ".md", "# page\n");
        kro::models::Trajectory t;
        t.turns.emplace_back();
        // Each run reports 100 input tokens. The delegating run costs 1.0 and each sub-module
        // 0.25, so the call totals 300 tokens and 1.0 + 0.25 + 0.25 = 1.5.
        t.usage.input_tokens = 100;
        t.usage.cost_usd = kit->allow_subagent() ? 1.0 : 0.25;
        return t;
    };
    KroBridge bridge(config(), runner);
    bridge.require_tool_server_reached = false;
    bridge.run_module_agent("core", graph, {"a.py::f", "b.py::g"}, {"core"}, docs());
    ASSERT_TRUE(bridge.last_usage);
    EXPECT_EQ((*bridge.last_usage)["input_tokens"], 300);
    EXPECT_DOUBLE_EQ((*bridge.last_usage)["cost_usd"].get<double>(), 1.5);
    // Sub-module runs finish inside the parent's tool calls, so they are listed first and the
    // parent last.
    ASSERT_EQ(bridge.last_runs.size(), 3u);
    using Path = std::vector<std::string>;
    EXPECT_EQ(bridge.last_runs[0].module_path, (Path{"core", "part_a"}));
    EXPECT_EQ(bridge.last_runs[1].module_path, (Path{"core", "part_b"}));
    EXPECT_EQ(bridge.last_runs[2].module_path, (Path{"core"}));
    EXPECT_DOUBLE_EQ(bridge.last_runs[0].usage.cost_usd, 0.25);
    EXPECT_DOUBLE_EQ(bridge.last_runs[2].usage.cost_usd, 1.0);
    // The counters are the top run's own: 1 turn, not the 3 turns summed over all runs.
    EXPECT_EQ(bridge.last_counters->turns, 1);

    // A skipped module (its page exists) ran nothing.
    bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs());
    EXPECT_TRUE(bridge.last_runs.empty());
}

// A run that the usage limit stopped raises UsageLimitError with the wait
// the program named, for the module run, the update run and a nested
// sub-module run whose parent went on after its tool failed.
TEST_F(KroBridgeRun, AUsageLimitedRunRaisesWithTheMinutesToWait) {
    // The notice whose "90 minutes" becomes the wait reported by UsageLimitError.
    const std::string notice = "You have hit your usage limit. Your limit resets in 90 minutes.";
    // Names of modules whose run returns a usage-limited trajectory instead of doing any work.
    std::set<std::string> limited;
    auto runner = [&](const kro::agent::AgentOptions& options, const std::string&) {
        auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
        const std::string module = kit->deps().current_module_name;
        kro::models::Trajectory t;
        if (limited.count(module)) {
            // A single turn holding only the notice, marked as stopped by the usage limit.
            t.turns.push_back(kro::models::Turn{"go", {kro::models::TextBlock{notice}}, {}, 0});
            t.usage_limited = true;
            return t;
        }
        if (kit->allow_subagent()) {
            kit->record_sub_modules(ordered_json{{"part_a", {"a.py::f"}}});
            // The agent sees a failed tool and carries on.
            try {
                kit->document_sub_module("part_a");
            } catch (const std::exception&) {
            }
        }
        kit->write_page(common::join(kit->deps().path_to_current_module, "/") + ".md", "# page\n");
        t.turns.emplace_back();
        return t;
    };
    KroBridge bridge(config(), runner);
    bridge.require_tool_server_reached = false;
    // Returns the wait in minutes, or -1 when the call raised no UsageLimitError.
    auto minutes_of = [](const std::function<void()>& call) -> int64_t {
        try {
            call();
        } catch (const lorewick::backend::UsageLimitError& e) {
            return e.minutes();
        }
        return -1;
    };
    const std::string tree_before = files::read_text(tree_file());

    // A limited top run writes no page and lists no run.
    limited = {"core"};
    EXPECT_EQ(minutes_of([&] { bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs()); }), 90);
    EXPECT_FALSE(files::exists(paths::join(docs(), "core.md")));
    EXPECT_TRUE(bridge.last_runs.empty());

    // An update run needs only these paths and a name to reach its agent.
    lorewick::backend::LoreWickDeps deps;
    deps.absolute_docs_path = docs();
    deps.absolute_repo_path = repo();
    deps.current_module_name = "core";
    EXPECT_EQ(minutes_of([&] { bridge.run_update_agent("sys", "usr", deps); }), 90);

    // The sub-module is limited; the parent catches its failed tool, writes its page and finishes.
    // The call still raises the child's wait afterwards.
    limited = {"part_a"};
    EXPECT_EQ(minutes_of([&] { bridge.run_module_agent("core", graph, {"a.py::f", "b.py::g"}, {"core"}, docs()); }),
              90);
    // The parent's own run finished and counts.
    ASSERT_EQ(bridge.last_runs.size(), 1u);
    EXPECT_EQ(bridge.last_runs[0].module_name, "core");
    // The tree file has changed, because the sub-module the parent recorded was saved before the
    // child's run stopped.
    EXPECT_NE(files::read_text(tree_file()), tree_before);  // its recorded sub-module is kept

    limited.clear();
    // The page is removed so the run is not skipped; with no limit it returns normally.
    files::remove_file(paths::join(docs(), "core.md"));
    EXPECT_EQ(minutes_of([&] { bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs()); }), -1);
}

// A sub-module run runs inside a tool call, on a server thread that only
// ordinary errors may leave: its interruption reaches the parent's agent as
// a failed tool, and the parent's own run stops by the same request.
TEST_F(KroBridgeRun, AnInterruptedSubModuleRunFailsItsToolCall) {
    std::string tool_error;
    auto runner = [&](const kro::agent::AgentOptions& options, const std::string&) -> kro::models::Trajectory {
        auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
        // Each nested run is interrupted. The parent then stops the same way after its tool call
        // has failed.
        if (!kit->allow_subagent()) throw common::KeyboardInterrupt();
        kit->record_sub_modules(ordered_json{{"part_a", {"a.py::f"}}});
        try {
            // The kit turns the nested interruption into an ordinary error with this message.
            kit->document_sub_module("part_a");
        } catch (const std::exception& e) {
            tool_error = e.what();
        }
        throw common::KeyboardInterrupt();
    };
    KroBridge bridge(config(), runner);
    bridge.require_tool_server_reached = false;
    EXPECT_THROW(bridge.run_module_agent("core", graph, {"a.py::f", "b.py::g"}, {"core"}, docs()),
                 common::KeyboardInterrupt);
    // The call as a whole still ends in KeyboardInterrupt.
    EXPECT_EQ(tool_error, "The run of sub-module part_a was interrupted");
}

// A module run writes its own page, at the place its prompt names; every
// other page (a sub-module's, a sibling's, the overview) is refused as a
// tool error and stays as it was.
TEST_F(KroBridgeRun, AModuleRunWritesOnlyItsOwnPage) {
    // Each module's page, plus one page that belongs to no module.
    const std::vector<std::string> pages = {"core/inner.md", "core.md", "overview.md", "elsewhere.md"};
    auto runner = [&](const kro::agent::AgentOptions& options, const std::string& prompt) {
        auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
        const auto& path = kit->deps().path_to_current_module;
        // The own page follows the path's length: no path gives the overview, one name gives
        // core.md, two give core/inner.md.
        const std::string own = path.empty() ? "overview.md" : path.size() == 1 ? "core.md" : "core/inner.md";
        // The prompt names the page to write, in quotes.
        EXPECT_THAT(prompt, HasSubstr("to \"" + own + "\""));
        for (const auto& page : pages)
            if (page != own) {
                // Every page but the run's own is refused, the overview included.
                EXPECT_THROW(kit->write_page(page, "# hijacked\n"), common::ValueError) << own;
            }
        kit->write_page(own, "# " + own + "\n");
        kro::models::Trajectory t;
        t.turns.emplace_back();
        return t;
    };
    Config c = config();
    c.max_depth = 1;
    KroBridge bridge(c, runner);
    bridge.require_tool_server_reached = false;
    // Three runs: the leaf, its parent, and the overview (empty path). Each writes only its own
    // page.
    bridge.run_module_agent("inner", graph, {"b.py::g"}, {"core", "inner"}, docs());
    bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs());
    bridge.run_module_agent("repo", graph, {"a.py::f", "b.py::g"}, {}, docs());
    // Each page holds only what its owner wrote; every refused write left no trace.
    for (const auto& page : {"core/inner.md", "core.md", "overview.md"})
        EXPECT_EQ(files::read_text(paths::join(docs(), page)), std::string("# ") + page + "\n");
    // No run could create a page that belongs to no module.
    EXPECT_FALSE(files::exists(paths::join(docs(), "elsewhere.md")));
}

TEST_F(KroBridgeRun, AnInterruptionRestoresTheDirectoryAndLogsNoErrorLine) {
    files::TempDir elsewhere("elsewhere");
    InFolder in(elsewhere.path());
    auto runner = [&](const kro::agent::AgentOptions&, const std::string&) -> kro::models::Trajectory {
        // The interruption comes while the agent is working in the repository.
        EXPECT_EQ(paths::cwd(), repo());
        throw common::KeyboardInterrupt();
    };
    KroBridge bridge(config(), runner);
    EXPECT_THROW(bridge.run_module_agent("core", graph, {"a.py::f"}, {"core"}, docs()), common::KeyboardInterrupt);
    // The caller's folder is restored even when the run is interrupted.
    EXPECT_EQ(paths::cwd(), elsewhere.path());
    // An interruption is not logged as a failed run.
    for (const auto& line : messages()) EXPECT_THAT(line, ::testing::Not(HasSubstr("via kro")));
}

// ---- update run ---------------------------------------------------------------------------------

TEST_F(KroBridgeRun, UpdateRunRepliesAndFailsWithItsLine) {
    files::TempDir elsewhere("elsewhere");
    InFolder in(elsewhere.path());
    // An update run needs the paths and the module name; nothing else is filled in here.
    lorewick::backend::LoreWickDeps deps;
    deps.absolute_docs_path = docs();
    deps.absolute_repo_path = repo();
    deps.current_module_name = "core";
    fake.events(claude_ok());
    KroBridge bridge(config());
    // The reply carries the result text, a turn and tool-call count, the same usage that is stored
    // in `last_usage`, and the elapsed seconds.
    auto reply = bridge.run_update_agent("sys", "usr", deps);
    EXPECT_EQ(reply.text, "Page written.");
    EXPECT_EQ(reply.meta, (ordered_json{{"turns", 1}, {"tool_calls", 0}}));
    EXPECT_EQ(reply.usage, bridge.last_usage);
    EXPECT_GE(reply.seconds, 0.0);
    // An update runs in the repository folder.
    EXPECT_EQ(files::read_text(fake.file("cwd")), repo() + "\n");
    // `claude` is offered its readers only: no Task or Agent to delegate to.
    auto argv = fake.runs().back();
    auto tools = std::find(argv.begin(), argv.end(), "--tools");
    ASSERT_NE(tools, argv.end());
    ASSERT_NE(tools + 1, argv.end());
    // An exact match: readers only, in this order.
    EXPECT_EQ(*(tools + 1), "Read,Glob,Grep,LS,NotebookRead");

    KroBridge codex(config("codex"));
    // A docs folder that does not exist makes the codex update fail with FileNotFoundError, logged
    // with the module name, and the caller's folder is put back.
    deps.absolute_docs_path = paths::join(root.path(), "missing");
    EXPECT_THROW(codex.run_update_agent("sys", "usr", deps), common::FileNotFoundError);
    EXPECT_THAT(messages().back(), ::testing::StartsWith("Update agent for core failed via kro: "));
    EXPECT_EQ(paths::cwd(), elsewhere.path());
}

// An update edits pages: its agent is offered no tool that changes the
// module tree, and the kit runs none.
TEST_F(KroBridgeRun, AnUpdateRunIsOfferedNoToolThatChangesTheTree) {
    // The tree held in memory that the update's deps point at; it must end up unchanged and still
    // equal to the file.
    ordered_json tree = file_tree();
    bool ran = false;
    auto runner = [&](const kro::agent::AgentOptions& options, const std::string&) {
        auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
        // The tools that change the tree are not offered, while the page writer is.
        EXPECT_FALSE(kit->offers("record_sub_modules"));
        EXPECT_FALSE(kit->offers("document_sub_module"));
        EXPECT_TRUE(kit->offers("write_page"));
        // Calling a tree tool directly is refused as well, not only left unlisted.
        EXPECT_THROW(kit->record_sub_modules(ordered_json{{"x", {"a.py::f"}}}), common::ValueError);
        ran = true;
        kro::models::Trajectory t;
        t.turns.emplace_back();
        return t;
    };
    lorewick::backend::LoreWickDeps deps;
    deps.absolute_docs_path = docs();
    deps.absolute_repo_path = repo();
    deps.components = &graph;
    deps.path_to_current_module = {"core"};
    deps.current_module_name = "core";
    deps.module_tree = &tree;
    KroBridge bridge(config(), runner);
    bridge.require_tool_server_reached = false;
    bridge.run_update_agent("sys", "usr", deps);
    EXPECT_TRUE(ran);
    // The update changed neither the in-memory tree nor the saved file.
    EXPECT_EQ(tree, file_tree());
}

}  // namespace
