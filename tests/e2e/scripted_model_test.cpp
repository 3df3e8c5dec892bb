// The scripted model server spoken to as the agent programs speak to it: the
// wire shapes of the three APIs, turn matching, side requests, errors and
// the request log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/time_limit.hpp"

using e2e_support::ScriptedModel;
using json = nlohmann::json;

namespace {

struct Event {
    std::string name;
    json data;
};

// Server-sent events: "event:" lines name the next "data:" line.
std::vector<Event> parse_sse(const std::string& body) {
    std::vector<Event> out;
    std::istringstream in(body);
    std::string name;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("event: ", 0) == 0) name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) {
            const std::string data = line.substr(6);
            out.push_back({name, data == "[DONE]" ? json("[DONE]") : json::parse(data)});
            name.clear();
        }
    }
    return out;
}

httplib::Result post(const ScriptedModel& server, const std::string& path, const json& body,
                     const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(test_support::time_limit(std::chrono::seconds(30)));
    return client.Post(path.c_str(), headers, body.dump(), "application/json");
}

// One turn: thinking, text and a call of whichever offered tool ends in "echo".
const json TOOL_TURN = json::parse(R"({
  "turns": [
    {"when": {"last": "user", "tools_re": "echo$"},
     "blocks": [{"thinking": "I should call the echo tool."}, {"text": "Calling echo now."},
                {"tool": "echo$", "input": {"text": "hello"}}],
     "usage": {"input": 100, "output": 20, "cache_read": 30, "cache_write": 10, "reasoning": 5}},
    {"when": {"last": "tool_result", "last_re": "echo: hello"},
     "blocks": [{"text": "The tool said: echo: hello. DONE"}],
     "usage": {"input": 200, "output": 40, "cache_read": 50}}
  ]})");

}  // namespace

TEST(ScriptedModel, AnthropicStreamReplaysThinkingTextAndToolCallThenTheToolResultTurn) {
    ScriptedModel server(TOOL_TURN);
    const json first = {
        {"model", "claude-test"}, {"stream", true}, {"max_tokens", 1000},
        {"system", json::array({{{"type", "text"}, {"text", "You are a helper."}}, {{"type", "text"}, {"text", "Be brief."}}})},
        {"tools", json::array({{{"name", "Bash"}}, {{"name", "mcp__srv__echo"}}})},
        {"messages", json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "use the echo tool"}}})}}})}};
    auto res = post(server, "/v1/messages?beta=true", first, {{"x-api-key", "sk-ant-x"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    const auto events = parse_sse(res->body);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    const std::vector<std::string> expected = {
        "message_start",
        "content_block_start", "content_block_delta", "content_block_delta", "content_block_stop",  // thinking + signature
        "content_block_start", "content_block_delta", "content_block_stop",
        "content_block_start", "content_block_delta", "content_block_stop",
        "message_delta", "message_stop"};
    EXPECT_EQ(names, expected);
    for (const auto& e : events) EXPECT_EQ(e.data["type"], e.name);
    EXPECT_EQ(events[0].data["message"]["model"], "claude-test");
    EXPECT_EQ(events[0].data["message"]["usage"],
              json::parse(R"({"input_tokens":100,"cache_creation_input_tokens":10,"cache_read_input_tokens":30,"output_tokens":1})"));
    EXPECT_EQ(events[2].data["delta"], json::parse(R"({"type":"thinking_delta","thinking":"I should call the echo tool."})"));
    EXPECT_EQ(events[3].data["delta"]["type"], "signature_delta");
    EXPECT_EQ(events[6].data["delta"], json::parse(R"({"type":"text_delta","text":"Calling echo now."})"));
    const json tool_start = events[8].data["content_block"];
    EXPECT_EQ(tool_start["type"], "tool_use");
    EXPECT_EQ(tool_start["name"], "mcp__srv__echo");
    EXPECT_EQ(json::parse(events[9].data["delta"]["partial_json"].get<std::string>()), json({{"text", "hello"}}));
    EXPECT_EQ(events[11].data["delta"]["stop_reason"], "tool_use");
    EXPECT_EQ(events[11].data["usage"]["output_tokens"], 20);

    json second = first;
    second["messages"].push_back({{"role", "assistant"}, {"content", json::array({tool_start})}});
    second["messages"].push_back(
        {{"role", "user"},
         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", tool_start["id"]},
                                   {"content", json::array({{{"type", "text"}, {"text", "echo: hello"}}})}}})}});
    second["stream"] = false;
    res = post(server, "/v1/messages", second);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json reply = json::parse(res->body);
    EXPECT_EQ(reply["content"], json::parse(R"([{"type":"text","text":"The tool said: echo: hello. DONE"}])"));
    EXPECT_EQ(reply["stop_reason"], "end_turn");
    EXPECT_EQ(reply["usage"]["input_tokens"], 200);
    EXPECT_EQ(reply["usage"]["cache_read_input_tokens"], 50);
    EXPECT_EQ(reply["usage"]["output_tokens"], 40);

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["api"], "anthropic");
    EXPECT_EQ(log[0]["turn"], 0);
    EXPECT_EQ(log[0]["model"], "claude-test");
    EXPECT_EQ(log[0]["system"], "You are a helper.\nBe brief.");
    EXPECT_EQ(log[0]["tools"], json::array({"Bash", "mcp__srv__echo"}));
    EXPECT_EQ(log[0]["last"], "user");
    EXPECT_EQ(log[0]["last_text"], "use the echo tool");
    EXPECT_EQ(log[0]["api_key"], "sk-ant-x");
    EXPECT_EQ(log[1]["turn"], 1);
    EXPECT_EQ(log[1]["last"], "tool_result");
    EXPECT_EQ(log[1]["tool_results"], json::parse(R"([{"id":")" + tool_start["id"].get<std::string>() +
                                                  R"(","content":"echo: hello"}])"));
    EXPECT_EQ(server.turns_left(), 0);
}

