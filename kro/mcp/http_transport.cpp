// The streamable HTTP transport: one POST per message on /mcp, on the
// loopback address only, each request carrying the server's bearer token.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "kro/mcp/mcp.hpp"

namespace kro::mcp {

namespace {

constexpr const char* ENDPOINT = "/mcp";

const common::log::Logger http_logger{"kro.mcp"};

// "4 MiB (4194304 bytes)", or the bytes alone for a limit of no whole MiB.
std::string limit_text(std::size_t bytes) {
    constexpr std::size_t MIB = 1u << 20;
    std::string out = std::to_string(bytes) + " bytes";
    if (bytes >= MIB && bytes % MIB == 0) out = std::to_string(bytes / MIB) + " MiB (" + out + ")";
    return out;
}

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

// The threads that run tool calls, kept for the next call when one ends:
// on a busy machine a newly started thread waits behind every runnable one
// before it first runs, which was most of the time of a short call. There
// are as many as calls have run at once.
class CallRunners {
public:
    ~CallRunners() { stop(); }

    void submit(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            if (idle_ < tasks_.size()) threads_.emplace_back([this] { work(); });
        }
        wake_.notify_one();
    }

    // Lets the running calls end, then joins every thread.
    void stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

bool is_tool_call(const ordered_json& message) {
    return message.is_object() && message.contains("id") && message.value("method", ordered_json()) == "tools/call";
}

}  // namespace

struct Server::Http {
    httplib::Server http;
    std::thread listener;
    std::atomic<bool> listener_done{false};
    CallRunners runners;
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
    http_->runners.stop();
}

void Server::start_http() {
    auto h = std::make_shared<Http>();
    auto& s = h->http;
    s.set_payload_max_length(options_.max_body_bytes);
    // A reply goes out in several small writes (headers, then each event of
    // a stream); with Nagle's algorithm each write after the first waits for
    // the client's delayed acknowledgement, tens of milliseconds a call.
    s.set_tcp_nodelay(true);
    // Each connection holds one of the library's few threads while it is
    // open. Closing it after every few requests (the library's default is
    // five) makes clients reconnect all the time, and several reconnecting
    // at once overflow the listen backlog, where a lost SYN costs a second;
    // closing after a hundred still lets a waiting client in now and then.
    s.set_keep_alive_max_count(100);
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

    s.Post(ENDPOINT, [this, runners = &h->runners](const httplib::Request& req, httplib::Response& res) {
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
        std::optional<ordered_json> token;
        const ordered_json& params = (*message)["params"];
        if (params.is_object() && params.contains("_meta") && params["_meta"].is_object() &&
            params["_meta"].contains("progressToken")) {
            token = params["_meta"]["progressToken"];
        }
        auto pending = std::make_shared<PendingCall>();
        const ordered_json request_id = (*message)["id"];
        runners->submit([this, pending, msg = std::move(*message), request_id] {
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
            "text/event-stream", [pending, token, interval, beats](std::size_t, httplib::DataSink& sink) {
                auto& p = *pending;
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

    // The library answers a body over the limit with an empty 413: the
    // client gets a JSON-RPC error naming the limit instead, and the
    // refusal is logged.
    s.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                      httplib::Response& res) {
        if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
        const std::string limit = limit_text(options_.max_body_bytes);
        std::string size = req.get_header_value("Content-Length");
        if (size.empty() || size.size() > 20 ||
            size.find_first_not_of("0123456789") != std::string::npos)
            size = "an unknown number of";
        http_logger->warn("MCP server {} refused a request of {} bytes: the body limit is {}", id_, size, limit);
        res.set_content(json_text({{"jsonrpc", "2.0"},
                                   {"id", nullptr},
                                   {"error",
                                    {{"code", -32600},
                                     {"message", "Request body too large: the limit is " + limit}}}}),
                        "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }));

    s.Get(ENDPOINT, [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        refuse(res, 405, "Method Not Allowed");
    });
    s.Delete(ENDPOINT, [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        refuse(res, 405, "Method Not Allowed");
    });

    http_ = std::move(h);
    http_->listener = std::thread([this] {
        http_->http.listen_after_bind();
        http_->listener_done = true;
    });
    // The library's stop does nothing until its accept loop runs, so a
    // server stopped right after it started would wait for ever: start
    // returns once the loop runs (or has given up).
    while (!http_->http.is_running() && !http_->listener_done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace kro::mcp
