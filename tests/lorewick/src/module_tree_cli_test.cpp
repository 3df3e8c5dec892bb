// Every command that reads a docs folder's module_tree.json, run as the real
// program on a file that is there but cannot serve as a module tree: each
// stops with one line naming the file, before it changes anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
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

// The tests below build chains from module_tree::MAX_DEPTH and expect the validator to accept or
// refuse at the same count, so a mismatch between the two constants stops the build here instead
// of surfacing as failing validate runs.
static_assert(lorewick::module_tree::MAX_DEPTH == lorewick::claimaudit::MAX_MODULE_DEPTH,
              "the commands and the validator accept the same nesting");

// A chain of `depth` modules; the deepest lists "core/a.py::A".
std::string chain_text(size_t depth) {
    // Built by string concatenation with no recursion. For depth 2 the loops give {"m1":
    // {"components": [], "children": {"m2": {"components": ["core/a.py::A"], "children": {}}}}}.
    std::string out;
    for (size_t d = 1; d <= depth; ++d) {
        out += (d == 1 ? "{" : "\"children\": {");
        out += "\"m" + std::to_string(d) + "\": {\"components\": [" + (d == depth ? "\"core/a.py::A\"" : "") + "], ";
    }
    out += "\"children\": {}";
    // Each level opened two braces, its "{" or "children": {" and the module's own object, so each
    // level closes two.
    for (size_t d = 0; d < depth; ++d) out += "}}";
    return out;
}

// Each test starts in a fresh temporary folder holding a small docs folder, a sentinel page
// outside it and two component graphs. SetUp writes no module_tree.json, so every test that needs
// one writes it itself, and AbsentFileIsAnEmptyTree depends on its absence.
class TreeFileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        put("docs/overview.md", "# Overview\n\nThe [api](api.md) and the [client](api/client.md).\n");
        put("docs/api.md",
            "# API\n\nSee [the client](api/client.md).\n\n<!-- lorewick:related:start -->\n## Related pages\n\n"
            "- [Overview](overview.md)\n<!-- lorewick:related:end -->\n");
        put("docs/client.md", "# Client\n\nBack to [api](api.md).\n");
        put("docs/metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
        // NestingAtTheLimitIsRead reads this back to check that no command writes outside the docs
        // folder.
        put("outside/sentinel.md", "# Not part of the docs\n");
        // The two graphs differ only in the body of core/a.py::A, so an update between them sees
        // that one component as changed.
        put("graph_old.json", R"({"core/a.py::A": {"source_code": "def a():\n    return 1\n"}})");
        put("graph_new.json", R"({"core/a.py::A": {"source_code": "def a():\n    return 2\n"}})");
    }
    // Parent folders are made first, so a relative path may name folders that do not exist yet.
    void put(const std::string& rel, const std::string& text) const {
        std::string full = path(rel);
        files::make_dirs(paths::dirname(full));
        files::write_atomic(full, text);
    }
    std::string path(const std::string& rel) const { return paths::join(tmp.path(), rel); }
    // Records every path under the temporary folder, mapping each to its bytes. Folders get a key
    // ending in "/" with an empty value, so an added empty folder also changes the snapshot. A
    // file that is not regular, such as the FIFO case, gets a marker instead of its contents,
    // because opening a FIFO for reading would block with no writer.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        files::walk(tmp.path(), [&](const std::string& dir, std::vector<std::string>& ds, std::vector<std::string>& fs) {
            for (const auto& d : ds) out[paths::join(dir, d) + "/"] = "";
            for (const auto& f : fs) {
                const std::string full = paths::join(dir, f);
                out[full] = files::is_file(full) ? files::read_bytes(full) : "(not a regular file)";
            }
        });
        return out;
    }

    // In BrokenFileStopsEveryCommandBeforeAnyChange the name is also the subcommand expected in
    // "lorewick <name>:", so there it must match args[0]; elsewhere it only labels failures.
    struct Command {
        const char* name;
        std::vector<std::string> args;
    };
    // These four runs start no agent; update takes --plan. Tests index this list, with [0] as
    // organize and [2] as update --plan, so the order must stay.
    std::vector<Command> commands() const {
        const std::string docs = path("docs");
        return {
            {"organize", {"organize", docs}},
            {"crosslink", {"crosslink", docs}},
            {"update", {"update", docs, "--old", path("graph_old.json"), "--new", path("graph_new.json"), "--plan"}},
            {"validate", {"validate", docs}},
        };
    }

    // path() joins relative names onto this folder, and snapshot() walks all of it.
    files::TempDir tmp{"tree-file-cli"};
};