TEST(ScriptedModel, ChatCompletionsStreamCarriesReasoningToolCallsAndUsageWhileTitlesUseNoTurn) {
    ScriptedModel server(TOOL_TURN);
    // The title request comes first, with the same prompt and no tools.
    const json title = {{"model", "m"}, {"stream", true},
                        {"messages", json::array({{{"role", "system"}, {"content", "You are a title generator. Output only a title."}},
                                                  {{"role", "user"}, {"content", "use the echo tool"}}})}};
    auto res = post(server, "/v1/chat/completions", title, {{"Authorization", "Bearer sk-local"}});
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("Scripted session"), std::string::npos);
    EXPECT_EQ(server.turns_left(), 2);

    const json main = {{"model", "m"}, {"stream", true},
                       {"tools", json::array({{{"type", "function"}, {"function", {{"name", "read"}}}},
                                              {{"type", "function"}, {"function", {{"name", "srv_echo"}}}}})},
                       {"messages", json::array({{{"role", "system"}, {"content", "Agent prompt"}},
                                                 {{"role", "user"}, {"content", "use the echo tool"}}})}};
    res = post(server, "/v1/chat/completions", main);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto events = parse_sse(res->body);
    ASSERT_EQ(events.size(), 7u) << res->body;
    EXPECT_EQ(events[1].data["choices"][0]["delta"]["reasoning_content"], "I should call the echo tool.");
    EXPECT_EQ(events[2].data["choices"][0]["delta"]["content"], "Calling echo now.");
    const json call = events[3].data["choices"][0]["delta"]["tool_calls"][0];
    EXPECT_EQ(call["index"], 0);
    EXPECT_EQ(call["function"]["name"], "srv_echo");
    EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), json({{"text", "hello"}}));
    EXPECT_EQ(events[4].data["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_EQ(events[5].data["usage"], json::parse(R"({"prompt_tokens":140,"completion_tokens":20,"total_tokens":160,
        "prompt_tokens_details":{"cached_tokens":30},"completion_tokens_details":{"reasoning_tokens":5}})"));
    EXPECT_EQ(events[6].data, "[DONE]");

    json second = main;
    second["stream"] = false;
    second["messages"].push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call})}});
    second["messages"].push_back({{"role", "tool"}, {"tool_call_id", call["id"]}, {"content", "echo: hello"}});
    res = post(server, "/v1/chat/completions", second);
    ASSERT_TRUE(res);
    const json reply = json::parse(res->body);
    EXPECT_EQ(reply["choices"][0]["message"]["content"], "The tool said: echo: hello. DONE");
    EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop");

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["side"], "title");
    EXPECT_TRUE(log[0]["turn"].is_null());
    EXPECT_EQ(log[0]["api_key"], "sk-local");
    EXPECT_EQ(log[1]["system"], "Agent prompt");
    EXPECT_EQ(log[2]["tool_results"][0]["content"], "echo: hello");
    EXPECT_EQ(server.turn_requests().size(), 2u);
}

