// `lorewick update` from end to end through the real `claude -p` and
// `codex exec`, answering from the scripted model: a small repository's
// docs brought from one graph to the next, where a module was deleted, a
// component renamed, one moved to another module and a leaf grew (the
// model splits it in two). The agents write and edit the pages through the
// product's tool server; afterwards no page links to a missing page, and a
// second update with the same graphs asks the model nothing. A change large
// enough for the full rebuild, with one module run failing, loses no page
// and says the run failed. An inner module's own components reach its
// page, and an update with a failed leaf is finished by a retry that runs
// that leaf alone. No test leaves a process behind.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/large_library.hpp"
#include "tests/e2e/support/lorewick_run.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/docs_folder.hpp"
#include "tests/support/process.hpp"

namespace update_e2e {
namespace {

using e2e_support::AgentHome;
using e2e_support::leftovers;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace files = common::files;
namespace paths = common::paths;

// The repository "inkwell": its docs (hierarchical layout) and the graphs
// before and after the change.
const std::string FIXTURE = paths::join(LOREWICK_TEST_DATA, "reshaped_repo");
const std::string OLD_GRAPH = paths::join(FIXTURE, "graph_old.json");
const std::string NEW_GRAPH = paths::join(FIXTURE, "graph_new.json");

// Tool names as each program offers them: "mcp__<server>__write_page" and
// codex's namespaced "mcp__<server>.write_page".
std::string tool(const std::string& name) { return "^mcp__lorewick_[0-9a-f]+(__|\\.)" + name + "$"; }

// The closing reply of an update agent: its verdicts as the prompt asks.
json verdict_turn(const std::string& after_re, const json& verdicts) {
    const std::string text =
        "Done.\n\n```json\n" + json{{"verdicts", verdicts}, {"notes", ""}}.dump() + "\n```\n";
    return {{"when", {{"last", "tool_result"}, {"last_re", after_re}}}, {"blocks", {{{"text", text}}}}};
}

json patched(const std::string& reason) { return {{"verdict", "patch"}, {"reason", reason}}; }

// The model's split of the grown leaf "store", asked with the cluster prompt.
json cluster_turn() {
    const auto group = [](const char* a, const char* b) {
        return json{{"path", "inkwell/store"},
                    {"components", {std::string("inkwell/store/db.py::") + a, std::string("inkwell/store/db.py::") + b}}};
    };
    const json groups = {{"tables", group("Database", "Schema")}, {"lookup", group("Index", "Cursor")}};
    return {{"when", {{"last", "user"}, {"last_re", "^Group the components below into modules"}}},
            {"blocks", {{{"text", "<GROUPED_COMPONENTS>" + groups.dump() + "</GROUPED_COMPONENTS>"}}}}};
}

// The module agent's two turns for a new page: write it where the prompt
// says, then finish.
std::vector<json> module_page_turns(const std::string& module, const std::string& content) {
    return {{{"when", {{"last", "user"}, {"last_re", "Document the module \"" + module + "\""}}},
             {"blocks",
              {{{"tool", tool("write_page")},
                {"input", {{"content", content}}},
                {"input_from_last", {{"path", "Page location: write the page of \"[^\"]+\" to \"([^\"]+)\""}}}}}}},
            {{"when", {{"last", "tool_result"}, {"last_re", "Wrote [^ ]*/" + module + "\\.md"}}},
             {"blocks", {{{"text", "Page of " + module + " written. DONE"}}}}}};
}

// The run's folders, whose docs are a copy of a fixture's, with the
// fixture's graphs before and after the change.
struct Folders : e2e_support::RunFolders {
    std::string fixture;
    std::string old_graph = paths::join(fixture, "graph_old.json");
    std::string new_graph = paths::join(fixture, "graph_new.json");