// A file that cannot serve as a module tree is invalid input to every
// command, the agent runs of `generate` and `update` included: exit 2 and
// the same line in each, before an agent starts or a file changes.
TEST_F(TreeFileCommands, BrokenFileStopsEveryCommandBeforeAnyChange) {
    const std::string file = path("docs/module_tree.json");
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: a folder stands there
        // Used only when text is empty: it chooses a FIFO over a folder at the tree file's path.
        bool fifo = false;
        std::string fault;
    };
    // The 100000 brackets nest far past the JSON depth limit that module_tree_test.cpp sets at
    // 4000.
    const std::vector<Case> broken = {
        {"trailing comma", R"({"api": {"components": [], "children": {}},})", false, "malformed JSON ("},
        {"byte-order mark", "\xEF\xBB\xBF{\"api\": {\"components\": []}}", false,
         "it starts with a byte-order mark"},
        {"list", R"([{"api": {}}])", false, "it holds a list, not a JSON object"},
        {"null", "null", false, "it holds null, not a JSON object"},
        {"empty", "", false, "it is empty"},
        {"NaN", "NaN", false, "malformed JSON ("},
        {"JSON nested too deep", "{\"api\": " + std::string(100000, '[') + std::string(100000, ']') + "}", false,
         "JSON values nest more than "},
        {"not UTF-8", "{\"api\xff\": {}}", false, "it is not valid UTF-8"},
        {"a folder", std::nullopt, false, "it is a directory"},
        {"a FIFO", std::nullopt, true, "it is not a regular file"},
    };
    put("repo/a.py", "def a():\n    return 1\n");
    // An agent program that leaves a mark if it is ever started.
    put("bin/claude", "#!/bin/sh\ntouch \"$0.ran\"\n");
    // The stub must be executable for a run to be able to start it, and its mark file is the only
    // sign that it ran.
    ASSERT_EQ(::chmod(path("bin/claude").c_str(), 0755), 0);
    test_support::ProcessOptions options;
    // The stub's folder comes first on PATH, so an agent started by the name claude is the stub.
    // HOME points to an empty place inside the temporary folder.
    options.env = std::vector<std::string>{"PATH=" + path("bin") + ":/usr/bin:/bin", "HOME=" + path("home")};
    // The four no-agent runs, plus update with --repo and generate, which are the runs that would
    // start an agent.
    std::vector<Command> all = commands();
    all.push_back({"update", {"update", path("docs"), "--old", path("graph_old.json"), "--new",
                              path("graph_new.json"), "--repo", path("repo")}});
    all.push_back({"generate", {"generate", path("docs"), "--graph", path("graph_new.json"), "--repo", path("repo")}});
    for (const auto& c : broken) {
        // Clears whatever the previous case left at the path (file, folder or FIFO); remove_tree
        // handles all three.
        if (files::exists(file)) files::remove_tree(file);
        if (c.text) {
            put("docs/module_tree.json", *c.text);
        } else if (c.fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        } else {
            files::make_dirs(file);
        }
        // Taken after the broken file is in place, so the comparison below notices only changes
        // made by the command.
        const auto before = snapshot();
        for (const auto& command : all) {
            auto r = test_support::run_lorewick(command.args, options);
            const std::string where = std::string(command.name) + ", " + c.what + "\n" + r.err;
            EXPECT_EQ(r.exit_code, 2) << where;
            // rfind(prefix, 0) == 0 is a starts-with test; text after the fault, such as the
            // parser's position, is not checked.
            EXPECT_EQ(r.err.rfind(std::string("lorewick ") + command.name + ": invalid module tree file " + file +
                                      ": " + c.fault,
                                  0),
                      0u)
                << where;
            // Exactly one line: the refusal and nothing else.
            EXPECT_EQ(common::splitlines(r.err).size(), 1u) << where;
            EXPECT_EQ(snapshot(), before) << where;
        }
        // Checked once per case, after every command has run against that case's broken file.
        EXPECT_FALSE(files::exists(path("bin/claude.ran"))) << c.what;
    }
}

