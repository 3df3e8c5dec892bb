// The real agent programs in print mode against the scripted model server:
// one rich turn each (thinking, text, a call of the program's own file or
// shell tool, the tool's output sent back, a final answer, usage as
// scripted) and an authentication error that ends the run at once with the
// program's own message. One script drives all three programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/scripted_model.hpp"

using e2e_support::AgentHome;
using e2e_support::AgentRun;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;

namespace e2e_support {
// Test names and failure messages name the program.
void PrintTo(Program program, std::ostream* out) { *out << program_name(program); }
}  // namespace e2e_support

namespace {

constexpr const char* MARKER = "NOTES-MARKER-7f3a";
constexpr const char* PROMPT = "Read notes.txt and tell me the marker";
constexpr const char* FINAL = "The notes hold NOTES-MARKER-7f3a. DONE";

// Turn 1 reads notes.txt with whichever of the programs' own tools is
// offered; turn 2 answers once the tool's output comes back.
json tool_turn_script(const std::string& notes) {
    json read_alternatives = json::array({
        {{"name", "^Read$"}, {"input", {{"file_path", notes}}}},         // claude
        {{"name", "^read$"}, {"input", {{"filePath", notes}}}},          // opencode
        {{"name", "^exec_command$"}, {"input", {{"cmd", "cat notes.txt"}}}},  // codex
    });
    return {{"turns",
             json::array({{{"when", {{"last", "user"}, {"last_re", "notes\\.txt"}}},
                           {"blocks", json::array({{{"thinking", "The user wants the marker; I will read the file."}},
                                                   {{"text", "Reading notes.txt first."}},
                                                   {{"tool", read_alternatives}}})},
                           {"usage", {{"input", 100}, {"output", 20}, {"cache_read", 30}, {"cache_write", 10}, {"reasoning", 5}}}},
                          {{"when", {{"last", "tool_result"}, {"last_re", MARKER}}},
                           {"blocks", json::array({{{"text", FINAL}}})},
                           {"usage", {{"input", 200}, {"output", 40}, {"cache_read", 50}}}}})}};
}

const json AUTH_ERROR_SCRIPT = json::parse(R"({"fallback": {"error":
    {"status": 401, "message": "Incorrect API key provided.", "code": "invalid_api_key"}}})");

void expect_contains(const std::string& haystack, const std::string& needle) {
    EXPECT_NE(haystack.find(needle), std::string::npos) << "\"" << needle << "\" not in:\n" << haystack;
}

// A program's home with notes.txt in its work folder, and the server holding
// the tool-turn script that reads it.
class PrintModeE2E : public ::testing::Test {
protected:
    // False when the program is not installed.
    bool prepare(Program program) {
        exe_ = e2e_support::find_program(program);
        if (!exe_) return false;
        home_ = std::make_unique<AgentHome>(program, server_.base_url());
        notes_ = common::paths::join(home_->work(), "notes.txt");
        common::files::write_atomic(notes_, std::string("marker: ") + MARKER + "\n");
        server_.load(tool_turn_script(notes_));
        return true;
    }

    AgentRun run_prompt() {
        AgentRun run = e2e_support::run_agent(home_->print_command(*exe_, PROMPT), *home_);
        RecordProperty("elapsed_ms", static_cast<int>(run.elapsed.count()));
        return run;
    }

    ScriptedModel server_;
    std::optional<std::string> exe_;
    std::unique_ptr<AgentHome> home_;
    std::string notes_;
};

// The turn requests of a rich turn: the first offers the tool and carries the
// prompt, the second sends back the file's content.
void expect_tool_round_trip(const ScriptedModel& server, const std::string& tool_name, const std::string& model) {
    const auto turns = server.turn_requests();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0]["turn"], 0);
    EXPECT_EQ(turns[1]["turn"], 1);
    EXPECT_EQ(turns[0]["model"], model);
    EXPECT_EQ(turns[0]["api_key"], e2e_support::API_KEY);
    EXPECT_FALSE(turns[0]["system"].get<std::string>().empty());
    const auto tools = turns[0]["tools"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(tools.begin(), tools.end(), tool_name), tools.end()) << turns[0]["tools"];
    expect_contains(turns[0]["last_text"].get<std::string>(), PROMPT);
    ASSERT_EQ(turns[1]["tool_results"].size(), 1u);
    expect_contains(turns[1]["tool_results"][0]["content"].get<std::string>(), MARKER);
    EXPECT_EQ(server.turns_left(), 0);
}

}  // namespace

