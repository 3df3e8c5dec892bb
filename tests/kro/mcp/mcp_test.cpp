/*
 * Tests the MCP server in kro/mcp three ways: calling Server::handle directly, running serve_stdio
 * over a pair of real pipes, and posting to the loopback HTTP endpoint. Each test builds a server
 * with create_mcp_http_server_bundle and adds tools with register_tool before it sends any
 * JSON-RPC 2.0 request made by request. StdioServer runs serve_stdio on its own thread and reads
 * the replies line by line. The McpHttp fixture starts an HTTP server that carries a pointer to
 * its state field, along with a slow tool. The checks cover protocol answers and error codes,
 * name, size and nesting limits, the threads tools run on, slow or idle clients, and stopping.
 */
#include "kro/mcp/mcp.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/time_limit.hpp"

namespace kro::mcp {
namespace {

// Requests built in the test; the server reads them as its own ordered type.
using json = nlohmann::json;

using ::testing::HasSubstr;

// The third member of each parameter is its default: text has none and so is the only required
// field, while times defaults to 1, as tools/list shows in AnswersTheProtocolMethods. The call
// returns the text as a JSON string, which a tools/call reply shows without quotes.
ToolFunction echo_tool() {
    ToolFunction t;
    t.name = "echo";
    t.description = "Echo the text";
    t.parameters = {{"text", "string", std::nullopt, "what to say"}, {"times", "integer", ordered_json(1), ""}};
    t.call = [](const ordered_json& args, Context&) { return ordered_json(args.at("text").get<std::string>()); };
    return t;
}

// Throws instead of returning: the tests expect this to become a result with isError true and the
// text "ValueError: no such page", not a JSON-RPC error.
ToolFunction failing_tool() {
    ToolFunction t;
    t.name = "fail";
    t.call = [](const ordered_json&, Context&) -> ordered_json { throw common::ValueError("no such page"); };
    return t;
}

// params defaults to an empty object, so every request built here carries one, and the id is
// always an integer.
ordered_json request(int id, const std::string& method, ordered_json params = ordered_json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

TEST(McpParse, NestingDeeperThanTheLimitIsAParseError) {
    // Exactly MAX_NESTING_DEPTH levels of arrays parse; wrapping them once more must fail.
    std::string ok = std::string(MAX_NESTING_DEPTH, '[') + std::string(MAX_NESTING_DEPTH, ']');
    EXPECT_TRUE(parse_message(ok));
    std::string deep = "[" + ok + "]";
    EXPECT_FALSE(parse_message(deep));
    // Brackets inside strings are text, not nesting.
    std::string quoted = "{\"a\": \"" + std::string(1000, '[') + "\"}";
    EXPECT_TRUE(parse_message(quoted));
    // Truncated JSON is reported as a failed parse, not thrown.
    EXPECT_FALSE(parse_message("{\"a\": "));
    // A million levels must not reach the recursive parser.
    EXPECT_FALSE(parse_message(std::string(1'000'000, '[')));
}

TEST(McpNames, ServerIdsAndToolNamesAreSafeAndFitSixtyFourCharacters) {
    ServerOptions no_http;
    no_http.http = false;
    // Each id must be refused: empty, with a dot, equals sign, space, non-ASCII letter or slash,
    // or 60 characters long, where "mcp__" plus the id plus "__" already comes to 67, past 64.
    for (std::string bad : std::vector<std::string>{"", "a.b", "a=b", "a b", "é", "x/y", std::string(60, 'a')}) {
        EXPECT_THROW(create_mcp_http_server_bundle(bad, "X", nullptr, no_http), common::ValueError) << bad;
    }
    auto handle = create_mcp_http_server_bundle("kit_1-A", "Kit", nullptr, no_http);
    // "mcp__kit_1-A__" is 14 characters: 50 are left for the tool.
    for (std::string bad : std::vector<std::string>{"", "read.file", "a=b", "ä", std::string(51, 't')}) {
        ToolFunction t = echo_tool();
        t.name = bad;
        EXPECT_THROW(register_tool(*handle.server, t), common::ValueError) << bad;
    }
    ToolFunction t = echo_tool();
    t.name = std::string(50, 't');
    // 14 prefix characters plus a 50-character tool name make exactly 64, which is accepted, while
    // the 51-character name in the loop made 65.
    EXPECT_NO_THROW(register_tool(*handle.server, t));
    // Refused registrations leave nothing behind, so only this tool is listed.
    EXPECT_EQ(handle.server->tools().size(), 1u);
}

TEST(McpServer, AnswersTheProtocolMethods) {
    ServerOptions no_http;
    no_http.http = false;
    auto handle = create_mcp_http_server_bundle("srv", "Server", nullptr, no_http);
    register_tool(*handle.server, echo_tool());
    Server& s = *handle.server;

    struct Case {
        std::string asked;
        std::string given;
    };
    // Each supported version asked for is echoed back; the unknown 1999-01-01 is answered with the
    // newest, 2025-11-25.
    for (const Case& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                           {"2025-06-18", "2025-06-18"},
                                           {"2025-03-26", "2025-03-26"},
                                           {"2024-11-05", "2024-11-05"},
                                           {"1999-01-01", "2025-11-25"}}) {
        auto r = s.handle(json(request(1, "initialize", {{"protocolVersion", c.asked}})));
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["result"]["protocolVersion"], c.given);
        EXPECT_EQ((*r)["result"]["serverInfo"]["name"], "srv");
        EXPECT_TRUE((*r)["result"]["capabilities"].contains("tools"));
    }
    // tools/list gives each tool an inputSchema built from its parameters.
    auto list = s.handle(json(request(2, "tools/list")));
    const auto& tool = (*list)["result"]["tools"][0];
    EXPECT_EQ(tool["name"], "echo");
    EXPECT_EQ(tool["inputSchema"]["required"], ordered_json::array({"text"}));
    EXPECT_EQ(tool["inputSchema"]["properties"]["times"]["default"], 1);

