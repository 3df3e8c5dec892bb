#include "lorewick/mcp/tools/stdio_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/mcp/mcp.hpp"

namespace srv = lorewick::mcp::tools::stdio_server;
namespace ss = lorewick::mcp::session;
using common::ordered_json;
using common::files::TempDir;
using common::paths::join;

namespace {

const char* GRAPH = R"({"a.py::f": {"name": "f", "relative_path": "a.py", "source_code": "def f(): pass",
                        "language": "python", "depends_on": ["b.py::g"]},
                        "b.py::g": {"name": "g"}})";

// A clock that stands at `start` until a component index of `repo` is on
// disk and ten seconds later from then on: an analysis that takes that long.
std::function<ss::SessionStore::Clock::time_point()> ten_seconds_per_analysis(const std::string& repo,
                                                                              ss::SessionStore::Clock::time_point start) {
    const std::string sessions = join(repo, ".lorewick/sessions");
    return [sessions, start] {
        if (common::files::is_dir(sessions))
            for (const auto& id : common::files::list_dir(sessions))
                if (common::files::exists(join({sessions, id, srv::COMPONENT_INDEX})))
                    return start + std::chrono::seconds(10);
        return start;
    };
}

}  // namespace

TEST(StdioServer, AnalyzeRepoOpensASessionWithItsIndex) {
    TempDir repo;
    common::files::write_atomic(join(repo.path(), "graph.json"), GRAPH);
    ss::SessionStore store;
    const ordered_json reply =
        common::loads(srv::handle_analyze_repo({{"repo_path", repo.path()}, {"graph_path", "graph.json"}}, store));
    const std::string id = reply["session_id"].get<std::string>();
    auto session = store.get(id);
    ASSERT_TRUE(session);
    EXPECT_EQ(reply["workspace"], session->workspace->root());
    EXPECT_EQ(reply["component_count"], 2);
    EXPECT_EQ(reply["component_index"], join(session->workspace->root(), srv::COMPONENT_INDEX));
    const ordered_json index = *session->workspace->read_json(srv::COMPONENT_INDEX);
    EXPECT_EQ(index, common::loads(R"([{"id": "a.py::f", "name": "f", "relative_path": "a.py",
                                        "language": "python", "depends_on": ["b.py::g"]},
                                       {"id": "b.py::g", "name": "g"}])"));

    EXPECT_EQ(srv::handle_close_session({{"session_id", id}}, store), common::dumps_pretty({{"closed", id}}));
    EXPECT_FALSE(common::files::exists(join(repo.path(), ".lorewick")));
    EXPECT_EQ(srv::handle_close_session({{"session_id", id}}, store),
              R"({"error": "Session )" + id + R"( not found or expired."})");
    EXPECT_THROW(srv::handle_analyze_repo({{"repo_path", repo.path()}}, store), common::KeyError);
    EXPECT_THROW(srv::handle_analyze_repo({{"repo_path", 1}, {"graph_path", "g"}}, store), common::TypeError);
}

// The session's idle time counts from the end of the analysis: one that
// goes on for ten seconds after the session is entered (the clock says so
// until the component index is on disk) still hands out a live session.
TEST(StdioServer, TheIdleClockStartsWhenTheAnalysisHasFinished) {
    using namespace std::chrono_literals;
    TempDir repo;
    common::files::write_atomic(join(repo.path(), "graph.json"), GRAPH);
    const auto start = ss::SessionStore::Clock::now();
    ss::SessionStore store(15s, ten_seconds_per_analysis(repo.path(), start));
    const ordered_json reply =
        common::loads(srv::handle_analyze_repo({{"repo_path", repo.path()}, {"graph_path", "graph.json"}}, store));
    EXPECT_TRUE(store.expire_idle(start + 10s + 14s).empty());
    EXPECT_EQ(store.expire_idle(start + 10s + 16s), std::vector<std::string>{reply["session_id"].get<std::string>()});
}

