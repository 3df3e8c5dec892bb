// The opencode provider against a fake `opencode` (fake_opencode.sh) that
// prints given event lines and records how it was started.
#include "kro/providers/opencode.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/display.hpp"
#include "kro/providers/child_process.hpp"
#include "tests/kro/scoped_home.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/terminal.hpp"
#include "tests/support/time_limit.hpp"

namespace opencode_tests {

using namespace kro::providers::opencode;
using kro::models::ContentBlock;
using kro::models::MCPServer;
using kro::models::TextBlock;
using kro::models::ThinkingBlock;
using kro::models::ToolGroup;
using kro::models::ToolUse;
using common::ordered_json;

namespace {

// A fake opencode set up like the other fakes, plus a tmp folder that TMPDIR points at. Temporary
// files the provider makes then land where temp_files() can list them. The argument record here is
// NUL-separated rather than line-separated.
class FakeOpencode {
public:
    FakeOpencode() {
        const std::string script =
            common::paths::join({LOREWICK_TESTS_DIR, "kro", "providers", "fake_opencode.sh"});
        common::files::make_dirs(bin());
        if (::symlink(script.c_str(), common::paths::join(bin(), "opencode").c_str()) != 0) std::abort();
        common::files::make_dirs(dir());
        common::files::make_dirs(tmp());
        kro::display::set_global_display(nullptr);
    }
    ~FakeOpencode() { kro::display::detail::reset_global_display(); }

    std::string bin() const { return common::paths::join(root_.path(), "bin"); }
    std::string dir() const { return common::paths::join(root_.path(), "run"); }
    std::string tmp() const { return common::paths::join(root_.path(), "tmp"); }
    std::string file(const std::string& name) const { return common::paths::join(dir(), name); }
    // The full path of the link. Recorded runs start with it, so the provider passes the path it
    // resolved from PATH as argv[0], not the bare name.
    std::string program() const { return common::paths::join(bin(), "opencode"); }

    void events(const std::vector<std::string>& lines) const {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        raw_events(text);
    }
    // Writes the bytes unchanged. Tests of line endings, invalid UTF-8 and blank lines need this,
    // where events() adds "\n" after every line.
    void raw_events(const std::string& bytes) const { common::files::write_atomic(file("events"), bytes); }
    // Control files such as "hang", "exit" or "stderr". For a flag file the empty default text is
    // enough, because only its presence counts.
    void put(const std::string& name, const std::string& text = "") const {
        common::files::write_atomic(file(name), text);
    }
    std::string read(const std::string& name) const {
        return common::files::exists(file(name)) ? common::files::read_bytes(file(name)) : "";
    }
    // Each argument in "argv" ends with '\0' and "--end--" closes a run, so arguments that hold
    // newlines ("S\n\nM") come back whole. Example: "a\0b\0--end--\0" gives [[a, b]].
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> out(1);
        const std::string all = read("argv");
        std::size_t start = 0;
        // Bytes after the last NUL are ignored, so a run the fake was still writing adds no
        // partial argument.
        for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
            std::string arg = all.substr(start, nul - start);
            if (arg == "--end--")
                out.emplace_back();
            else
                out.back().push_back(arg);
        }
        // Drops the empty vector opened by the last "--end--". With no "argv" file, read() gives
        // "", and this leaves an empty list.
        out.pop_back();
        return out;
    }
    // Entry names in the TMPDIR folder. The config tests count these to see whether a private run
    // folder was made or removed.
    std::vector<std::string> temp_files() const { return common::files::list_dir(tmp()); }

private:
    common::files::TempDir root_{"kro-fake-opencode"};
    test_support::ScopedEnv path_{"PATH", bin() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    test_support::ScopedEnv fake_dir_{"FAKE_DIR", dir()};
    // TMPDIR is redirected so that config and prompt files made by the code under test are visible
    // to this fixture and are removed with it.
    test_support::ScopedEnv tmpdir_{"TMPDIR", tmp()};
    // Scoped with no value, so a value in the test environment cannot reach what the fake records
    // as "content".
    test_support::ScopedEnv content_{"OPENCODE_CONFIG_CONTENT", std::nullopt};
};

// A command-based server. In the config document it becomes "type": "local" with the command
// followed by args.
MCPServer local(const std::string& name, const std::string& command, std::vector<std::string> args = {}) {
    MCPServer s;
    s.name = name;
    s.command = command;
    s.args = std::move(args);
    return s;
}

// One turn of output. It holds a step with reasoning, text and a completed tool call, then a blank
// line, a non-JSON line, text under another session id, and a second step_finish. Tests read from
// it the usage sums, that bad lines are skipped, and that the first session id is kept.
const std::vector<std::string> kToolTurn = {
    R"({"type":"step_start","timestamp":1,"sessionID":"ses_abc","part":{"type":"step-start"}})",
    R"({"type":"reasoning","sessionID":"ses_abc","part":{"text":"I should call the echo tool."}})",
    R"({"type":"text","sessionID":"ses_abc","part":{"text":"Calling echo now."}})",
    R"({"type":"tool_use","sessionID":"ses_abc","part":{"type":"tool","tool":"echo_echo","callID":"c1","state":{"status":"completed","input":{"text":"hi"},"output":"echo: hi"}}})",
    R"({"type":"step_finish","sessionID":"ses_abc","part":{"reason":"tool-calls","cost":0.01,"tokens":{"input":100,"output":20,"reasoning":5,"cache":{"read":40,"write":3}}}})",
    "",
    "not json at all",
    R"({"type":"text","sessionID":"ses_other","part":{"text":"DONE"}})",
    R"({"type":"step_finish","part":{"cost":0,"tokens":{"input":10,"output":2,"cache":{"read":0,"write":0}}}})",
};

}  // namespace

// --- usage limits and tables ------------------------------------------------------------

