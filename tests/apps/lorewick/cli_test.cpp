// The lorewick program's messages and exit codes on bad command lines and
// bad docs folders, run as the real program. Every run that may write is
// checked to leave a sentinel folder beside the docs folder as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tests/support/process.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

namespace files = common::files;
namespace paths = common::paths;
using V = std::vector<std::string>;
using Snapshot = std::map<std::string, std::string>;

struct Outcome {
    int code = -1;
    std::string out, err;
};

Outcome lorewick(const V& args) {
    auto r = test_support::run_lorewick(args);
    return {r.exit_code, r.out, r.err};
}

const std::string EXAMPLES = paths::join(LOREWICK_SOURCE_DIR, "examples");
const std::string OLD = EXAMPLES + "/graph_old.json";
const std::string NEW = EXAMPLES + "/graph_new.json";

// Every entry below `root` with its bytes ("/" for a folder, "->" and the
// target for a link).
Snapshot snapshot(const std::string& root) {
    Snapshot out;
    files::walk(root, [&](const std::string& dir, V& dirs, V& names) {
        for (const auto& n : dirs) out[paths::relpath(paths::join(dir, n), root)] = "/";
        for (const auto& n : names) {
            const std::string full = paths::join(dir, n);
            out[paths::relpath(full, root)] = files::exists(full) ? files::read_bytes(full) : "-> (dangling)";
        }
    });
    return out;
}

// A process id that no running process has: a child that has ended.
std::string ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::to_string(pid);
}

// A docs folder `d` with a sentinel folder beside it that no command may
// change.
class Folder : public ::testing::Test {
protected:
    files::TempDir tmp{"lorewick-cli"};
    std::string d = paths::join(tmp.path(), "docs");
    std::string sentinel = paths::join(tmp.path(), "sentinel");
    Snapshot sentinel_before;

    void SetUp() override {
        files::make_dirs(d);
        files::make_dirs(paths::join(sentinel, "api"));
        files::write_atomic(paths::join(sentinel, "api/server.md"), "[o](../overview.md)\n");
        files::write_atomic(paths::join(sentinel, "module_tree.json"), R"({"api": {}})");
        // A stale temporary file of a write out here is not the commands' to remove.
        files::write_atomic(paths::join(sentinel, ".server.md." + ended_pid() + ".a1b2c3.lwtmp"), "x");
        sentinel_before = snapshot(sentinel);
    }
    void TearDown() override { EXPECT_EQ(snapshot(sentinel), sentinel_before) << "the sentinel folder changed"; }

    std::string at(const std::string& rel) const { return paths::join(d, rel); }
    void put(const std::string& rel, const std::string& text) const {
        files::make_dirs(paths::dirname(at(rel)));
        files::write_atomic(at(rel), text);
    }
};

// One line on stderr, nothing on stdout, exit 2, and the line says `says`.
void expect_usage_error(const Outcome& r, const std::string& says, const std::string& what) {
    EXPECT_EQ(r.code, 2) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(common::splitlines(r.err).size(), 1u) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << what << "\n" << r.err;
}