TEST(ScriptedModel, ResponsesStreamCallsANamespacedToolAndReportsInputWithCachedTokens) {
    ScriptedModel server(TOOL_TURN);
    const json main = {
        {"model", "gpt-5.5"}, {"stream", true}, {"instructions", "Codex prompt"},
        {"tools", json::array({{{"type", "function"}, {"name", "shell"}},
                               {{"type", "namespace"}, {"name", "mcp__srv"}, {"tools", json::array({{{"type", "function"}, {"name", "echo"}}})}}})},
        {"input", json::array({{{"type", "message"}, {"role", "user"}, {"content", json::array({{{"type", "input_text"}, {"text", "use the echo tool"}}})}}})}};
    auto res = post(server, "/v1/responses", main);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto events = parse_sse(res->body);
    std::vector<json> done;
    for (const auto& e : events) {
        EXPECT_EQ(e.data["type"], e.name);
        if (e.name == "response.output_item.done") done.push_back(e.data["item"]);
    }
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0]["type"], "reasoning");
    EXPECT_EQ(done[0]["summary"][0]["text"], "I should call the echo tool.");
    EXPECT_EQ(done[1]["content"][0]["text"], "Calling echo now.");
    EXPECT_EQ(done[2]["type"], "function_call");
    EXPECT_EQ(done[2]["namespace"], "mcp__srv");
    EXPECT_EQ(done[2]["name"], "echo");
    EXPECT_EQ(events.back().name, "response.completed");
    EXPECT_EQ(events.back().data["response"]["usage"]["input_tokens"], 140);
    EXPECT_EQ(events.back().data["response"]["usage"]["input_tokens_details"]["cached_tokens"], 30);
    EXPECT_EQ(events.back().data["response"]["usage"]["output_tokens_details"]["reasoning_tokens"], 5);

    json second = main;
    second["stream"] = false;
    second["input"].push_back(done[2]);
    second["input"].push_back({{"type", "function_call_output"}, {"call_id", done[2]["call_id"]}, {"output", "echo: hello"}});
    res = post(server, "/v1/responses", second);
    ASSERT_TRUE(res);
    const json reply = json::parse(res->body);
    EXPECT_EQ(reply["status"], "completed");
    EXPECT_EQ(reply["output"][0]["content"][0]["text"], "The tool said: echo: hello. DONE");

    const auto log = server.requests();
    EXPECT_EQ(log[0]["tools"], json::array({"shell", "mcp__srv.echo"}));
    EXPECT_EQ(log[0]["system"], "Codex prompt");
    EXPECT_EQ(log[1]["last"], "tool_result");
    EXPECT_EQ(log[1]["tool_results"][0], json({{"id", done[2]["call_id"]}, {"content", "echo: hello"}}));
}

TEST(ScriptedModel, ResponsesToolBehindAClientToolSearchIsSearchedForThenCalledByTheSameTurn) {
    // Matched by the prompt: before the search no offered tool names echo.
    json script = TOOL_TURN;
    script["turns"][0]["when"] = {{"last", "user"}, {"last_re", "echo tool"}};
    ScriptedModel server(script);
    const json search_tool = {{"type", "tool_search"}, {"execution", "client"}, {"parameters", json::object()}};
    json ask = {{"model", "gpt-5.5"}, {"stream", true},
                {"tools", json::array({{{"type", "function"}, {"name", "shell"}}, search_tool})},
                {"input", json::array({{{"type", "message"}, {"role", "user"}, {"content", "use the echo tool"}}})}};
    auto res = post(server, "/v1/responses", ask);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::vector<json> done;
    json usage;
    for (const auto& e : parse_sse(res->body)) {
        if (e.name == "response.output_item.done") done.push_back(e.data["item"]);
        if (e.name == "response.completed") usage = e.data["response"]["usage"];
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["type"], "tool_search_call");
    EXPECT_EQ(done[0]["execution"], "client");
    EXPECT_EQ(done[0]["arguments"]["query"], "echo");
    EXPECT_EQ(usage["output_tokens"], 0);
    EXPECT_EQ(server.turns_left(), 2);

    // The program answers the search with the tools it found.
    ask["input"].push_back(done[0]);
    ask["input"].push_back({{"type", "tool_search_output"}, {"call_id", done[0]["call_id"]}, {"execution", "client"},
                            {"tools", json::array({{{"type", "namespace"}, {"name", "mcp__srv"},
                                                    {"tools", json::array({{{"type", "function"}, {"name", "echo"}}})}}})}});
    ask["stream"] = false;
    res = post(server, "/v1/responses", ask);
    ASSERT_TRUE(res);
    const json reply = json::parse(res->body);
    ASSERT_EQ(reply["output"].size(), 3u) << res->body;
    EXPECT_EQ(reply["output"][2]["type"], "function_call");
    EXPECT_EQ(reply["output"][2]["namespace"], "mcp__srv");
    EXPECT_EQ(reply["output"][2]["name"], "echo");
    EXPECT_EQ(reply["usage"]["output_tokens"], 20);
    EXPECT_EQ(server.turns_left(), 1);
    const auto log = server.requests();
    EXPECT_EQ(log[1]["turn"], 0);
    EXPECT_EQ(log[1]["last"], "user");
    EXPECT_EQ(log[1]["tools"], json::array({"shell", "tool_search", "mcp__srv.echo"}));

    // A search that found nothing is not repeated: the turn fails clearly.
    ScriptedModel lost(script);
    ask["input"][2]["tools"] = json::array();
    res = post(lost, "/v1/responses", ask);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(lost.requests()[0]["problem"].get<std::string>().find("no offered tool matches"), std::string::npos);
}