TEST(OpencodeUsageLimit, Table) {
    // Each number is the seconds after "retry after" divided by 60, plus one: 90 gives 1+1 = 2, 59
    // gives 0+1 = 1, 3600 gives 61. Text with the limit but no readable count gives 60. Only the
    // first count is used (120 gives 3). Non-ASCII digits are read, and a count past int64 is
    // clamped before dividing. Text without "usage limit" spelled with a space, including a plain
    // rate limit, gives no value.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"Usage limit reached. Retry after 90 seconds", 2},
        {"usage limit reached, retry-after: 30", 1},
        {"USAGE LIMIT; Retry-After: 3600", 61},
        {"usage limit reached, retry after 0", 1},
        {"usage limit reached, retry after 59", 1},
        {"usage limit reached, retry after 60", 2},
        {"FreeUsageLimitError: upstream quota exhausted", 60},
        {"usage limit reached, retry in 5 minutes", 60},
        {"usage-limit reached, retry after 90", std::nullopt},
        {"rate limit exceeded, retry after 90", std::nullopt},
        {"", std::nullopt},
        {"usage limit retryafter:90", 2},
        {"usage limit, retry after-90", 60},
        {"usage limit: retry after 120, retry after 600", 3},
        {"usage limit, retry after \u0669\u0660", 2},  // Arabic-Indic 90
        {"usage limit, retry after 99999999999999999999999999", INT64_MAX / 60 + 1},
    };
    // The text is streamed on failure, so a broken row can be told apart from the others.
    for (const auto& [text, want] : cases) EXPECT_EQ(detect_opencode_usage_limit(text), want) << text;
}

TEST(OpencodeProvider, ToolRestrictionsAndProbeOptions) {
    OpencodeProvider p;
    // ALL, and the union of all five groups below, both yield no restriction object at all.
    EXPECT_EQ(p.resolve_tool_restrictions(ToolGroup::ALL), ordered_json::object());
    // READER keeps read, glob and grep, and switches off the six tools that write, run or reach
    // out.
    EXPECT_EQ(p.resolve_tool_restrictions(ToolGroup::READER).dump(),
              R"({"disabled_tools":["edit","write","bash","webfetch","websearch","task"]})");
    EXPECT_EQ(p.resolve_tool_restrictions(ToolGroup::READER | ToolGroup::WRITER | ToolGroup::EXEC | ToolGroup::WEB |
                                          ToolGroup::PARALLEL),
              ordered_json::object());
    // INTERACTION switches off all nine tools. The limit probe uses this same set, so a probe run
    // cannot act.
    const std::string nine = R"({"disabled_tools":["read","glob","grep","edit","write","bash","webfetch","websearch","task"]})";
    EXPECT_EQ(p.resolve_tool_restrictions(ToolGroup::INTERACTION).dump(), nine);
    EXPECT_EQ(p._limit_probe_kwargs().dump(), nine);
    // FAIL is reached only if no exception is thrown. The message is checked exactly, em dash
    // included.
    try {
        p.resolve_tool_restrictions(ToolGroup{});
        FAIL();
    } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), "ToolGroup must not be empty \u2014 at least one group is required.");
    }
    EXPECT_EQ(p.name(), "opencode");
    EXPECT_EQ(p.binary_name(), "opencode");
}

// --- program lookup -----------------------------------------------------------------------

TEST(OpencodeLookup, PathWinsThenFallbacksThenBareName) {
    FakeOpencode fake;
    // The home install place is fixed by the first lookup of the process.
    kro_test::ScopedHome home;
    const std::string home_program = common::paths::join({home.path(), ".opencode", "bin", "opencode"});
    // The fallback list is computed once per process. Its home entry matches this ScopedHome only
    // if this was the first lookup, so the install checks run only then.
    const bool first_lookup = detail::OPENCODE_FALLBACKS()[0] == home_program;
    if (first_lookup) {
        // PATH holds only the empty tmp folder, so only the fallback places can match.
        test_support::ScopedEnv no_path("PATH", fake.tmp());
        common::files::make_dirs(home_program);  // a folder is no program
        EXPECT_NE(detail::resolve_opencode_path(), home_program);
        common::files::remove_dir(home_program);
        common::files::write_atomic(home_program, "#!/bin/sh\n");
        ::chmod(home_program.c_str(), 0644);  // nor a file we may not run
        // The lookup needs a regular file with execute permission. A folder or a 0644 file at the
        // home place is passed over, and only the 0755 file is taken.
        EXPECT_NE(detail::resolve_opencode_path(), home_program);
        ::chmod(home_program.c_str(), 0755);
        EXPECT_EQ(detail::resolve_opencode_path(), home_program);
        EXPECT_EQ(OpencodeProvider().find_binary(), home_program);
    }
    {
        // Another home does not move the first fallback: it stays whatever the first lookup fixed.
        kro_test::ScopedHome other;
        EXPECT_EQ(detail::OPENCODE_FALLBACKS()[0] == home_program, first_lookup);
    }
    OpencodeProvider p;
    // With the fake first on PATH, PATH wins over every fallback.
    EXPECT_EQ(p.find_binary(), fake.program());
    EXPECT_EQ(detail::find_opencode_binary(), fake.program());
    test_support::ScopedEnv empty_path("PATH", fake.tmp());
    // The machine may have a real opencode at a fallback place, so the not-found checks run only
    // when none is installed and executable.
    bool fallback_installed = false;
    for (const auto& f : detail::OPENCODE_FALLBACKS())
        fallback_installed |= common::files::is_file(f) && ::access(f.c_str(), X_OK) == 0;
    if (!fallback_installed) {
        EXPECT_EQ(p.find_binary(), std::nullopt);
        // The two lookups differ when nothing is found: find_binary reports none, while
        // find_opencode_binary falls back to the bare name.
        EXPECT_EQ(detail::find_opencode_binary(), "opencode");
    }
    EXPECT_EQ(detail::OPENCODE_FALLBACKS().size(), 3u);
    EXPECT_EQ(detail::OPENCODE_FALLBACKS()[1], "/usr/local/bin/opencode");
}

// --- configuration file --------------------------------------------------------------------

