/*
 * Tests the MCP session store: ids are 32 lowercase hex characters, create loads a component graph
 * and makes a workspace under the repository, a failed create leaves no .lorewick folder, idle
 * sessions expire after the store's timeout unless a caller still holds their shared pointer, and
 * close or the store's destruction deletes workspace folders.
 */
#include "lorewick/mcp/session.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

namespace ss = lorewick::mcp::session;
using common::files::TempDir;
using common::paths::join;
using namespace std::chrono_literals;

TEST(SessionStore, IdsAre128RandomBits) {
    std::set<std::string> ids;
    // Twenty ids must all differ, so the set must end with 20 entries.
    for (int i = 0; i < 20; ++i) {
        const std::string id = ss::new_session_id();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 20u);
}

TEST(SessionStore, CreateReadsGraphAndMakesWorkspace) {
    TempDir repo;
    common::files::write_atomic(join(repo.path(), "g.json"),
                                R"({"a.py::f": {"source_code": "x", "language": "python"}})");
    ss::SessionStore store;
    // The graph path is relative to the repository; get returns the same shared pointer that
    // create returned.
    auto s = store.create(repo.path(), "g.json");
    EXPECT_EQ(store.get(s->id), s);
    ASSERT_TRUE(s->workspace);
    EXPECT_TRUE(common::files::is_dir(s->workspace->sources_dir()));
    EXPECT_EQ(s->components.find("a.py::f")->language, "python");

    // A bad graph file leaves nothing behind.
    TempDir other;
    // "[" is not valid JSON and gives ValueError, a missing file gives FileNotFoundError, and
    // neither adds a session, so the size stays 1.
    common::files::write_atomic(join(other.path(), "g.json"), "[");
    EXPECT_THROW(store.create(other.path(), "g.json"), common::ValueError);
    EXPECT_THROW(store.create(other.path(), "missing.json"), common::FileNotFoundError);
    EXPECT_FALSE(common::files::exists(join(other.path(), ".lorewick")));
    EXPECT_EQ(store.size(), 1u);
}

TEST(SessionStore, IdleSessionsExpireUnlessInUse) {
    TempDir repo;
    ss::SessionStore store(60s);
    auto make = [&] {
        ss::Session s;
        s.id = ss::new_session_id();
        s.workspace = std::make_shared<lorewick::mcp::workspace::SessionWorkspace>(repo.path(), s.id);
        return store.add(std::move(s));
    };
    const std::string idle = make()->id;
    auto held = make();  // in use by this caller
    const std::string held_id = held->id;
    const std::string idle_root = store.get(idle)->workspace->root();

    // With a 60-second timeout, nothing expires 30 seconds on; 61 seconds on, only the session
    // nobody holds expires, its id is returned and its workspace folder is deleted.
    EXPECT_TRUE(store.expire_idle(ss::SessionStore::Clock::now() + 30s).empty());
    const auto later = ss::SessionStore::Clock::now() + 61s;
    EXPECT_EQ(store.expire_idle(later), std::vector<std::string>{idle});
    EXPECT_EQ(store.get(idle), nullptr);
    EXPECT_FALSE(common::files::exists(idle_root));

    // Once let go, the other expires too.
    held.reset();
    // Once the store holds the last reference, the session expires, and the .lorewick folder under
    // the repository goes with its last workspace.
    EXPECT_EQ(store.expire_idle(ss::SessionStore::Clock::now() + 61s), std::vector<std::string>{held_id});
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(common::files::exists(join(repo.path(), ".lorewick")));
}

TEST(SessionStore, CloseAndEndOfStoreRemoveWorkspaces) {
    TempDir repo;
    std::string kept_root;
    {
        ss::SessionStore store;
        ss::Session no_workspace;
        // A session added with no id is given a 32-character one; closing it reports true once and
        // false afterwards.
        const std::string bare = store.add(std::move(no_workspace))->id;
        EXPECT_EQ(bare.size(), 32u);
        EXPECT_TRUE(store.close(bare));
        EXPECT_FALSE(store.close(bare));

        ss::Session s;
        s.id = "k";
        s.workspace = std::make_shared<lorewick::mcp::workspace::SessionWorkspace>(repo.path(), "k");
        kept_root = store.add(std::move(s))->workspace->root();
        EXPECT_TRUE(common::files::is_dir(kept_root));
    }
    // Destroying the store deletes the workspaces of sessions it still held.
    EXPECT_FALSE(common::files::exists(kept_root));
}