TEST_F(PrintModeE2E, ClaudeTurnShowsEveryBlockInOrderAndSumsTheScriptedUsage) {
    E2E_REQUIRE(prepare(Program::claude), e2e_support::program_name(Program::claude));
    const AgentRun run = run_prompt();
    ASSERT_EQ(run.exit_code, 0) << run.describe();

    // One assistant event per content block, then the tool's result.
    std::vector<std::string> blocks;
    for (const auto& e : run.events) {
        if (e.value("type", "") != "assistant" && e.value("type", "") != "user") continue;
        for (const auto& block : e["message"]["content"]) blocks.push_back(block.value("type", ""));
    }
    EXPECT_EQ(blocks, (std::vector<std::string>{"thinking", "text", "tool_use", "tool_result", "text"})) << run.describe();
    const auto assistant = run.of_type("assistant");
    ASSERT_EQ(assistant.size(), 4u);
    EXPECT_EQ(assistant[0]["message"]["content"][0]["thinking"], "The user wants the marker; I will read the file.");
    EXPECT_EQ(assistant[1]["message"]["content"][0]["text"], "Reading notes.txt first.");
    const json call = assistant[2]["message"]["content"][0];
    EXPECT_EQ(call["name"], "Read");
    EXPECT_EQ(call["input"]["file_path"], notes_);
    const auto user = run.of_type("user");
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0]["message"]["content"][0]["tool_use_id"], call["id"]);

    const auto result = run.of_type("result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["subtype"], "success");
    EXPECT_EQ(result[0]["is_error"], false);
    EXPECT_EQ(result[0]["result"], FINAL);
    EXPECT_EQ(result[0]["num_turns"], 2);
    // The sums of what the server sent, each message counted once.
    const json usage = result[0]["usage"];
    EXPECT_EQ(usage["input_tokens"], 300);
    EXPECT_EQ(usage["output_tokens"], 60);
    EXPECT_EQ(usage["cache_read_input_tokens"], 80);
    EXPECT_EQ(usage["cache_creation_input_tokens"], 10);

    const auto init = run.of_type("system");
    ASSERT_FALSE(init.empty());
    expect_tool_round_trip(server_, "Read", init[0]["model"].get<std::string>());
}

TEST_F(PrintModeE2E, CodexTurnShowsReasoningCommandAndAnswersWithTheScriptedUsage) {
    E2E_REQUIRE(prepare(Program::codex), e2e_support::program_name(Program::codex));
    const AgentRun run = run_prompt();
    ASSERT_EQ(run.exit_code, 0) << run.describe();

    std::vector<std::string> items;
    std::vector<json> completed;
    for (const auto& e : run.of_type("item.completed")) {
        items.push_back(e["item"].value("type", ""));
        completed.push_back(e["item"]);
    }
    EXPECT_EQ(items, (std::vector<std::string>{"reasoning", "agent_message", "command_execution", "agent_message"}))
        << run.describe();
    ASSERT_EQ(completed.size(), 4u);
    EXPECT_EQ(completed[0]["text"], "The user wants the marker; I will read the file.");
    EXPECT_EQ(completed[1]["text"], "Reading notes.txt first.");
    expect_contains(completed[2].value("command", ""), "cat notes.txt");
    expect_contains(completed[2].value("aggregated_output", ""), MARKER);
    EXPECT_EQ(completed[3]["text"], FINAL);
    ASSERT_EQ(run.of_type("thread.started").size(), 1u);

    const auto turn = run.of_type("turn.completed");
    ASSERT_EQ(turn.size(), 1u);
    // Input counts the cached tokens too, as the Responses API reports them.
    const json usage = turn[0]["usage"];
    EXPECT_EQ(usage["input_tokens"], 390);
    EXPECT_EQ(usage["cached_input_tokens"], 80);
    EXPECT_EQ(usage["output_tokens"], 60);
    EXPECT_EQ(usage["reasoning_output_tokens"], 5);

    expect_tool_round_trip(server_, "exec_command", e2e_support::CODEX_MODEL);
}