TEST(OpencodeConfig, DocumentBytes) {
    // Server a has both a url and a command. It is written as remote, and the command is dropped.
    MCPServer a;
    a.name = "a";
    a.url = "http://h/mcp";
    a.command = "ignored";
    MCPServer b = local("b", "x");
    MCPServer c = local("c", "y", {"--flag"});
    c.env.insert_or_assign("K", "\u00e9");
    // A second server named b replaces the first one's command with z but keeps b's place after a,
    // so later duplicates win.
    MCPServer b2 = local("b", "z");
    EXPECT_EQ(detail::config_document({a, b, c, b2}, {"bash"}),
              R"({"$schema": "https://opencode.ai/config.json", "mcp": {"a": {"type": "remote", "url": "http://h/mcp"}, )"
              R"("b": {"type": "local", "command": ["z"]}, "c": {"type": "local", "command": ["y", "--flag"], )"
              R"("environment": {"K": "\u00e9"}}}, "tools": {"bash": false}})");
    MCPServer kit;
    kit.name = "kit";
    kit.url = "http://127.0.0.1:9/mcp";
    kit.headers.insert_or_assign("Authorization", "Bearer t0k");
    // Headers are written only for remote servers, after the url.
    EXPECT_EQ(detail::config_document({kit}, {}),
              R"({"$schema": "https://opencode.ai/config.json", "mcp": {"kit": {"type": "remote", )"
              R"("url": "http://127.0.0.1:9/mcp", "headers": {"Authorization": "Bearer t0k"}}}})");
    // With no servers the "mcp" key is left out entirely.
    EXPECT_EQ(detail::config_document({}, {"bash"}),
              R"({"$schema": "https://opencode.ai/config.json", "tools": {"bash": false}})");
    // config_content merges the tool switches into an existing JSON text. With none given it is
    // just the tools object.
    EXPECT_EQ(detail::config_content(std::nullopt, {"bash"}), R"({"tools": {"bash": false}})");
    // Other keys such as "model" and other tool entries survive; bash is forced to false even
    // where the given content had it true.
    EXPECT_EQ(detail::config_content(R"({"model": "m", "tools": {"read": false, "bash": true}})", {"bash"}),
              R"({"model": "m", "tools": {"read": false, "bash": false}})");
}

TEST(OpencodeConfig, FileModeNameLifetimeAndToolsAboveProjectFiles) {
    FakeOpencode fake;
    fake.events({R"({"type":"text","sessionID":"ses_1","part":{"text":"ok"}})"});
    {
        // No servers and no disabled tools: no file, no content and no temp folder are made.
        OpencodeSession none({});
        none.send("hi");
        EXPECT_EQ(fake.read("config.path"), "");
        EXPECT_EQ(fake.read("content"), "");
        EXPECT_TRUE(fake.temp_files().empty());
    }
    // Arguments are the servers, then model, system prompt, session id and reasoning (all none
    // here), then the tools to switch off.
    OpencodeSession session({local("echo", "python3", {"srv.py"})}, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, std::vector<std::string>{"bash"});
    session.send("one");
    // The fake records the config path it was handed, which ties the file on disk to this session.
    const std::string path = fake.read("config.path");
    // The file holds the servers' tokens: private, in a private run folder
    // that a killed run leaves to the next run's sweep.
    ASSERT_EQ(fake.temp_files().size(), 1u);
    const std::string folder = fake.temp_files()[0];
    // The shared prefix is what lets a later run find and sweep folders left by killed runs.
    EXPECT_TRUE(folder.starts_with(detail::CONFIG_FOLDER_PREFIX)) << folder;
    EXPECT_EQ(common::paths::dirname(path), common::paths::join(fake.tmp(), folder));
    struct stat st {};
    ASSERT_EQ(::stat(common::paths::dirname(path).c_str(), &st), 0);
    // Only the owner may enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string name = common::paths::basename(path);
    // "kro_opencode_" is 13 characters and ".json" is 5, so a size over 18 requires at least one
    // character of unique name between them.
    EXPECT_TRUE(name.rfind("kro_opencode_", 0) == 0 && name.size() > 18 && name.substr(name.size() - 5) == ".json");
    // The fake records the file mode as it saw it, so 600 means owner read and write only.
    EXPECT_EQ(fake.read("config.mode"), "600\n");
    EXPECT_EQ(fake.read("config"), detail::config_document({local("echo", "python3", {"srv.py"})}, {"bash"}));
    // The server definitions and their tokens stay in the private file. Only the tool switches
    // travel in the environment content.
    EXPECT_EQ(fake.read("content"), R"({"tools": {"bash": false}})");

    session.send("two");
    // A later send reuses the same file and folder rather than making one per send.
    EXPECT_EQ(fake.read("config.path"), path);
    EXPECT_EQ(fake.temp_files().size(), 1u);

    // A cleaner removed it: the next send writes it again.
    common::files::remove_file(path);
    session.send("three");
    // The rewritten file has the same document, still in the single private folder.
    EXPECT_EQ(fake.read("config"), detail::config_document({local("echo", "python3", {"srv.py"})}, {"bash"}));
    EXPECT_EQ(fake.temp_files().size(), 1u);

    session.end();
    // end() removes the folder and clears the stored path. A second end() then finds nothing to
    // do.
    EXPECT_TRUE(fake.temp_files().empty());
    EXPECT_EQ(session._config_path_value(), std::nullopt);
    session.end();  // harmless

    {
        // A session dropped without end() still removes its folder when destroyed.
        OpencodeSession dropped({local("echo", "python3")});
        dropped.send("x");
        EXPECT_EQ(fake.temp_files().size(), 1u);
    }
    EXPECT_TRUE(fake.temp_files().empty());
}

// Here the file vanished from outside before end(). end() still returns normally, but the stored
// path keeps its old value, unlike the cleared path after a normal end.
TEST(OpencodeConfig, EndAfterOutsideRemovalKeepsThePath) {
    FakeOpencode fake;
    OpencodeSession session({local("echo", "python3")});
    auto path = session._ensure_config();
    ASSERT_TRUE(path);
    common::files::remove_file(*path);
    session.end();
    EXPECT_EQ(session._config_path_value(), path);
}

// --- command lines and sends --------------------------------------------------------------

TEST(OpencodeSend, CommandLinesSystemPromptAndResume) {
    FakeOpencode fake;
    fake.events(kToolTurn);
    OpencodeSession plain({});
    // The prompt follows "--", so text that looks like an option reaches the program as the
    // message.
    plain.send("-s ses_evil");
    // Arguments are model, system prompt, library session id and reasoning. Reasoning is passed as
    // --variant.
    OpencodeSession full({}, "local/m", "S", "lib-1", "high");
    full.send("M");
    full.send("--version please");
    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 3u);
    const std::string p = fake.program();
    EXPECT_EQ(runs[0], (std::vector<std::string>{p, "run", "--format", "json", "--dangerously-skip-permissions",
                                                 "--thinking", "--", "-s ses_evil"}));
    EXPECT_EQ(runs[1], (std::vector<std::string>{p, "run", "--format", "json", "--dangerously-skip-permissions",
                                                 "--model", "local/m", "--variant", "high", "--thinking", "--",
                                                 "S\n\nM"}));
    EXPECT_EQ(runs[2], (std::vector<std::string>{p, "run", "--format", "json", "--dangerously-skip-permissions",
                                                 "--session", "ses_abc", "--model", "local/m", "--variant", "high",
                                                 "--thinking", "--", "--version please"}));
    EXPECT_EQ(fake.read("stdin"), "");
    // resume_key is the id opencode reported, while session_id stays the library id given at
    // construction.
    EXPECT_EQ(full.resume_key(), "ses_abc");
    EXPECT_EQ(full.session_id(), "lib-1");
    EXPECT_EQ(full.trajectory().metadata.find("opencode_session_id") != nullptr, true);
}

// A 200 KiB prompt is too long for one argument. The command line then ends at --thinking with no
// "--" or prompt, and the prompt goes on standard input instead.
TEST(OpencodeSend, PromptTooLongForOneArgumentGoesOnStandardInput) {
    FakeOpencode fake;
    fake.events({R"({"type":"text","part":{"text":"ok"}})"});
    OpencodeSession session({});
    const std::string big(200 * 1024, 'x');
    session.send(big);
    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].back(), "--thinking");
    EXPECT_EQ(fake.read("stdin"), big);
    EXPECT_TRUE(fake.temp_files().empty());  // the prompt file went once opened
}

