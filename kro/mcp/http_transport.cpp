// The streamable HTTP transport: one POST per message on /mcp, on the
// loopback address only, each request carrying the server's bearer token.
#include <condition_variable>
#include <deque>
#include <thread>

#include <httplib.h>

#include "common/errors.hpp"
#include "kro/mcp/mcp.hpp"

namespace kro::mcp {

namespace {

constexpr const char* ENDPOINT = "/mcp";

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guessed token was right.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain");
}

std::string event(const ordered_json& message) {
    return "event: message\ndata: " + json_text(message) + "\n\n";
}

// The answer to one tools/call as it is produced on another thread.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> events;
    bool done = false;

    void push(std::string text, bool last) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(text));
            if (last) done = true;
        }
        changed.notify_all();
    }
};

// Owns the thread running the call; the stream's provider owns this, so
// the thread is joined when the response is finished or abandoned.
struct CallRun {
    std::shared_ptr<PendingCall> pending = std::make_shared<PendingCall>();
    std::thread worker;
    ~CallRun() {
        if (worker.joinable()) worker.join();
    }
};

bool is_tool_call(const json& message) {
    return message.is_object() && message.contains("id") && message.value("method", json()) == "tools/call";
}

}  // namespace

struct Server::Http {
    httplib::Server http;
    std::thread listener;
    int port = 0;
};

Server::~Server() { stop(); }

std::string Server::url() const {
    if (!http_) return "";
    return "http://127.0.0.1:" + std::to_string(http_->port) + ENDPOINT;
}

int Server::port() const { return http_ ? http_->port : 0; }

void Server::stop_http() {
    if (!http_) return;
    http_->http.stop();
    if (http_->listener.joinable()) http_->listener.join();
}

void Server::start_http() {
    auto h = std::make_shared<Http>();
    auto& s = h->http;
    s.set_payload_max_length(options_.max_body_bytes);
    int port = s.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw common::OSError("cannot listen on 127.0.0.1 for MCP server " + id_);
    h->port = port;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string origin = "http://" + host;

    s.set_pre_routing_handler([this, host, origin](const httplib::Request& req, httplib::Response& res) {
        // A page in a browser may reach the loopback address; the Host and
        // Origin checks stop DNS rebinding and cross-site requests, the
        // token every other local program.
        if (req.get_header_value("Host") != host) {
            refuse(res, 403, "Forbidden: unexpected Host");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
            refuse(res, 403, "Forbidden: foreign Origin");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!same_secret(req.get_header_value("Authorization"), "Bearer " + token_)) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, 401, "Unauthorized");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.Post(ENDPOINT, [this](const httplib::Request& req, httplib::Response& res) {
        auto message = parse_message(req.body);
        if (!message) {
            res.status = 400;
            res.set_content(json_text({{"jsonrpc", "2.0"},
                                       {"id", nullptr},
                                       {"error", {{"code", -32700}, {"message", "Parse error"}}}}),
                            "application/json");
            return;
        }
        if (!is_tool_call(*message)) {
            auto reply = handle(*message);
            if (!reply) {
                res.status = 202;
                return;
            }
            res.set_content(json_text(*reply), "application/json");
            return;
        }

        // A tool call may last hours: answer as an event stream at once and
        // keep it alive until the result is there.
        std::optional<json> token;
        const json& params = (*message)["params"];
        if (params.is_object() && params.contains("_meta") && params["_meta"].is_object() &&
            params["_meta"].contains("progressToken")) {
            token = params["_meta"]["progressToken"];
        }
        auto run = std::make_shared<CallRun>();
        auto pending = run->pending;
        const json request_id = (*message)["id"];
        run->worker = std::thread([this, pending, msg = std::move(*message), request_id] {
            std::optional<ordered_json> reply;
            try {
                reply = handle(msg, [pending](const ordered_json& n) { pending->push(event(n), false); });
            } catch (const std::exception& e) {
                reply = ordered_json{{"jsonrpc", "2.0"},
                                     {"id", request_id},
                                     {"error", {{"code", -32603}, {"message", e.what()}}}};
            }
            pending->push(event(*reply), true);
        });

        const auto interval = options_.keepalive_interval;
        auto beats = std::make_shared<long>(0);
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream", [run, token, interval, beats](std::size_t, httplib::DataSink& sink) {
                auto& p = *run->pending;
                std::deque<std::string> ready;
                bool finished = false;
                {
                    std::unique_lock lock(p.mutex);
                    p.changed.wait_for(lock, interval, [&] { return p.done || !p.events.empty(); });
                    ready.swap(p.events);
                    finished = p.done;
                }
                if (ready.empty() && !finished) {
                    std::string beat = ": keepalive\n\n";
                    if (token) {
                        beat = event({{"jsonrpc", "2.0"},
                                      {"method", "notifications/progress"},
                                      {"params", {{"progressToken", *token}, {"progress", ++*beats}}}});
                    }
                    return sink.write(beat.data(), beat.size());
                }
                for (const auto& e : ready) {
                    if (!sink.write(e.data(), e.size())) return false;
                }
                if (finished) sink.done();
                return true;
            });
    });

    s.Get(ENDPOINT, [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        refuse(res, 405, "Method Not Allowed");
    });
    s.Delete(ENDPOINT, [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        refuse(res, 405, "Method Not Allowed");
    });

    http_ = std::move(h);
    http_->listener = std::thread([this] { http_->http.listen_after_bind(); });
}

}  // namespace kro::mcp
