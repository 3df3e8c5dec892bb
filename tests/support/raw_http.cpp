#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/time_limit.hpp"

namespace test_support {

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket and a failed connect both give -1, and any socket that was made is closed
    // first.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_http_reply(int fd) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + time_limit(std::chrono::seconds(30));
    for (;;) {
        const std::size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const std::size_t at = got.find("Content-Length: ");
            // Only a header inside the head counts. With the head ending at offset 100 and
            // "Content-Length: 12", the reply is whole at 116 bytes. With no such header, the body
            // length is 0.
            const std::size_t length = at < head_end ? std::stoul(got.substr(at + 16)) : 0;
            if (got.size() >= head_end + 4 + length) return got;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A timeout, a poll error or a closed connection all give "". The limit is 30 s, stretched
        // by time_limit.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        got.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace test_support