TEST(OpencodeSend, TurnUsageCostRawOutputAndStepCallback) {
    FakeOpencode fake;
    kro_test::ScopedHome home;
    // At this table price, the 10 input tokens of a step with a reported cost of 0 come to 10.0.
    home.write_config(R"({"pricing": {"opencode": {"priced-model": {"input": 1000000, "cached_input": 0, "output": 0}}}})");
    fake.events(kToolTurn);
    OpencodeSession session({}, "priced-model");
    int calls = 0;
    session.set_step_callback([&](const std::vector<ContentBlock>& blocks) {
        ++calls;
        EXPECT_FALSE(blocks.empty());
    });
    auto turn = session.send("go");
    // Four blocks: reasoning, text, tool call, and the "DONE" text. The DONE line is still read
    // even though it carries another session id.
    ASSERT_EQ(turn.output.size(), 4u);
    EXPECT_EQ(std::get<ThinkingBlock>(turn.output[0]).text, "I should call the echo tool.");
    EXPECT_EQ(std::get<TextBlock>(turn.output[1]).text, "Calling echo now.");
    const auto& tool = std::get<ToolUse>(turn.output[2]);
    EXPECT_EQ(tool.id, "c1");
    EXPECT_EQ(tool.name, "echo_echo");
    EXPECT_EQ(tool.arguments.dump(), R"({"text":"hi"})");
    EXPECT_EQ(tool.output, "echo: hi");
    // result() is the last text block.
    EXPECT_EQ(turn.result(), "DONE");
    // Usage sums over both steps. Input is 100+10 = 110, output adds reasoning tokens (20+5+2 =
    // 27), and the cache counts come from the first step only.
    EXPECT_EQ(turn.usage.input_tokens, 110);
    EXPECT_EQ(turn.usage.output_tokens, 27);
    EXPECT_EQ(turn.usage.cache_read_tokens, 40);
    EXPECT_EQ(turn.usage.cache_write_tokens, 3);
    EXPECT_DOUBLE_EQ(turn.usage.cost_usd, 10.01);  // the reported 0.01, and the second step priced at 10 input tokens
    // The first step_start makes no block, so there is no call yet. Then reasoning, text,
    // tool_use, step_finish, text and step_finish give six.
    EXPECT_EQ(calls, 6);  // every event once blocks exist, none for blank or non-JSON lines
    // Raw output keeps every line, blank and non-JSON ones included, joined by "\n" with no
    // trailing newline.
    EXPECT_EQ(session.last_raw_output(), common::join(kToolTurn, "\n"));
    EXPECT_EQ(session.resume_key(), "ses_abc");  // the first id stays
    // completed_at stays empty until end() closes the trajectory.
    EXPECT_EQ(session.trajectory().completed_at, "");
    auto t = session.end();
    EXPECT_EQ(t.agent, "opencode");
    EXPECT_FALSE(t.completed_at.empty());
    EXPECT_FALSE(t.usage_limited);
    EXPECT_EQ(t.turns.size(), 1u);
    EXPECT_EQ(t.usage, turn.usage);
    EXPECT_EQ(*t.metadata.find("opencode_session_id"), "ses_abc");
}

TEST(OpencodeSend, LineEndsAndNonObjectLines) {
    FakeOpencode fake;
    // "\r\n" and a lone "\r" each end a line. "42" and "[1]" parse as JSON but are not objects, so
    // they add no block.
    fake.raw_events("{\"type\":\"text\",\"part\":{\"text\":\"a\"}}\r\n42\r[1]\r{\"type\":\"text\",\"part\":{\"text\":\"b\"}}\n");
    OpencodeSession session({});
    auto turn = session.send("x");
    ASSERT_EQ(turn.output.size(), 2u);
    // Raw output is the lines rejoined with "\n", whatever line ends came in.
    EXPECT_EQ(session.last_raw_output(), "{\"type\":\"text\",\"part\":{\"text\":\"a\"}}\n42\n[1]\n{\"type\":\"text\",\"part\":{\"text\":\"b\"}}");
}

