// Every command that reads a docs folder's module_tree.json, run as the real
// program on a file that is there but cannot serve as a module tree: each
// stops with one line naming the file, before it changes anything.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/templates/docs/claimaudit.hpp"
#include "tests/support/process.hpp"

namespace files = common::files;
namespace paths = common::paths;

namespace {

static_assert(lorewick::module_tree::MAX_DEPTH == lorewick::claimaudit::MAX_MODULE_DEPTH,
              "the commands and the validator accept the same nesting");

// A chain of `depth` modules; the deepest lists "core/a.py::A".
std::string chain_text(size_t depth) {
    std::string out;
    for (size_t d = 1; d <= depth; ++d) {
        out += (d == 1 ? "{" : "\"children\": {");
        out += "\"m" + std::to_string(d) + "\": {\"components\": [" + (d == depth ? "\"core/a.py::A\"" : "") + "], ";
    }
    out += "\"children\": {}";
    for (size_t d = 0; d < depth; ++d) out += "}}";
    return out;
}

class TreeFileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        put("docs/overview.md", "# Overview\n\nThe [api](api.md) and the [client](api/client.md).\n");
        put("docs/api.md",
            "# API\n\nSee [the client](api/client.md).\n\n<!-- lorewick:related:start -->\n## Related pages\n\n"
            "- [Overview](overview.md)\n<!-- lorewick:related:end -->\n");
        put("docs/client.md", "# Client\n\nBack to [api](api.md).\n");
        put("docs/metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
        put("outside/sentinel.md", "# Not part of the docs\n");
        put("graph_old.json", R"({"core/a.py::A": {"source_code": "def a():\n    return 1\n"}})");
        put("graph_new.json", R"({"core/a.py::A": {"source_code": "def a():\n    return 2\n"}})");
    }
    void put(const std::string& rel, const std::string& text) const {
        std::string full = path(rel);
        files::make_dirs(paths::dirname(full));
        files::write_atomic(full, text);
    }
    std::string path(const std::string& rel) const { return paths::join(tmp.path(), rel); }
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        files::walk(tmp.path(), [&](const std::string& dir, std::vector<std::string>& ds, std::vector<std::string>& fs) {
            for (const auto& d : ds) out[paths::join(dir, d) + "/"] = "";
            for (const auto& f : fs) out[paths::join(dir, f)] = files::read_bytes(paths::join(dir, f));
        });
        return out;
    }

    struct Command {
        const char* name;
        std::vector<std::string> args;
    };
    std::vector<Command> commands() const {
        const std::string docs = path("docs");
        return {
            {"organize", {"organize", docs}},
            {"crosslink", {"crosslink", docs}},
            {"update", {"update", docs, "--old", path("graph_old.json"), "--new", path("graph_new.json"), "--plan"}},
            {"validate", {"validate", docs}},
        };
    }

    files::TempDir tmp{"tree-file-cli"};
};

TEST_F(TreeFileCommands, BrokenFileStopsEveryCommandBeforeAnyChange) {
    const std::string file = path("docs/module_tree.json");
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"trailing comma", R"({"api": {"components": [], "children": {}},})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"api\": {\"components\": []}}"},
        {"list", R"([{"api": {}}])"},
        {"null", "null"},
        {"empty", ""},
        {"NaN", "NaN"},
        {"JSON nested too deep", std::string(100000, '[') + std::string(100000, ']')},
        {"not UTF-8", "{\"api\xff\": {}}"},
    };
    for (const auto& [what, text] : broken) {
        put("docs/module_tree.json", text);
        const auto before = snapshot();
        for (const auto& c : commands()) {
            auto r = test_support::run_lorewick(c.args);
            // The validator keeps its own exit codes, tested with it.
            if (std::string(c.name) == "validate") {
                EXPECT_NE(r.exit_code, 0) << what << "\n" << r.err;
            } else {
                EXPECT_EQ(r.exit_code, 1) << c.name << ", " << what << "\n" << r.err;
            }
            EXPECT_EQ(common::splitlines(r.err).size(), 1u) << c.name << ", " << what << "\n" << r.err;
            EXPECT_NE(r.err.find("module_tree.json"), std::string::npos) << c.name << ", " << what << "\n" << r.err;
            if (std::string(c.name) != "validate") {
                EXPECT_NE(r.err.find("invalid module tree file " + file + ": "), std::string::npos) << r.err;
            }
            EXPECT_EQ(snapshot(), before) << c.name << ", " << what;
        }
    }
}

TEST_F(TreeFileCommands, NestingPastTheValidatorsLimitIsInvalidInput) {
    put("docs/module_tree.json", chain_text(lorewick::module_tree::MAX_DEPTH + 1));
    const auto before = snapshot();
    for (const auto& c : commands()) {
        auto r = test_support::run_lorewick(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
        EXPECT_EQ(common::splitlines(r.err).size(), 1u) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("1000"), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
}

TEST_F(TreeFileCommands, NestingAtTheLimitIsRead) {
    put("docs/module_tree.json", chain_text(lorewick::module_tree::MAX_DEPTH));
    for (const auto& c : commands()) {
        auto r = test_support::run_lorewick(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    }
    auto plan = test_support::run_lorewick(commands()[2].args);
    EXPECT_NE(plan.out.find("/m999/m1000 edit"), std::string::npos) << plan.out;
    EXPECT_EQ(files::read_bytes(path("outside/sentinel.md")), "# Not part of the docs\n");
}

TEST_F(TreeFileCommands, AbsentFileIsAnEmptyTree) {
    auto organize = test_support::run_lorewick(commands()[0].args);
    EXPECT_EQ(organize.exit_code, 0) << organize.err;
    auto update = test_support::run_lorewick(commands()[2].args);
    EXPECT_EQ(update.exit_code, 1);
    EXPECT_NE(update.err.find("no module tree"), std::string::npos) << update.err;
}

}  // namespace
