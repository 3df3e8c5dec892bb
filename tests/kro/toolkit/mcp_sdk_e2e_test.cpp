// The official npm MCP client against a kit served over HTTP: what real
// clients need of our protocol, not what our own tests assume of it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "kro/toolkit/toolkit.hpp"
#include "tests/support/process.hpp"

namespace kro::toolkit {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Directory holding the npm client's package.json and node_modules. The test skips unless the SDK
// package is installed under it.
const fs::path E2E_DIR = fs::path(LOREWICK_TESTS_DIR) / "e2e";

// A three-tool kit. add changes total, boom always throws and slow_sum pauses before reading
// total. It is marked thread_safe, so the test also covers a kit that has a lock.
class Ledger : public ToolKit {
public:
    static const KitClass& klass() {
        static const KitClass k = KitClass::derive(
            "Ledger", ToolKit::klass(), {.server_name = "ledger", .display_name = "Ledger", .thread_safe = true},
            {tool(std::nullopt, {.description = "Add n to the total"})(Method{
                 .name = "add",
                 .parameters = {{"self"}, {"n", ParameterKind::POSITIONAL_OR_KEYWORD, "integer"}},
                 .body = [](ToolKit& self, const ordered_json& kw, Context*) -> ordered_json {
                     // The += yields the updated total, so the script's first add of 2 returns 2,
                     // which the client receives as the text "2".
                     return static_cast<Ledger&>(self).total += kw["n"].get<int>();
                 }}),
             tool()(Method{.name = "boom",
                           .parameters = {{"self"}},
                           .body = [](ToolKit&, const ordered_json&, Context*) -> ordered_json {
                               // Reaches the client as an error result with the text "KeyError:
                               // 'page'", not as a failed request, so the script keeps going to
                               // slow_sum.
                               throw common::KeyError("'page'");
                           }}),
             tool("slow_sum")(Method{.name = "slow",
                                     .parameters = {{"self"}},
                                     .is_async = true,
                                     .body = [](ToolKit& self, const ordered_json&, Context*) -> ordered_json {
                                         // The 600 ms pause covers several of the 100 ms keepalive
                                         // intervals set in the test. The test expects at least
                                         // two progress callbacks during this call.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(600));
                                         // The script calls this after add, so it returns 2.
                                         return static_cast<Ledger&>(self).total;
                                     }})});
        return k;
    }
    const KitClass& kit_class() const override { return klass(); }
    int total = 0;
};

// Run by node as CommonJS. createRequire anchored at E2E_DIR/package.json loads the SDK from
// tests/e2e even though the script sits in the temp directory. It connects with the issued token,
// lists and calls the tools, counts progress for slow_sum, then tries a second connection with
// another token. It prints every result as one JSON line, and an uncaught failure exits with 1.
const char* CLIENT = R"JS(
const { createRequire } = require('module');
const r = createRequire(process.env.E2E_DIR + '/package.json');
const { Client } = r('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = r('@modelcontextprotocol/sdk/client/streamableHttp.js');
const url = new URL(process.env.MCP_URL);
const transport = (token) => new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: 'Bearer ' + token } } });
(async () => {
  const out = {};
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport(process.env.MCP_TOKEN));
  out.server = client.getServerVersion();
  out.tools = (await client.listTools()).tools;
  out.add = await client.callTool({ name: 'add', arguments: { n: 2 } });
  out.boom = await client.callTool({ name: 'boom', arguments: {} });
  let progress = 0;
  out.slow = await client.callTool({ name: 'slow_sum', arguments: {} }, undefined,
                                   { onprogress: () => { progress++; } });
  out.progress = progress;
  await client.close();
  try {
    const other = new Client({ name: 'e2e', version: '1.0.0' });
    await other.connect(transport('0'.repeat(32)));
    out.wrong_token = 'accepted';
  } catch (e) {
    out.wrong_token = 'refused';
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

// Walks PATH entry by entry and returns the first executable file named node. If PATH is unset it
// searches only /usr/bin. For example, "/a:/b" tries /a/node, then /b/node.
std::optional<std::string> find_node() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    std::size_t start = 0;
    // The <= lets an empty segment after a trailing ':' be visited. After the last segment, start
    // becomes size + 1 and the loop ends.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / "node";
        // An empty segment gives the bare path "node", whose parent path is empty, so it is
        // skipped rather than looked up in the working directory.
        if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

TEST(McpSdkClient, TalksToAKitOverHttp) {
    if (!fs::exists(E2E_DIR / "node_modules" / "@modelcontextprotocol" / "sdk")) {
        GTEST_SKIP() << "the npm MCP client is not installed (npm install in tests/e2e)";
    }
    auto node = find_node();
    if (!node) GTEST_SKIP() << "node is not on PATH";

    Ledger ledger;
    mcp::ServerOptions options;
    options.keepalive_interval = std::chrono::milliseconds(100);
    auto handle = ledger.as_server(std::nullopt, options);
    // Drops the first seven characters, the length of the "Bearer " prefix that the script adds
    // back when it sends the header.
    const std::string token = handle.headers().at("Authorization").substr(7);

    // The pid keeps concurrent runs from overwriting each other's script. The .cjs suffix makes
    // node treat the file as CommonJS, so require works.
    fs::path script = fs::temp_directory_path() / ("mcp_sdk_client_" + std::to_string(getpid()) + ".cjs");
    std::ofstream(script) << CLIENT;
    test_support::ProcessOptions run;
    // The child gets only these four variables. PATH is passed through and the other three are
    // read by the script.
    run.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""),
                                       "E2E_DIR=" + E2E_DIR.string(), "MCP_URL=" + handle.url(),
                                       "MCP_TOKEN=" + token};
    auto result = test_support::run_process({*node, script.string()}, run);
    // Removed before any ASSERT, which would return early and leave the file behind.
    fs::remove(script);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    json out = json::parse(result.out);

    // The client sees the handle's generated id as the server name, not the kit's server_name
    // "ledger".
    EXPECT_EQ(out["server"]["name"], handle.id());
    // Tools are listed in the order the kit declares them.
    ASSERT_EQ(out["tools"].size(), 3u);
    EXPECT_EQ(out["tools"][0]["name"], "add");
    EXPECT_EQ(out["tools"][0]["description"], "Add n to the total");
    EXPECT_EQ(out["tools"][0]["inputSchema"]["properties"]["n"]["type"], "integer");
    EXPECT_EQ(out["tools"][1]["name"], "boom");
    EXPECT_EQ(out["tools"][2]["name"], "slow_sum");
    EXPECT_EQ(out["add"]["content"][0]["text"], "2");
    EXPECT_EQ(out["boom"]["isError"], true);
    // A thrown error becomes an isError result whose text is the error type, a colon and the
    // message.
    EXPECT_EQ(out["boom"]["content"][0]["text"], "KeyError: 'page'");
    EXPECT_EQ(out["slow"]["content"][0]["text"], "2");
    EXPECT_GE(out["progress"].get<int>(), 2);
    EXPECT_EQ(out["wrong_token"], "refused");
}

}  // namespace
}  // namespace kro::toolkit