TEST(OpencodeSend, FailurePaths) {
    FakeOpencode fake;
    OpencodeSession session({}, std::nullopt, "SYS");
    {
        // With no opencode on PATH and none at a fallback place, send throws the fixed not-found
        // message.
        test_support::ScopedEnv no_path("PATH", fake.tmp());
        bool fallback_installed = false;
        for (const auto& f : detail::OPENCODE_FALLBACKS()) fallback_installed |= common::files::is_file(f);
        if (!fallback_installed) {
            try {
                session.send("m");
                FAIL();
            } catch (const common::RuntimeError& e) {
                EXPECT_EQ(e.what(), std::string(kro::providers::opencode::NOT_FOUND_MESSAGE));
            }
        }
    }
    // Exit code without a line: the whole standard error, after much of it.
    const std::string lots(1 << 20, 'e');
    fake.put("stderr", lots + "boom");
    fake.put("exit", "3");
    try {
        session.send("m");
        FAIL();
    } catch (const common::RuntimeError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("opencode CLI exited with code 3: ", 0), 0u);
        EXPECT_EQ(what.substr(what.size() - 4), "boom");
    }
    // A failed send leaves no raw output behind.
    EXPECT_EQ(session.last_raw_output(), "");
    // A blank line is output: exit 1 after it is a turn, and much standard
    // error before the events does not stall the read.
    fake.raw_events("\n");
    fake.put("exit", "1");
    // A nonzero exit after at least one line is taken as a turn, here with no blocks.
    auto turn = session.send("m");
    EXPECT_TRUE(turn.output.empty());
    // Failed sends left the first turn to the one that worked.
    auto runs = fake.runs();
    EXPECT_EQ(runs.back().back(), "SYS\n\nm");
    // Once a send has succeeded, later sends carry the bare message without the system prompt.
    session.send("again");
    EXPECT_EQ(fake.runs().back().back(), "again");
}

TEST(OpencodeSend, FailureMidStreamStopsAndReapsTheChild) {
    FakeOpencode fake;
    // The fake hangs after its events, so the send has to stop the child itself.
    fake.put("hang");
    // Invalid UTF-8 inside a text event, and an error event: each makes send throw mid-stream.
    for (const std::string& bytes : {std::string("{\"type\":\"text\",\"part\":{\"text\":\"\xff\"}}\n"),
                                    std::string("{\"type\":\"error\",\"sessionID\":\"ses_e\",\"error\":{\"name\":\"Boom\"}}\n")}) {
        fake.raw_events(bytes);
        OpencodeSession session({});
        EXPECT_THROW(session.send("m"), std::exception);
        const pid_t pid = std::stoi(fake.read("pid"));
        // kill with signal 0 also succeeds on an unreaped zombie, so failure here shows the child
        // was both stopped and waited for.
        EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
        EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
    }
}

TEST(OpencodeSend, ExitHookKillsARunningChild) {
    FakeOpencode fake;
    fake.put("hang");
    fake.events({R"({"type":"step_start","sessionID":"ses_x"})"});
    // The forked process runs a send on a detached thread and calls exit while the fake still
    // hangs. The parent then checks that the exit path ended the fake.
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        std::thread([] {
            OpencodeSession session({});
            try {
                session.send("m");
            } catch (...) {
            }
        }).detach();
        while (!common::files::exists(common::paths::join(std::getenv("FAKE_DIR"), "pid"))) ::usleep(10000);
        ::usleep(100000);
        std::exit(0);
    }
    int status = 0;
    ::waitpid(host, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    const pid_t pid = std::stoi(fake.read("pid"));
    // Polls up to 100 times at 20 ms, about two seconds, for the process to disappear.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(20000);
    EXPECT_NE(::kill(pid, 0), 0);
}

// --- the event mapper ------------------------------------------------------------------------

namespace {

// Feeds single parsed events straight to the reader, with no process and no sink. The return value
// is the step usage, if any.
struct Mapped {
    kro::providers::opencode::OpencodeReader reader{std::nullopt, std::nullopt};
    std::optional<kro::models::UsageStats> feed(const std::string& event) {
        return reader.read_event(ordered_json::parse(event), kro::providers::event_reader::no_sink());
    }
};

}  // namespace

TEST(OpencodeEvents, TextReasoningAndSessionId) {
    Mapped m;
    // An empty id and a non-string id are both ignored. The first real id, ses_1, is kept, and
    // ses_2 later does not replace it.
    m.feed(R"({"type":"step_start","sessionID":""})");
    EXPECT_EQ(m.reader.session_id(), std::nullopt);
    m.feed(R"({"type":"whatever","sessionID":7})");
    EXPECT_EQ(m.reader.session_id(), std::nullopt);
    m.feed(R"({"type":"step_start","sessionID":"ses_1"})");
    // text events without part text add no block, and neither does an event without a type.
    m.feed(R"({"type":"text","sessionID":"ses_2","part":{}})");
    m.feed(R"({"type":"text"})");
    m.feed(R"({"type":"text","part":{"text":"a"}})");
    m.feed(R"({"type":"text","part":{"text":"b"}})");
    // Of the two reasoning events with empty text, only one yields the placeholder block.
    // Reasoning with its own text keeps that text even beside encrypted content.
    m.feed(R"({"type":"reasoning","part":{"text":"","metadata":{"x":"t","o":{"reasoningEncryptedContent":""}}}})");
    m.feed(R"({"type":"reasoning","part":{"text":"","metadata":{"x":"t"}}})");
    m.feed(R"({"type":"reasoning","part":{"text":"own","metadata":{"o":{"reasoningEncryptedContent":"z"}}}})");
    m.feed(R"({"part":{"text":"no type"}})");
    EXPECT_EQ(m.reader.session_id(), "ses_1");
    EXPECT_EQ(m.reader.blocks(), (std::vector<ContentBlock>{TextBlock{"a"}, TextBlock{"b"},
                                                         ThinkingBlock{"[encrypted reasoning]"}, ThinkingBlock{"own"}}));
    // A part that is present but null is a type error rather than a skipped event.
    EXPECT_THROW(m.feed(R"({"type":"text","part":null})"), common::TypeError);
}

