// `lorewick mcp` message handling: the input is what an IDE writes to the
// server's standard input; every line the server writes back is one
// JSON-RPC 2.0 object (a reply with an id and a result or an error, or a
// notification with a method).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "fuzz/fuzz_support.hpp"
#include "lorewick/mcp/tools/stdio_server.hpp"

namespace {

using common::paths::join;

// A small repository with its graph file in the scratch folder, where the
// server runs: relative paths of the input lead there, so sessions can be
// opened and their tools called.
void set_up() {
    static const bool done = [] {
        const std::string repo = join(fuzz_support::scratch(), "repo");
        common::files::make_dirs(repo);
        common::files::write_atomic(
            join(repo, "graph.json"),
            R"({"a.py::f": {"name": "f", "relative_path": "a.py", "source_code": "def f(): pass",)"
            R"( "language": "python", "depends_on": ["b.py::g"]}, "b.py::g": {"name": "g"}})");
        common::files::write_atomic(join(repo, "a.py"), "def f(): pass\n");
        return true;
    }();
    (void)done;
}

int memory_file(const char* name, std::string_view bytes) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    return fd;
}

std::string read_all(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

void check_line(std::string_view line) {
    common::ordered_json message;
    try {
        message = common::loads(line);
    } catch (const common::Error&) {
        FUZZ_CHECK(!"an output line is no JSON");
    }
    FUZZ_CHECK(message.is_object());
    FUZZ_CHECK(message.value("jsonrpc", "") == "2.0");
    const bool reply = message.contains("id");
    if (reply) {
        FUZZ_CHECK(message.contains("result") != message.contains("error"));
        if (message.contains("error")) {
            const auto& error = message["error"];
            FUZZ_CHECK(error.is_object() && error.contains("code") && error["code"].is_number_integer() &&
                       error.contains("message") && error["message"].is_string());
        }
    } else {
        FUZZ_CHECK(message.contains("method") && message["method"].is_string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up();
    const int in = memory_file("mcp-in", fuzz_support::bytes(data, size));
    const int out = memory_file("mcp-out", {});
    lorewick::mcp::tools::stdio_server::ServeOptions options;
    // Back to the caller's folder after: the fuzzer reads its files by
    // the paths it was given.
    const int caller_dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (caller_dir < 0 || ::chdir(fuzz_support::scratch().c_str()) != 0) std::abort();
    const int status = lorewick::mcp::tools::stdio_server::serve(in, out, options);
    if (::fchdir(caller_dir) != 0) std::abort();
    ::close(caller_dir);
    FUZZ_CHECK(status == 0);
    const std::string written = read_all(out);
    ::close(in);
    ::close(out);
    FUZZ_CHECK(written.empty() || written.back() == '\n');
    size_t start = 0;
    for (size_t nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1)
        check_line(std::string_view(written).substr(start, nl - start));
    // Every session and its workspace is gone when the input ends.
    FUZZ_CHECK(!common::files::exists(join(fuzz_support::scratch(), "repo/.lorewick/sessions")) ||
               common::files::list_dir(join(fuzz_support::scratch(), "repo/.lorewick/sessions")).empty());
    return 0;
}