// Every command names a refused tree file by the path the user typed, not
// by where it lies from the root.
TEST_F(TreeFileCommands, ARefusedTreeFileIsNamedAsTyped) {
    put("repo/a.py", "def a():\n    return 1\n");
    put("bin/claude", "#!/bin/sh\ntouch \"$0.ran\"\n");
    ASSERT_EQ(::chmod(path("bin/claude").c_str(), 0755), 0);
    put("docs/module_tree.json", "{\"api\xff\": {}}");
    test_support::ProcessOptions options;
    // The arguments below are relative to this folder, and the expected message repeats them
    // unchanged, as "docs/module_tree.json".
    options.cwd = tmp.path();
    options.env = std::vector<std::string>{"PATH=" + path("bin") + ":/usr/bin:/bin", "HOME=" + path("home")};
    const std::vector<std::string> graphs = {"--old", "graph_old.json", "--new", "graph_new.json"};
    std::vector<std::vector<std::string>> runs = {{"organize", "docs"}, {"crosslink", "docs"}, {"validate", "docs"},
                                                  {"generate", "docs", "--graph", "graph_new.json", "--repo", "repo"}};
    // Two update runs, one with --plan and one with --repo repo, the form that would start agents.
    for (const std::string last : {"--plan", "--repo"}) {
        std::vector<std::string> update = {"update", "docs"};
        update.insert(update.end(), graphs.begin(), graphs.end());
        update.push_back(last);
        if (last == "--repo") update.push_back("repo");
        runs.push_back(update);
    }
    for (const auto& args : runs) {
        const auto r = test_support::run_lorewick(args, options);
        const std::string what = common::join(args, " ");
        EXPECT_EQ(r.exit_code, 2) << what << "\n" << r.err;
        // Compared in full, not as a prefix, so the path must be exactly the typed one.
        EXPECT_EQ(r.err, "lorewick " + args[0] + ": invalid module tree file docs/module_tree.json: it is not valid "
                         "UTF-8\n")
            << what;
    }
    EXPECT_FALSE(files::exists(path("bin/claude.ran")));
}