TEST(OpencodeEvents, ToolCalls) {
    Mapped m;
    // Parts whose type is not "tool" are ignored.
    m.feed(R"({"type":"tool_use","part":{"type":"other","callID":"z"}})");
    m.feed(R"({"type":"tool_use","part":{"type":"tool","callID":"c","tool":"bash","state":{}}})");
    // Events with the same callID update one block. The name and arguments set first are kept,
    // while later status and output are merged in.
    m.feed(R"({"type":"tool_use","part":{"type":"tool","callID":"c","tool":"x","state":{"input":{"a":1}}}})");
    m.feed(R"({"type":"tool_use","part":{"type":"tool","callID":"c","state":{"status":"completed","output":"done"}}})");
    m.feed(R"({"type":"tool_use","part":{"type":"tool","callID":"1","state":{"output":{"k":"\u00e9"}}}})");
    // A numeric callID 1 shows as "1" yet starts its own block, separate from the string "1".
    m.feed(R"({"type":"tool_use","part":{"type":"tool","callID":1}})");
    // An empty callID falls back to part.id. Parts with neither get generated ids that differ from
    // each other.
    m.feed(R"({"type":"tool_use","part":{"type":"tool","callID":"","id":"by-id"}})");
    m.feed(R"({"type":"tool_use","part":{"type":"tool"}})");
    m.feed(R"({"type":"tool_use","part":{"type":"tool"}})");
    ASSERT_EQ(m.reader.blocks().size(), 6u);
    const auto& c = std::get<ToolUse>(m.reader.blocks()[0]);
    EXPECT_EQ(c.name, "bash");
    EXPECT_EQ(c.arguments, ordered_json::object());
    EXPECT_EQ(c.output, "done");
    EXPECT_FALSE(c.is_error);
    EXPECT_EQ(std::get<ToolUse>(m.reader.blocks()[1]).output, R"({"k": "\u00e9"})");
    EXPECT_EQ(std::get<ToolUse>(m.reader.blocks()[1]).name, "tool");
    EXPECT_EQ(std::get<ToolUse>(m.reader.blocks()[2]).id, "1");  // the number 1: a call of its own
    EXPECT_EQ(std::get<ToolUse>(m.reader.blocks()[3]).id, "by-id");
    EXPECT_NE(std::get<ToolUse>(m.reader.blocks()[4]).id, std::get<ToolUse>(m.reader.blocks()[5]).id);

    // Tool error text comes from error.message, or else from the dumped error object. Null gives a
    // fixed message, and a string is used as is.
    const std::vector<std::pair<std::string, std::string>> errors = {
        {R"({"message":"bad"})", "bad"},
        {R"({"code":1})", R"({"code": 1})"},
        {R"({})", "{}"},
        {R"(null)", "tool call failed"},
        {R"("text error")", "text error"},
    };
    for (const auto& [err, want] : errors) {
        Mapped e;
        e.feed(R"({"type":"tool_use","part":{"type":"tool","callID":"c","state":{"status":"error","error":)" + err + "}}}");
        const auto& tool = std::get<ToolUse>(e.reader.blocks()[0]);
        EXPECT_EQ(tool.output, want) << err;
        EXPECT_TRUE(tool.is_error);
        // A later completed state for the same call clears the error flag.
        e.feed(R"({"type":"tool_use","part":{"type":"tool","callID":"c","state":{"status":"completed","output":"ok"}}})");
        EXPECT_FALSE(std::get<ToolUse>(e.reader.blocks()[0]).is_error);
    }
    Mapped kept;
    // An error status with output but no error keeps that output.
    kept.feed(R"({"type":"tool_use","part":{"type":"tool","callID":"c","state":{"status":"error","output":"partial"}}})");
    EXPECT_EQ(std::get<ToolUse>(kept.reader.blocks()[0]).output, "partial");
}

TEST(OpencodeEvents, StepUsage) {
    Mapped m;
    auto u = m.feed(R"({"type":"step_finish","part":{"cost":0.01,"tokens":{"input":100,"output":20,"reasoning":5,"cache":{"read":40,"write":3}}}})");
    ASSERT_TRUE(u);
    // Output counts reasoning too (20+5 = 25); the fields are input, output, cache read, cache
    // write and cost.
    EXPECT_EQ(*u, (kro::models::UsageStats{100, 25, 40, 3, 0.01, {}}));
    // A step_finish without part gives all zeros.
    EXPECT_EQ(*m.feed(R"({"type":"step_finish"})"), kro::models::UsageStats{});
    // String, fractional and boolean counts are coerced, giving 7 and 3 here, and the cost "0.5"
    // is read as a number.
    EXPECT_EQ(*m.feed(R"({"type":"step_finish","part":{"cost":"0.5","tokens":{"input":"7","output":2.9,"reasoning":true}}})"),
              (kro::models::UsageStats{7, 3, 0, 0, 0.5, {}}));
    // Unparsable text is a value error. Arrays and a non-object tokens field are type errors.
    EXPECT_THROW(m.feed(R"({"type":"step_finish","part":{"tokens":{"input":"seven"}}})"), common::ValueError);
    EXPECT_THROW(m.feed(R"({"type":"step_finish","part":{"tokens":{"input":[1]}}})"), common::TypeError);
    EXPECT_THROW(m.feed(R"({"type":"step_finish","part":{"tokens":5}})"), common::TypeError);
    EXPECT_EQ(m.feed(R"({"type":"text","part":{"text":"t"}})"), std::nullopt);
}

// Counts past 64 bits, as sums of a step's parts or of the steps, stop at
// the ends of the type.
TEST(OpencodeSend, HugeCountsSaturate) {
    // Step one: output is INT64_MAX twice plus reasoning, which stops at INT64_MAX. Step two:
    // input MAX+1 stays MAX, cache read -MAX-9 stops at INT64_MIN, and write 1+MAX stops at MAX.
    FakeOpencode fake;
    fake.events({R"({"type":"text","part":{"text":"ok"}})",
                 R"({"type":"step_finish","part":{"cost":0,"tokens":{"input":9223372036854775807,"output":9223372036854775807,"reasoning":9223372036854775807,"cache":{"read":-9223372036854775807,"write":1}}}})",
                 R"({"type":"step_finish","part":{"cost":0,"tokens":{"input":1,"output":1,"cache":{"read":-9,"write":9223372036854775807}}}})"});
    OpencodeSession session({});
    auto turn = session.send("go");
    EXPECT_EQ(turn.usage, (kro::models::UsageStats{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MAX, 0.0, {}}));
}

