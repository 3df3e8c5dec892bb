// The `lorewick organize` command, run as the real program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace files = common::files;

namespace {

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

ProgramRun lorewick(std::vector<std::string> args) {
    const std::string program = std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun r;
    r.out = drain(out[0]);  // the outputs are a few lines: no risk of filling the other pipe
    r.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

TEST(OrganizeCommand, MovesPagesReportsThemAndRepairsLinks) {
    files::TempDir tmp;
    const std::string d = tmp.path();
    auto put = [&](const std::string& rel, const std::string& text) {
        files::make_dirs(common::paths::dirname(common::paths::join(d, rel)));
        files::write_atomic(common::paths::join(d, rel), text);
    };
    put("module_tree.json", R"({"api": {"components": [], "children": {"server": {}, "client": {}}}})");
    put("metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
    put("overview.md", "[s](server.md) [c](api/client.md)\n");
    put("api.md", "[s](server.md)\n");
    put("server.md", "[o](overview.md)\n");
    put("api/client.md", "[o](../overview.md)\n");

    ProgramRun r = lorewick({"organize", d});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Moved server.md to api/server.md\n1 page moved, 3 pages rewritten (hierarchical layout)\n");
    EXPECT_EQ(files::read_bytes(common::paths::join(d, "api/server.md")), "[o](../overview.md)\n");
    EXPECT_EQ(files::read_bytes(common::paths::join(d, "overview.md")), "[s](api/server.md) [c](api/client.md)\n");

    r = lorewick({"organize", d, "--layout", "flat"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Moved api/server.md to server.md\nMoved api/client.md to client.md\n"
              "2 pages moved, 4 pages rewritten (flat layout)\n");
    EXPECT_FALSE(files::exists(common::paths::join(d, "api")));
    EXPECT_EQ(files::read_bytes(common::paths::join(d, "overview.md")), "[s](server.md) [c](client.md)\n");
}

TEST(OrganizeCommand, ExitCodes) {
    files::TempDir tmp;
    ProgramRun r = lorewick({"organize", common::paths::join(tmp.path(), "missing")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not a docs directory"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

    EXPECT_EQ(lorewick({"organize", tmp.path(), "--layout", "tree"}).code, 2);
    EXPECT_EQ(lorewick({"organize"}).code, 2);

    // A docs directory without records is new: the default layout, nothing to do.
    r = lorewick({"organize", tmp.path()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0 pages moved, 0 pages rewritten (hierarchical layout)\n");
}