    explicit Folders(std::string from = FIXTURE) : RunFolders("lorewick-update-e2e"), fixture(std::move(from)) {}
    bool copy_docs() const { return RunFolders::copy_docs(paths::join(fixture, "docs")); }
    std::string page(const std::string& rel) const { return files::read_text(paths::join(docs, rel)); }
    bool has(const std::string& rel) const { return files::exists(paths::join(docs, rel)); }
};

// Runs `lorewick update` with TMPDIR at the run's `tmp`, where the private
// folders go.
test_support::ProcessResult run_update(const AgentHome& home, const std::string& exe, const Folders& f,
                                       const std::vector<std::string>& more = {}) {
    test_support::ProcessOptions options = e2e_support::command_options(home, paths::dirname(exe));
    e2e_support::set_variable(*options.env, "TMPDIR", f.tmp);
    std::vector<std::string> args = {"update",  f.docs,      "--old",      f.old_graph, "--new", f.new_graph,
                                     "--repo",  home.work(), "--provider", e2e_support::provider_name(home.program()),
                                     "--record", f.record};
    args.insert(args.end(), more.begin(), more.end());
    return test_support::run_lorewick(args, options);
}

// Every link of every page of `docs` to a Markdown page that does not
// exist, as "page -> target".
std::vector<std::string> dangling_links(const std::string& docs) {
    static const common::Regex link(R"(\]\(([^)\s#]+\.md)(#[^)\s]*)?\))");
    std::vector<std::string> out;
    files::walk(docs, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& names) {
        for (const auto& name : names) {
            if (!name.ends_with(".md")) continue;
            const std::string page = paths::join(dir, name);
            const std::string text = files::read_text(page);
            for (const auto& m : link.finditer(text)) {
                const std::string target = m.str(1);
                if (target.find("://") != std::string::npos) continue;
                if (!files::is_file(paths::normpath(paths::join(dir, target))))
                    out.push_back(paths::relpath(page, docs) + " -> " + target);
            }
        }
    });
    return out;
}

// The line of `out` that starts with `start` ("" when none).
std::string line_starting(const std::string& out, const std::string& start) {
    for (const auto& line : common::split(out, "\n"))
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

// The verdicts of the record that `leaf`'s run gave on `page`.
std::vector<json> verdicts_on(const json& record, const std::string& page, const std::string& leaf) {
    std::vector<json> out;
    for (const auto& v : record["verdicts"])
        if (v["page"] == page && v["leaf"] == leaf) out.push_back(v);
    return out;
}

class LorewickUpdateE2E : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

// The incremental road. The grown leaf is split by the model's answer to
// the cluster prompt; the module agent writes each new leaf's page and the
// first one's update agent makes the parent's page introduce them. The
// deleted leaf's run takes its link out of the parent's page, and the
// pages that named the renamed `parse` write the name the prompt gave
// them. The cross-linking pass and the recorded graph close the update;
// the same update again asks the model nothing and says why.
TEST_P(LorewickUpdateE2E, UpdateFollowsTheReshapedRepositoryAndASecondUpdateAsksNothing) {
    const Program program = GetParam();
    E2E_PROGRAM(exe, program);
    const auto update_of = [](const std::string& leaf) { return "^# Update of module `" + leaf + "`"; };
    const auto page_of = [](const std::string& stem) { return "`" + stem + "` at `([^`]+)`"; };
    // The new name of a renamed component, as the prompt tells it.
    const std::string renamed_to = "renamed to `(?:[^`]*::)?([^`]+)`";
    json turns = json::array({
        cluster_turn(),
        // The first new leaf's agent makes the parent's page introduce both.
        {{"when", {{"last", "user"}, {"last_re", update_of("tables")}}},
         {"blocks",
          {{{"tool", tool("write_page")},
            {"input", {{"content", "# store\n\nWhere parsed files are kept, in two parts:\n\n"
                                   "- [tables](store/tables.md): the `Database` and its `Schema`.\n"
                                   "- [lookup](store/lookup.md): an `Index` and a `Cursor` over it.\n"}}},
            {"input_from_last", {{"path", page_of("store")}}}}}}},
        verdict_turn("Wrote store\\.md", {{"store", patched("introduces its sub-modules")}}),
        {{"when", {{"last", "user"}, {"last_re", update_of("legacy")}}},
         {"blocks",
          {{{"tool", tool("edit_page")},
            {"input",
             {{"old_text", "- [legacy](core/legacy.md): reads files of the old format with `load_legacy`.\n"},
              {"new_text", ""}}},
            {"input_from_last", {{"path", page_of("core")}}}}}}},
        verdict_turn("Edited core\\.md", {{"core", patched("legacy is gone")}}),
        {{"when", {{"last", "user"}, {"last_re", update_of("parser")}}},
         {"blocks",
          {{{"tool", tool("write_page")},
            {"input_from_last",
             {{"path", page_of("parser")},
              {"content",
               {{"re", renamed_to},
                {"as", "# parser\n\n`$1` splits a text into tokens, one per word.\n\nSee [cli](../cli.md) for its "
                       "caller.\n"}}}}}}}}},
        verdict_turn("Wrote core/parser\\.md", {{"parser", patched("parse became parse_text")}}),
        {{"when", {{"last", "user"}, {"last_re", update_of("cli")}}},
         {"blocks",
          {{{"tool", tool("write_page")},
            {"input_from_last",
             {{"path", page_of("cli")},
              {"content",
               {{"re", renamed_to},
                {"as", "# cli\n\n`main` reads each file named on the command line, hands its text to\n`$1` "
                       "([parser](core/parser.md)) and keeps the tokens in a\n[store](store.md) `Database`.\n"}}}}}}}}},
        verdict_turn("Wrote cli\\.md", {{"cli", patched("parse became parse_text")}}),
    });
    for (auto& t : module_page_turns("tables", "# tables\n\n`Database` keeps the tokens of each file in memory; its "
                                               "`Schema` names the columns.\n"))
        turns.push_back(t);
    for (auto& t : module_page_turns("lookup", "# lookup\n\nAn `Index` sorts the keys of a [tables](tables.md) "
                                               "`Database`; a `Cursor` walks them.\n"))
        turns.push_back(t);
    const json fallback = {{"blocks", {{{"text", "Nothing to change.\n\n```json\n{\"verdicts\": {}, \"notes\": \"\"}\n```\n"}}}}};
    ScriptedModel server(json{{"turns", turns}, {"fallback", fallback}});
    AgentHome home(program, server.base_url());
    Folders f;
    ASSERT_TRUE(f.copy_docs());
    const std::string util_before = f.page("util.md");

    // The plan names the grown leaf it would ask the model to split.
    test_support::ProcessOptions plain;
    plain.timeout = std::chrono::seconds(60);
    const auto plan = test_support::run_lorewick(
        {"update", f.docs, "--old", OLD_GRAPH, "--new", NEW_GRAPH, "--plan", "--json"}, plain);
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    const json planned = json::parse(plan.out);
    ASSERT_EQ(planned["reclustering"].size(), 1u) << plan.out;
    EXPECT_EQ(planned["reclustering"][0]["leaf"], json::array({"store"}));
    EXPECT_EQ(planned["reclustering"][0]["status"], "planned");

    auto r = run_update(home, *exe, f);
    const std::string all = r.out + r.err;
    ASSERT_EQ(r.exit_code, 0) << all;
    EXPECT_THAT(r.out, Not(HasSubstr("Road: full rebuild"))) << all;
    // A line per leaf, with the verdicts its run gave.
    for (const auto& [leaf, verdicts] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"store/tables (edit): ok", {"create tables: new module page", "patch store: introduces its sub-modules"}},
             {"store/lookup (edit): ok", {"create lookup: new module page"}},
             {"core/legacy (delete): ok", {"delete legacy: module removed from the tree", "patch core: legacy is gone"}},
             {"core/parser (edit): ok", {"patch parser: parse became parse_text"}},
             {"cli (edit): ok", {"patch cli: parse became parse_text"}}}) {
        const std::string line = line_starting(r.out, leaf);
        for (const auto& v : verdicts) EXPECT_THAT(line, HasSubstr(v)) << all;
    }
    EXPECT_THAT(r.out, ::testing::ContainsRegex("page\\(s\\) changed: ")) << all;
    EXPECT_EQ(server.turns_left(), 0) << all;

