// Tool-call round trips over the streamable HTTP transport: a kit served by
// `as_server`, called by one client and by eight at once, each client a real
// HTTP client on its own kept-alive connection that has made the
// initialize handshake. Beside it, the floor: the same number of plain POST
// round trips against a bare HTTP server on 127.0.0.1 answering a fixed body,
// with the same clients and headers.
//
//   tool_call/N    N clients, each making kCallsPerClient tools/call requests
//                  of the kit's `echo` tool back to back
//   plain_post/N   the same requests against the bare server
//
// Counters: round_trips_per_s (all clients together) and mean_latency_us
// (the time from a request's first byte to its reply's last, averaged over
// every call), max_latency_us (the slowest call).
//
// Measured on a shared 8-core machine under heavy load (load average 18-19),
// medians of five runs:
//   tool_call/1     4,535 round trips/s   mean 193 us
//   tool_call/8     9,281 round trips/s   mean 713 us
//   plain_post/1   12,180 round trips/s   mean  75 us
//   plain_post/8   60,197 round trips/s   mean  75 us
// A tool call costs about 2.6 times a bare round trip with one client. With
// eight, the calls of a kit's plain tools take turns on the server's one
// dispatch thread, so they gain less from the extra clients than the bare
// server does.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kro/toolkit/toolkit.hpp"

namespace {

using kro::toolkit::ordered_json;

constexpr int kCallsPerClient = 200;

class EchoKit : public kro::toolkit::ToolKit {
public:
    static const kro::toolkit::KitClass& klass() {
        static const kro::toolkit::KitClass k = kro::toolkit::KitClass::derive(
            "EchoKit", ToolKit::klass(), {.server_name = "bench", .display_name = "Bench"},
            {kro::toolkit::tool(std::nullopt, {.description = "Echo the text"})(kro::toolkit::Method{
                .name = "echo",
                .parameters = {{"self"}, {"text", kro::toolkit::ParameterKind::POSITIONAL_OR_KEYWORD, "string"}},
                .body = [](kro::toolkit::ToolKit&, const ordered_json& kw, kro::toolkit::Context*) -> ordered_json {
                    return kw["text"];
                }})});
        return k;
    }
    const kro::toolkit::KitClass& kit_class() const override { return klass(); }
};

// The kit's server, started once.
struct Served {
    EchoKit kit;
    kro::mcp::MCPServerHandle handle = kit.as_server();
};

Served& served() {
    static Served s;
    return s;
}

// The bare server: every POST on /mcp gets the same body.
struct Bare {
    httplib::Server http;
    std::thread listener;
    int port = 0;
    Bare() {
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hello"}],"isError":false}})";
        http.Post("/mcp", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        http.set_tcp_nodelay(true);  // as the MCP server
        // Each client keeps its one connection: left at the library's five
        // requests a connection, eight clients reconnecting at once overflow
        // its listen backlog of five and a lost SYN costs a second.
        http.set_keep_alive_max_count(1u << 20);
        port = http.bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        listener = std::thread([this] { http.listen_after_bind(); });
    }
    ~Bare() {
        http.stop();
        listener.join();
    }
};

Bare& bare() {
    static Bare b;
    return b;
}

// One client on its own connection.
struct Client {
    httplib::Client http;
    httplib::Headers headers;

    Client(int port, const std::map<std::string, std::string>& extra) : http("127.0.0.1", port) {
        http.set_keep_alive(true);
        // As the agent programs' clients do: no waiting to fill a segment.
        http.set_tcp_nodelay(true);
        http.set_read_timeout(30, 0);
        for (const auto& [k, v] : extra) headers.emplace(k, v);
        headers.emplace("Accept", "application/json, text/event-stream");
    }

    // The reply's body; throws unless the status is `want`.
    std::string post(const std::string& body, int want = 200) {
        auto res = http.Post("/mcp", headers, body, "application/json");
        if (!res || res->status != want) throw std::runtime_error("request failed: " + body);
        return res->body;
    }
};

std::string call_body(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})";
}

std::vector<std::unique_ptr<Client>> mcp_clients(int count) {
    auto& h = served().handle;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<Client>(h.server->port(), h.headers());
        c->post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
        c->post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202);
        c->headers.emplace("MCP-Protocol-Version", "2025-06-18");
        clients.push_back(std::move(c));
    }
    return clients;
}

std::vector<std::unique_ptr<Client>> bare_clients(int count) {
    // The same headers as the tool calls carry, though nothing checks them.
    auto extra = served().handle.headers();
    extra["MCP-Protocol-Version"] = "2025-06-18";
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        // Connected before the timing, as the tool-call clients are by
        // their handshake.
        auto c = std::make_unique<Client>(bare().port, extra);
        c->post(call_body(0));
        clients.push_back(std::move(c));
    }
    return clients;
}

// Every client makes kCallsPerClient round trips at once; `check` looks at
// each reply. Adds the summed latency of the calls to `latency_ns`.
template <typename Check>
void round_trips(std::vector<std::unique_ptr<Client>>& clients, std::atomic<long long>& latency_ns,
                 std::atomic<long long>& max_ns, std::atomic<bool>& failed,
                 const Check& check) {
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&, c = client.get()] {
            long long sum = 0, most = 0;
            try {
                for (int i = 1; i <= kCallsPerClient; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    const std::string reply = c->post(call_body(i));
                    const long long ns =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                            .count();
                    sum += ns;
                    if (ns > most) most = ns;
                    if (!check(reply)) failed = true;
                }
            } catch (const std::exception&) {
                failed = true;
            }
            latency_ns += sum;
            for (long long seen = max_ns.load(); most > seen && !max_ns.compare_exchange_weak(seen, most);) {
            }
        });
    }
    for (auto& t : threads) t.join();
}

template <typename Check>
void run(benchmark::State& state, std::vector<std::unique_ptr<Client>> clients, const Check& check) {
    std::atomic<long long> latency_ns{0}, max_ns{0};
    std::atomic<bool> failed{false};
    for (auto _ : state) round_trips(clients, latency_ns, max_ns, failed, check);
    if (failed) state.SkipWithError("a round trip failed");
    const double calls = static_cast<double>(state.iterations()) * static_cast<double>(clients.size()) * kCallsPerClient;
    state.counters["round_trips_per_s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    state.counters["mean_latency_us"] = static_cast<double>(latency_ns.load()) / calls / 1000.0;
    state.counters["max_latency_us"] = static_cast<double>(max_ns.load()) / 1000.0;
}

void BM_ToolCall(benchmark::State& state) {
    run(state, mcp_clients(static_cast<int>(state.range(0))), [](const std::string& reply) {
        return reply.find(R"("text":"hello")") != std::string::npos &&
               reply.find(R"("isError":false)") != std::string::npos;
    });
}

void BM_PlainPost(benchmark::State& state) {
    run(state, bare_clients(static_cast<int>(state.range(0))),
        [](const std::string& reply) { return reply.find(R"("text":"hello")") != std::string::npos; });
}

}  // namespace

BENCHMARK(BM_ToolCall)->Name("tool_call")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPost)->Name("plain_post")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
