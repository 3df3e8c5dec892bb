// The streamable HTTP transport: one POST per message on /mcp, on the
// loopback address only, each request carrying the server's bearer token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` passes, looking
// every tenth of a second whether the server stops. A hang-up or an error
// counts as ready: the read or write that follows reports it.
bool wait_ready(int fd, short events, Clock::time_point deadline, const std::atomic<socket_t>& listener) {
    for (;;) {
        if (listener == INVALID_SOCKET) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

std::string address_text(const sockaddr_storage& addr, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    return text;
}

// A connection's socket for one request. Reading has one deadline for the
// whole request, so a client that sends its headers or its body a byte at
// a time is cut off when it passes, however often it sends; each write
// has a time of its own (a reply stream may last hours).
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int fd, Clock::time_point read_deadline, std::chrono::milliseconds write_timeout,
                   const std::atomic<socket_t>& listener)
        : fd_(fd), read_deadline_(read_deadline), write_timeout_(write_timeout), listener_(listener) {}

    bool is_readable() const override {
        return pos_ < len_ || wait_ready(fd_, POLLIN, read_deadline_, listener_);
    }
    bool is_writable() const override { return wait_ready(fd_, POLLOUT, Clock::now() + write_timeout_, listener_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == len_) {
            if (!wait_ready(fd_, POLLIN, read_deadline_, listener_)) return -1;
            ssize_t n;
            do {
                n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, len_ - pos_);
        std::memcpy(ptr, buffer_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_text(addr, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_text(addr, port);
    }
    socket_t socket() const override { return fd_; }

private:
    int fd_;
    Clock::time_point read_deadline_;
    std::chrono::milliseconds write_timeout_;
    const std::atomic<socket_t>& listener_;
    char buffer_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// The library's server with its connections read under a deadline per
// request (see DeadlineStream).
// How long a kept-alive connection may stay idle: longer than any agent's
// pause between two calls.
constexpr std::chrono::hours IDLE_CONNECTION_LIMIT{1};

class GatedServer final : public httplib::Server {
public:
    explicit GatedServer(std::chrono::milliseconds request_read_limit) : request_read_limit_(request_read_limit) {}

private:
    static constexpr std::chrono::milliseconds WRITE_TIMEOUT{std::chrono::seconds(5)};

    bool process_and_close_socket(socket_t sock) override {
        bool ok = true;
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            // An idle connection waits for its next request as long as
            // the library lets it; the request's own clock starts with
            // its first byte.
            if (!wait_ready(sock, POLLIN, Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_), svr_sock_))
                break;
            DeadlineStream stream(sock, Clock::now() + request_read_limit_, WRITE_TIMEOUT, svr_sock_);
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            if (!ok || closed) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    std::chrono::milliseconds request_read_limit_;
};

// A thread for every open connection, so that connections still sending
// their requests (however many, each under its deadline) never hold up a
// call on another connection. Past MAX_THREADS, connections wait for one
// to end.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    static constexpr size_t MAX_THREADS = 512;

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        if (running_ >= MAX_THREADS) {
            waiting_.push_back(std::move(fn));
            return;
        }
        ++running_;
        std::thread([this, fn = std::move(fn)]() mutable { run(std::move(fn)); }).detach();
    }

    // Waits for every connection to end (the server has stopped, so each
    // sees that within a tenth of a second unless it is writing a reply).
    void shutdown() override {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return running_ == 0; });
    }

private:
    void run(std::function<void()> fn) {
        for (;;) {
            fn();
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --running_;
                ended_.notify_all();
                return;
            }
            fn = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> waiting_;
    size_t running_ = 0;
};

bool is_tool_call(const ordered_json& message) {
    return message.is_object() && message.contains("id") && message.value("method", ordered_json()) == "tools/call";
}

}  // namespace

struct Server::Http {
    explicit Http(std::chrono::milliseconds request_read_limit) : http(request_read_limit) {}
    GatedServer http;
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
    auto h = std::make_shared<Http>(options_.request_read_limit);
    auto& s = h->http;
    s.new_task_queue = [] { return new ConnectionThreads; };
    s.set_payload_max_length(options_.max_body_bytes);
    // A reply goes out in several small writes (headers, then each event of
    // a stream); with Nagle's algorithm each write after the first waits for
    // the client's delayed acknowledgement, tens of milliseconds a call.
    s.set_tcp_nodelay(true);
    // Closing a connection after every few requests (the library's
    // default is five) makes clients reconnect all the time, and several
    // reconnecting at once overflow the listen backlog, where a lost SYN
    // costs a second.
    s.set_keep_alive_max_count(100);
    // Nor does it close one that is idle while the agent program may still
    // use it: the program sends its next call on the connection it kept,
    // and one closed after the library's five seconds races that call, which
    // a busy machine loses (the call fails with a reset connection, and the
    // agent goes on without its tool). A model's turn between two calls
    // easily takes longer. The program closes its connections when it ends,
    // and an idle one sees the server stop within a tenth of a second.
    s.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(IDLE_CONNECTION_LIMIT).count());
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