    // The deleted module: its page gone, and its parent's page edited by the
    // deleted leaf's run.
    EXPECT_FALSE(f.has("core/legacy.md"));
    EXPECT_THAT(f.page("core.md"), Not(HasSubstr("legacy"))) << f.page("core.md");
    const json record = json::parse(files::read_text(f.record));
    const auto on_core = verdicts_on(record, "core", "legacy");
    ASSERT_EQ(on_core.size(), 1u) << record.dump(2);
    EXPECT_EQ(on_core[0]["verdict"], "patch");
    EXPECT_EQ(on_core[0]["on_disk"], true);
    EXPECT_THAT(record["write_set_violations"], ::testing::IsEmpty());
    // The renamed component: each page that named it names the new name.
    for (const char* page : {"cli.md", "core/parser.md"}) {
        EXPECT_THAT(f.page(page), HasSubstr("`parse_text`")) << page;
        EXPECT_THAT(f.page(page), Not(HasSubstr("`parse`"))) << page;
    }
    // The moved component and the grown leaf, in the saved tree.
    const json tree = json::parse(f.page("module_tree.json"));
    EXPECT_FALSE(tree["core"]["children"].contains("legacy"));
    EXPECT_THAT(tree["cli"]["components"].dump(), HasSubstr("inkwell/cli/main.py::Token"));
    EXPECT_THAT(tree["core"]["children"]["parser"]["components"].dump(), Not(HasSubstr("Token")));
    // The grown leaf, re-clustered by the model's answer: the tree records
    // its new leaves, each with its page, and its own page introduces them.
    EXPECT_THAT(r.out, HasSubstr("Re-clustering store: split into store/lookup, store/tables\n")) << all;
    EXPECT_EQ(tree["store"]["components"], json::array());
    EXPECT_EQ(tree["store"]["children"]["tables"]["components"],
              json::array({"inkwell/store/db.py::Database", "inkwell/store/db.py::Schema"}));
    EXPECT_EQ(tree["store"]["children"]["lookup"]["components"],
              json::array({"inkwell/store/db.py::Index", "inkwell/store/db.py::Cursor"}));
    EXPECT_THAT(f.page("store/tables.md"), HasSubstr("`Schema` names the columns"));
    EXPECT_THAT(f.page("store/lookup.md"), HasSubstr("a `Cursor` walks them"));
    EXPECT_THAT(f.page("store.md"), HasSubstr("[lookup](store/lookup.md)"));
    // No page links to a missing page; the untouched page is as it was.
    EXPECT_THAT(dangling_links(f.docs), ::testing::IsEmpty());
    EXPECT_THAT(f.page("util.md"), ::testing::StartsWith(util_before));