// Trees whose pages would collide, take the overview's page or leave the
// folder, or whose names would break the lines they are shown in, through
// every command that reads a tree, the validator and the agent runs of
// `generate` and `update` included: each stops with exit 2 and a line per
// offending module, its name escaped, before an agent starts or a file
// changes.
TEST_F(TreeFileCommands, TreeThePagesCannotBePlacedInIsRefusedByEveryCommand) {
    put("repo/a.py", "def a():\n    return 1\n");
    // An agent program that leaves a mark if it is ever started.
    put("bin/claude", "#!/bin/sh\ntouch \"$0.ran\"\n");
    ASSERT_EQ(::chmod(path("bin/claude").c_str(), 0755), 0);
    const std::string docs = path("docs");
    const std::vector<std::string> old_new = {"--old", path("graph_old.json"), "--new", path("graph_new.json")};
    std::vector<Command> all = commands();
    // The update form that starts agents: old and new graphs plus --repo, without --plan.
    std::vector<std::string> run_update = {"update", docs};
    run_update.insert(run_update.end(), old_new.begin(), old_new.end());
    run_update.insert(run_update.end(), {"--repo", path("repo")});
    // Labels differ from subcommands here, so the expected prefix below is built from args[0].
    all.push_back({"update (agent runs)", run_update});
    all.push_back({"generate", {"generate", docs, "--graph", path("graph_new.json"), "--repo", path("repo")}});
    test_support::ProcessOptions options;
    options.env = std::vector<std::string>{"PATH=" + path("bin") + ":/usr/bin:/bin", "HOME=" + path("home")};

    struct Case {
        const char* what;
        std::string tree;
        std::vector<std::string> offending;  // each fault line starts with the module's full path
    };
    // In the first case storage/models clashes with api/models: page_stem names a page by the
    // module's last name alone, so both would get the same page. The fault goes on the module met
    // later in the walk and names the earlier one.
    const std::vector<Case> cases = {
        {"one name twice",
         R"({"api": {"components": ["core/a.py::A"], "children": {"models": {"components": []}}},
             "storage": {"components": [], "children": {"models": {"components": []}}}})",
         {"storage/models: the name 'models' is taken by api/models"}},
        {"a module named as the overview",
         R"({"overview": {"components": ["core/a.py::A"], "children": {}}})",
         {"overview: "}},
        {"a name holding a slash",
         R"({"api": {"components": ["core/a.py::A"], "children": {"a/b": {"components": []}}}})",
         {"api/'a/b': "}},
        {"a name that climbs out",
         R"({"..": {"components": ["core/a.py::A"], "children": {}}})",
         {"'..': "}},
        {"a hidden page's name",
         R"({"api": {"components": ["core/a.py::A"], "children": {".hidden": {"components": []}}}})",
         {"api/'.hidden': the name '.hidden' would make a hidden page file"}},
        {"an empty name",
         R"({"api": {"components": [], "children": {"": {"components": ["core/a.py::A"]}}}})",
         {"api/'': "}},
        {"a name too long for its page file",
         R"({"api": {"components": [], "children": {")" + std::string(300, 'n') + R"(": {"components": ["core/a.py::A"]}}}})",
         {"api/" + std::string(300, 'n') + ": the name '" + std::string(300, 'n') +
          "' would make a page file name of 303 bytes, more than the 255 a file name may have"}},
        {"names that would break the lines they are shown in, or too long by a byte",
         R"({"api": {"components": ["core/a.py::A"], "children": {
             "a\nb": {}, "a\u001b[2Kb\u007f": {}, "   ": {}, "\u3000\u00a0": {}, ")" + std::string(253, 'n') + R"(": {}}}})",
         {"api/'a\\nb': the name 'a\\nb' holds a control character",
          "api/'a\\x1b[2Kb\\x7f': the name 'a\\x1b[2Kb\\x7f' holds a control character",
          "api/'   ': the name '   ' is only white space",
          "api/'\\u3000\\xa0': the name '\\u3000\\xa0' is only white space",
          "api/" + std::string(253, 'n') + ": the name '" + std::string(253, 'n') +
              "' would make a page file name of 256 bytes, more than the 255 a file name may have"}},
        {"names that show nothing, or hold a C1 control",
         R"({"api": {"components": ["core/a.py::A"], "children": {
             "\u200b": {}, "\u00a0\u200b": {}, "\u3164\ufe0f": {}, "a\u009b2Jb": {}, "\u0085": {},
             "a\u200bb": {}, "\u00e9\u0301": {}}}})",
         {"api/'\\u200b': the name '\\u200b' has no visible character",
          "api/'\\xa0\\u200b': the name '\\xa0\\u200b' has no visible character",
          "api/'\\u3164\\ufe0f': the name '\\u3164\\ufe0f' has no visible character",
          "api/'a\\x9b2Jb': the name 'a\\x9b2Jb' holds a control character",
          "api/'\\x85': the name '\\x85' holds a control character"}},
        {"names holding a control that reverses the rest of their line",
         R"({"api": {"components": ["core/a.py::A"], "children": {
             "ab\u202ecd": {}, "x\u2066y\u2069": {}, "\u05d0\u05d1": {}}}})",
         {"api/'ab\\u202ecd': the name 'ab\\u202ecd' holds a bidirectional control",
          "api/'x\\u2066y\\u2069': the name 'x\\u2066y\\u2069' holds a bidirectional control"}},
        {"a child named as its parent and a nested overview",
         R"({"api": {"components": [], "children": {"api": {"components": ["core/a.py::A"]},
                                                     "overview": {"components": []}}}})",
         {"api/api: the name 'api' is taken by api", "api/overview: "}},
    };
    // The expected header names the absolute path, because the commands here are given absolute
    // arguments.
    const std::string file = path("docs/module_tree.json");
    for (const auto& c : cases) {
        // Each case overwrites the file, so no clearing step is needed between cases.
        put("docs/module_tree.json", c.tree);
        const auto before = snapshot();
        for (const auto& command : all) {
            auto r = test_support::run_lorewick(command.args, options);
            const std::string where = std::string(command.name) + ", " + c.what + "\n" + r.out + r.err;
            EXPECT_EQ(r.exit_code, 2) << where;
            const auto lines = common::splitlines(r.err);
            // One header line plus one line per offending module. ASSERT stops the case here, so
            // the indexing below stays in range.
            ASSERT_EQ(lines.size(), 1 + c.offending.size()) << where;
            const std::string program = "lorewick " + command.args[0] + ": ";
            EXPECT_EQ(lines[0].rfind(program + "module tree file " + file + ": ", 0), 0u) << where;
            for (size_t i = 0; i < c.offending.size(); ++i)
                EXPECT_EQ(lines[1 + i].rfind("  " + c.offending[i], 0), 0u) << where;
            EXPECT_EQ(snapshot(), before) << where;
        }
    }
}