TEST_F(Folder, UsageErrorsExitTwo) {
    put("module_tree.json", R"({"api": {"components": []}})");
    const auto docs_before = snapshot(d);
    const struct {
        V args;
        const char* says;
    } cases[] = {
        {{"bogus"}, "unknown command 'bogus'"},
        {{"bogus", d}, "unknown command 'bogus'"},
        {{}, "lorewick: "},
        {{"diff", OLD, NEW, "--tau-ren", "nan"}, "tau_ren"},
        {{"diff", OLD, NEW, "--tau-ren", "1.5"}, "from 0 to 1"},
        {{"diff", OLD, NEW, "--tau-ren", "-0.1"}, "from 0 to 1"},
        {{"diff", OLD, NEW, "--max-diff-tokens", "-1"}, "0 or more"},
        {{"diff", OLD, NEW, "--max-diff-tokens", "many"}, "max_diff_tokens"},
        {{"update", d, "--old", OLD, "--new", NEW, "--plan", "--option", "tau_ren=2"}, "from 0 to 1"},
        {{"update", d, "--old", OLD, "--new", NEW, "--plan", "--option", "tau_nb=nan"}, "tau_nb"},
        {{"update", d, "--old", OLD, "--new", NEW, "--plan", "--option", "max_diff_tokens=-5"}, "0 or more"},
        {{"update", d, "--old", OLD, "--new", NEW, "--plan", "--option", "k_hop=many"}, "k_hop"},
        {{"update", d, "--old", OLD, "--new", NEW, "--plan", "--option", "colour=red"}, "unknown update option"},
        {{"organize", d, "--layout", "tree"}, "--layout"},
        {{"organize"}, "lorewick organize: "},
    };
    for (const auto& c : cases) expect_usage_error(lorewick(c.args), c.says, common::join(c.args, " "));
    EXPECT_EQ(snapshot(d), docs_before);
    // In range is fine.
    EXPECT_EQ(lorewick({"diff", OLD, NEW, "--tau-ren", "0", "--max-diff-tokens", "0"}).code, 0);
    EXPECT_EQ(lorewick({"--help"}).code, 0);
}

