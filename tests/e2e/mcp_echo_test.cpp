// The MCP echo server answers a client's session the way the agent
// programs hold it: initialize, the initialized notification, tools/list,
// tools/call, and an error for what it does not serve.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/e2e/support/mcp_echo.hpp"
#include "tests/support/process.hpp"

using json = nlohmann::json;

TEST(McpEcho, AnswersASessionAndLogsEveryMessage) {
    common::files::TempDir dir("mcp-echo");
    const std::string log = common::paths::join(dir.path(), "mcp.log");
    // Five messages in the order an agent sends them; the notification carries no id, so only four
    // replies are expected back.
    const std::vector<json> session = {
        {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-11-25"}}}},
        {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}},
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}}}},
        {{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "server/discover"}},
    };
    test_support::ProcessOptions options;
    // Each message goes to the server's standard input as one JSON document per line.
    for (const auto& m : session) options.input += m.dump() + "\n";
    options.env = std::vector<std::string>{"MCP_ECHO_LOG=" + log};
    const auto r = test_support::run_process({e2e_support::mcp_echo_program()}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::vector<json> replies;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line));
    // Five requests minus the id-less notification leave four replies, read back one parsed JSON
    // line at a time.
    ASSERT_EQ(replies.size(), 4u) << r.out;
    EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-11-25");
    EXPECT_TRUE(replies[0]["result"]["capabilities"].contains("tools"));
    EXPECT_EQ(replies[1]["result"]["tools"][0]["name"], "echo");
    // Replies come in request order, so index 2 is the answer to the tools/call with id 2.
    EXPECT_EQ(replies[2]["id"], 2);
    EXPECT_EQ(replies[2]["result"]["content"][0]["text"], "echo: hi");
    EXPECT_EQ(replies[3]["id"], "x");
    // -32601 is the JSON-RPC "method not found" code, and the string id "x" must be echoed
    // unchanged.
    EXPECT_EQ(replies[3]["error"]["code"], -32601);

    std::istringstream logged(common::files::read_text(log));
    int n = 0;
    // The log must hold every incoming message, the notification included, byte-equal as JSON to
    // what was sent and in the same order.
    for (std::string line; std::getline(logged, line); ++n) EXPECT_EQ(json::parse(line), session[static_cast<size_t>(n)]);
    EXPECT_EQ(n, 5);
}
