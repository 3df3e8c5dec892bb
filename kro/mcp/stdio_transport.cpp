// The stdio transport: one JSON-RPC message per line each way. Nothing but
// protocol messages may reach the output; logs go elsewhere.
#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "kro/mcp/mcp.hpp"

namespace kro::mcp {

namespace {

// Writes each message as one whole line to a single descriptor. The mutex is held across the
// entire write loop, not per write call, so lines from concurrent callers never interleave their
// bytes.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}

    void write(const ordered_json& message) {
        std::string line = json_text(message);
        line += '\n';
        std::lock_guard lock(mutex_);
        std::size_t off = 0;
        while (off < line.size()) {
            // A short write returns fewer bytes than asked, so the loop resumes at `off` until the
            // whole line, newline included, is out.
            ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the client is gone; reading ends the loop soon
            }
            off += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::mutex mutex_;
};

// The JSON-RPC parse-error reply. Its id is null because a line that does not parse has no
// readable id.
ordered_json parse_error() {
    return {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}};
}

}  // namespace

void serve_stdio(Server& server, int in_fd, int out_fd) {
    LineWriter out(out_fd);
    auto notify = [&out](const ordered_json& n) { out.write(n); };
    const std::size_t limit = server.options().max_line_bytes;

    // Takes one complete line. A trailing CR from CRLF input is dropped, and blank or
    // whitespace-only lines get no reply at all. When handle returns no reply, nothing is written.
    auto answer = [&](std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        auto message = parse_message(line);
        if (!message) {
            out.write(parse_error());
            return;
        }
        if (auto reply = server.handle(*message, notify)) out.write(*reply);
    };

    std::string line;
    bool overlong = false;  // skipping the rest of a line past the limit
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        const char* p = buf;
        const char* end = buf + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = nl ? nl : end;
            if (!overlong) {
                line.append(p, stop);
                // Once the line passes the limit, its bytes are dropped and swapping with an empty
                // string releases the buffer's memory. The rest up to the next newline is skipped,
                // and one parse error answers the whole line. For example, with a limit of 10, a
                // 25-byte line spread over several reads yields exactly one parse error.
                if (line.size() > limit) {
                    overlong = true;
                    std::string().swap(line);
                }
            }
            if (nl) {
                if (overlong) out.write(parse_error());
                else answer(line);
                overlong = false;
                line.clear();
                p = nl + 1;
            } else {
                p = end;
            }
        }
    }
    // End of input may leave a final line with no newline, which is answered like any other; an
    // empty remainder is ignored by `answer`.
    if (overlong) out.write(parse_error());
    else answer(line);
}

}  // namespace kro::mcp