TEST_F(PrintModeE2E, OpencodeTurnShowsReasoningReadCallAndPerStepTokens) {
    E2E_REQUIRE(prepare(Program::opencode), e2e_support::program_name(Program::opencode));
    const AgentRun run = run_prompt();
    ASSERT_EQ(run.exit_code, 0) << run.describe();

    std::vector<std::string> types;
    for (const auto& e : run.events) types.push_back(e.value("type", ""));
    EXPECT_EQ(types, (std::vector<std::string>{"step_start", "reasoning", "text", "tool_use", "step_finish", "step_start",
                                               "text", "step_finish"}))
        << run.describe();
    ASSERT_EQ(run.events.size(), 8u);
    EXPECT_EQ(run.events[1]["part"]["text"], "The user wants the marker; I will read the file.");
    EXPECT_EQ(run.events[2]["part"]["text"], "Reading notes.txt first.");
    const json tool = run.events[3]["part"];
    EXPECT_EQ(tool["tool"], "read");
    EXPECT_EQ(tool["state"]["status"], "completed");
    expect_contains(tool["state"].value("output", ""), MARKER);
    EXPECT_EQ(run.events[6]["part"]["text"], FINAL);
    // Per step: input without the cached tokens, output without reasoning.
    EXPECT_EQ(run.events[4]["part"]["reason"], "tool-calls");
    EXPECT_EQ(run.events[4]["part"]["tokens"],
              json::parse(R"({"total":160,"input":110,"output":15,"reasoning":5,"cache":{"write":0,"read":30}})"));
    EXPECT_EQ(run.events[7]["part"]["reason"], "stop");
    EXPECT_EQ(run.events[7]["part"]["tokens"]["input"], 200);
    EXPECT_EQ(run.events[7]["part"]["tokens"]["output"], 40);
    EXPECT_EQ(run.events[7]["part"]["tokens"]["cache"]["read"], 50);
    const std::string session = run.events[0].value("sessionID", "");
    EXPECT_EQ(session.rfind("ses_", 0), 0u) << session;

    // Its title request is answered on the side and uses no turn.
    const auto all = server_.requests();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const json& r) { return r["side"] == "title"; }));
    expect_tool_round_trip(server_, "read", "scripted-model");
}

// With retries off, a rejected key ends each program after one request, with
// the program's own words for it.
class AuthenticationErrorE2E : public ::testing::TestWithParam<Program> {};

TEST_P(AuthenticationErrorE2E, EndsTheRunAfterOneRequestWithTheProgramsMessage) {
    const Program program = GetParam();
    E2E_PROGRAM(exe, program);
    ScriptedModel server(AUTH_ERROR_SCRIPT);
    AgentHome home(program, server.base_url());
    const AgentRun run = e2e_support::run_agent(home.print_command(*exe, "say hi"), home);
    RecordProperty("elapsed_ms", static_cast<int>(run.elapsed.count()));
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_FALSE(run.timed_out);
    const auto turns = server.turn_requests();
    EXPECT_EQ(turns.size(), 1u) << run.describe();
    for (const auto& t : turns) EXPECT_EQ(t["status"], 401);

    switch (program) {
        case Program::claude: {
            const auto result = run.of_type("result");
            ASSERT_EQ(result.size(), 1u) << run.describe();
            EXPECT_EQ(result[0]["is_error"], true);
            expect_contains(result[0].value("result", ""), "API Error: 401 Incorrect API key provided.");
            break;
        }
        case Program::codex: {
            const auto failed = run.of_type("turn.failed");
            ASSERT_EQ(failed.size(), 1u) << run.describe();
            const std::string message = failed[0]["error"].value("message", "");
            expect_contains(message, "401 Unauthorized");
            expect_contains(message, "Incorrect API key provided.");
            break;
        }
        case Program::opencode: {
            const auto errors = run.of_type("error");
            ASSERT_EQ(errors.size(), 1u) << run.describe();
            const json error = errors[0]["error"];
            EXPECT_EQ(error["name"], "APIError");
            EXPECT_EQ(error["data"]["message"], "Incorrect API key provided.");
            EXPECT_EQ(error["data"]["statusCode"], 401);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, AuthenticationErrorE2E,
                         ::testing::Values(Program::claude, Program::codex, Program::opencode),
                         [](const ::testing::TestParamInfo<Program>& info) {
                             return std::string(e2e_support::program_name(info.param));
                         });