// A folder without a tree is invalid input to `validate` (exit 2) with this
// command's own hint; a tree it cannot read is refused as every command
// refuses it; either way no report is written.
TEST_F(Folder, ValidateRefusesATreeItCannotRead) {
    const struct {
        const char* what;
        std::optional<std::string> tree;  // none: no module_tree.json
        bool unreadable;
        const char* says;
    } cases[] = {
        {"no tree", std::nullopt, false, "no module tree in "},
        {"a tree that is not UTF-8", std::string("{\"api\": {\"components\": [\"a\xff\"]}}"), false,
         "invalid module tree file "},
        {"a tree it may not read", std::string(R"({"api": {}})"), true, ": permission denied"},
    };
    for (const auto& c : cases) {
        files::remove_tree(d);
        files::make_dirs(d);
        if (c.tree) put("module_tree.json", *c.tree);
        Outcome r;
        if (c.unreadable) {
            ASSERT_EQ(::chmod(at("module_tree.json").c_str(), 0), 0);
            // The ordinary user must reach the docs folder through our
            // private temporary folder, whose own files stay unlisted.
            ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
            // Root reads any file: the program runs as an ordinary user.
            // Its outcome comes back as "<code> <stdout size>\n<stdout><stderr>".
            const std::string program =
                test_support::unprivileged_program(std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick");
            const std::string back = test_support::run_unprivileged(d, [&] {
                const auto o = test_support::run_process({program, "validate", d});
                return std::to_string(o.exit_code) + " " + std::to_string(o.out.size()) + "\n" + o.out + o.err;
            });
            const size_t head = back.find('\n') + 1;
            int code = -1;
            size_t out_size = 0;
            ASSERT_TRUE(head > 0 && std::sscanf(back.substr(0, head).c_str(), "%d %zu", &code, &out_size) == 2) << back;
            ASSERT_LE(head + out_size, back.size()) << back;
            r = {code, back.substr(head, out_size), back.substr(head + out_size)};
        } else {
            r = lorewick({"validate", d});
        }
        expect_usage_error(r, c.says, c.what);
        EXPECT_EQ(r.err.find("claimaudit"), std::string::npos) << r.err;
        EXPECT_FALSE(files::exists(at("validation_results"))) << c.what;
    }
    expect_usage_error(lorewick({"validate", at("none")}), "not a docs directory", "missing folder");
}

// A metadata file that organize could not record its layout into (not
// JSON, not UTF-8, empty, or no JSON object) stops it before anything moves,
// with or without --layout; one that is JSON but records no layout means
// flat docs, and organize records the layout, keeping what else it holds.
TEST_F(Folder, OrganizeReadsTheLayoutRecordStrictly) {
    const struct {
        const char* what;
        std::string metadata;
        int code;
    } cases[] = {
        {"trailing comma", R"({"generation_info": {"layout": "hierarchical"},})", 1},
        {"not UTF-8", "{\"generation_info\": {\"layout\": \"hierarchical\", \"by\": \"\xff\"}}", 1},
        {"empty", "", 1},
        {"a list", R"([{"generation_info": {"layout": "hierarchical"}}])", 1},
        {"no layout recorded", R"({"generation_info": {"main_model": "m"}, "statistics": {}})", 0},
    };
    for (const auto& c : cases) {
        for (const V& layout : {V{}, V{"--layout", "flat"}}) {
            const std::string what = std::string(c.what) + (layout.empty() ? "" : " --layout flat");
            files::remove_tree(d);
            files::make_dirs(d);
            put("module_tree.json", R"({"api": {"children": {"server": {}}}})");
            put("metadata.json", c.metadata);
            put("overview.md", "[s](api/server.md)\n");
            put("api/server.md", "# Server\n");
            const auto before = snapshot(d);
            V args{"organize", d};
            args.insert(args.end(), layout.begin(), layout.end());
            const Outcome r = lorewick(args);
            EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
            if (c.code == 1) {
                EXPECT_EQ(r.out, "") << what;
                EXPECT_EQ(common::splitlines(r.err).size(), 1u) << what << "\n" << r.err;
                EXPECT_NE(r.err.find(at("metadata.json")), std::string::npos) << what << "\n" << r.err;
                EXPECT_EQ(snapshot(d), before) << what;
            } else {
                EXPECT_EQ(r.out, "Moved api/server.md to server.md\n1 page moved, 1 page rewritten (flat layout)\n");
                EXPECT_EQ(files::read_bytes(at("overview.md")), "[s](server.md)\n");
                EXPECT_EQ(common::loads(files::read_text(at("metadata.json"))),
                          common::loads(R"({"generation_info": {"main_model": "m", "layout": "flat"},)"
                                        R"( "statistics": {}})"))
                    << what;
            }
        }
    }
}

// organize records the layout it organized into, so that the next command
// takes the pages where they now are and names none of them; a folder with
// no metadata file gets one, recording the layout of new docs unless
// --layout names another.
TEST_F(Folder, OrganizeRecordsTheLayoutItOrganizedInto) {
    const struct {
        const char* what;
        std::optional<std::string> metadata;
        V layout;
        const char* recorded;
        std::string moved;
    } cases[] = {
        {"hierarchical to flat", R"({"generation_info": {"layout": "hierarchical", "main_model": "m"}})",
         {"--layout", "flat"}, "flat", "Moved api/server.md to server.md\n"},
        {"flat to hierarchical", R"({"generation_info": {"layout": "flat", "main_model": "m"}})",
         {"--layout", "hierarchical"}, "hierarchical", ""},
        {"no metadata file", std::nullopt, {}, "hierarchical", ""},
        {"no metadata file, flat", std::nullopt, {"--layout", "flat"}, "flat", "Moved api/server.md to server.md\n"},
    };
    for (const auto& c : cases) {
        files::remove_tree(d);
        files::make_dirs(d);
        put("module_tree.json", R"({"api": {"components": [], "children": {"server": {"components": []}}}})");
        if (c.metadata) put("metadata.json", *c.metadata);
        put("overview.md", "[s](api/server.md)\n");
        put("api.md", "# API\n");
        put("api/server.md", "# Server\n");
        V args{"organize", d};
        args.insert(args.end(), c.layout.begin(), c.layout.end());
        Outcome r = lorewick(args);
        ASSERT_EQ(r.code, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out.substr(0, c.moved.size()), c.moved) << c.what;
        const auto meta = common::loads(files::read_text(at("metadata.json")));
        EXPECT_EQ(meta["generation_info"]["layout"], c.recorded) << c.what;
        if (c.metadata) {
            EXPECT_EQ(meta["generation_info"]["main_model"], "m") << c.what;
        }
        for (const V& next : {V{"crosslink", d}, V{"organize", d}}) {
            r = lorewick(next);
            EXPECT_EQ(r.code, 0) << c.what << ": " << next[0] << "\n" << r.err;
            EXPECT_EQ(r.err, "") << c.what << ": " << next[0];
        }
        EXPECT_EQ(r.out, "0 pages moved, 0 pages rewritten (" + std::string(c.recorded) + " layout)\n") << c.what;
    }
}

// The dependency lines of a related-pages block need the component graph:
// a pass without one leaves them out and says, in one line after its
// summary, how many pages lost them and that --graph keeps them.
TEST_F(Folder, CrosslinkWithoutAGraphSaysWhichLinesItDropped) {
    put("module_tree.json", R"({"a": {"components": ["a.py::f"]}, "b": {"components": ["b.py::g"]},)"
                            R"( "c": {"components": ["c.py::h"]}})");
    put("metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
    for (const char* page : {"a", "b", "c"}) put(std::string(page) + ".md", std::string("# ") + page + "\n");
    const std::string graph = paths::join(tmp.path(), "graph.json");
    const auto node = [](const std::string& file, const std::string& name, const V& deps) {
        return common::ordered_json{{"name", name}, {"component_type", "function"}, {"relative_path", file},
                                    {"depends_on", deps}};
    };
    const struct {
        const char* what;
        common::ordered_json graph;
        std::string said;
    } cases[] = {
        {"two pages", {{"a.py::f", node("a.py", "f", {"b.py::g"})}, {"b.py::g", node("b.py", "g", {})},
                       {"c.py::h", node("c.py", "h", {})}},
         "2 pages lost the \"Depends on\" and \"Used by\" lines of their related-pages block: no component graph "
         "was given, and --graph GRAPH.json keeps them\n"},
        // a's page links b already: only b's block ranks a dependency.
        {"one page", {{"a.py::f", node("a.py", "f", {"b.py::g"})}, {"b.py::g", node("b.py", "g", {})},
                      {"c.py::h", node("c.py", "h", {})}},
         ""},
    };
    for (const auto& c : cases) {
        if (c.said.empty()) put("a.md", "# a\n\nIt uses [b](b.md).\n");
        files::write_atomic(graph, c.graph.dump());
        Outcome r = lorewick({"crosslink", d, "--graph", graph});
        ASSERT_EQ(r.code, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out.find("lost the"), std::string::npos) << c.what << "\n" << r.out;
        r = lorewick({"crosslink", d});
        ASSERT_EQ(r.code, 0) << c.what << "\n" << r.err;
        const auto lines = common::splitlines(r.out);
        ASSERT_GE(lines.size(), 2u) << c.what << "\n" << r.out;
        EXPECT_EQ(lines[1] + "\n", c.said.empty() ? "1 page lost the \"Depends on\" and \"Used by\" lines of its "
                                                    "related-pages block: no component graph was given, and --graph "
                                                    "GRAPH.json keeps them\n"
                                                  : c.said)
            << c.what;
        for (const char* page : {"a.md", "b.md", "c.md"}) {
            const std::string text = files::read_text(at(page));
            EXPECT_EQ(text.find("Depends on"), std::string::npos) << c.what << " " << page;
            EXPECT_EQ(text.find("Used by"), std::string::npos) << c.what << " " << page;
        }
        // Nothing more to lose: the next pass says nothing of it.
        r = lorewick({"crosslink", d});
        EXPECT_EQ(r.out.find("lost the"), std::string::npos) << c.what << "\n" << r.out;
    }
    files::remove_file(graph);
}

// Pages at the other layout's place past the twenty named are counted, in
// words that agree with their number.
TEST_F(Folder, MisplacedPagesPastTheNamedOnesAreCounted) {
    common::ordered_json children = common::ordered_json::object();
    for (int i = 1; i <= 21; ++i) {
        const std::string name = "m" + std::to_string(i);
        children[name] = common::ordered_json{{"components", common::ordered_json::array()}};
        put(name + ".md", "# " + name + "\n");
    }
    put("module_tree.json", common::ordered_json{{"top", {{"components", common::ordered_json::array()},
                                                          {"children", children}}}}
                                .dump());
    put("metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
    const Outcome r = lorewick({"crosslink", d});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = common::splitlines(r.err);
    ASSERT_EQ(lines.size(), 21u) << r.err;
    EXPECT_EQ(lines.back(), "lorewick crosslink: warning: 1 more page at the flat layout's place; `lorewick organize " +
                                d + " --layout hierarchical` moves it");
}

// A folder where a page should go: both paths named, the other moves made,
// links to the stuck page point where it is, exit 1.
TEST_F(Folder, OrganizeBlockedByAFolderNamesBothPathsAndGoesOn) {
    put("module_tree.json", R"({"api": {"children": {"server": {}, "client": {}}}})");
    put("metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
    put("overview.md", "[s](server.md) [c](client.md)\n");
    put("server.md", "# Server\n");
    put("client.md", "# Client\n");
    files::make_dirs(at("api/server.md"));
    const Outcome r = lorewick({"organize", d});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "lorewick organize: cannot move server.md to api/server.md: a folder stands at api/server.md\n");
    EXPECT_EQ(r.out,
              "Moved client.md to api/client.md\n"
              "1 page moved, 1 page rewritten, 1 page not moved (hierarchical layout)\n");
    EXPECT_EQ(files::read_bytes(at("overview.md")), "[s](server.md) [c](api/client.md)\n");
    EXPECT_EQ(files::read_bytes(at("server.md")), "# Server\n");
    EXPECT_TRUE(files::is_dir(at("api/server.md")));
}

// A write killed before its rename leaves ".<page>.<pid>.<random>.lwtmp";
// the next run of a command on the folder removes it, and only it.
TEST_F(Folder, CommandsRemoveStaleTemporaryFiles) {
    for (const V& command : {V{"organize"}, V{"crosslink"}, V{"validate"}}) {
        files::remove_tree(d);
        files::make_dirs(d);
        put("module_tree.json", R"({"api": {"components": [], "children": {"server": {}}}})");
        put("api.md", "# API\n");
        put("api/server.md", "# Server\n");
        const std::string dead = ended_pid();
        const V stale{".api.md." + dead + ".Qx7z0a.lwtmp", "api/.server.md." + dead + ".bbbbbb.lwtmp"};
        const V kept{".api.md." + std::to_string(::getpid()) + ".Qx7z0a.lwtmp", ".api.md.Qx7z0a", ".notes.md.swp"};
        for (const auto& rel : stale) put(rel, "half a page");
        for (const auto& rel : kept) put(rel, "not ours to remove");
        V args = command;
        args.push_back(d);
        const Outcome r = lorewick(args);
        EXPECT_NE(r.code, 2) << args[0] << "\n" << r.err;
        for (const auto& rel : stale) EXPECT_FALSE(files::exists(at(rel))) << args[0] << " " << rel;
        for (const auto& rel : kept) EXPECT_TRUE(files::exists(at(rel))) << args[0] << " " << rel;
    }
}

// Graph files built to break a reader: nested far past what any graph holds,
// in every place a value may sit, or far larger than any graph with nothing
// but a wrong first byte. Each command that reads a graph refuses them with
// one line and exit 1, never a crash, and a file whose start cannot begin a
// graph without reading the rest; brackets inside texts and nesting within
// the limit are read as usual.
TEST_F(Folder, HostileGraphFilesAreRefusedByEveryReader) {
    put("module_tree.json", R"({"api": {"components": []}})");
    put("api.md", "# API\n");
    const auto nest = [](size_t depth, const std::string& open, const std::string& close) {
        std::string out;
        for (size_t i = 0; i < depth; ++i) out += open;
        for (size_t i = 0; i < depth; ++i) out += close;
        return out;
    };
    const size_t far = 50000;
    const std::string deep = "nest more than 4000 levels deep";
    const std::string not_object = "a component graph must be a JSON object";
    const struct {
        const char* what;
        std::string text;
        std::string says;  // empty: read as usual
        size_t sparse = 0;  // bytes of nothing (NUL) after the text
    } cases[] = {
        {"deep parameters", R"({"a.py::A": {"parameters": )" + nest(far, "[", "]") + "}}", deep},
        {"deep base classes", R"({"a.py::A": {"base_classes": [)" + nest(far, R"({"k": )", "}") + "]}}", deep},
        {"deep unknown member", R"({"a.py::A": {"extra": )" + nest(far, "[", "]") + "}}", deep},
        {"deep depends_on", R"({"a.py::A": {"depends_on": )" + nest(far, "[", "]") + "}}", deep},
        {"deep node", R"({"a.py::A": )" + nest(far, R"({"a": )", "}") + "}", deep},
        {"deep and unclosed", "{\"a.py::A\": {\"extra\": " + std::string(far, '['), deep},
        {"deep list", nest(far, "[", "]"), not_object},
        {"large and all NUL", "", "parse error at line 1, column 1", size_t{256} << 20},
        {"large list", "  [", not_object, size_t{256} << 20},
        {"brackets in texts", R"({"a.py::A": {"parameters": [")" + std::string(far, '[') + R"("]}})", ""},
        {"deep within the limit", R"({"a.py::A": {"parameters": )" + nest(3000, "[", "]") + "}}", ""},
    };
    const std::string graph = paths::join(tmp.path(), "graph.json");
    for (const auto& c : cases) {
        files::write_atomic(graph, c.text);
        if (c.sparse) {
            ASSERT_EQ(::truncate(graph.c_str(), static_cast<off_t>(c.text.size() + c.sparse)), 0);
        }
        const V commands[] = {
            {"diff", graph, graph},
            {"update", d, "--old", graph, "--new", graph, "--plan"},
            {"crosslink", d, "--graph", graph},
        };
        for (const V& args : commands) {
            const auto r = test_support::run_lorewick(args);
            const std::string what = std::string(c.what) + " through " + args[0];
            EXPECT_EQ(r.signal, 0) << what;
            if (c.says.empty()) {
                EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
                continue;
            }
            EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
            EXPECT_EQ(common::splitlines(r.err).size(), 1u) << what << "\n" << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << what << "\n" << r.err;
        }
    }
    files::remove_file(graph);
}

// A recorded graph digest that is no digest is an error: taking it for "no
// graph recorded" would update docs whose graph nobody knows.
TEST_F(Folder, AGraphDigestThatIsNoDigestIsAnError) {
    put("module_tree.json", R"({"api": {"components": []}})");
    const struct {
        std::string digest;
        bool refused;
    } cases[] = {
        {"12345", true},
        {R"("abc")", true},
        {"\"" + std::string(40, 'g') + "\"", true},
        {"\"" + std::string(40, 'A') + "\"", true},
        {"\"" + std::string(41, 'a') + "\"", true},
        {R"(["0123456789012345678901234567890123456789"])", true},
        {"null", false},
    };
    for (const auto& c : cases) {
        put("metadata.json", R"({"generation_info": {"layout": "hierarchical", "graph_digest": )" + c.digest + "}}");
        const Outcome r = lorewick({"update", d, "--old", OLD, "--new", NEW, "--plan"});
        if (!c.refused) {
            EXPECT_EQ(r.code, 0) << c.digest << "\n" << r.err;
            continue;
        }
        EXPECT_EQ(r.code, 1) << c.digest << "\n" << r.err;
        EXPECT_EQ(r.err, "lorewick update: " + at("metadata.json") +
                             ": generation_info.graph_digest is not a graph digest (40 lower-case hex digits): " +
                             c.digest.substr(0, 60) + "\n");
    }
}

}  // namespace
