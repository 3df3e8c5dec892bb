// Agent over the registered providers, driving a fake `claude`.
#include "kro/agent/agent.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "kro/display.hpp"
#include "tests/kro/providers/fake_agent.hpp"

using kro::agent::Agent;
using kro::agent::AgentOptions;
using kro::agent::ToolGroup;
using kro_test::FakeAgent;

namespace {

const std::vector<std::string> kSayHi = {
    R"({"type":"system","subtype":"init","session_id":"@SID@","model":"claude-sonnet-4-5","mcp_servers":[]})",
    R"({"type":"assistant","message":{"id":"m1","model":"claude-sonnet-4-5","content":[{"type":"text","text":"hi there"}],"usage":{"input_tokens":10,"output_tokens":3}}})",
    R"({"type":"result","subtype":"success","is_error":false,"result":"hi there","usage":{"input_tokens":10,"output_tokens":3,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})",
};

class RecordingServer : public kro::agent::ToolServer {
public:
    kro::models::MCPServer start() override {
        ++starts;
        kro::models::MCPServer s;
        s.name = "docs";
        s.url = "http://127.0.0.1:1/mcp";
        return s;
    }
    void stop() override { ++stops; }
    int starts = 0;
    int stops = 0;
};

}  // namespace

TEST(Agent, RunsMessagesThroughTheNamedProvider) {
    FakeAgent fake;
    fake.events(kSayHi);
    auto server = std::make_shared<RecordingServer>();
    const std::string saved = fake.file("run.json");
    AgentOptions options;
    options.provider = "claude-code";  // an alias
    options.tier = kro::models::ModelTier::FASTEST;
    options.system_prompt = "be brief";
    options.tools = ToolGroup::READER | ToolGroup::PARALLEL;
    options.tool_servers = {server};
    options.save_path = saved;
    Agent agent(options);
    EXPECT_EQ(agent.provider_name(), "claude_code");
    auto t = agent.run({"say hi", "and again"});

    EXPECT_EQ(t.result(), "hi there");
    EXPECT_EQ(t.num_turns(), 2);
    EXPECT_EQ(t.total_usage().input_tokens, 20);
    EXPECT_EQ(server->starts, 1);
    EXPECT_EQ(server->stops, 1);
    EXPECT_FALSE(agent.usage_limit_minutes());
    EXPECT_EQ(kro::models::read_trajectory_file(saved), t);

    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 2u);
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    EXPECT_TRUE(has(runs[0], "claude-haiku-4-5"));  // the tier's model
    EXPECT_TRUE(has(runs[0], "be brief"));
    EXPECT_TRUE(has(runs[0], "--disallowedTools"));
    EXPECT_TRUE(has(runs[0], "--mcp-config"));
    EXPECT_TRUE(has(runs[1], "--resume"));
    // The program runs in the folder current when the run began.
    EXPECT_EQ(common::strip(fake.read("cwd")), common::paths::cwd());

    // A second process continues the stored conversation.
    AgentOptions again;
    again.provider = "claude_code";
    again.resume = kro::models::read_trajectory_file(saved);
    auto more = Agent(again).completion("third");
    EXPECT_EQ(more.num_turns(), 3);
    EXPECT_TRUE(has(fake.runs().at(2), "--resume"));
}

TEST(Agent, BadSettingsAreRefusedClearly) {
    AgentOptions unknown;
    unknown.provider = "nope";
    try {
        Agent a(unknown);
        ADD_FAILURE();
    } catch (const common::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("'claude_code'"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("'codex'"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("'tuitail'"), std::string::npos) << e.what();
    }
    AgentOptions empty;
    empty.provider = "codex";
    empty.tools = ToolGroup{};
    EXPECT_THROW(Agent{empty}, common::ValueError);

    AgentOptions wrong;
    wrong.provider = "codex";
    wrong.resume = kro::models::Trajectory{};
    wrong.resume->agent = "claude_code";
    EXPECT_THROW(Agent(wrong).completion("x"), common::ValueError);
}

TEST(Agent, FailedRunStopsServersKeepsTrajectoryAndRestoresDisplay) {
    FakeAgent fake;
    fake.events({kSayHi[0]});
    fake.exit_code(1);
    fake.stderr_text("Invalid API key");
    auto server = std::make_shared<RecordingServer>();
    auto shown = std::make_shared<kro::display::Display>(kro::display::DisplayMode::OFF);
    AgentOptions options;
    options.provider = "claude_code";
    options.tool_servers = {server};
    options.display = shown;
    options.save_path = fake.file("failed.json");
    Agent agent(options);
    EXPECT_THROW(agent.completion("hi"), common::RuntimeError);
    EXPECT_EQ(server->stops, 1);
    EXPECT_EQ(kro::display::get_global_display(), nullptr);  // the fixture's choice is back
    EXPECT_TRUE(common::files::exists(fake.file("failed.json")));
}

TEST(Agent, UsageLimitEndsTheRunWithItsWait) {
    FakeAgent fake;
    fake.events({kSayHi[0],
                 R"({"type":"result","subtype":"success","is_error":true,"result":"You have hit your usage limit. Try again in 30 minutes."})"});
    fake.exit_code(1);
    AgentOptions options;
    options.provider = "claude";
    Agent agent(options);
    auto t = agent.run({"one", "two"});
    EXPECT_EQ(agent.usage_limit_minutes(), 30);
    EXPECT_EQ(fake.runs().size(), 1u);  // the second message is not sent
    EXPECT_TRUE(t.usage_limited);
}
