/*
 * Keeps the tool server's sessions in a map guarded by one mutex. Each access stamps an entry with
 * the clock time and with the running total of time spent inside calls, so expire_idle can
 * subtract call time from elapsed time. Call objects made around each request count overlapping
 * calls, and the busy stretch is added to the total when the last one ends. Sessions leave the map
 * under the lock, but their workspaces are removed only after it is released, in end_sessions.
 */
#include "lorewick/mcp/session.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace lorewick::mcp::session {

namespace {

// Removes the sessions' workspaces outside the store's lock.
void end_sessions(const std::vector<std::shared_ptr<Session>>& ended) {
    // Sessions without a workspace are skipped.
    for (const auto& s : ended)
        if (s->workspace) s->workspace->cleanup();
}

}  // namespace

std::string new_session_id() {
    unsigned char bytes[16];
    size_t got = 0;
    // Loops until all 16 bytes are filled, retrying short reads and EINTR; any other error is
    // raised through raise_os_error.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            common::raise_os_error(errno, "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    // Each byte becomes two hex digits, high nibble first: 0x3a gives "3a".
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    return id;
}

SessionStore::SessionStore(std::chrono::seconds idle_limit, std::function<Clock::time_point()> clock)
    : idle_limit_(idle_limit), clock_(std::move(clock)) {}

SessionStore::~SessionStore() { close_all(); }

std::shared_ptr<Session> SessionStore::create(const std::string& repo_path, const std::string& graph_path) {
    Session s;
    s.repo_path = common::paths::abspath(repo_path);
    // A session writes its workspace into the repository: the root of the
    // file system (however it is named) is no repository to write into.
    if (common::files::real_path(s.repo_path) == "/")
        throw common::ValueError("repo_path " + common::repr(repo_path) + " is the file-system root, not a repository");
    // The graph is loaded before an id or workspace exists, so a load failure throws before
    // anything is written.
    s.components = graph::load_graph(common::paths::join(s.repo_path, graph_path));
    s.id = new_session_id();
    s.workspace = std::make_shared<workspace::SessionWorkspace>(s.repo_path, s.id);
    return add(std::move(s));
}

std::shared_ptr<Session> SessionStore::add(Session session) {
    // An existing id is kept; an entry already under that id is replaced in the map.
    if (session.id.empty()) session.id = new_session_id();
    auto shared = std::make_shared<Session>(std::move(session));
    std::lock_guard lock(mutex_);
    Entry& entry = sessions_[shared->id];
    entry.session = shared;
    // Stamped with both the time and the busy total, so idle time starts from now.
    stamp(entry, now());
    return shared;
}

std::shared_ptr<Session> SessionStore::get(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    stamp(it->second, now());
    return it->second.session;
}

void SessionStore::touch(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) stamp(it->second, now());
}

SessionStore::Clock::duration SessionStore::busy_until(Clock::time_point t) const {
    // Busy time so far is the finished calls plus, while one runs, the stretch since it began: 30
    // s ended and a call running for 10 s gives 40 s.
    return busy_ended_ + (calls_ > 0 && t > busy_since_ ? t - busy_since_ : Clock::duration{});
}

void SessionStore::stamp(Entry& entry, Clock::time_point t) const {
    entry.last_used = t;
    // Recording the busy total here lets expire_idle subtract only the call time after this use.
    entry.busy_at_last_use = busy_until(t);
}

SessionStore::Call::Call(SessionStore& store) : store_(store) {
    std::lock_guard lock(store_.mutex_);
    // Only the first of overlapping calls records the start; later ones just raise the count.
    if (store_.calls_++ == 0) store_.busy_since_ = store_.now();
}

SessionStore::Call::~Call() {
    std::lock_guard lock(store_.mutex_);
    // The stretch is added when the last call ends, so overlap counts once: calls from 0 to 5 s
    // and from 2 to 8 s add 8 s, not 11 s.
    if (--store_.calls_ == 0) {
        const Clock::time_point end = store_.now();
        // The comparison keeps a clock that has not advanced from adding a negative duration.
        if (end > store_.busy_since_) store_.busy_ended_ += end - store_.busy_since_;
    }
}

bool SessionStore::close(const std::string& id) {
    std::shared_ptr<Session> ended;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        // The session is moved out so its workspace is removed after the lock is released.
        ended = std::move(it->second.session);
        sessions_.erase(it);
    }
    end_sessions({ended});
    return true;
}

std::vector<std::string> SessionStore::expire_idle(std::optional<Clock::time_point> at) {
    // at lets the caller choose the moment of the check.
    const Clock::time_point now = at ? *at : this->now();
    std::vector<std::shared_ptr<Session>> ended;
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // Only the store holds a session nobody uses; every holder got it
            // through get, under this lock, so the count cannot rise now.
            const bool in_use = it->second.session.use_count() > 1;
            const Entry& e = it->second;
            // Idle time is elapsed time minus call time since last use: last used 100 s ago, with
            // 70 s of calls since then, counts as 30 s idle.
            const Clock::duration idle = (now - e.last_used) - (busy_until(now) - e.busy_at_last_use);
            if (!in_use && idle > idle_limit_) {
                ids.push_back(it->first);
                ended.push_back(std::move(it->second.session));
                // erase returns the next iterator, so the loop does not advance twice.
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    end_sessions(ended);
    return ids;
}

void SessionStore::close_all() {
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(mutex_);
        // Entries are moved out and cleared under the lock; their workspaces are removed after it.
        for (auto& [id, entry] : sessions_) ended.push_back(std::move(entry.session));
        sessions_.clear();
    }
    end_sessions(ended);
}

std::size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace lorewick::mcp::session
