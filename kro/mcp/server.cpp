/*
 * Answers JSON-RPC messages for a server and runs its tool calls. `handle` checks a message's
 * shape in a fixed order, then picks a reply by method; a tools/call goes to `call_tool`.
 * `call_tool` copies the tool out under the tools mutex, builds a Context that carries the
 * progress token, and runs the call either on the calling thread or on the single dispatch thread.
 * The dispatch thread serves a locked queue of tasks, and each caller waits on a future for its
 * own task. `stop` closes that queue, stops HTTP, then joins the thread; registration checks names
 * before `add_tool` stores them.
 */
#include "kro/mcp/mcp.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <sys/random.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace kro::mcp {

namespace {

const common::log::Logger logger{"kro.mcp"};

// The limit for the qualified form "mcp__<id>__<tool>" that both the server id check and the tool
// name check enforce.
constexpr std::size_t MAX_QUALIFIED_NAME = 64;

// Bytes are read as unsigned, so every byte of a non-ASCII character fails the test; an empty name
// fails too.
bool is_safe_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so it loops until every byte
    // is filled; EINTR retries and any other error throws.
    while (got < bytes) {
        ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw common::OSError("no random bytes for a server token");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Two hex digits per byte, high nibble first: byte 0xA7 gives "a7", and the 16 bytes of a
    // token give 32 characters.
    for (unsigned char b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The id may be null when the request's own id is missing or could not be echoed.
ordered_json error_response(const ordered_json& id, int code, const std::string& message) {
    ordered_json r;
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["error"] = {{"code", code}, {"message", message}};
    return r;
}

ordered_json result_response(const ordered_json& id, ordered_json result) {
    ordered_json r;
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["result"] = std::move(result);
    return r;
}

// A text from the request shown in a reply or a log line: its start only,
// since a client may send megabytes.
std::string shown(const std::string& text, std::size_t max_code_points) {
    // When the cut from cp_offset reaches the end, the text comes back unchanged; otherwise the
    // prefix is sanitized and followed by the full byte count, as in "... (1000000 bytes)".
    const std::size_t cut = common::cp_offset(text, max_code_points);
    if (cut >= text.size()) return text;
    return common::sanitize_utf8(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

constexpr std::size_t MAX_SHOWN_NAME = 80;
// A tool's error may quote an argument whole.
constexpr std::size_t MAX_SHOWN_ERROR = 2000;

std::string error_text(const std::exception& e) {
    // A library Error is prefixed with its kind, any other exception with "Exception"; both are
    // capped at MAX_SHOWN_ERROR code points.
    if (auto* err = dynamic_cast<const common::Error*>(&e)) {
        return shown(std::string(err->kind()) + ": " + err->what(), MAX_SHOWN_ERROR);
    }
    return shown(std::string("Exception: ") + e.what(), MAX_SHOWN_ERROR);
}

}  // namespace

std::string json_text(const ordered_json& value) {
    // Indent -1 writes no line breaks, and newlines inside strings are escaped, so the result is
    // always a single line; ensure_ascii is off, so non-ASCII text is kept as UTF-8.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

const std::vector<std::string>& supported_protocol_versions() {
    // Order matters: initialize falls back to the first entry.
    static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                   "2024-11-05"};
    return versions;
}

// ---- parsing ----------------------------------------------------------------

std::optional<ordered_json> parse_message(std::string_view text) {
    // Depth is counted on the text itself, so a deeply nested message never
    // reaches the recursive parser or a recursive destructor.
    if (common::nests_deeper_than(text, MAX_NESTING_DEPTH)) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value instead of throwing.
    ordered_json parsed = ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// ---- context ----------------------------------------------------------------

Context::Context(Server& server, ordered_json request_id, std::optional<ordered_json> progress_token,
                 std::function<void(const ordered_json&)> notify)
    : server_(&server),
      request_id_(std::move(request_id)),
      progress_token_(std::move(progress_token)),
      notify_(std::move(notify)) {}

void Context::report_progress(double progress, std::optional<double> total,
                              const std::string& message) const {
    // Without a token or a notify function this is a no-op; total and message go out only when
    // given.
    if (!progress_token_ || !notify_) return;
    ordered_json params;
    params["progressToken"] = *progress_token_;
    params["progress"] = progress;
    if (total) params["total"] = *total;
    if (!message.empty()) params["message"] = message;
    notify_(ordered_json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}});
}

void* get_state_from_context(const Context& ctx) { return ctx.server().state(); }

// ---- tools ------------------------------------------------------------------

ordered_json ToolFunction::input_schema() const {
    ordered_json properties = ordered_json::object();
    ordered_json required = ordered_json::array();
    // A parameter with a default is optional; one without is required. For "path" (no default) and
    // "depth" (default 1), required is ["path"], and properties keep the parameter order.
    for (const auto& p : parameters) {
        ordered_json prop = ordered_json::object();
        if (p.type) prop["type"] = *p.type;
        if (!p.description.empty()) prop["description"] = p.description;
        if (p.default_value) prop["default"] = *p.default_value;
        else required.push_back(p.name);
        properties[p.name] = std::move(prop);
    }
    ordered_json schema{{"type", "object"}, {"properties", properties}};
    // An empty required list is left out rather than sent as [].
    if (!required.empty()) schema["required"] = required;
    return schema;
}

ordered_json ToolFunction::to_listing() const {
    ordered_json t;
    t["name"] = name;
    if (title) t["title"] = *title;
    t["description"] = description;
    t["inputSchema"] = input_schema();
    // Annotations that are not an object are dropped from the listing.
    if (annotations && annotations->is_object()) t["annotations"] = *annotations;
    return t;
}

// ---- dispatch thread --------------------------------------------------------

struct Server::Dispatch {
    // Guards both the queue and the stopping flag.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::thread thread;
    // Written once in the constructor and compared by on_dispatch_thread; tasks can only be queued
    // after it is set.
    std::thread::id thread_id;

    Dispatch() {
        thread = std::thread([this] { run(); });
        thread_id = thread.get_id();
    }

    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                // Wakes for work or for stop. Stop empties the queue, so the loop returns once the
                // task in hand is done.
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                task = std::move(queue.front());
                queue.pop_front();
            }
            // Runs outside the lock so other callers can queue work while a task runs.
            task();
        }
    }