    // Standard JSON-RPC codes: -32601 for an unknown method, -32602 for an unknown tool or for
    // arguments that are not an object, and -32600 for a batch array or a request without
    // "jsonrpc".
    EXPECT_EQ((*s.handle(json(request(3, "resources/list"))))["error"]["code"], -32601);
    EXPECT_EQ((*s.handle(json(request(4, "tools/call", {{"name", "nope"}}))))["error"]["code"], -32602);
    EXPECT_EQ((*s.handle(json(request(5, "tools/call", {{"name", "echo"}, {"arguments", 3}}))))["error"]["code"],
              -32602);
    EXPECT_EQ((*s.handle(json::array()))["error"]["code"], -32600);
    EXPECT_EQ((*s.handle(json{{"id", 1}, {"method", "ping"}}))["error"]["code"], -32600);
    // A notification has no id, so handle returns an empty optional and nothing is sent.
    EXPECT_FALSE(s.handle(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    // ping answers with an empty object.
    EXPECT_EQ((*s.handle(json(request(6, "ping"))))["result"], ordered_json::object());
}

TEST(McpServer, PlainToolsRunOnTheOneDispatchThreadAndWorkerToolsDoNot) {
    ServerOptions no_http;
    no_http.http = false;
    auto handle = create_mcp_http_server_bundle("srv", "Server", nullptr, no_http);
    std::mutex m;
    std::set<std::thread::id> plain_threads;
    std::thread::id worker_thread;
    ToolFunction plain;
    plain.name = "plain";
    // The set is guarded by m because handle is called from four threads at once; the tool returns
    // whether it runs on the dispatch thread.
    plain.call = [&](const ordered_json&, Context& ctx) {
        std::lock_guard g(m);
        plain_threads.insert(std::this_thread::get_id());
        return ordered_json(ctx.server().on_dispatch_thread());
    };
    ToolFunction worker = plain;
    worker.name = "worker";
    worker.runs_on_worker = true;
    worker.call = [&](const ordered_json&, Context& ctx) {
        worker_thread = std::this_thread::get_id();
        return ordered_json(ctx.server().on_dispatch_thread());
    };
    register_tool(*handle.server, plain);
    register_tool(*handle.server, worker);
    std::vector<std::thread> callers;
    // Four callers reach handle at the same time, and each plain call must report being on the
    // dispatch thread.
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            auto r = handle.server->handle(json(request(i, "tools/call", {{"name", "plain"}})));
            EXPECT_EQ((*r)["result"]["content"][0]["text"], "true");
        });
    }
    for (auto& t : callers) t.join();
    // All four ran on one thread, and that thread is not the test's own.
    EXPECT_EQ(plain_threads.size(), 1u);
    EXPECT_NE(*plain_threads.begin(), std::this_thread::get_id());
    // A runs_on_worker tool runs on the thread that called handle, here the test thread, and so is
    // off the dispatch thread.
    auto r = handle.server->handle(json(request(9, "tools/call", {{"name", "worker"}})));
    EXPECT_EQ((*r)["result"]["content"][0]["text"], "false");
    EXPECT_EQ(worker_thread, std::this_thread::get_id());
}

