// Agent over the registered providers, driving a fake `claude`.
#include "kro/agent/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/json.hpp"
#include "kro/display.hpp"
#include "kro/toolkit/toolkit.hpp"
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

// A kit of one tool; the agent serves it for each run.
class Notes : public kro::toolkit::ToolKit {
public:
    static const kro::toolkit::KitClass& klass() {
        using namespace kro::toolkit;
        static const KitClass k = KitClass::derive(
            "Notes", ToolKit::klass(), {.server_name = "notes"},
            {tool(std::nullopt, {.description = "Count the notes"})(
                Method{.name = "count", .parameters = {{"self"}}, .body = [](ToolKit&, const ordered_json&, kro::mcp::Context*) {
                           return ordered_json("3 notes");
                       }})});
        return k;
    }
    const kro::toolkit::KitClass& kit_class() const override { return klass(); }
};

// The claude run's server: its entry in the copied --mcp-config file.
struct ServedEntry {
    std::string id;
    std::string url;
    std::string authorization;
};

ServedEntry served_entry(const FakeAgent& fake) {
    auto config = common::loads(fake.read("mcp-config"));
    auto servers = config.at("mcpServers");
    EXPECT_EQ(servers.size(), 1u) << config.dump();
    auto it = servers.begin();
    return {it.key(), (*it)["url"].get<std::string>(), (*it)["headers"]["Authorization"].get<std::string>()};
}

// True when something answers on the URL's port.
bool listening(const std::string& url) {
    auto colon = url.rfind(':');
    int port = std::stoi(url.substr(colon + 1));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    return static_cast<bool>(client.Get("/"));
}

}  // namespace

TEST(Agent, RunsMessagesThroughTheNamedProvider) {
    FakeAgent fake;
    fake.events(kSayHi);
    auto kit = std::make_shared<Notes>();
    const std::string saved = fake.file("run.json");
    AgentOptions options;
    options.provider = "claude-code";  // an alias
    options.tier = kro::models::ModelTier::FASTEST;
    options.system_prompt = "be brief";
    options.tools = ToolGroup::READER | ToolGroup::PARALLEL;
    options.tool_servers = {kit};
    options.save_path = saved;
    Agent agent(options);
    EXPECT_EQ(agent.provider_name(), "claude_code");
    auto t = agent.run({"say hi", "and again"});

    EXPECT_EQ(t.result(), "hi there");
    EXPECT_EQ(t.num_turns(), 2);
    EXPECT_EQ(t.total_usage().input_tokens, 20);
    EXPECT_FALSE(agent.usage_limit_minutes());
    EXPECT_EQ(kro::models::read_trajectory_file(saved), t);

    // The kit was served on the loopback address with a token that went to
    // the program in its private config file only, and is stopped now.
    ServedEntry entry = served_entry(fake);
    EXPECT_THAT(entry.id, ::testing::MatchesRegex("notes_[0-9a-f]{6}"));
    EXPECT_THAT(entry.url, ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_THAT(entry.authorization, ::testing::MatchesRegex("Bearer [0-9a-f]{32}"));
    EXPECT_FALSE(listening(entry.url));
    const std::string token = entry.authorization.substr(7);
    ASSERT_EQ(t.mcp_servers.size(), 1u);
    EXPECT_EQ(t.mcp_servers[0].name, entry.id);
    EXPECT_TRUE(t.mcp_servers[0].headers.empty());
    EXPECT_EQ(common::files::read_bytes(saved).find(token), std::string::npos);
    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& arg : runs[0]) EXPECT_EQ(arg.find(token), std::string::npos) << arg;

    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    EXPECT_TRUE(has(runs[0], "claude-haiku-4-5"));  // the tier's model
    EXPECT_TRUE(has(runs[0], "--system-prompt-file"));
    EXPECT_THAT(fake.read("prompts"), ::testing::StartsWith("be brief"));
    // The group's tools are named: the program offers nothing else, on
    // every run of the conversation.
    EXPECT_TRUE(has(runs[0], "--tools"));
    EXPECT_TRUE(has(runs[1], "--tools"));
    EXPECT_FALSE(has(runs[0], "--disallowedTools"));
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

TEST(Agent, FailedOrInterruptedRunStopsServersKeepsTrajectoryAndRestoresDisplay) {
    struct Case {
        const char* name;
        bool interrupt;  // else the program fails
    };
    for (const Case c : {Case{"failure", false}, Case{"interrupt", true}}) {
        FakeAgent fake;
        fake.events({kSayHi[0], kSayHi[1]});
        fake.exit_code(1);
        fake.stderr_text("Invalid API key");
        auto shown = std::make_shared<kro::display::Display>(kro::display::DisplayMode::OFF);
        AgentOptions options;
        options.provider = "claude_code";
        options.tool_servers = {std::make_shared<Notes>(), std::make_shared<Notes>()};
        options.display = shown;
        options.save_path = fake.file("failed.json");
        if (c.interrupt)
            options.on_step = [](const std::vector<kro::models::ContentBlock>&) { throw common::KeyboardInterrupt(); };
        Agent agent(options);
        if (c.interrupt)
            EXPECT_THROW(agent.completion("hi"), common::KeyboardInterrupt) << c.name;
        else
            EXPECT_THROW(agent.completion("hi"), common::RuntimeError) << c.name;
        auto config = common::loads(fake.read("mcp-config"));
        ASSERT_EQ(config["mcpServers"].size(), 2u) << c.name;
        for (const auto& [id, entry] : config["mcpServers"].items())
            EXPECT_FALSE(listening(entry["url"].get<std::string>())) << c.name << " " << id;
        EXPECT_EQ(kro::display::get_global_display(), nullptr) << c.name;  // the fixture's choice is back
        EXPECT_TRUE(common::files::exists(fake.file("failed.json"))) << c.name;
    }
}

TEST(Agent, AKitThatCannotBeServedFailsTheRunBeforeTheProgramStarts) {
    // "a.b" would write another setting in a codex "-c" key.
    class Dotted : public kro::toolkit::ToolKit {
    public:
        const kro::toolkit::KitClass& kit_class() const override {
            static const auto k = kro::toolkit::KitClass::derive("Dotted", ToolKit::klass(), {.server_name = "a.b"}, {});
            return k;
        }
    };
    FakeAgent fake;
    fake.events(kSayHi);
    AgentOptions options;
    options.provider = "codex";
    options.tool_servers = {std::make_shared<Notes>(), std::make_shared<Dotted>()};
    EXPECT_THROW(Agent(options).completion("hi"), common::ValueError);
    EXPECT_TRUE(fake.runs().empty());

    options.tool_servers = {nullptr};
    EXPECT_THROW(Agent{options}, common::ValueError);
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
