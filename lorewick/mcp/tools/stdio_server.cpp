#include "lorewick/mcp/tools/stdio_server.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "kro/mcp/mcp.hpp"
#include "lorewick/mcp/tools/arguments.hpp"
#include "lorewick/mcp/tools/cuedesk.hpp"
#include "lorewick/mcp/tools/sourceglance.hpp"

namespace lorewick::mcp::tools::stdio_server {

using common::ordered_json;

namespace {

using Handler = std::string (*)(const ordered_json&, session::SessionStore&);

kro::mcp::ToolParameter parameter(std::string name, std::string type, std::string description,
                                  std::optional<kro::mcp::ordered_json> default_value = std::nullopt) {
    kro::mcp::ToolParameter p;
    p.name = std::move(name);
    p.type = std::move(type);
    p.description = std::move(description);
    p.default_value = std::move(default_value);
    return p;
}

kro::mcp::ToolFunction tool(std::string name, std::string description, std::vector<kro::mcp::ToolParameter> params,
                            Handler handler, session::SessionStore& store) {
    kro::mcp::ToolFunction t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.parameters = std::move(params);
    t.call = [handler, &store](const kro::mcp::ordered_json& arguments, kro::mcp::Context&) {
        // The client waits for this reply and can use none of its sessions
        // meanwhile: however long the call takes, no session grows idle.
        const session::SessionStore::Call busy(store);
        // A session is idle from the reply on, not from when its call came
        // in: a call that took longer than the idle limit would otherwise
        // leave the session expired before the client can make the next.
        struct TouchAfter {
            const kro::mcp::ordered_json& arguments;
            session::SessionStore& store;
            ~TouchAfter() {
                if (!arguments.is_object()) return;
                const auto id = arguments.find("session_id");
                if (id != arguments.end() && id->is_string()) store.touch(id->get<std::string>());
            }
        } touch_after{arguments, store};
        return kro::mcp::ordered_json(handler(arguments, store));
    };
    return t;
}

std::string not_found_reply(const ordered_json& session_id) {
    return arguments::error_reply({{"error", "Session " + common::text_form(session_id) + " not found or expired."}});
}

// The component index: every component's record without its source.
ordered_json component_index(const graph::ComponentGraph& components) {
    ordered_json index = ordered_json::array();
    for (const auto& [id, node] : components) {
        ordered_json entry;
        entry["id"] = id;
        ordered_json rest = node.to_json();
        rest.erase("source_code");
        for (auto& [key, value] : rest.items()) entry[key] = std::move(value);
        index.push_back(std::move(entry));
    }
    return index;
}

// Removes every session on the way out: on the dispatch thread when it is
// free within a moment, so no call sees its session go; else (a call that
// does not end) here, since the process ends right after. Whichever side
// claims the removal first does it whole before this returns.
void close_all_soon(kro::mcp::Server& server, session::SessionStore& store) {
    struct Shared {
        std::atomic<bool> claimed{false};
        std::promise<void> removed;
    };
    auto shared = std::make_shared<Shared>();
    std::future<void> removed = shared->removed.get_future();
    std::thread([&server, &store, shared] {
        try {
            server.run_on_dispatch_thread([&] {
                if (!shared->claimed.exchange(true)) store.close_all();
            });
        } catch (const std::exception&) {
        }
        shared->removed.set_value();
    }).detach();
    removed.wait_for(std::chrono::milliseconds(400));
    if (!shared->claimed.exchange(true)) {
        store.close_all();
        return;
    }
    removed.wait();
}

}  // namespace

std::string handle_analyze_repo(const ordered_json& args, session::SessionStore& store) {
    arguments::require_map(args, "arguments");
    const std::string repo_path = arguments::text_member(args, "repo_path");
    const std::string graph_path = arguments::text_member(args, "graph_path");
    auto session = store.create(repo_path, graph_path);
    try {
        const std::string index_path = session->workspace->write_json(COMPONENT_INDEX, component_index(session->components));
        ordered_json reply;
        reply["session_id"] = session->id;
        reply["repo_path"] = session->repo_path;
        reply["workspace"] = session->workspace->root();
        reply["component_count"] = session->components.size();
        reply["component_index"] = index_path;
        // The session is idle from now on, not from when it was entered:
        // an analysis that took longer than the idle limit would otherwise
        // hand out a session that is already expired.
        store.touch(session->id);
        return arguments::success_reply(reply);
    } catch (...) {
        store.close(session->id);
        throw;
    }
}

std::string handle_close_session(const ordered_json& args, session::SessionStore& store) {
    arguments::require_map(args, "arguments");
    const ordered_json& session_id = arguments::member(args, "session_id");
    if (!session_id.is_string() || !store.close(session_id.get<std::string>())) return not_found_reply(session_id);
    return arguments::success_reply({{"closed", session_id}});
}

void register_tools(kro::mcp::Server& server, session::SessionStore& store) {
    const std::string session_text = "The session id that analyze_repo returned.";
    kro::mcp::register_tool(
        server, tool("analyze_repo",
                     "Open a documentation session on a repository: reads its component graph file and makes a "
                     "workspace folder under <repo>/.lorewick/sessions/ holding component_index.json (every "
                     "component without its source). Returns the session_id the other tools take.",
                     {parameter("repo_path", "string", "The repository's folder."),
                      parameter("graph_path", "string",
                                "The component graph file (JSON), relative to the repository or absolute.")},
                     &handle_analyze_repo, store));
    kro::mcp::register_tool(
        server, tool("get_prompt",
                     "Get one of the documentation prompts (cluster, system_complex, system_leaf, user, "
                     "overview_module, overview_repo), optionally with variables filled in.",
                     {parameter("prompt_type", "string", "The prompt type."),
                      parameter("variables", "object", "Values for the prompt's variables.",
                                kro::mcp::ordered_json::object())},
                     &cuedesk::handle_get_prompt, store));
    kro::mcp::register_tool(
        server, tool("read_code_components",
                     "Write the full source of components to files in the session's workspace and return their "
                     "file names and folder; read the files from disk.",
                     {parameter("session_id", "string", session_text),
                      parameter("component_ids", "array", "The component ids to write.")},
                     &sourceglance::handle_read_code_components, store));
    kro::mcp::register_tool(server, tool("close_session", "End a session and remove its workspace folder.",
                                         {parameter("session_id", "string", session_text)}, &handle_close_session,
                                         store));
}

int serve(int in_fd, int out_fd, const ServeOptions& options) {
    // The stop signals are taken by one thread of ours (sigwait), so they are
    // blocked before any other thread starts and inherits the mask.
    sigset_t stop_signals, old_mask;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);

