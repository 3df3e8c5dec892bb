// The "lorewick diff" command on two small graph files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
}

Result lorewick(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick");
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Result r;
    r.out = drain(out[0]);  // outputs are small: one pipe at a time is fine
    r.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

const std::string DATA = std::string(LOREWICK_TEST_DATA) + "/structural/";

}  // namespace

TEST(DiffCommand, PrintsCounts) {
    auto r = lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "added: 0\ndeleted: 0\ninterface: 0\nbody: 1\nedge: 0\nrenamed: 1\n");
}

TEST(DiffCommand, JsonAndRecords) {
    auto r = lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json", "--json", "--records"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = common::splitlines(r.out);
    ASSERT_GE(lines.size(), 3u);
    auto rec1 = common::loads(lines[lines.size() - 2]);
    auto rec2 = common::loads(lines.back());
    EXPECT_EQ(rec1["component_id"], "a.py::g");
    EXPECT_EQ(rec1["diff"], "--- a/a.py::g\n+++ b/a.py::g\n@@ -1,2 +1,2 @@\n def g():\n-    return 1\n+    return 2\n");
    EXPECT_EQ(rec2["component_id"], "b.py::f");
    EXPECT_EQ(rec2["similarity"], 1.0);
    auto set = common::loads(r.out.substr(0, r.out.size() - lines[lines.size() - 2].size() - lines.back().size() - 2));
    EXPECT_EQ(set["renamed"]["a.py::f"], "b.py::f");
}

TEST(DiffCommand, OptionsAndErrors) {
    auto strict = lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json", "--tau-ren", "1.5"});
    EXPECT_EQ(strict.code, 0);
    EXPECT_NE(strict.out.find("renamed: 0"), std::string::npos);
    auto cut = lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json", "--records", "--max-diff-tokens", "2"});
    EXPECT_NE(cut.out.find("... [diff truncated] ..."), std::string::npos);
    auto missing = lorewick({"diff", DATA + "graph_old.json", DATA + "nope.json"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("nope.json"), std::string::npos);
    EXPECT_EQ(lorewick({"diff", DATA + "graph_old.json"}).code, 2);
    EXPECT_EQ(lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json", "--tau-ren", "x"}).code, 2);
}