    // The same update again: nothing to do, and no request reaches the model.
    const auto requests_before = server.requests().size();
    const std::string docs_before = f.page("cli.md") + f.page("core.md") + f.page("module_tree.json");
    r = run_update(home, *exe, f);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::ContainsRegex("^The docs already document .*graph_new\\.json \\(graph digest "
                                                "[0-9a-f]{12}\\); nothing to update\n$"))
        << r.out << r.err;
    EXPECT_EQ(server.requests().size(), requests_before);
    EXPECT_EQ(f.page("cli.md") + f.page("core.md") + f.page("module_tree.json"), docs_before);

    EXPECT_THAT(leftovers(f.docs, f.tmp), ::testing::IsEmpty());
    EXPECT_THAT(test_support::left_running({*exe}), ::testing::IsEmpty());
}

// The full rebuild (the threshold lowered below the change's share of
// leaves): every module of the repaired tree is written anew by the module
// agent, except one whose run the model fails. That module keeps its old
// page, the deleted module's page goes, the run says it failed and the
// docs are not marked as documenting the new graph.
// The model of a full rebuild: every module agent writes its page, except
// that of `failing` (when given), whose every request fails.
json rebuild_turns(const std::optional<std::string>& failing) {
    json turns = json::array();
    if (failing)
        turns.push_back({{"when", {{"last", "user"}, {"last_re", "Document the module \"" + *failing + "\""}}},
                         {"times", 0},
                         {"error", {{"status", 400}, {"message", "scripted failure"}}}});
    for (json turn : json::array({
        {{"when", {{"last", "user"}, {"last_re", "Page location: write the page of"}}},
         {"times", 0},
         {"blocks",
          {{{"tool", tool("write_page")},
            {"input_from_last",
             {{"path", "Page location: write the page of \"[^\"]+\" to \"([^\"]+)\""},
              {"content", {{"re", "Page location: write the page of \"([^\"]+)\""},
                           {"as", "# $1\n\nWritten anew by the rebuild.\n"}}}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Wrote "}}}, {"times", 0}, {"blocks", {{{"text", "Written. DONE"}}}}},
        cluster_turn(),
    }))
        turns.push_back(std::move(turn));
    return turns;
}

TEST_P(LorewickUpdateE2E, FullRebuildWithAFailingModuleRunLosesNoPage) {
    const Program program = GetParam();
    E2E_PROGRAM(exe, program);
    ScriptedModel server(json{{"turns", rebuild_turns("util")}});
    AgentHome home(program, server.base_url());
    Folders f;
    ASSERT_TRUE(f.copy_docs());
    const std::string util_before = f.page("util.md");

    auto r = run_update(home, *exe, f, {"--option", "fallback_r_leaf=0.5"});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 1) << all;
    EXPECT_THAT(r.out, HasSubstr("Road: full rebuild: r_leaf 0.7143 is above 0.5; every page of the repaired tree is "
                                 "written anew\n"))
        << all;
    EXPECT_THAT(r.out, HasSubstr("util (rebuild): failed: ")) << all;
    EXPECT_THAT(r.err, HasSubstr("lorewick update: a module run of the full rebuild failed (util); each failed "
                                 "module keeps its old page\n"))
        << all;
    // Every other module written anew, the failed one's page kept as it
    // was, the lost module's page gone; then every page cross-linked, so
    // none links a page that is gone.
    for (const auto& [page, title] : std::vector<std::pair<std::string, std::string>>{
             {"core/parser.md", "parser"}, {"core.md", "core"}, {"store/tables.md", "tables"},
             {"store/lookup.md", "lookup"}, {"store.md", "store"}, {"cli.md", "cli"}, {"config.md", "config"},
             {"web.md", "web"}, {"overview.md", paths::basename(home.work())}})
        EXPECT_THAT(f.page(page), ::testing::StartsWith("# " + title + "\n\nWritten anew by the rebuild.\n"))
            << page << "\n" << all;
    EXPECT_THAT(f.page("util.md"), ::testing::StartsWith(util_before.substr(0, util_before.find_last_not_of('\n') + 1)));
    EXPECT_FALSE(f.has("core/legacy.md"));
    EXPECT_THAT(test_support::dangling_links(f.docs), ::testing::IsEmpty());
    // Not recorded as documenting the new graph: the next update runs.
    EXPECT_THAT(f.page("metadata.json"), Not(HasSubstr("graph_digest")));

    EXPECT_THAT(leftovers(f.docs, f.tmp), ::testing::IsEmpty());
    EXPECT_THAT(test_support::left_running({*exe}), ::testing::IsEmpty());
}

// A rebuild that ended with exit 1 (one module run failed) is finished by
// the next run: it writes only the failed module's page, repeats no other
// module run, and records the new graph.
TEST_P(LorewickUpdateE2E, ARetryAfterAFailedRebuildWritesOnlyTheFailedModule) {
    const Program program = GetParam();
    E2E_PROGRAM(exe, program);
    Folders f;
    ASSERT_TRUE(f.copy_docs());
    {
        ScriptedModel server(json{{"turns", rebuild_turns("util")}});
        AgentHome home(program, server.base_url());
        const auto r = run_update(home, *exe, f, {"--option", "fallback_r_leaf=0.5"});
        ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
        ASSERT_THAT(r.out, HasSubstr("util (rebuild): failed: ")) << r.out << r.err;
    }
    const std::string parser = f.page("core/parser.md");
    ScriptedModel server(json{{"turns", rebuild_turns(std::nullopt)}});
    AgentHome home(program, server.base_url());
    const auto r = run_update(home, *exe, f, {"--option", "fallback_r_leaf=0.5"});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    EXPECT_THAT(r.out, HasSubstr("Resuming a full rebuild: ")) << all;
    std::vector<std::string> runs;
    for (const auto& line : common::split(r.out, "\n"))
        if (line.find(" (rebuild): ") != std::string::npos) runs.push_back(line);
    ASSERT_EQ(runs.size(), 1u) << all;
    EXPECT_TRUE(runs[0].starts_with("util (rebuild): ok")) << all;
    EXPECT_THAT(f.page("util.md"), ::testing::StartsWith("# util\n\nWritten anew by the rebuild.\n"));
    EXPECT_EQ(f.page("core/parser.md").substr(0, 40), parser.substr(0, 40));
    EXPECT_THAT(f.page("metadata.json"), HasSubstr("graph_digest"));
    EXPECT_FALSE(f.has("update_progress.json"));
    EXPECT_THAT(test_support::dangling_links(f.docs), ::testing::IsEmpty());
    EXPECT_THAT(leftovers(f.docs, f.tmp), ::testing::IsEmpty());
    EXPECT_THAT(test_support::left_running({*exe}), ::testing::IsEmpty());
}

// The repository "lantern": the package `lantern` lists components of its
// own (its __init__.py) above the leaves `wick` and `glass`. The change
// deletes `dim_all`, renames `light` to `ignite` and adds `snuff` there,
// changes `trim` in `wick`, and `cli` now calls `ignite`. The helper
// `_flame_height` there, which no module tracks, is renamed `_flame_size`.
const std::string INNER_FIXTURE = paths::join(LOREWICK_TEST_DATA, "inner_module_repo");

// Every component id the tree lists, with how many nodes list it.
std::map<std::string, int> listings(const json& tree) {
    std::map<std::string, int> out;
    std::function<void(const json&)> walk = [&](const json& level) {
        for (const auto& [name, node] : level.items()) {
            for (const auto& id : node["components"]) ++out[id.get<std::string>()];
            walk(node["children"]);
        }
    };
    walk(tree);
    return out;
}

// A library of one large file (320 methods, about 380 KB of code) updated
// across 160 changes of it: 100 bodies, 30 renames, 30 new methods. Every
// prompt of the library's run stays within the budget (the change is split
// over runs on the same page where its names need it), the update ends with
// exit 0 and every component owned, and the page names what was renamed and
// added.
TEST_P(LorewickUpdateE2E, ALargeLibrarysUpdateKeepsEveryPromptWithinTheBudget) {
    namespace lib = e2e_support::large_library;
    const Program program = GetParam();
    E2E_PROGRAM(exe, program);
    const lib::Repository repo;
    Folders f;
    f.old_graph = f.at("graph_old.json");
    f.new_graph = f.at("graph_new.json");
    repo.write(f.at(""), f.docs);
    // What the model writes on each run: the page naming every new name.
    std::string page = "# library\n\nThe request handlers of the shop.\n\nRenamed: ";
    for (const auto& id : repo.renamed_to) page += "`" + id.substr(id.rfind('.') + 1) + "` ";
    page += "\n\nAdded: ";
    for (const auto& id : repo.added) page += "`" + id.substr(id.rfind('.') + 1) + "` ";
    page += "\n";
    const std::string update_of_library = "^# Update of module `library`";
    const json turns = json::array({
        {{"when", {{"last", "user"}, {"last_re", update_of_library}}},
         {"times", 0},
         {"blocks",
          {{{"tool", tool("write_page")},
            {"input", {{"content", page}}},
            {"input_from_last", {{"path", "`library` at `([^`]+)`"}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Wrote library\\.md"}}},
         {"times", 0},
         {"blocks",
          {{{"text", "Done.\n\n```json\n" +
                         json{{"verdicts", {{"library", patched("new names")}}}, {"notes", ""}}.dump() + "\n```\n"}}}}},
    });
    const json fallback = {
        {"blocks", {{{"text", "Nothing to change.\n\n```json\n{\"verdicts\": {}, \"notes\": \"\"}\n```\n"}}}}};
    ScriptedModel server(json{{"turns", turns}, {"fallback", fallback}});
    AgentHome home(program, server.base_url());

    const auto r = run_update(home, *exe, f);
    const std::string all = r.out + r.err;
    ASSERT_EQ(r.exit_code, 0) << all;
    EXPECT_THAT(r.out, HasSubstr("library (edit): ok")) << all;
    EXPECT_THAT(r.out, Not(HasSubstr("owned by no module"))) << all;

    // Each run's prompt (the user prompt as the program passed it on) within
    // the budget of 24,000 tokens, four bytes each.
    std::size_t runs = 0, largest = 0, total = 0;
    for (const auto& request : server.turn_requests()) {
        if (request["last"] != "user" || !request["last_text"].is_string()) continue;
        const std::string text = request["last_text"].get<std::string>();
        if (text.find("# Update of module `library`") == std::string::npos) continue;
        ++runs;
        largest = std::max(largest, text.size());
        total += text.size();
        EXPECT_LE(text.size(), std::size_t{96000});
    }
    EXPECT_GE(runs, 1u) << all;
    std::cout << "library runs " << runs << ", largest update prompt " << largest << " bytes, total " << total
              << " bytes\n";
    for (const auto& id : repo.renamed_to) EXPECT_THAT(f.page("library.md"), HasSubstr(id.substr(id.rfind('.') + 1)));
    for (const auto& id : repo.added) EXPECT_THAT(f.page("library.md"), HasSubstr(id.substr(id.rfind('.') + 1)));
    // Every new component is in the saved tree.
    const std::string tree = f.page("module_tree.json");
    for (const auto& id : repo.added) EXPECT_THAT(tree, HasSubstr(id));
    for (const auto& id : repo.renamed_to) EXPECT_THAT(tree, HasSubstr(id));
    EXPECT_THAT(leftovers(f.docs, f.tmp), ::testing::IsEmpty());
    EXPECT_THAT(test_support::left_running({*exe}), ::testing::IsEmpty());
}

// Through the real `claude`: the inner module's own changes reach its page
// (edited after its sub-modules', before the page that uses it), the
// renamed untracked helper too, adopted for this update only; the
// `wick` leaf fails on the first run, which exits 1 naming it; the retry
// runs that leaf alone and finishes the update; then the plan and a third
// update have nothing to do. A later component no rule places is left out,
// and once added to a module by hand, that module's page alone documents
// it.
TEST(LorewickUpdateResumeE2E, AnInnerModulesPageFollowsItsComponentsAndARetryRunsOnlyTheFailedLeaf) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    E2E_PROGRAM(exe, Program::claude);
    const auto update_of = [](const std::string& leaf) { return "^# Update of module `" + leaf + "`"; };
    const auto page_of = [](const std::string& stem) { return "`" + stem + "` at `([^`]+)`"; };
    const auto write = [&](const std::string& leaf, const std::string& content) {
        return json{{"when", {{"last", "user"}, {"last_re", update_of(leaf)}}},
                    {"blocks",
                     {{{"tool", tool("write_page")},
                       {"input", {{"content", content}}},
                       {"input_from_last", {{"path", page_of(leaf)}}}}}}};
    };
    const json fallback = {
        {"blocks", {{{"text", "Nothing to change.\n\n```json\n{\"verdicts\": {}, \"notes\": \"\"}\n```\n"}}}}};
    const json first_turns = json::array({
        {{"when", {{"last", "user"}, {"last_re", update_of("wick")}}},
         {"times", 0},
         {"error", {{"status", 400}, {"message", "scripted failure"}}}},
        write("lantern", "# lantern\n\n`Lamp` holds a flame. `ignite` lights a lamp; `snuff` puts it out and "
                         "says why.\n\nSub-modules:\n\n- [wick](lantern/wick.md): `trim`.\n"
                         "- [glass](lantern/glass.md): `polish`.\n"),
        verdict_turn("Wrote lantern\\.md", {{"lantern", patched("its own components changed")}}),
        write("cli", "# cli\n\n`main` makes a [lantern](lantern.md) `Lamp` and calls `ignite` on it.\n"),
        verdict_turn("Wrote cli\\.md", {{"cli", patched("light became ignite")}}),
    });
    ScriptedModel server(json{{"turns", first_turns}, {"fallback", fallback}});
    AgentHome home(Program::claude, server.base_url());
    Folders f(INNER_FIXTURE);
    ASSERT_TRUE(f.copy_docs());

    auto r = run_update(home, *exe, f);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 1) << all;
    EXPECT_THAT(r.out, HasSubstr("lantern/wick (edit): failed: ")) << all;
    EXPECT_THAT(line_starting(r.out, "lantern (edit): ok"), HasSubstr("patch lantern: its own components changed"))
        << all;
    EXPECT_THAT(r.out, HasSubstr("cli (edit): ok")) << all;
    EXPECT_THAT(r.err, HasSubstr("lorewick update: a leaf update failed (lantern/wick)\n")) << all;
    // Sub-module first, then the inner module, then its user.
    EXPECT_LT(r.out.find("lantern/wick ("), r.out.find("lantern (edit)")) << all;
    EXPECT_LT(r.out.find("lantern (edit)"), r.out.find("cli (edit)")) << all;
    EXPECT_EQ(server.turns_left(), 0) << all;
    const std::string repaired = f.page("module_tree.json");
    // The untracked helper reached its adopter's page and stays untracked:
    // not in the saved tree, and not named as owned by no module.
    const std::string helper = "lantern/__init__.py::_flame_size";
    std::size_t lantern_runs = 0;
    for (const auto& request : server.turn_requests())
        if (request["last"] == "user" && request["last_text"].is_string() &&
            request["last_text"].get<std::string>().starts_with("# Update of module `lantern`")) {
            ++lantern_runs;
            EXPECT_THAT(request["last_text"].get<std::string>(), HasSubstr("`" + helper + "`"));
        }
    EXPECT_EQ(lantern_runs, 1u) << all;
    EXPECT_THAT(repaired, Not(HasSubstr(helper)));
    EXPECT_THAT(r.out, Not(HasSubstr("owned by no module"))) << all;

    // The retry: the failed leaf alone, on the tree the first run repaired.
    server.load(json{{"turns",
                      json::array({write("wick", "# wick\n\n`trim` shortens the wick by two.\n"),
                                   verdict_turn("Wrote lantern/wick\\.md", {{"wick", patched("trims by two")}})})},
                     {"fallback", fallback}});
    r = run_update(home, *exe, f);
    all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    EXPECT_THAT(r.out, HasSubstr("Resuming an update whose leaves failed: 2 of 3 leaves done")) << all;
    EXPECT_THAT(r.out, HasSubstr("lantern/wick (edit): ok")) << all;
    EXPECT_THAT(r.out, Not(HasSubstr("lantern (edit)"))) << all;
    EXPECT_THAT(r.out, Not(HasSubstr("cli (edit)"))) << all;
    EXPECT_EQ(server.turns_left(), 0) << all;
    EXPECT_EQ(f.page("module_tree.json"), repaired);

    // No page names a deleted or old name; the inner module's page names
    // its new components; every component is owned once.
    for (const char* page : {"lantern.md", "cli.md", "overview.md", "lantern/wick.md", "lantern/glass.md"}) {
        EXPECT_THAT(f.page(page), Not(HasSubstr("`light`"))) << page;
        EXPECT_THAT(f.page(page), Not(HasSubstr("`dim_all`"))) << page;
    }
    EXPECT_THAT(f.page("lantern.md"), HasSubstr("`ignite`"));
    EXPECT_THAT(f.page("lantern.md"), HasSubstr("`snuff`"));
    EXPECT_THAT(f.page("lantern/wick.md"), HasSubstr("by two"));
    const json new_graph = json::parse(files::read_text(f.new_graph));
    std::map<std::string, int> once;
    for (const auto& [id, node] : new_graph.items())
        if (id != helper) once[id] = 1;
    EXPECT_EQ(listings(json::parse(f.page("module_tree.json"))), once);
    EXPECT_THAT(dangling_links(f.docs), ::testing::IsEmpty());

    // Nothing left: the plan says so, and a third update asks nothing.
    test_support::ProcessOptions plain;
    plain.timeout = std::chrono::seconds(60);
    const auto plan = test_support::run_lorewick(
        {"update", f.docs, "--old", f.old_graph, "--new", f.new_graph, "--plan", "--json"}, plain);
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    const json planned = json::parse(plan.out);
    EXPECT_EQ(planned["order"], json::array()) << plan.out;
    EXPECT_EQ(planned["unowned"], json::array()) << plan.out;
    const auto requests_before = server.requests().size();
    r = run_update(home, *exe, f);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("nothing to update")) << r.out << r.err;
    EXPECT_EQ(server.requests().size(), requests_before);

    // A later graph adds a helper in a folder of its own, which no rule
    // places: that update leaves it out and says so, exit 0. Added to `cli`
    // by hand, as the line says, the same update again runs the `cli` agent
    // alone, told that no page documents the helper, and its page names it.
    json later = new_graph;
    const std::string probe = "tools/probe.py::probe";
    later[probe] = {{"name", "probe"},
                    {"component_type", "function"},
                    {"relative_path", "tools/probe.py"},
                    {"source_code", "def probe(lamp):\n    return lamp.lit\n"},
                    {"depends_on", json::array()}};
    f.old_graph = f.new_graph;
    f.new_graph = f.at("graph_later.json");
    files::write_atomic(f.new_graph, later.dump());
    r = run_update(home, *exe, f);
    all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    EXPECT_THAT(r.out, HasSubstr("\n  " + probe + " (tools/probe.py)\n")) << all;
    EXPECT_THAT(r.err, HasSubstr("warning: 1 new component owned by no module is left out: no page documents it ("))
        << all;
    json tree = json::parse(f.page("module_tree.json"));
    tree["cli"]["components"].push_back(probe);
    files::write_atomic(paths::join(f.docs, "module_tree.json"), tree.dump(2));
    server.load(json{{"turns", json::array({write("cli", "# cli\n\n`main` makes a [lantern](lantern.md) `Lamp` and "
                                                         "calls `ignite` on it; `probe` tells whether it is lit.\n"),
                                             verdict_turn("Wrote cli\\.md", {{"cli", patched("documents probe")}})})},
                     {"fallback", fallback}});
    const std::size_t asked_before = server.turn_requests().size();
    r = run_update(home, *exe, f);
    all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    EXPECT_THAT(r.out, HasSubstr("the update documents only the 1 component the last update left owned by no module"))
        << all;
    EXPECT_THAT(line_starting(r.out, "cli (edit): ok"), HasSubstr("patch cli: documents probe")) << all;
    EXPECT_THAT(r.out, Not(HasSubstr("lantern"))) << all;
    EXPECT_EQ(server.turns_left(), 0) << all;
    std::size_t cli_runs = 0;
    const auto asked = server.turn_requests();
    for (const auto& request : std::vector<json>(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()))
        if (request["last"] == "user" && request["last_text"].is_string() &&
            request["last_text"].get<std::string>().starts_with("# Update of module `cli`")) {
            ++cli_runs;
            EXPECT_THAT(request["last_text"].get<std::string>(),
                        HasSubstr("No page documents these components of the module yet"));
            EXPECT_THAT(request["last_text"].get<std::string>(), HasSubstr("`" + probe + "`"));
        }
    EXPECT_EQ(cli_runs, 1u) << all;
    EXPECT_THAT(f.page("cli.md"), HasSubstr("`probe`"));
    EXPECT_FALSE(json::parse(f.page("metadata.json"))["generation_info"].contains("unowned")) << f.page("metadata.json");

    EXPECT_THAT(leftovers(f.docs, f.tmp), ::testing::IsEmpty());
    EXPECT_THAT(test_support::left_running({*exe}), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Programs, LorewickUpdateE2E, ::testing::Values(Program::claude, Program::codex),
                         [](const auto& info) { return std::string(e2e_support::program_name(info.param)); });

}  // namespace
}  // namespace update_e2e
