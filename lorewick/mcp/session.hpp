#pragma once
// The MCP sessions of the product's tool server: each analysed repository
// gets a session with a generated id, the components of its graph file and a
// workspace folder. A session idle for longer than the store's limit expires
// and its workspace is removed; a session in use (held by a caller of get)
// is never expired. Idle time is time the server spends waiting for its
// client: the time a call takes (see Call), whichever session it is for,
// does not count, since a client that waits for a reply cannot use any of
// its sessions meanwhile.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lorewick/mcp/workspace.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::mcp::session {

// 32 lower-case hex digits: 128 random bits.
std::string new_session_id();

struct Session {
    std::string id;
    std::string repo_path;
    // None until the session has a folder on disk.
    std::shared_ptr<workspace::SessionWorkspace> workspace;
    graph::ComponentGraph components;
};

class SessionStore {
public:
    using Clock = std::chrono::steady_clock;

    // `clock` tells the time the idle limit is measured in (tests put a
    // clock of their own there); none: the steady clock.
    explicit SessionStore(std::chrono::seconds idle_limit = std::chrono::hours(1),
                          std::function<Clock::time_point()> clock = nullptr);
    // Removes the workspaces of the sessions still open.
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // A session for the repository at `repo_path` with the components of the
    // graph file `graph_path` and a new workspace. The graph is read first,
    // so a bad graph file leaves nothing on disk.
    std::shared_ptr<Session> create(const std::string& repo_path, const std::string& graph_path);
    // Keeps `session` under its id (a new id when it has none) and returns it.
    std::shared_ptr<Session> add(Session session);

    // The session of `id`, its idle time restarted; null when there is none.
    std::shared_ptr<Session> get(const std::string& id);
    // Restarts the idle time of the session `id`, if there is one.
    void touch(const std::string& id);
    // Ends the session: its workspace is removed. False when there is none.
    bool close(const std::string& id);
    // Ends every session idle for longer than the limit at `now` and not in
    // use; returns their ids.
    std::vector<std::string> expire_idle(std::optional<Clock::time_point> now = std::nullopt);

    // Marks the time from its making to its end as taken by a call: idle
    // time of no session. Calls may overlap.
    class Call {
    public:
        explicit Call(SessionStore& store);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        SessionStore& store_;
    };
    // Ends every session.
    void close_all();

    std::size_t size() const;
    std::chrono::seconds idle_limit() const { return idle_limit_; }

private:
    struct Entry {
        std::shared_ptr<Session> session;
        Clock::time_point last_used;
        Clock::duration busy_at_last_use{};  // busy_until(last_used)
    };

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    // Time taken by calls from the store's start up to `t` (the lock held).
    Clock::duration busy_until(Clock::time_point t) const;
    void stamp(Entry& entry, Clock::time_point t) const;

    mutable std::mutex mutex_;
    std::chrono::seconds idle_limit_;
    std::function<Clock::time_point()> clock_;
    std::map<std::string, Entry> sessions_;
    // Calls running, since when, and the time taken by calls that ended.
    std::size_t calls_ = 0;
    Clock::time_point busy_since_{};
    Clock::duration busy_ended_{};
};

}  // namespace lorewick::mcp::session