TEST(OpencodeEvents, Errors) {
    // Ordinary error events throw, with the text built from the error's name, its dump, a default,
    // a plain string, or name plus data.message.
    const std::vector<std::pair<std::string, std::string>> fatal = {
        {R"({"type":"error","error":{"name":"Boom"}})", "opencode error: Boom"},
        {R"({"type":"error","error":{}})", "opencode error: {}"},
        {R"({"type":"error"})", "opencode error: opencode error"},
        {R"({"type":"error","error":"plain"})", "opencode error: plain"},
        {R"({"type":"error","error":{"name":"APIError","data":{"message":"Bad request: model unknown"}}})",
         "opencode error: APIError: Bad request: model unknown"},
    };
    for (const auto& [event, want] : fatal) {
        Mapped m;
        try {
            m.feed(event);
            ADD_FAILURE() << event;
        } catch (const common::RuntimeError& e) {
            EXPECT_EQ(e.what(), want);
        }
    }
    // Usage-limit errors do not throw. Each becomes a text block and marks the reader, and
    // detect_usage_limit then finds it in a turn holding that block.
    const std::vector<std::pair<std::string, std::string>> notices = {
        {R"({"type":"error","error":{"name":"FreeUsageLimitError","message":"usage limit hit, retry after 90"}})",
         "usage limit hit, retry after 90"},
        {R"({"type":"error","error":{"name":"FreeUsageLimitError"}})", "FreeUsageLimitError"},
        {R"({"type":"error","error":{"name":"APIError","data":{"message":"Usage limit reached"}}})",
         "APIError: Usage limit reached"},
    };
    for (const auto& [event, want] : notices) {
        Mapped m;
        EXPECT_EQ(m.feed(event), std::nullopt);
        EXPECT_EQ(m.reader.blocks(), (std::vector<ContentBlock>{TextBlock{want}}));
        kro::models::Turn turn{"x", m.reader.blocks(), {}, 0};
        EXPECT_TRUE(OpencodeSession({}).detect_usage_limit(turn));
        EXPECT_TRUE(m.reader.usage_limited());
    }
    Mapped m;
    // A message that is present but not a string is a type error.
    EXPECT_THROW(m.feed(R"({"type":"error","error":{"message":5}})"), common::TypeError);
}

// --- provider ---------------------------------------------------------------------------------

TEST(OpencodeProvider, StartAndResume) {
    FakeOpencode fake;
    fake.events({R"({"type":"text","part":{"text":"ok"}})"});
    OpencodeProvider p;
    // Options come as JSON. disabled_tools is a list, and cwd sets the child's working folder.
    auto started = p.start_session({}, {{"model", "m"}, {"disabled_tools", {"bash"}}, {"cwd", fake.tmp()}});
    started->send("hi");
    // The fake prints its working folder, which is compared with the resolved real path of tmp.
    EXPECT_EQ(common::strip(fake.read("cwd")), common::files::real_path(fake.tmp()).value_or(fake.tmp()));
    // A cwd that does not exist is refused when the session starts, before any send.
    EXPECT_THROW(p.start_session({}, {{"cwd", fake.file("nope")}}), common::NotADirectoryError);

    kro::models::Trajectory t;
    t.model = "traj-model";
    t.system_prompt = "";
    t.reasoning = "low";
    t.metadata.insert_or_assign("opencode_session_id", "ses_9");
    EXPECT_EQ(p.resume_key_from_trajectory(t), "ses_9");
    EXPECT_EQ(p.resume_key_from_trajectory(kro::models::Trajectory{}), std::nullopt);
    // A trajectory supplies model and reasoning. The system_prompt option is ignored on resume,
    // and the first send already carries --session ses_9.
    auto resumed = p.resume_session({}, "lib", "ses_9", t, {{"system_prompt", "ignored"}});
    resumed->send("next");
    EXPECT_EQ(fake.runs().back(),
              (std::vector<std::string>{fake.program(), "run", "--format", "json", "--dangerously-skip-permissions",
                                        "--session", "ses_9", "--model", "traj-model", "--variant", "low",
                                        "--thinking", "--", "next"}));
    auto bare = p.resume_session({}, "lib", "ses_9", std::nullopt, {{"model", "opt"}});
    EXPECT_EQ(bare->resume_key(), "ses_9");
    // A resume key starting with "-" is rejected, since it would be read as an option.
    EXPECT_THROW(p.resume_session({}, "lib", "-s", std::nullopt), common::ValueError);
}

TEST(OpencodeInteractive, CommandLines) {
    FakeOpencode fake;
    const std::string p = fake.program();
    // Interactive lines have no --format or --thinking. The system prompt is not passed.
    EXPECT_EQ(OpencodeProvider::interactive_command("go", {}),
              (std::vector<std::string>{p, "run", "--interactive", "--dangerously-skip-permissions", "--", "go"}));
    EXPECT_EQ(OpencodeProvider::interactive_command("go", {{"model", "m"}, {"reasoning", "r"}, {"system_prompt", "x"}}),
              (std::vector<std::string>{p, "run", "--interactive", "--model", "m", "--variant", "r",
                                        "--dangerously-skip-permissions", "--", "go"}));
    // false or null for dangerously_skip_permissions drops the flag, and an empty model drops
    // --model.
    for (const ordered_json& off : {ordered_json(false), ordered_json(nullptr)})
        EXPECT_EQ(OpencodeProvider::interactive_command("go", {{"dangerously_skip_permissions", off}, {"model", ""}}),
                  (std::vector<std::string>{p, "run", "--interactive", "--", "go"}));
    // The interactive program's standard input is the terminal, and a prompt this long is refused
    // rather than run.
    EXPECT_THROW(OpencodeProvider::interactive_command(std::string(200 * 1024, 'x'), {}), common::ValueError);
}

// --- `kro run opencode` stopped from outside ------------------------------------------------

// `kro run opencode` with a switched-off tool (so that it writes a
// configuration file), on a thread, against a fake program that hangs after
// its events; joined on every way out of the test.
class HangingRun {
public:
    // Starts the kro binary on a thread and waits for the fake's pid file. agent may be empty,
    // which each test asserts against.
    explicit HangingRun(const FakeOpencode& fake) {
        fake.put("hang");
        thread_ = std::thread([this] {
            result = test_support::run_process({std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "run", "opencode",
                                                "say hi", "--option", R"(disabled_tools=["bash"])"});
        });
        agent = test_support::wait_for_pid_file(fake.file("pid"));
    }
    ~HangingRun() {
        // The thread is joined before any kill, so the destructor does not race the run's own
        // cleanup.
        join();
        // A program its run left behind is ended here, once it has been seen.
        if (agent && ::kill(*agent, 0) == 0) ::kill(*agent, SIGKILL);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Whether the fake program still runs.
    bool agent_alive() const { return agent && ::kill(*agent, 0) == 0; }

    std::optional<pid_t> agent;
    std::optional<test_support::ProcessResult> result;

private:
    std::thread thread_;
};

// TERM and a hang-up alike: the run stops its program, removes its private
// files (the configuration holds the servers' tokens) and exits with 128 +
// the signal, as a shell reports a program ended by it.
TEST(OpencodeKroRun, TermOrAHangUpStopsTheProgramAndLeavesNoFile) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == SIGTERM ? "TERM" : "HUP");
        FakeOpencode fake;
        HangingRun run(fake);
        ASSERT_TRUE(run.agent);
        ASSERT_EQ(fake.temp_files().size(), 1u);
        ::kill(test_support::parent_of(*run.agent), sig);
        run.join();
        ASSERT_TRUE(run.result);
        // Signal 0 means kro exited on its own. The code is 128 + signal, for TERM (15) that is
        // 143.
        EXPECT_EQ(run.result->signal, 0);
        EXPECT_EQ(run.result->exit_code, 128 + sig) << run.result->err;
        EXPECT_FALSE(run.agent_alive());
        // The private config folder is gone as well as the program.
        EXPECT_EQ(fake.temp_files(), std::vector<std::string>{});
    }
}

