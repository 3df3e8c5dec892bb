// The stand-in agent program of the provider harnesses, named `claude`,
// `codex` and `opencode` by links: prints the file named by FUZZ_EVENTS and
// exits with FUZZ_EXIT (default 0). One small program keeps each input to a
// single start of a child.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

int main() {
    const char* events = std::getenv("FUZZ_EVENTS");
    if (events) {
        const int fd = ::open(events, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[65536];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(1, buf + done, static_cast<size_t>(n - done));
                    if (w <= 0) return 1;
                    done += w;
                }
            }
            ::close(fd);
        }
    }
    const char* code = std::getenv("FUZZ_EXIT");
    return code ? std::atoi(code) : 0;
}