    session::SessionStore store(options.session_idle_limit);
    kro::mcp::ServerOptions server_options;
    server_options.http = false;
    kro::mcp::MCPServerHandle handle =
        kro::mcp::create_mcp_http_server_bundle(SERVER_ID, "LoreWick", &store, server_options);
    kro::mcp::Server& server = *handle.server;
    register_tools(server, store);

    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    auto finished = [&] {
        std::lock_guard lock(mutex);
        return done;
    };

    // Tool calls run on the server's dispatch thread; expiry and the final
    // removal run there too, so a session is never removed under a call.
    // A stop that comes while a call runs does not wait for its end (see
    // close_all_soon).
    std::thread signals([&] {
        int sig = 0;
        if (sigwait(&stop_signals, &sig) != 0 || finished()) return;
        close_all_soon(server, store);
        ::_exit(128 + sig);
    });
    // The end of the input is seen while a call runs as well: the reading
    // loop reads no more until the call returns.
    std::thread hangup([&] {
        while (!finished()) {
            pollfd p{in_fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 100) <= 0 || !(p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) continue;
            // Whatever was sent before the end is still answered, if that
            // takes no more than a moment.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (!finished() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (finished()) return;
            close_all_soon(server, store);
            ::_exit(0);
        }
    });
    const auto interval = std::clamp<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(options.session_idle_limit) / 2,
        std::chrono::milliseconds(100), std::chrono::minutes(1));
    std::thread expiry([&] {
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, interval, [&] { return done; })) {
            lock.unlock();
            try {
                server.run_on_dispatch_thread([&] { store.expire_idle(); });
            } catch (const std::exception&) {
                // The server is stopping.
            }
            lock.lock();
        }
    });

    kro::mcp::serve_stdio(server, in_fd, out_fd);

    {
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_all();
    hangup.join();
    expiry.join();
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    server.run_on_dispatch_thread([&] { store.close_all(); });
    handle.stop();
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return 0;
}

}  // namespace lorewick::mcp::tools::stdio_server