// A run killed outright cannot remove its configuration file; the next run
// of the user does.
TEST(OpencodeKroRun, AKilledRunsConfigurationGoesWithTheNextRun) {
    FakeOpencode fake;
    fake.events({R"({"type":"text","sessionID":"ses_1","part":{"text":"ok"}})"});
    {
        HangingRun run(fake);
        ASSERT_TRUE(run.agent);
        ::kill(test_support::parent_of(*run.agent), SIGKILL);
        run.join();
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->signal, SIGKILL);
    }
    ASSERT_EQ(fake.temp_files().size(), 1u);
    // Without the hang flag the next run can finish.
    common::files::remove_file(fake.file("hang"));
    // A new session with a disabled tool writes a config, sweeps the killed run's folder, and
    // end() removes its own.
    OpencodeSession next({}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"bash"});
    next.send("again");
    next.end();
    EXPECT_EQ(fake.temp_files(), std::vector<std::string>{});
}

TEST(OpencodeInteractive, RefusedFolderLeavesNoConfigFile) {
    FakeOpencode fake;
    OpencodeProvider p;
    // The missing folder is refused before the config file is written, so nothing is left in tmp.
    EXPECT_THROW(p.start_interactive("go", {local("echo", "python3")}, 0,
                                     {{"disabled_tools", {"bash"}}, {"cwd", fake.file("missing")}}),
                 common::NotADirectoryError);
    EXPECT_TRUE(fake.temp_files().empty());
}

TEST(OpencodeInteractive, KroInteractiveRunsTheProgramOnTheTerminal) {
    FakeOpencode fake;
    fake.events({"opencode says hello"});
    const std::string kro = std::string(LOREWICK_BINARY_DIR) + "/apps/kro";
    test_support::TerminalOptions options;
    options.env = kro::providers::child_process::current_environment();
    {
        // No provider named: the menu offers the interactive ones.
        test_support::Terminal term({kro, "interactive", "--disable-tool", "bash", "--model", "m", "--", "-x first"}, options);
        ASSERT_TRUE(term.wait_for("opencode")) << term.screen();
        // Enter picks the highlighted entry, which is opencode.
        term.type("\r");
        ASSERT_TRUE(term.wait_for("opencode says hello")) << term.screen();
        EXPECT_EQ(term.wait_exit(), 0) << term.screen();
    }
    EXPECT_EQ(fake.runs().back(), (std::vector<std::string>{fake.program(), "run", "--interactive", "--model", "m",
                                                            "--dangerously-skip-permissions", "--", "-x first"}));
    // The fake records "(terminal)" when its standard input is a terminal.
    EXPECT_EQ(fake.read("stdin"), "(terminal)\n");
    EXPECT_EQ(fake.read("config"), R"({"$schema": "https://opencode.ai/config.json", "tools": {"bash": false}})");
    EXPECT_EQ(fake.read("content"), R"({"tools": {"bash": false}})");
    // The config folder is removed once the program exits.
    EXPECT_TRUE(fake.temp_files().empty());

    fake.put("exit", "4");
    // --ask-permissions drops the skip flag. With no disabled tool, no config file is handed over.
    test_support::Terminal term({kro, "interactive", "--provider", "opencode", "--ask-permissions", "hi"}, options);
    EXPECT_EQ(term.wait_exit(), 4) << term.screen();  // the program's own exit code
    EXPECT_EQ(fake.runs().back(), (std::vector<std::string>{fake.program(), "run", "--interactive", "--", "hi"}));
    EXPECT_EQ(fake.read("config.path"), "");
}

// `kro interactive` shows the program's output and keeps none of it, so by
// default it keeps only a capped tail: a long session's output never piles
// up in memory as it does when told to keep everything (--capture-bytes 0).
TEST(OpencodeInteractive, KroInteractiveKeepsOnlyACappedTail) {
    FakeOpencode fake;
    // 40 MiB of output, which the fake prints when the "flood" file names a size.
    const long flood = 40L << 20;
    fake.put("flood", std::to_string(flood));
    const std::string kro = std::string(LOREWICK_BINARY_DIR) + "/apps/kro";
    test_support::TerminalOptions options;
    options.env = kro::providers::child_process::current_environment();
    // The largest resident size of the children this process has reaped.
    auto peak_kib = [&](std::vector<std::string> args) {
        test_support::Terminal term(args, options);
        std::string sink;
        std::size_t shown = 0;
        // Reads until read_some returns 0, each wait limited to 30 seconds. Only the byte count is
        // kept.
        while (std::size_t n = term.read_some(test_support::time_limit(std::chrono::seconds(30)), &sink)) {
            shown += n;
            sink.clear();
        }
        EXPECT_EQ(term.wait_exit(), 0);
        // All flooded bytes reached the screen, so the cap limits what is kept, not what is shown.
        EXPECT_GE(shown, static_cast<std::size_t>(flood));
        struct rusage usage {};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        // ru_maxrss for RUSAGE_CHILDREN is the largest of every child reaped so far. The capped
        // run must therefore be measured first, or its value would include the larger run.
        return usage.ru_maxrss;
    };
    const long capped = peak_kib({kro, "interactive", "--provider", "opencode", "hi"});
    const long everything = peak_kib({kro, "interactive", "--provider", "opencode", "--capture-bytes", "0", "hi"});
    // Both values are in KiB. Keeping everything must cost over 24 MiB (24 << 10 KiB) more than
    // the capped tail.
    EXPECT_GT(everything, capped + (24L << 10)) << "capped " << capped << " KiB, everything " << everything << " KiB";
}

}  // namespace opencode_tests