// ---- stdio ---------------------------------------------------------------------

class StdioServer {
public:
    // http is forced off whatever the caller passed, so only the other options, such as
    // max_line_bytes, carry through. The test keeps the write end of to_server and the read end of
    // from_server.
    explicit StdioServer(ServerOptions options = {}) {
        options.http = false;
        handle = create_mcp_http_server_bundle("pipe", "Pipe", nullptr, options);
        register_tool(*handle.server, echo_tool());
        register_tool(*handle.server, failing_tool());
        int to_server[2], from_server[2];
        EXPECT_EQ(pipe(to_server), 0);
        EXPECT_EQ(pipe(from_server), 0);
        in_ = to_server[1];
        out_ = from_server[0];
        // The serving thread takes the other two ends by value and closes them once serve_stdio
        // returns, which is how read_line comes to see end of file.
        thread_ = std::thread([this, r = to_server[0], w = from_server[1]] {
            serve_stdio(*handle.server, r, w);
            close(r);
            close(w);
        });
    }
    // Input is closed before the join because serve_stdio returns once its input ends, as
    // ALineInALineOutOverARealPipe shows; joining first would wait for ever.
    ~StdioServer() {
        close_input();
        thread_.join();
        close(out_);
    }
    // write may take only part of the text, so the loop resumes from the offset until all of it is
    // written; a failed write stops the test.
    void send(const std::string& text) {
        std::size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(in_, text.data() + off, text.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<std::size_t>(n);
        }
    }
    // Setting in_ to -1 makes the destructor's later call close nothing.
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Returns the next line without its newline and keeps any bytes past it in buffer_ for the
    // next call. On end of file or a read error it returns an empty string, and bytes after the
    // last newline are not returned.
    std::string read_line() {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    json reply() { return json::parse(read_line()); }

    MCPServerHandle handle;

private:
    int in_ = -1, out_ = -1;
    std::string buffer_;
    std::thread thread_;
};

TEST(McpStdio, ALineInALineOutOverARealPipe) {
    ServerOptions options;
    // A small line limit, so the long line below passes it with about 6000 bytes.
    options.max_line_bytes = 4096;
    StdioServer s(options);
    s.send(json(request(1, "initialize", {{"protocolVersion", "2024-11-05"}})).dump() + "\n");
    EXPECT_EQ(s.reply()["result"]["protocolVersion"], "2024-11-05");
    // A notification gets no reply and a blank line is skipped, so the next reply read belongs to
    // id 2.
    s.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n\n");
    // A line ending in CRLF is read like one ending in LF.
    s.send(json(request(2, "tools/list")).dump() + "\r\n");
    auto list = s.reply();
    EXPECT_EQ(list["id"], 2);
    EXPECT_EQ(list["result"]["tools"].size(), 2u);
    s.send(json(request(3, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "héllo"}}}})).dump() + "\n");
    auto call = s.reply();
    EXPECT_EQ(call["result"]["content"][0]["text"], "héllo");
    EXPECT_EQ(call["result"]["isError"], false);
    s.send(json(request(4, "tools/call", {{"name", "fail"}})).dump() + "\n");
    auto fail = s.reply();
    EXPECT_EQ(fail["result"]["isError"], true);
    // A thrown tool error becomes a result with isError true, whose text is the exception's type
    // and message.
    EXPECT_EQ(fail["result"]["content"][0]["text"], "ValueError: no such page");
    s.send("not json\n");
    EXPECT_EQ(s.reply()["error"]["code"], -32700);
    // 300 levels of nesting pass the depth limit and get a parse error, -32700.
    s.send(std::string(300, '[') + std::string(300, ']') + "\n");
    EXPECT_EQ(s.reply()["error"]["code"], -32700);
    // A line past the limit is refused, in pieces or not, and the next is read.
    s.send("{\"x\": \"" + std::string(3000, 'a'));
    s.send(std::string(3000, 'a') + "\"}\n");
    // One error answers the whole 6009-byte line: 7 bytes of opening, 6000 letters and 2 closing,
    // sent in two writes.
    EXPECT_EQ(s.reply()["error"]["code"], -32700);
    s.send(json(request(5, "bogus/method")).dump() + "\n");
    auto unknown = s.reply();
    EXPECT_EQ(unknown["error"]["code"], -32601);
    // The error echoes the request's id.
    EXPECT_EQ(unknown["id"], 5);
    // The last request may lack its newline.
    s.send(json(request(6, "ping")).dump());
    s.close_input();
    EXPECT_EQ(s.reply()["id"], 6);
    // After the last reply the server's output ends, so read_line gets an empty string.
    EXPECT_EQ(s.read_line(), "");
}