TEST(ScriptedModel, ErrorsCarryTheirStatusHeadersAndABodyInTheCallersShape) {
    const json script = json::parse(R"([
      {"when": {"api": "anthropic"}, "error": {"status": 429, "message": "You have hit your usage limit.",
                                               "headers": {"x-should-retry": "false", "retry-after": "1"}}},
      {"when": {"api": "chat"}, "error": {"status": 401, "message": "Incorrect API key provided.", "code": "invalid_api_key"}},
      {"when": {"api": "responses"}, "error": {"status": 429, "type": "usage_limit_reached", "message": "limit",
                                               "extra": {"resets_at": 1700000000}}},
      {"error": {"status": 500, "body": "upstream exploded"}}
    ])");
    ScriptedModel server(script);
    const json ask = {{"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/v1/messages", 429, R"({"type":"error","error":{"type":"rate_limit_error","message":"You have hit your usage limit."}})"},
        {"/v1/chat/completions", 401,
         R"({"error":{"type":"invalid_request_error","message":"Incorrect API key provided.","code":"invalid_api_key","param":null}})"},
        {"/v1/responses", 429, R"({"error":{"type":"usage_limit_reached","message":"limit","code":null,"param":null,"resets_at":1700000000}})"},
        {"/v1/messages", 500, "upstream exploded"},
    };
    for (const auto& c : cases) {
        auto res = post(server, c.path, ask);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
    }
    auto res = post(server, "/v1/messages", ask);  // the script is used up
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(server.requests().back()["problem"], "no turn left");
    EXPECT_EQ(server.requests()[0]["status"], 429);

    auto first = post(ScriptedModel(script), "/v1/messages", ask);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_header_value("x-should-retry"), "false");
    EXPECT_EQ(first->get_header_value("retry-after"), "1");
}