// generate refuses a missing tree file too, although AbsentFileIsAnEmptyTree shows organize taking
// an absent file as an empty tree. It runs with no stub or PATH options and still must stop with
// exit 2 and one line naming module_tree.json.
TEST_F(TreeFileCommands, GenerateWithoutAUsableTreeIsInvalidInput) {
    put("repo/a.py", "def a():\n    return 1\n");
    const std::vector<std::string> generate = {"generate", path("docs"), "--graph", path("graph_new.json"), "--repo",
                                               path("repo")};
    const std::vector<std::pair<const char*, std::optional<std::string>>> trees = {
        {"no tree file", std::nullopt},
        {"a list", "[]"},
        {"malformed JSON", "{\"api\": "},
        {"nested past the limit", chain_text(lorewick::module_tree::MAX_DEPTH + 1)},
    };
    // A case with no text removes the file a previous case wrote; the check on existence keeps the
    // first run from removing a file that is not there.
    for (const auto& [what, text] : trees) {
        if (text)
            put("docs/module_tree.json", *text);
        else if (files::exists(path("docs/module_tree.json")))
            files::remove_file(path("docs/module_tree.json"));
        const auto before = snapshot();
        auto r = test_support::run_lorewick(generate);
        EXPECT_EQ(r.exit_code, 2) << what << "\n" << r.err;
        EXPECT_EQ(common::splitlines(r.err).size(), 1u) << what << "\n" << r.err;
        EXPECT_NE(r.err.find("module_tree.json"), std::string::npos) << what << "\n" << r.err;
        EXPECT_EQ(snapshot(), before) << what;
    }
}

// The docs folder's own files are checked before the first agent run: a
// metadata file that the end of the run could not record into stops it at
// the start.
TEST_F(TreeFileCommands, GenerateChecksTheMetadataFileBeforeAnyAgentRun) {
    put("repo/a.py", "def a():\n    return 1\n");
    put("bin/claude", "#!/bin/sh\ntouch \"$0.ran\"\n");
    ASSERT_EQ(::chmod(path("bin/claude").c_str(), 0755), 0);
    // A tree file that would be accepted, so the metadata file is the only fault the run can stop
    // on.
    put("docs/module_tree.json", R"({"api": {"components": ["core/a.py::A"], "children": {}}})");
    files::remove_file(path("docs/api.md"));
    test_support::ProcessOptions options;
    options.env = std::vector<std::string>{"PATH=" + path("bin") + ":/usr/bin:/bin", "HOME=" + path("home")};
    // A JSON list and a truncated object, which are two ways the metadata file can be unusable.
    for (const std::string metadata : {"[1, 2]", "{\"generation_info\": "}) {
        put("docs/metadata.json", metadata);
        const auto before = snapshot();
        auto r = test_support::run_lorewick(
            {"generate", path("docs"), "--graph", path("graph_new.json"), "--repo", path("repo")}, options);
        // Exit 1 here, not the 2 that a broken tree file gives.
        EXPECT_EQ(r.exit_code, 1) << metadata << "\n" << r.err;
        EXPECT_NE(r.err.find("metadata.json"), std::string::npos) << r.err;
        EXPECT_FALSE(files::exists(path("bin/claude.ran"))) << metadata;
        EXPECT_EQ(snapshot(), before) << metadata;
    }
}

// One level past MAX_DEPTH. Each no-agent command must refuse it in one line that carries the
// limit, 1000, and must change nothing.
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