    void stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            // A second stop does nothing.
            if (stopping) return;
            stopping = true;
            // Swapped out so the dropped tasks are destroyed after the lock is released.
            dropped.swap(queue);
        }
        wake.notify_all();
        // Dropping the queued tasks breaks their promises: their callers get
        // an error instead of waiting for ever.
        dropped.clear();
    }

    void join() {
        if (thread.joinable()) thread.join();
    }
};

void Server::run_on_dispatch_thread(const std::function<void()>& task) {
    // A task that is already on the dispatch thread runs inline, since queueing it would leave the
    // thread waiting on itself.
    if (on_dispatch_thread()) {
        task();
        return;
    }
    // Held by a shared pointer because std::function needs a copyable callable and packaged_task
    // is move-only.
    auto job = std::make_shared<std::packaged_task<void()>>(task);
    auto done = job->get_future();
    {
        std::lock_guard lock(dispatch_->mutex);
        // Refused once stop has begun, so no task is queued that would never run.
        if (dispatch_->stopping) throw common::RuntimeError("the server is stopping");
        dispatch_->queue.push_back([job] { (*job)(); });
    }
    dispatch_->wake.notify_one();
    try {
        // Rethrows whatever the task threw. A task dropped by stop breaks its promise, which shows
        // up here as future_error.
        done.get();
    } catch (const std::future_error&) {
        throw common::RuntimeError("the server stopped before the call ran");
    }
}

bool Server::on_dispatch_thread() const {
    return std::this_thread::get_id() == dispatch_->thread_id;
}

// ---- server -----------------------------------------------------------------