// ---- HTTP ----------------------------------------------------------------------

struct HttpReply {
    // 0 means there was no HTTP response at all, which post returns when the request fails;
    // StopClosesTheEndpoint relies on it.
    int status = 0;
    std::string body;
    std::string content_type;
};

// Posts body to /mcp with the handle's token headers unless with_token is false, and always with
// an Accept that names both JSON and event stream.
HttpReply post(const MCPServerHandle& h, const std::string& body, httplib::Headers headers = {},
               bool with_token = true) {
    httplib::Client client("127.0.0.1", h.server->port());
    client.set_read_timeout(test_support::time_limit(std::chrono::seconds(30)));
    if (with_token) {
        // httplib::Headers is a multimap, so emplace adds the token headers beside any passed in
        // and replaces none.
        for (const auto& [k, v] : h.headers()) headers.emplace(k, v);
    }
    headers.emplace("Accept", "application/json, text/event-stream");
    auto res = client.Post("/mcp", headers, body, "application/json");
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type")};
}

// The JSON messages of an event stream, in order.
std::vector<json> events(const std::string& stream) {
    std::vector<json> out;
    std::size_t pos = 0;
    // Each payload runs from after the six characters of "data: " to the end of its line; comment
    // lines such as ": keepalive" never match and are skipped.
    while ((pos = stream.find("data: ", pos)) != std::string::npos) {
        auto end = stream.find('\n', pos);
        out.push_back(json::parse(stream.substr(pos + 6, end - pos - 6)));
        // The search resumes at the newline; when the last payload has none, end is npos, substr
        // takes the rest, and the next find ends the loop.
        pos = end;
    }
    return out;
}

class McpHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions options;
        // Keepalives every 40 ms let the 250 ms slow tool produce several before its result.
        options.keepalive_interval = std::chrono::milliseconds(40);
        handle = create_mcp_http_server_bundle("web", "Web", &state, options);
        register_tool(*handle.server, echo_tool());
        register_tool(*handle.server, failing_tool());
        ToolFunction slow;
        slow.name = "slow";
        // Sleeps 250 ms, then returns the int the fixture passed as state, 42.
        slow.call = [](const ordered_json&, Context& ctx) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return ordered_json(*static_cast<int*>(get_state_from_context(ctx)));
        };
        register_tool(*handle.server, slow);
    }
    // Declared before handle, so it is destroyed after the server that holds its address.
    int state = 42;
    MCPServerHandle handle;
};

