// lorewick mcp as a client starts it: protocol only on stdout, and the
// sessions' workspace folders gone at the end of input, on SIGTERM and when
// a session has been idle too long.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/time_limit.hpp"

namespace {

namespace files = common::files;
using common::ordered_json;
using common::paths::join;

std::string analyze_request(const std::string& repo) {
    ordered_json request = {{"jsonrpc", "2.0"},
                            {"id", 2},
                            {"method", "tools/call"},
                            {"params",
                             {{"name", "analyze_repo"},
                              {"arguments", {{"repo_path", repo}, {"graph_path", "graph.json"}}}}}};
    return request.dump() + "\n";
}

const std::string INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})"
    "\n";

// The program on pipes, reaped (killed if need be) when the object dies.
class Server {
public:
    // The default idle limit of 3600 seconds keeps sessions alive for the length of any test here;
    // only the idle test passes a shorter one.
    explicit Server(const std::string& idle_seconds = "3600") {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child wires the pipes to its stdin and stdout and runs lorewick mcp; if execl fails,
        // it leaves with status 127, so wait() would report 127.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            const std::string program = std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick";
            ::execl(program.c_str(), program.c_str(), "mcp", "--session-idle", idle_seconds.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only the write end of the child's input and the read end of its output.
        // Closing the other two ends is what lets the child see end of input once in_ closes, and
        // lets reads here see end of file once the child exits.
        in_ = in[1];
        out_ = out[0];
    }
    // A child still running is killed and reaped, so a failed test leaves no process behind. After
    // wait() or forget() has set pid_ to -1, nothing is signalled.
    ~Server() {
        if (in_ >= 0) ::close(in_);
        ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // ASSERT_EQ in a void method only returns from send; the calling test carries on.
    void send(const std::string& text) { ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
    void close_input() {
        ::close(in_);
        // Setting in_ to -1 keeps the destructor from closing the descriptor a second time.
        in_ = -1;
    }
    // The next line of output; "" when none comes within ten seconds.
    std::string line() {
        for (;;) {
            // Bytes after the first newline stay in buffer_ for the next call, so one read holding
            // two replies loses neither.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            // poll returns 0 after 10000 ms with no data, or a negative value on error; either way
            // the caller gets "", as it does at end of file below.
            if (::poll(&p, 1, 10000) <= 0) return "";
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // Returns what line() left buffered plus everything still to come. It blocks until the child
    // closes its output, so callers close the input first.
    std::string rest() {
        std::string all = buffer_;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        return all;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // An exit gives its exit code; a death by signal gives 128 plus the signal number. For
        // example, SIGTERM (15) gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return pid_; }
    // The process was reaped by the test itself.
    void forget() { pid_ = -1; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Sends initialize, then analyze_repo on graph.json in repo, reading one reply line for each. It
// returns the workspace path from the JSON text inside the tool result; the tests use that path's
// basename as the session id.
std::string open_session(Server& server, const std::string& repo) {
    server.send(INITIALIZE);
    const ordered_json init = common::loads(server.line());
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "lorewick");
    server.send(analyze_request(repo));
    const ordered_json reply = common::loads(server.line());
    const ordered_json body = common::loads(reply["result"]["content"][0]["text"].get<std::string>());
    return body["workspace"].get<std::string>();
}

}  // namespace

TEST(LorewickMcp, SessionsGoAtEndOfInputAndOnSigterm) {
    files::TempDir repo;
    files::write_atomic(join(repo.path(), "graph.json"), R"({"a.py::f": {"source_code": "pass"}})");
    {
        Server server;
        const std::string workspace = open_session(server, repo.path());
        EXPECT_TRUE(files::is_dir(workspace));
        server.close_input();
        // rest() also returns anything that line() had buffered, so an empty result means the two
        // replies were the only output.
        EXPECT_EQ(server.rest(), "");  // nothing but the replies, and no banner before them
        EXPECT_EQ(server.wait(), 0);
        // Both sessions were opened on this repo, and the check is that repo/.lorewick is gone
        // once the server has ended.
        EXPECT_FALSE(files::exists(join(repo.path(), ".lorewick")));
    }
    {
        Server server;
        const std::string workspace = open_session(server, repo.path());
        EXPECT_TRUE(files::is_dir(workspace));
        ::kill(server.pid(), SIGTERM);
        // wait() maps both a death by SIGTERM and an exit with code 143 to this value, so either
        // one passes.
        EXPECT_EQ(server.wait(), 128 + SIGTERM);
        EXPECT_FALSE(files::exists(join(repo.path(), ".lorewick")));
    }
}

TEST(LorewickMcp, IdleSessionsExpireWhileTheServerRuns) {
    files::TempDir repo;
    files::write_atomic(join(repo.path(), "graph.json"), R"({"a.py::f": {"source_code": "pass"}})");
    // An idle limit of "1" lets the session expire while the test is still polling.
    Server server("1");
    const std::string workspace = open_session(server, repo.path());
    EXPECT_TRUE(files::is_dir(workspace));
    const auto limit = test_support::time_limit(std::chrono::seconds(30));
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // The loop polls every 100 ms and stops as soon as the workspace is gone, or at the limit,
    // whichever comes first.
    while (files::exists(workspace) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(files::exists(join(repo.path(), ".lorewick")))
        << "the idle session's folder was still there after " << test_support::seconds_text(limit);
    // The server is still there and knows the session no more.
    const std::string id = common::paths::basename(workspace);
    // The session id is the workspace folder's basename, which is the value open_session's callers
    // pass as session_id.
    server.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"close_session","arguments":{"session_id":")" +
                id + "\"}}}\n");
    const ordered_json reply = common::loads(server.line());
    // The tool still answers normally, and the "not found or expired" error comes inside the text
    // content.
    EXPECT_EQ(reply["result"]["content"][0]["text"], R"({"error": "Session )" + id + R"( not found or expired."})");
}

// A module tree handed to get_prompt comes back in the order it was sent:
// the tree's order is the order its pages are generated in.
TEST(LorewickMcp, AModuleTreeKeepsTheOrderItWasSentIn) {
    Server server;
    server.send(INITIALIZE);
    EXPECT_NE(server.line(), "");
    // zeta is sent before alpha, so an alphabetical sort would place alpha first and fail the
    // check at the end.
    server.send(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_prompt","arguments":{)"
        R"("prompt_type":"user","variables":{"module_name":"m","module_tree":{)"
        R"("zeta":{"components":["z.py::Z"],"children":{}},"alpha":{"components":["a.py::A"],"children":{}}}}}}})"
        "\n");
    const ordered_json reply = common::loads(server.line());
    const std::string text = reply["result"]["content"][0]["text"].get<std::string>();
    ASSERT_NE(text.find("zeta"), std::string::npos) << text;
    ASSERT_NE(text.find("alpha"), std::string::npos) << text;
    EXPECT_LT(text.find("zeta"), text.find("alpha")) << text;
}

// A graph that is a FIFO or a device is refused at once, without reading
// it: the server answers, goes on, and stops on TERM.
TEST(LorewickMcp, SpecialFilesAsGraphsAreRefusedAndTheServerStillStops) {
    files::TempDir repo;
    // A FIFO with no writer makes an open for reading wait for one, and /dev/zero never reaches
    // end of file. Reading either would stall the call, so a reply at all shows the file was
    // refused without being read.
    ASSERT_EQ(::mkfifo(join(repo.path(), "fifo.json").c_str(), 0600), 0);
    Server server;
    server.send(INITIALIZE);
    ASSERT_NE(server.line(), "");
    // The ids start at 10 and are incremented before use, so the requests carry 11 and 12, and
    // each reply must echo its own id.
    int id = 10;
    for (const std::string graph : {"fifo.json", "/dev/zero"}) {
        ordered_json request = {{"jsonrpc", "2.0"},
                                {"id", ++id},
                                {"method", "tools/call"},
                                {"params",
                                 {{"name", "analyze_repo"},
                                  {"arguments", {{"repo_path", repo.path()}, {"graph_path", graph}}}}}};
        server.send(request.dump() + "\n");
        const std::string line = server.line();
        ASSERT_NE(line, "") << graph << ": no reply";
        const ordered_json reply = common::loads(line);
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["result"]["isError"], true) << line;
        EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("not a regular file"),
                  std::string::npos)
            << line;
    }
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
    // The fifo sits in the repo, and no .lorewick folder may be left there after the refused calls
    // and the SIGTERM.
    EXPECT_FALSE(files::exists(join(repo.path(), ".lorewick")));
}

// A graph nested past any reader's limit is the call's error; the server
// answers it and goes on serving.
TEST(LorewickMcp, ADeeplyNestedGraphIsAnErrorAndTheServerStaysUp) {
    files::TempDir repo;
    const size_t far = 50000;
    // With far at 50000, parameters holds 50000 opening brackets followed by 50000 closing ones.
    files::write_atomic(join(repo.path(), "graph.json"),
                        R"({"a.py::A": {"parameters": )" + std::string(far, '[') + std::string(far, ']') + "}}");
    Server server;
    server.send(INITIALIZE);
    ASSERT_NE(server.line(), "");
    server.send(analyze_request(repo.path()));
    const std::string line = server.line();
    ASSERT_NE(line, "") << "no reply";
    const ordered_json reply = common::loads(line);
    EXPECT_EQ(reply["result"]["isError"], true) << line;
    EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("nest more than"), std::string::npos)
        << line;
    // The same repo and graph path are reused with a valid graph, to show the earlier error left
    // the server able to serve.
    files::write_atomic(join(repo.path(), "graph.json"), R"({"a.py::f": {"source_code": "pass"}})");
    server.send(analyze_request(repo.path()));
    const ordered_json next = common::loads(server.line());
    // value() treats a missing isError as false, so a result that omits the key counts as success.
    EXPECT_FALSE(next["result"].value("isError", false)) << next.dump();
    server.close_input();
    // Exit status 0 after end of input shows the failed call did not take the server down.
    EXPECT_EQ(server.wait(), 0);
}

// The end of the input ends the server even while it is busy: here its
// reply fills the pipe of a client that reads no more, which blocks the
// loop that would read the end.
TEST(LorewickMcp, TheEndOfInputEndsABusyServer) {
    files::TempDir repo;
    ordered_json graph = ordered_json::object();
    ordered_json ids = ordered_json::array();
    // With 3000 components, the read_code_components reply is made large enough that the unread
    // output pipe fills and the server blocks while writing it.
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "pkg/module_" + std::to_string(i) + ".py::function_" + std::to_string(i);
        graph[id] = {{"source_code", "pass"}};
        ids.push_back(id);
    }
    files::write_atomic(join(repo.path(), "graph.json"), graph.dump());
    Server server;
    const std::string workspace = open_session(server, repo.path());
    const ordered_json request = {
        {"jsonrpc", "2.0"},
        {"id", 3},
        {"method", "tools/call"},
        {"params",
         {{"name", "read_code_components"},
          {"arguments", {{"session_id", common::paths::basename(workspace)}, {"component_ids", ids}}}}}};
    server.send(request.dump() + "\n");
    // The input is closed right after the request and no output is ever read, so the server has to
    // see end of input while it is stuck on the write.
    server.close_input();
    // Waits for the end, reading nothing meanwhile.
    int status = -1;
    const auto limit = test_support::time_limit(std::chrono::seconds(30));
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (status < 0 && std::chrono::steady_clock::now() < give_up) {
        int raw = 0;
        // WNOHANG makes waitpid return 0 while the child runs. status stays -1 until the child's
        // pid comes back, and a real wait status is never negative.
        if (::waitpid(server.pid(), &raw, WNOHANG) == server.pid()) status = raw;
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(status, 0) << "the server did not end within " << test_support::seconds_text(limit) << " of its input's end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(files::exists(join(repo.path(), ".lorewick")));
    // The child has already been reaped here, so forget() stops the destructor from signalling and
    // waiting on that pid again.
    server.forget();
}