Server::Server(std::string id, std::string display_name, void* state, ServerOptions options)
    : id_(std::move(id)),
      display_name_(std::move(display_name)),
      state_(state),
      options_(options),
      token_(random_hex(16)),
      dispatch_(std::make_shared<Dispatch>()) {}

void Server::add_tool(ToolFunction tool) {
    std::lock_guard lock(tools_mutex_);
    for (auto& t : tools_) {
        if (t.name == tool.name) {
            t = std::move(tool);
            return;
        }
    }
    tools_.push_back(std::move(tool));
}

std::vector<ToolFunction> Server::tools() const {
    std::lock_guard lock(tools_mutex_);
    // Returns a copy, so callers use it without holding the lock, even while a tool is being
    // replaced.
    return tools_;
}

std::optional<ordered_json> Server::handle(const ordered_json& message,
                                           const std::function<void(const ordered_json&)>& notify) {
    if (!message.is_object()) {
        // A top-level array is a JSON-RPC batch; it gets its own message.
        return error_response(nullptr, -32600, message.is_array() ? "Batches are not supported"
                                                                  : "Invalid Request");
    }
    auto id_it = message.find("id");
    bool has_id = id_it != message.end();
    ordered_json id = has_id ? *id_it : ordered_json(nullptr);
    // An id of the wrong type, including null, cannot be echoed, so the error carries a null id.
    if (has_id && !(id.is_string() || id.is_number_integer())) {
        return error_response(nullptr, -32600, "Invalid Request: id must be a string or an integer");
    }
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") {
        return error_response(id, -32600, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    auto method_it = message.find("method");
    if (method_it == message.end()) {
        // A response from the client (we send no requests): nothing to do.
        if (has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
        return error_response(id, -32600, "Invalid Request: no method");
    }
    if (!method_it->is_string()) return error_response(id, -32600, "Invalid Request: method must be a string");
    const std::string method = method_it->get<std::string>();
    // Missing params count as an empty object.
    ordered_json params = message.value("params", ordered_json::object());
    if (!params.is_object() && !params.is_array()) {
        // Bad params on a notification are dropped silently, since a notification gets no answer.
        return has_id ? std::optional(error_response(id, -32602, "Invalid params")) : std::nullopt;
    }
    if (!has_id) return std::nullopt;  // notifications need no answer

    if (method == "initialize") {
        initialized_.store(true);
        // Array params carry no protocolVersion, so the default applies.
        std::string wanted = params.is_object() ? params.value("protocolVersion", std::string()) : "";
        const auto& versions = supported_protocol_versions();
        // Defaults to the newest version; only an exact match picks the client's. A request for
        // "2025-03-26" gets that version, and an unlisted one gets the first entry.
        std::string chosen = versions.front();
        for (const auto& v : versions) {
            if (v == wanted) chosen = v;
        }
        ordered_json result;
        result["protocolVersion"] = chosen;
        result["capabilities"] = {{"tools", {{"listChanged", false}}}};
        result["serverInfo"] = {{"name", id_}, {"title", display_name_}, {"version", "1.0.0"}};
        return result_response(id, result);
    }
    if (method == "ping") return result_response(id, ordered_json::object());
    if (method == "tools/list") {
        ordered_json list = ordered_json::array();
        for (const auto& t : tools()) list.push_back(t.to_listing());
        return result_response(id, ordered_json{{"tools", list}});
    }
    if (method == "tools/call") return call_tool(id, params, notify);
    return error_response(id, -32601, "Method not found: " + shown(method, MAX_SHOWN_NAME));
}

ordered_json Server::call_tool(const ordered_json& id, const ordered_json& params,
                               const std::function<void(const ordered_json&)>& notify) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        return error_response(id, -32602, "Invalid params: tools/call needs a tool name");
    }
    const std::string name = params["name"].get<std::string>();
    ordered_json arguments = params.value("arguments", ordered_json::object());
    // A null arguments value is treated as an empty object.
    if (arguments.is_null()) arguments = ordered_json::object();
    if (!arguments.is_object()) {
        return error_response(id, -32602, "Invalid params: arguments must be an object");
    }
    std::optional<ToolFunction> tool;
    // Takes a copy, so the tool can run without the lock even if it is replaced meanwhile.
    for (auto& t : tools()) {
        if (t.name == name) tool = std::move(t);
    }
    if (!tool) return error_response(id, -32602, "Unknown tool: " + shown(name, MAX_SHOWN_NAME));

    std::optional<ordered_json> progress_token;
    // The progress token is read from _meta only when _meta is an object, and it is used only when
    // present.
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        if (auto tok = meta->find("progressToken"); tok != meta->end()) progress_token = *tok;
    }
    Context ctx(*this, id, progress_token, notify);

    ordered_json value;
    std::optional<std::string> failure;
    // Exceptions thrown by the tool are caught here and become text in an isError result, not a
    // JSON-RPC error.
    auto run = [&] {
        try {
            value = tool->call(arguments, ctx);
        } catch (const std::exception& e) {
            failure = error_text(e);
        }
    };
    try {
        if (tool->runs_on_worker) run();
        else run_on_dispatch_thread(run);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }

    ordered_json result;
    if (failure) {
        logger->warn("Tool {} of server {} failed: {}", shown(name, MAX_SHOWN_NAME), id_, *failure);
        result["content"] = ordered_json::array({{{"type", "text"}, {"text", *failure}}});
        result["isError"] = true;
        return result_response(id, result);
    }
    // A string result is the tool's text as it is; any other value is its compact JSON text.
    std::string text = value.is_string() ? value.get<std::string>() : json_text(value);
    result["content"] = ordered_json::array({{{"type", "text"}, {"text", text}}});
    if (tool->structured_output.value_or(false)) {
        // Objects are sent as they are; any other value is wrapped, so 42 becomes {"result": 42}.
        result["structuredContent"] = value.is_object() ? value : ordered_json{{"result", value}};
    }
    result["isError"] = false;
    return result_response(id, result);
}