// A session's idle time counts from each reply: a call that goes on for ten
// seconds (the clock says so once its sources are on disk) leaves the
// session live for the whole limit after it.
TEST(StdioServer, TheIdleClockRestartsWhenACallHasFinished) {
    using namespace std::chrono_literals;
    TempDir repo;
    common::files::write_atomic(join(repo.path(), "graph.json"), GRAPH);
    const auto start = ss::SessionStore::Clock::now();
    std::string sources;
    auto clock = [&] {
        if (!sources.empty() && common::files::is_dir(sources) && !common::files::list_dir(sources).empty())
            return start + 10s;
        return start;
    };
    ss::SessionStore store(15s, clock);
    kro::mcp::ServerOptions options;
    options.http = false;
    auto handle = kro::mcp::create_mcp_http_server_bundle(srv::SERVER_ID, "LoreWick", &store, options);
    srv::register_tools(*handle.server, store);
    const ordered_json opened =
        common::loads(srv::handle_analyze_repo({{"repo_path", repo.path()}, {"graph_path", "graph.json"}}, store));
    const std::string id = opened["session_id"].get<std::string>();
    sources = store.get(id)->workspace->sources_dir();
    kro::mcp::ordered_json request = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "read_code_components"}, {"arguments", {{"session_id", id}, {"component_ids", {"a.py::f"}}}}}}};
    const auto reply = (*handle.server->handle(request))["result"];
    EXPECT_EQ(reply["isError"], false) << reply.dump();
    EXPECT_TRUE(store.expire_idle(start + 10s + 14s).empty());
    EXPECT_EQ(store.expire_idle(start + 10s + 16s), std::vector<std::string>{id});
    handle.stop();
}

// A client waiting for one call's reply can use none of its other sessions:
// a session opened before an analysis that takes ten seconds (the clock says
// so once the second repository's index is on disk) has been idle only for
// the time since that reply, and expires a full limit after it.
TEST(StdioServer, TimeTakenByAnotherCallIsNoIdleTime) {
    using namespace std::chrono_literals;
    TempDir first, second;
    for (const TempDir* repo : {&first, &second}) common::files::write_atomic(join(repo->path(), "graph.json"), GRAPH);
    const auto start = ss::SessionStore::Clock::now();
    ss::SessionStore store(15s, ten_seconds_per_analysis(second.path(), start));
    kro::mcp::ServerOptions options;
    options.http = false;
    auto handle = kro::mcp::create_mcp_http_server_bundle(srv::SERVER_ID, "LoreWick", &store, options);
    srv::register_tools(*handle.server, store);
    auto analyze = [&](const TempDir& repo, int id) {
        kro::mcp::ordered_json request = {
            {"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", "analyze_repo"}, {"arguments", {{"repo_path", repo.path()}, {"graph_path", "graph.json"}}}}}};
        const auto reply = (*handle.server->handle(request))["result"];
        EXPECT_EQ(reply["isError"], false) << reply.dump();
        return common::loads(reply["content"][0]["text"].get<std::string>())["session_id"].get<std::string>();
    };
    const std::string earlier = analyze(first, 1);
    const std::string later = analyze(second, 2);
    EXPECT_TRUE(store.expire_idle(start + 10s + 14s).empty());
    std::vector<std::string> gone = store.expire_idle(start + 10s + 16s);
    std::vector<std::string> both = {earlier, later};
    std::sort(gone.begin(), gone.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(gone, both);
    handle.stop();
}

// The root of the file system is no repository to open a session on, by any
// of its names; nothing is written there.
TEST(StdioServer, TheFileSystemRootIsNoRepository) {
    TempDir repo;
    common::files::write_atomic(join(repo.path(), "graph.json"), GRAPH);
    ss::SessionStore store;
    for (const std::string root : {"/", "//", "/tmp/..", "/./"}) {
        try {
            srv::handle_analyze_repo({{"repo_path", root}, {"graph_path", join(repo.path(), "graph.json")}}, store);
            ADD_FAILURE() << root << ": a session was opened";
        } catch (const common::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "repo_path " + common::repr(root) + " is the file-system root, not a repository");
        }
    }
    EXPECT_FALSE(common::files::exists("/.lorewick/sessions"));
}

TEST(StdioServer, ToolErrorsBecomeErrorResults) {
    ss::SessionStore store;
    kro::mcp::ServerOptions options;
    options.http = false;
    auto handle = kro::mcp::create_mcp_http_server_bundle(srv::SERVER_ID, "LoreWick", &store, options);
    srv::register_tools(*handle.server, store);
    std::vector<std::string> names;
    for (const auto& t : handle.server->tools()) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"analyze_repo", "get_prompt", "read_code_components", "close_session"}));

    const auto call = [&](const kro::mcp::ordered_json& arguments) {
        kro::mcp::ordered_json request = {{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "read_code_components"}, {"arguments", arguments}}}};
        return (*handle.server->handle(request))["result"];
    };
    const auto missing = call({{"component_ids", kro::mcp::ordered_json::array()}});
    EXPECT_EQ(missing["isError"], true);
    EXPECT_EQ(missing["content"][0]["text"], "KeyError: 'session_id'");
    const auto unknown = call({{"session_id", "x"}, {"component_ids", kro::mcp::ordered_json::array()}});
    EXPECT_EQ(unknown["isError"], false);
    EXPECT_EQ(unknown["content"][0]["text"], R"({"error": "Session x not found or expired."})");
    handle.stop();
}