TEST(ScriptedModel, SideRequestsAndUnmatchedToolsUseNoTurn) {
    ScriptedModel server(TOOL_TURN);
    httplib::Client client("127.0.0.1", server.port());
    auto models = client.Get("/v1/models");
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);
    EXPECT_EQ(json::parse(models->body)["data"][0]["id"], "scripted-model");
    auto count = post(server, "/v1/messages/count_tokens", {{"model", "m"}, {"messages", json::array()}});
    ASSERT_TRUE(count);
    EXPECT_GT(json::parse(count->body)["input_tokens"].get<int>(), 0);
    EXPECT_EQ(server.turns_left(), 2);

    // Offered tools that match the turn's condition but not its call: a clear
    // 400, never a call of a tool the program did not offer.
    ScriptedModel picky(json::parse(R"([{"when": {"tools_re": "."}, "blocks": [{"tool": [{"name": "^nothing$"}, {"name": "^none$"}]}]}])"));
    auto res = post(picky, "/v1/messages",
                    {{"model", "m"}, {"tools", json::array({{{"name", "Bash"}}})},
                     {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(picky.requests()[0]["problem"].get<std::string>().find("no offered tool matches"), std::string::npos);
}

TEST(ScriptedModel, FallbackAnswersEveryRequestAndTheLogFileHasOneLinePerRequest) {
    common::files::TempDir dir("scripted-model");
    const std::string log_path = common::paths::join(dir.path(), "requests.jsonl");
    ScriptedModel server(json::parse(R"({"turns": [], "fallback": {"blocks": [{"text": "always"}]}})"), log_path);
    for (int i = 0; i < 2; ++i) {
        auto res = post(server, "/v1/messages", {{"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
        ASSERT_TRUE(res);
        EXPECT_EQ(json::parse(res->body)["content"][0]["text"], "always");
    }
    server.stop();
    std::istringstream lines(common::files::read_text(log_path));
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        const json entry = json::parse(line);
        EXPECT_EQ(entry["seq"], n);
        EXPECT_EQ(entry["turn"], "fallback");
    }
    EXPECT_EQ(n, 2);
}

TEST(ScriptedModel, MalformedScriptsAreRefusedWithTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("turns")", "array of turns"},
        {R"([{"blocks": [{"txt": "x"}]}])", "turn 0: a block holds"},
        {R"([{"when": {"last_re": "("}}])", ""},
        {R"([{"when": {"unknown": "x"}}])", "unknown condition \"unknown\""},
        {R"([{"reply": "x"}])", "unknown key \"reply\""},
        {R"([{"error": {"message": "no status"}}])", "integer \"status\""},
        {R"({"turns": [], "fallback": {"times": "2"}})", "fallback: \"times\""},
        {R"([{"blocks": [{"tool": 3}]}])", "\"tool\" is a pattern"},
    };
    for (const auto& [script, reason] : cases) {
        try {
            ScriptedModel server(json::parse(script));
            ADD_FAILURE() << "accepted " << script;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << script << ": " << e.what();
        }
    }
}

TEST(ScriptedModel, ToolInputsMayComeFromTheNewestInput) {
    ScriptedModel server(json::parse(R"js({"turns": [{"blocks": [{"tool": "echo$", "input": {"kept": 1},
        "input_from_last": {"id": "id=(\\w+)", "path": {"re": "dir=(\\S+) file=(\\S+)", "as": "$1/$2"},
                            "none": "absent=(\\w+)"}}]}]})js"));
    const json ask = {{"model", "m"},
                      {"max_tokens", 10},
                      {"tools", json::array({{{"name", "echo"}}})},
                      {"messages", json::array({{{"role", "user"}, {"content", "id=s42 dir=/a/b file=c.src"}}})}};
    auto res = post(server, "/v1/messages", ask);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["content"][0]["input"],
              json({{"kept", 1}, {"id", "s42"}, {"path", "/a/b/c.src"}, {"none", ""}}));
}

// A direct call names a tool the request only mentions (a program's list of
// deferred tools), never searching: the name, the namespace and input
// members come from the request.
TEST(ScriptedModel, ADirectCallTakesItsNameFromTheRequestWithoutSearching) {
    const json script = json::parse(R"js({"turns": [{"when": {"last": "user"}, "blocks": [{"direct":
        {"re": "mcp__(srv_[0-9]+)", "name": "write_page", "namespace": "mcp__$1"}, "input": {"content": "x"},
        "input_from_last": {"path": "to \"([^\"]+)\""}}]}]})js");
    ScriptedModel server(script);
    const json search_tool = {{"type", "tool_search"}, {"execution", "client"}, {"parameters", json::object()}};
    const json ask = {{"model", "gpt-5.5"},
                      {"instructions", "Deferred tool namespaces:\n- mcp__srv_42"},
                      {"tools", json::array({{{"type", "function"}, {"name", "shell"}}, search_tool})},
                      {"input", json::array({{{"type", "message"}, {"role", "user"}, {"content", "write to \"a.md\""}}})}};
    auto res = post(server, "/v1/responses", ask);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json reply = json::parse(res->body);
    ASSERT_EQ(reply["output"].size(), 1u) << res->body;
    EXPECT_EQ(reply["output"][0]["type"], "function_call");
    EXPECT_EQ(reply["output"][0]["namespace"], "mcp__srv_42");
    EXPECT_EQ(reply["output"][0]["name"], "write_page");
    EXPECT_EQ(json::parse(reply["output"][0]["arguments"].get<std::string>()), json({{"content", "x"}, {"path", "a.md"}}));
}

// A program sends its next request on the connection it kept, after however
// long it took meanwhile: the server must not close it under the program
// (which then reports a reset connection).
TEST(ScriptedModel, AnIdleConnectionStaysOpenForTheNextRequest) {
    ScriptedModel server;
    const int fd = test_support::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int call = 0; call < 2; ++call) {
        if (call == 1) std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        const std::string reply = test_support::read_http_reply(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "request " << call << ": " << reply;
    }
    ::close(fd);
}