void Server::stop() {
    // The queue is closed first so no new dispatch work starts, and the thread is joined last,
    // once its current task returns.
    dispatch_->stop();
    stop_http();
    dispatch_->join();
}

// ---- handle and construction ------------------------------------------------

std::map<std::string, std::string> MCPServerHandle::headers() const {
    return {{"Authorization", "Bearer " + server->token()}};
}

MCPServerHandle create_mcp_http_server_bundle(const std::string& server_id,
                                              const std::string& display_name,
                                              void* state_instance, ServerOptions options) {
    if (!is_safe_name(server_id)) {
        throw common::ValueError("Server id '" + server_id +
                                 "' must be made of letters, digits, '_' and '-'");
    }
    // The 3 covers "__" and a tool name of one character, so an id may be at most 56 characters: 5
    // + 56 + 3 = 64.
    if (std::string("mcp__").size() + server_id.size() + 3 > MAX_QUALIFIED_NAME) {
        throw common::ValueError("Server id '" + server_id + "' leaves no room for a tool name in " +
                                 std::to_string(MAX_QUALIFIED_NAME) + " characters");
    }
    auto server = std::make_shared<Server>(server_id, display_name, state_instance, options);
    // With http off, the server has no endpoint.
    if (options.http) server->start_http();
    return MCPServerHandle{server};
}

void register_tool(Server& server, ToolFunction tool) {
    if (!is_safe_name(tool.name)) {
        throw common::ValueError("Tool name '" + tool.name +
                                 "' must be made of letters, digits, '_' and '-'");
    }
    std::string qualified = "mcp__" + server.id() + "__" + tool.name;
    // The full qualified name is measured: with id "kit", a tool name may be up to 54 characters
    // (5 + 3 + 2 + 54 = 64).
    if (qualified.size() > MAX_QUALIFIED_NAME) {
        throw common::ValueError("Tool name '" + qualified + "' is longer than " +
                                 std::to_string(MAX_QUALIFIED_NAME) + " characters");
    }
    // Passing the checks does not stop a later tool of the same name from replacing an earlier
    // one.
    server.add_tool(std::move(tool));
}

}  // namespace kro::mcp