// The validator reads the tree's JSON with a reader of its own. Where that
// reading could part from the other commands' (a number, a repeated key, an
// escaped surrogate, a member one level below the deepest module), it takes
// a tree exactly when they do, and refuses it in their words.
TEST_F(TreeFileCommands, TheValidatorTakesATreeExactlyWhenTheOtherCommandsDo) {
    // MAX_DEPTH modules deep; the innermost "children": {} (14 characters, found by rfind) becomes
    // an object with one text member, a value one level below the deepest module that is not
    // itself a module.
    std::string below_deepest = chain_text(lorewick::module_tree::MAX_DEPTH);
    below_deepest.replace(below_deepest.rfind("\"children\": {}"), 14,
                          R"("children": {"note": "a member, no module"})");
    struct Case {
        const char* what;
        std::string tree;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a member one level below the deepest module", below_deepest, true},
        {"a number out of range", R"({"api": {"components": ["core/a.py::A"], "weight": 1e999}})", true},
        {"a lone escaped surrogate", R"({"api": {"components": ["core/a.py::A", "\ud800"]}})", true},
        {"a number", R"({"api": {"components": ["core/a.py::A"], "order": 2, "children": {}}})", false},
        {"a repeated key", R"({"api": {"components": []}, "api": {"components": ["core/a.py::A"]}})", false},
        {"an escaped surrogate pair", R"({"api": {"components": ["core/a.py::A", "\ud83d\ude00"]}})", false},
    };
    // commands()[2] must be update --plan; the ASSERT guards against a reordering of commands().
    const Command plan = commands()[2];
    ASSERT_EQ(std::string(plan.name), "update");
    for (const auto& c : cases) {
        put("docs/module_tree.json", c.tree);
        const auto planned = test_support::run_lorewick(plan.args);
        const auto validated = test_support::run_lorewick({"validate", path("docs")});
        const std::string where = std::string(c.what) + "\n" + planned.err + validated.err;
        // update --plan stands for the other commands: exit 2 means refused.
        EXPECT_EQ(planned.exit_code == 2, c.refused) << where;
        if (c.refused) {
            EXPECT_EQ(validated.exit_code, 2) << where;
            EXPECT_EQ(validated.err.rfind("lorewick validate: ", 0), 0u) << where;
            // Compared from the first ": " on, so only the "lorewick <command>" prefix may differ
            // between the two messages.
            EXPECT_EQ(validated.err.substr(validated.err.find(": ")), planned.err.substr(planned.err.find(": ")))
                << where;
            // A refused tree leaves no validation report folder behind.
            EXPECT_FALSE(files::exists(path("docs/validation_results"))) << where;
        } else {
            EXPECT_EQ(validated.exit_code, 0) << where;
            EXPECT_EQ(validated.err, "") << where;
            EXPECT_TRUE(files::is_file(path("docs/validation_results/module_tree_ownership.md"))) << where;
            // Removed, so the next case again starts with no report folder.
            files::remove_tree(path("docs/validation_results"));
        }
    }
}

TEST_F(TreeFileCommands, NestingAtTheLimitIsRead) {
    put("docs/module_tree.json", chain_text(lorewick::module_tree::MAX_DEPTH));
    for (const auto& c : commands()) {
        auto r = test_support::run_lorewick(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    }
    auto plan = test_support::run_lorewick(commands()[2].args);
    // The changed component sits in the deepest module, so the plan lists that module's path,
    // ending in m999/m1000, as an edit.
    EXPECT_NE(plan.out.find("/m999/m1000 edit"), std::string::npos) << plan.out;
    EXPECT_EQ(files::read_bytes(path("outside/sentinel.md")), "# Not part of the docs\n");
}

// No tree file exists: organize takes that as an empty tree and succeeds, while update exits 1
// with a message saying there is no module tree.
TEST_F(TreeFileCommands, AbsentFileIsAnEmptyTree) {
    auto organize = test_support::run_lorewick(commands()[0].args);
    EXPECT_EQ(organize.exit_code, 0) << organize.err;
    auto update = test_support::run_lorewick(commands()[2].args);
    EXPECT_EQ(update.exit_code, 1);
    EXPECT_NE(update.err.find("no module tree"), std::string::npos) << update.err;
}

}  // namespace