TEST_F(McpHttp, ListensOnLoopbackBeforeTheHandleIsReturned) {
    EXPECT_THAT(handle.url(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/mcp"));
    // The token is 32 characters after "Bearer ".
    EXPECT_EQ(handle.headers().at("Authorization").size(), std::string("Bearer ").size() + 32);
    // An unknown MCP-Protocol-Version header does not block initialize, which still settles on
    // 2025-06-18.
    auto r = post(handle, json(request(1, "initialize", {{"protocolVersion", "2025-06-18"}})).dump(),
                  {{"MCP-Protocol-Version", "2099-01-01"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.content_type, HasSubstr("application/json"));
    EXPECT_EQ(json::parse(r.body)["result"]["protocolVersion"], "2025-06-18");
    // A notification over HTTP gets 202, and malformed JSON gets 400 with a -32700 body.
    EXPECT_EQ(post(handle, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}").status, 202);
    auto bad = post(handle, "{");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["error"]["code"], -32700);
    auto unknown = post(handle, json(request(2, "prompts/list")).dump());
    EXPECT_EQ(json::parse(unknown.body)["error"]["code"], -32601);
}

TEST_F(McpHttp, RefusesWrongTokenHostOriginAndOversizedBodies) {
    const std::string body = json(request(1, "ping")).dump();
    const std::string port = std::to_string(handle.server->port());
    EXPECT_EQ(post(handle, body, {}, false).status, 401);
    EXPECT_EQ(post(handle, body, {{"Authorization", "Bearer " + std::string(32, '0')}}, false).status, 401);
    EXPECT_EQ(post(handle, body, {{"Host", "evil.example:" + port}}).status, 403);
    EXPECT_EQ(post(handle, body, {{"Host", "127.0.0.1:1"}}).status, 403);
    EXPECT_EQ(post(handle, body, {{"Origin", "http://evil.example"}}).status, 403);
    EXPECT_EQ(post(handle, body, {{"Origin", "http://127.0.0.1:" + port}}).status, 200);
    // The 4 MiB of padding alone puts the body past the 4194304-byte limit, so it gets 413.
    std::string big = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"" +
                      std::string(4u << 20, 'a') + "\"}}";
    EXPECT_EQ(post(handle, big).status, 413);
    // 257 levels exceed the nesting limit and are refused with 400.
    std::string deep = std::string(257, '[') + std::string(257, ']');
    EXPECT_EQ(post(handle, deep).status, 400);
    httplib::Client client("127.0.0.1", handle.server->port());
    httplib::Headers auth;
    for (const auto& [k, v] : handle.headers()) auth.emplace(k, v);
    // Only POST is served, so GET with a valid token gets 405.
    auto get = client.Get("/mcp", auth);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
}

// The library alone answers an empty 413 and says nothing: the client
// could not tell why, and nobody else would know.
TEST_F(McpHttp, ABodyOverTheLimitGetsAJsonRpcErrorNamingItAndIsLogged) {
    // LogCapture collects the records, so the refusal can be found in the kro.mcp log.
    common::log::LogCapture log;
    std::string big = json(request(1, "tools/call", {{"name", "echo"}, {"arguments", {{"text", std::string(4u << 20, 'a')}}}})).dump();
    auto r = post(handle, big);
    EXPECT_EQ(r.status, 413);
    ASSERT_FALSE(r.body.empty());
    const json reply = json::parse(r.body);
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    // The reply is a JSON-RPC error with a null id and -32600, the invalid-request code.
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_EQ(reply["error"]["code"], -32600);
    EXPECT_EQ(reply["error"]["message"], "Request body too large: the limit is 4 MiB (4194304 bytes)");
    EXPECT_THAT(log.messages("kro.mcp"),
                ::testing::Contains(HasSubstr("refused a request of " + std::to_string(big.size()) +
                                              " bytes: the body limit is 4 MiB (4194304 bytes)")));
    // Other refusals keep their own answers.
    EXPECT_EQ(post(handle, json(request(2, "ping")).dump(), {}, false).body, "Unauthorized\n");
}

// A tool's error may quote its argument: a reply or a log line shows the
// start of it only, however big the argument.
TEST(McpServer, ErrorsQuoteHugeArgumentsByTheirStartOnly) {
    ServerOptions no_http;
    no_http.http = false;
    auto handle = create_mcp_http_server_bundle("s", "S", nullptr, no_http);
    Server& server = *handle.server;
    ToolFunction quoting;
    quoting.name = "quoting";
    quoting.call = [](const ordered_json& args, Context&) -> ordered_json {
        throw common::ValueError("bad page " + args.at("path").get<std::string>());
    };
    register_tool(server, quoting);
    // The 3,900,000 bytes plus "bad page " (9) and "ValueError: " (12) make the 3,900,021 bytes
    // the reply reports, though only the start is kept, under 2100 bytes.
    const std::string huge(3'900'000, 'p');
    common::log::LogCapture log;
    auto reply = server.handle(request(1, "tools/call", {{"name", "quoting"}, {"arguments", {{"path", huge}}}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"]["isError"], true);
    const std::string text = (*reply)["result"]["content"][0]["text"];
    EXPECT_THAT(text, ::testing::StartsWith("ValueError: bad page pppp"));
    EXPECT_THAT(text, ::testing::EndsWith("... (3900021 bytes)"));
    EXPECT_LT(text.size(), 2100u);
    auto lines = log.messages("kro.mcp");
    // The failed call writes exactly one log line, also cut short.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 2200u);
    // Names of unknown tools and methods too.
    reply = server.handle(request(2, "tools/call", {{"name", huge}}));
    EXPECT_LT((*reply)["error"]["message"].get<std::string>().size(), 200u);
    reply = server.handle(request(3, huge));
    EXPECT_LT((*reply)["error"]["message"].get<std::string>().size(), 200u);
}

TEST_F(McpHttp, ToolCallsAnswerAsAnEventStreamKeptAlive) {
    auto ok = post(handle, json(request(1, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}})).dump());
    EXPECT_EQ(ok.status, 200);
    // Even a quick tools/call is answered as an event stream whose single data event is the
    // JSON-RPC result.
    EXPECT_THAT(ok.content_type, HasSubstr("text/event-stream"));
    auto ok_events = events(ok.body);
    ASSERT_EQ(ok_events.size(), 1u);
    EXPECT_EQ(ok_events[0]["result"]["content"][0]["text"], "hi");

    // A failed call is still a result in the stream, marked isError.
    auto failed = events(post(handle, json(request(2, "tools/call", {{"name", "fail"}})).dump()).body);
    EXPECT_EQ(failed.back()["result"]["content"][0]["text"], "ValueError: no such page");
    EXPECT_EQ(failed.back()["result"]["isError"], true);

    // Without a progress token the stream stays alive with comments.
    auto quiet = post(handle, json(request(3, "tools/call", {{"name", "slow"}})).dump());
    EXPECT_THAT(quiet.body, HasSubstr(": keepalive\n\n"));
    EXPECT_EQ(events(quiet.body).back()["result"]["content"][0]["text"], "42");

    // With one, it sends rising progress for that token before the result.
    auto loud = events(
        post(handle, json(request(4, "tools/call", {{"name", "slow"}, {"_meta", {{"progressToken", "tok"}}}})).dump())
            .body);
    // At least two progress notifications come before the result, each carrying the caller's token
    // and a larger progress than the one before it.
    ASSERT_GE(loud.size(), 3u);
    for (std::size_t i = 0; i + 1 < loud.size(); ++i) {
        EXPECT_EQ(loud[i]["method"], "notifications/progress");
        EXPECT_EQ(loud[i]["params"]["progressToken"], "tok");
        if (i > 0) {
            EXPECT_GT(loud[i]["params"]["progress"], loud[i - 1]["params"]["progress"]);
        }
    }
    EXPECT_EQ(loud.back()["id"], 4);
    EXPECT_EQ(loud.back()["result"]["content"][0]["text"], "42");
}

// Calls running at once each get a thread; a later call runs on one of
// theirs instead of a new one.
TEST_F(McpHttp, CallsAtOnceRunSideBySideAndTheirThreadsServeLaterCalls) {
    std::atomic<int> arrived{0};
    ToolFunction meet;
    meet.name = "meet";
    meet.runs_on_worker = true;
    // arrived counts every call, and met reports whether two had arrived by the time this call
    // returns.
    meet.call = [&arrived](const ordered_json& args, Context&) {
        ++arrived;
        // The first two calls wait for each other (with a bound, so a
        // fault fails the test instead of hanging it).
        for (int i = 0; i < 1000 && args.value("wait", false) && arrived < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The kernel's thread id: unlike a library handle it is not given
        // to a new thread as soon as an old one is joined.
        return ordered_json{{"met", arrived.load() >= 2}, {"thread", static_cast<long>(::gettid())}};
    };
    register_tool(*handle.server, meet);
    // The tool's object result comes back dumped into the text of the last event, so it is parsed
    // again.
    auto call = [this](int id, bool wait) {
        auto body = json(request(id, "tools/call", {{"name", "meet"}, {"arguments", {{"wait", wait}}}})).dump();
        return json::parse(events(post(handle, body).body).back()["result"]["content"][0]["text"].get<std::string>());
    };
    json first, second;
    // Calls 1 and 2 run together, one from a new thread and one from the test thread; both report
    // met only if the server ran them side by side.
    std::thread other([&] { first = call(1, true); });
    second = call(2, true);
    other.join();
    EXPECT_EQ(first["met"], true);
    EXPECT_EQ(second["met"], true);
    // Different kernel thread ids show that two worker threads ran the calls.
    EXPECT_NE(first["thread"], second["thread"]);
    const json later = call(3, false);
    // Call 3 does not wait, and it must reuse one of those two threads.
    EXPECT_TRUE(later["thread"] == first["thread"] || later["thread"] == second["thread"]);
}

// Sends `text` a byte at a time, every `gap`, until the server closes the
// connection or `give_up` passes; true when the server closed it.
bool trickle_until_closed(int fd, const std::string& text, std::chrono::milliseconds gap,
                          std::chrono::milliseconds give_up) {
    // Bytes cycle through text by i modulo its size. MSG_NOSIGNAL makes a send on a closed socket
    // fail instead of raising SIGPIPE, and that failure counts as closed.
    const auto end = std::chrono::steady_clock::now() + give_up;
    for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const char byte = text[i % text.size()];
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return true;
        // poll waits up to gap for data, which paces the bytes; a read of zero or an error means
        // the server closed, while any reply bytes are read and ignored.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
        }
    }
    // give_up passed with the connection still open.
    return false;
}

// Clients that trickle their requests, more of them than the library has
// threads for connections, hold up no call; each is cut off once it has
// taken longer than the limit to send its request, headers or body.
TEST_F(McpHttp, SlowClientsNeitherHoldUpCallsNorStayForEver) {
    // At least 20 connections, and more on bigger machines: with 16 hardware threads it is 2 × 16
    // + 4 = 36, and a zero from hardware_concurrency still gives 2 × 8 + 4 = 20.
    const std::size_t slow_count = 2 * std::max(8u, std::thread::hardware_concurrency()) + 4;
    std::vector<int> slow;
    for (std::size_t i = 0; i < slow_count; ++i) {
        const int fd = test_support::connect_loopback(handle.server->port());
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    // Each slow client sends a byte of its head now and then, never all
    // of it, until the call is through.
    std::thread trickler([&] {
        const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (std::size_t i = 0; !done && i < 40; ++i) {
            // One byte per connection per round, with std::min keeping the index inside head; each
            // round lasts up to 500 ms, checked every 100 ms, so it ends soon after done is set.
            for (int fd : slow) ::send(fd, &head[std::min(i, head.size() - 1)], 1, MSG_NOSIGNAL);
            for (int k = 0; k < 5 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    httplib::Client client("127.0.0.1", handle.server->port());
    client.set_read_timeout(test_support::time_limit(std::chrono::seconds(30)));
    httplib::Headers headers{{"Accept", "application/json, text/event-stream"}};
    for (const auto& [k, v] : handle.headers()) headers.emplace(k, v);
    // The real call goes out while every slow connection is open and unfinished.
    auto res = client.Post("/mcp", headers,
                           json(request(1, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}})).dump(),
                           "application/json");
    // done stops the trickler before the sockets it writes to are closed.
    done = true;
    trickler.join();
    for (int fd : slow) ::close(fd);
    ASSERT_TRUE(res) << "the call did not get through";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(events(res->body).back()["result"]["content"][0]["text"], "hi");

    ServerOptions options;
    // The server allows 300 ms to read a whole request.
    options.request_read_limit = std::chrono::milliseconds(300);
    auto strict = create_mcp_http_server_bundle("strict", "Strict", nullptr, options);
    std::string token_line;
    for (const auto& [k, v] : strict.headers()) token_line += k + ": " + v + "\r\n";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(strict.server->port()) + "\r\n";
    // The head case never finishes its headers. The body case sends full headers claiming 100000
    // body bytes, of which only 99999 ever come.
    const std::pair<std::string, std::string> cases[] = {
        {"head", "POST /mcp HTTP/1.1\r\n" + host + "X-Slow: " + std::string(4000, 'a')},
        {"body", "POST /mcp HTTP/1.1\r\n" + host + token_line +
                     "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n" + std::string(99999, ' ')},
    };
    for (const auto& [name, text] : cases) {
        const int fd = test_support::connect_loopback(strict.server->port());
        ASSERT_GE(fd, 0);
        // The whole head but its last bytes at once, then the rest slowly:
        // only the time counts, not how often bytes arrive.
        const std::size_t at_once = name == "body" ? text.size() - 99999 : 0;
        ASSERT_EQ(::send(fd, text.data(), at_once, MSG_NOSIGNAL), static_cast<ssize_t>(at_once));
        // At 20 ms a byte the body would need about 2000 seconds, so only the 300 ms read limit
        // can close the connection before the give-up time.
        EXPECT_TRUE(trickle_until_closed(fd, text.substr(at_once), std::chrono::milliseconds(20),
                                         test_support::time_limit(std::chrono::seconds(30))))
            << name;
        ::close(fd);
    }
    // A client that sends its request at once is served as before.
    EXPECT_EQ(post(strict, json(request(1, "ping")).dump()).status, 200);
}

// An agent sends its next call on the connection it kept, however long the
// model took meanwhile: the server must not close it under the agent (the
// library's own idle limit is five seconds).
TEST_F(McpHttp, AnIdleConnectionStaysOpenForTheNextCall) {
    // One raw socket carries both requests, so the second must arrive on the connection the first
    // one used.
    const int fd = test_support::connect_loopback(handle.server->port());
    ASSERT_GE(fd, 0);
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(handle.server->port()) +
                       "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
    for (const auto& [k, v] : handle.headers()) head += k + ": " + v + "\r\n";
    const std::string body = json(request(1, "ping")).dump();
    const std::string text = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int call = 0; call < 2; ++call) {
        // 6 seconds idle, past the library's five.
        if (call == 1) std::this_thread::sleep_for(std::chrono::seconds(6));
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())) << call;
        const std::string reply = test_support::read_http_reply(fd);
        // rfind from position 0 checks that the reply starts with the 200 status line.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "call " << call << ": " << reply;
    }
    ::close(fd);
}

TEST_F(McpHttp, StopClosesTheEndpoint) {
    const std::string body = json(request(1, "ping")).dump();
    EXPECT_EQ(post(handle, body).status, 200);
    handle.stop();
    // After stop, post gets no response at all, so its status is 0.
    EXPECT_EQ(post(handle, body).status, 0);
    handle.stop();  // twice is harmless

    // A server stopped as soon as it is made stops too (a run that fails
    // while starting its servers), instead of waiting for ever.
    for (int i = 0; i < 20; ++i) create_mcp_http_server_bundle("brief", "Brief", nullptr).stop();
}

}  // namespace
}  // namespace kro::mcp
