#pragma once
// MCP tool servers: JSON-RPC 2.0 over stdio (one message per line) and over
// streamable HTTP on the loopback address. A server holds the tools
// registered on it and an opaque state object that every tool call reaches
// through its request context.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kro::mcp {

// Messages keep their members in the order the client sent them, end to
// end: a tool's arguments (a module tree, sub-modules in the order an agent
// gave them) reach the tool as they were written.
using ordered_json = common::ordered_json;

// A message as one line of compact JSON; broken UTF-8 in its strings
// becomes U+FFFD rather than failing the send.
std::string json_text(const ordered_json& value);

// Newest first; the first is offered to a client asking for one we lack.
const std::vector<std::string>& supported_protocol_versions();

class Server;

// What a tool call knows about the request that made it.
class Context {
public:
    Context(Server& server, ordered_json request_id, std::optional<ordered_json> progress_token,
            std::function<void(const ordered_json&)> notify);

    Server& server() const { return *server_; }
    const ordered_json& request_id() const { return request_id_; }
    const std::optional<ordered_json>& progress_token() const { return progress_token_; }
    // Sends notifications/progress for this request when the client asked
    // for progress (gave a token); otherwise does nothing.
    void report_progress(double progress, std::optional<double> total = std::nullopt,
                         const std::string& message = "") const;

private:
    Server* server_;
    ordered_json request_id_;
    std::optional<ordered_json> progress_token_;
    std::function<void(const ordered_json&)> notify_;
};

// The state object the server was created with.
void* get_state_from_context(const Context& ctx);

struct ToolParameter {
    std::string name;
    std::optional<std::string> type;  // a JSON schema type; none: any value
    std::optional<ordered_json> default_value;
    std::string description;
};

// A tool as the server lists and calls it.
struct ToolFunction {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    std::optional<ordered_json> annotations;
    std::optional<bool> structured_output;
    std::vector<ToolParameter> parameters;
    // False: the call runs on the server's one dispatch thread. True: on a
    // worker thread, so a call waiting for its kit's lock never holds up
    // the others.
    bool runs_on_worker = false;
    // Gets the `arguments` object of the request; a string result is the
    // tool's text, any other value is sent as its JSON text.
    std::function<ordered_json(const ordered_json& arguments, Context& ctx)> call;

    ordered_json input_schema() const;
    ordered_json to_listing() const;
};

struct ServerOptions {
    // How often a running tools/call stream over HTTP says it is alive.
    std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
    std::size_t max_body_bytes = 4u << 20;
    // The time an HTTP client has to send a request whole, headers and
    // body, from its first byte: one that trickles it is cut off.
    std::chrono::milliseconds request_read_limit{std::chrono::seconds(10)};
    std::size_t max_line_bytes = 16u << 20;
    bool http = true;
};

inline constexpr int MAX_NESTING_DEPTH = 256;

// Parses one JSON-RPC message text; a text nested deeper than
// MAX_NESTING_DEPTH is refused before it is parsed. None on a parse error.
std::optional<ordered_json> parse_message(std::string_view text);

class Server {
public:
    Server(std::string id, std::string display_name, void* state, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& id() const { return id_; }
    const std::string& display_name() const { return display_name_; }
    void* state() const { return state_; }
    const ServerOptions& options() const { return options_; }

    // A later tool of a name already taken replaces the earlier one.
    void add_tool(ToolFunction tool);
    std::vector<ToolFunction> tools() const;

    // Answers one parsed message; none for a notification or a response.
    // `notify` sends a notification to the client while a call runs.
    std::optional<ordered_json> handle(const ordered_json& message,
                                       const std::function<void(const ordered_json&)>& notify = {});

    // Runs `task` on the dispatch thread and waits for it.
    void run_on_dispatch_thread(const std::function<void()>& task);
    bool on_dispatch_thread() const;

    // The HTTP endpoint; empty/0 when the server has none.
    std::string url() const;
    int port() const;
    const std::string& token() const { return token_; }

    // Listens on 127.0.0.1 at a free port; listening when it returns.
    void start_http();
    // True once a client has sent "initialize": the program reached us.
    bool initialized() const { return initialized_.load(); }
    void stop();

private:
    struct Http;
    struct Dispatch;

    ordered_json call_tool(const ordered_json& id, const ordered_json& params,
                           const std::function<void(const ordered_json&)>& notify);
    void stop_http();

    std::string id_;
    std::string display_name_;
    void* state_;
    ServerOptions options_;
    std::string token_;
    std::atomic<bool> initialized_{false};
    mutable std::mutex tools_mutex_;
    std::vector<ToolFunction> tools_;
    // Shared pointers, so each part is defined only in its own source.
    std::shared_ptr<Dispatch> dispatch_;
    std::shared_ptr<Http> http_;
};

class MCPServerHandle {
public:
    std::shared_ptr<Server> server;

    const std::string& id() const { return server->id(); }
    const std::string& display_name() const { return server->display_name(); }
    std::string url() const { return server->url(); }
    // The headers a client sends with every request (the bearer token);
    // never to be logged or put on a command line.
    std::map<std::string, std::string> headers() const;
    void stop() { server->stop(); }
};

// Builds a server and, unless options.http is off, starts its HTTP endpoint
// on 127.0.0.1 at a free port; it is listening when this returns. The id is
// made of letters, digits, "_" and "-" and leaves room in "mcp__<id>__<tool>"
// (64 characters) for a tool name, else ValueError.
MCPServerHandle create_mcp_http_server_bundle(const std::string& server_id,
                                              const std::string& display_name,
                                              void* state_instance,
                                              ServerOptions options = {});

// ValueError for a tool name outside [A-Za-z0-9_-] or one that makes
// "mcp__<id>__<tool>" longer than 64 characters.
void register_tool(Server& server, ToolFunction tool);

// Serves the newline-delimited stdio transport until `in_fd` ends. Only
// protocol messages are written to `out_fd`.
void serve_stdio(Server& server, int in_fd, int out_fd);

}  // namespace kro::mcp
