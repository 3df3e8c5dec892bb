/*
 * Tests the page scribe runner, which brings the documentation pages in line with one leaf's
 * change report in one of three ways. It removes the pages of deleted leaves, regenerates a module
 * page through a module call, or hands the leaf and its related pages to an editing agent whose
 * reply is a verdict block. Each test uses a temp docs folder with three root pages and a two-leaf
 * tree. A scripted backend takes queued steps that write pages, reply, or fail. make() builds a
 * fresh runner over the fixture's shared config, backend and record, so several runs in one test
 * add to one record. Results are read from the record, from disk through the page store, and from
 * the captured error logs.
 */
#include "lorewick/src/be/updater/pagescribe.hpp"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // Step{.field = ...} in the scripts

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"
#include "tests/support/scripted_backend.hpp"

namespace lorewick::updater::records {
// gtest finds this printer by argument-dependent lookup, so it must stay in the records namespace.
// It makes a failed verdict comparison print each PageVerdict as its dumped dictionary.
void PrintTo(const PageVerdict& v, std::ostream* os) { *os << v.to_dict().dump(); }
}  // namespace lorewick::updater::records

namespace {

using namespace lorewick::updater;
using common::ordered_json;
using deltabrief::LeafReport;
using pagescribe::PageScribeRunner;
using records::CallCost;
using records::PageVerdict;
using scripted::ScriptedBackend;
using scripted::Step;
using Ids = std::vector<std::string>;
namespace files = common::files;
namespace paths = common::paths;

// errors() keeps only error-level messages from this logger, so log lines from other loggers or at
// lower levels never reach the expectations.
const char* PAGESCRIBE_LOGGER = "lorewick.src.be.updater.pagescribe";

// Builds the node shape of module_tree.json for a leaf: the given component ids and an empty
// children object.
ordered_json scribe_leaf(const Ids& components) {
    return ordered_json{{"components", components}, {"children", ordered_json::object()}};
}

// Builds the reply an editing agent returns: a line of text, then a fenced json block holding
// {"verdicts": ..., "notes": ...}. A verdict may be a full object or a bare string, as in
// verdict_block({{"core", "patch"}}).
std::string verdict_block(const ordered_json& verdicts, const std::string& notes = "") {
    ordered_json body{{"verdicts", verdicts}, {"notes", notes}};
    return "Done.\n```json\n" + body.dump() + "\n```\n";
}

class Runner : public ::testing::Test {
protected:
    files::TempDir tmp;
    // Members are initialised in declaration order, so tmp must stay above docs, which is built
    // from its path.
    std::string docs = paths::join(tmp.path(), "docs");
    lorewick::config::Config config;
    lorewick::graph::ComponentGraph graph;
    // The tree handed to the runner: two root leaves, core owning core.py::f and io owning
    // io.py::g. It is separate from any module_tree.json a test writes to disk.
    ordered_json tree = ordered_json{{"core", scribe_leaf({"core.py::f"})}, {"io", scribe_leaf({"io.py::g"})}};
    edgeshift::EdgeShift diff;
    options::UpdateOptions opts;
    records::UpdateRecord record;
    ScriptedBackend backend;
    std::unique_ptr<PageScribeRunner> runner;
    common::log::LogCapture logs;

    // Before each test, root pages core, io and overview exist. Core's "Old text." is the text
    // that tests expect back after a failed or stopped run. The graph knows only core.py::f.
    void SetUp() override {
        files::make_dirs(docs);
        config.repo_path = tmp.path();
        // Tests later find this text in the system prompt and as the custom instructions in _deps.
        config.prompt_addition = "Write in British English.";
        graph["core.py::f"] = lorewick::graph::Node{};
        put("core", "# core\n\nOld text.\n");
        put("io", "# io\n");
        put("overview", "# Overview\n");
    }
    // Each call replaces the runner, so option or backend changes made between runs take effect in
    // the next runner, while record and backend keep what earlier runs left in them.
    PageScribeRunner& make() {
        runner = std::make_unique<PageScribeRunner>(config, backend, docs, graph, tree, diff, opts, record);
        return *runner;
    }
    void put(const std::string& stem, const std::string& text) {
        files::write_atomic(paths::join(docs, stem + ".md"), text);
    }
    std::string page(const std::string& stem) { return pagestore::read_page(docs, stem); }
    bool exists(const std::string& stem) { return pagestore::page_exists(docs, stem); }
    // The kinds of the calls the runner recorded, in order across every run in the test.
    std::vector<std::string> call_kinds() const {
        Ids out;
        for (const auto& c : record.calls) out.push_back(c.kind);
        return out;
    }
    std::vector<std::string> errors() const {
        Ids out;
        for (const auto& r : logs.records())
            if (r.logger == PAGESCRIBE_LOGGER && r.level == spdlog::level::err) out.push_back(r.message);
        return out;
    }
};

// ---- deleted leaves ----------------------------------------------------------------

TEST_F(Runner, DeletedLeafWithLegacyInvalidation) {
    // With related-page patching off, the related pages go through the legacy invalidation instead
    // of the agent. The ancestor overview is deleted with a rung-1 reason, the sibling io
    // survives, and no backend call is made. The write set still lists every role page: core, io,
    // overview.
    opts.agent_patches_related = false;
    make().run(LeafReport({"core"}, leaf_mode::Mode::remove),
               {{"overview", {"ancestor"}}, {"io", {"sibling"}}, {"core", {"leaf"}}}, {"core.py::f"});
    EXPECT_EQ(record.write_sets.at("core"), (Ids{"core", "io", "overview"}));
    EXPECT_EQ(record.pages_removed, (Ids{"core", "overview"}));
    EXPECT_EQ(record.verdicts,
              (std::vector<PageVerdict>{{"core", "delete", "module removed from the tree", "core", true},
                                        {"overview", "delete", "ancestor invalidated (rung 1)", "core", true}}));
    EXPECT_TRUE(exists("io"));
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_TRUE(record.calls.empty());
}

// With default options the ancestor goes to the agent in delete mode. The agent may write only
// overview.md, by absolute path. Core's own page is still removed without a call.
TEST_F(Runner, DeletedLeafHandsRelatedPagesToTheAgent) {
    backend.update_steps.push_back(Step{.write_pages = {{"overview", "# Overview\n\nNo core any more.\n"}},
                                        .reply = verdict_block({{"overview", {{"verdict", "patch"}, {"reason", "unlinked"}}}})});
    make().run(LeafReport({"core"}, leaf_mode::Mode::remove), {{"overview", {"ancestor"}}}, {});
    EXPECT_EQ(record.pages_removed, Ids{"core"});
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_NE(backend.calls[0].user_prompt.find("mode: delete"), std::string::npos);
    EXPECT_EQ(*backend.calls[0].allowed_write_paths, (std::set<std::string>{paths::abspath(docs) + "/overview.md"}));
    EXPECT_EQ(record.verdicts.back(), (PageVerdict{"overview", "patch", "unlinked", "core", true}));
    EXPECT_TRUE(exists("overview"));
}

// Hierarchical docs: the deleted leaf's page sits in its parent's folder,
// and the tree on disk (already repaired) no longer lists the leaf.
TEST_F(Runner, DeletedNestedLeafLosesItsPageAfterTheTreeDropsIt) {
    // The hierarchical layout puts leaf old's page at core/old.md. Verdicts name the last element
    // of the leaf path, "old", as both page and leaf.
    files::write_atomic(paths::join(docs, "metadata.json"), R"({"generation_info": {"layout": "hierarchical"}})");
    files::write_atomic(paths::join(docs, "module_tree.json"),
                        ordered_json{{"core", {{"components", Ids{"core.py::f"}}, {"children", ordered_json::object()}}}}.dump());
    files::make_dirs(paths::join(docs, "core"));
    files::write_atomic(paths::join(docs, "core/old.md"), "# old\n");
    make().run(LeafReport({"core", "old"}, leaf_mode::Mode::remove), {{"old", {"leaf"}}}, {});
    EXPECT_FALSE(files::exists(paths::join(docs, "core/old.md")));
    EXPECT_EQ(record.pages_removed, Ids{"old"});
    EXPECT_EQ(record.verdicts, (std::vector<PageVerdict>{{"old", "delete", "module removed from the tree", "old", true}}));
    EXPECT_TRUE(exists("core"));
}

// A deleted leaf with no page and no related pages records an empty write set and nothing else.
TEST_F(Runner, DeletedLeafWithoutPageRecordsOnlyItsWriteSet) {
    files::remove_file(paths::join(docs, "core.md"));
    make().run(LeafReport({"core"}, leaf_mode::Mode::remove), {}, {});
    EXPECT_EQ(record.write_sets.at("core"), Ids{});
    EXPECT_TRUE(record.verdicts.empty() && record.pages_removed.empty() && record.calls.empty());
}

// ---- regeneration ---------------------------------------------------------------

TEST_F(Runner, RegenerationKinds) {
    // A page to create that is still there is rewritten.
    make().run(LeafReport({"core"}, leaf_mode::Mode::create), {}, {"core.py::f"});
    // Create mode on a page that already exists is recorded as a rewrite call, with the scripted
    // default usage and no error. The page gets the scripted default body under the module's
    // title.
    EXPECT_EQ(call_kinds(), Ids{"rewrite"});
    EXPECT_EQ(record.calls[0].usage, ScriptedBackend::default_usage());
    EXPECT_EQ(record.calls[0].error, std::nullopt);
    EXPECT_EQ(record.verdicts, (std::vector<PageVerdict>{{"core", "rewrite", "new module page", "core", true}}));
    EXPECT_EQ(record.pages_written, Ids{"core"});
    EXPECT_EQ(page("core"), "# core\n\nWhat the module does.\n");
    EXPECT_EQ(backend.calls[0].core_component_ids, Ids{"core.py::f"});
    EXPECT_EQ(backend.calls[0].module_path, Ids{"core"});
    EXPECT_FALSE(backend.calls[0].skipped);

    // An edited leaf whose page is missing is created, whatever the options.
    opts.agent_may_patch_leaf = false;
    // A leaf reported without a mode whose page is missing becomes a create call even with leaf
    // patching off. The new call is appended after the first run's rewrite in the same record.
    make().run(LeafReport({"fresh"}), {}, {});
    EXPECT_EQ(call_kinds(), (Ids{"rewrite", "create"}));
    EXPECT_EQ(record.verdicts.back(), (PageVerdict{"fresh", "create", "new module page", "fresh", true}));
    EXPECT_TRUE(exists("fresh"));
}

// The overview written anew: its run is named after the repository, as
// `generate` names it, and writes the overview page.
TEST_F(Runner, OverviewRunIsNamedAfterTheRepository) {
    // Calling _regenerate_leaf directly with stem overview and an empty module path names the run
    // after the repository folder's basename, which also becomes the page title.
    make()._regenerate_leaf("overview", {}, {}, "full rebuild");
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(backend.calls[0].module_name, paths::basename(tmp.path()));
    EXPECT_EQ(backend.calls[0].module_path, Ids{});
    EXPECT_EQ(record.verdicts, (std::vector<PageVerdict>{{"overview", "rewrite", "full rebuild", "overview", true}}));
    EXPECT_EQ(page("overview"), "# " + paths::basename(tmp.path()) + "\n\nWhat the module does.\n");
}

TEST_F(Runner, FailedModuleCallLosesNoPageAndTheNextLeafProceeds) {
    // This first successful call leaves last_usage set on the backend. The failing call below must
    // record no usage rather than repeat this one.
    make().run(LeafReport({"io"}, leaf_mode::Mode::create), {}, {});  // sets the backend's last usage
    ASSERT_TRUE(backend.last_usage);
    backend.module_steps.push_back(Step{.write_pages = {{"core", "half a page"}},
                                        .fail = scripted::fail_with<common::RuntimeError>("boom")});
    // Three calls in total: io's rewrite, core's failed rewrite, then a pagescribe call for the
    // overview ancestor, which the backend sees as an update. The half page is dropped, core's old
    // text stays, and one error is logged.
    make().run(LeafReport({"core"}, leaf_mode::Mode::create), {{"overview", {"ancestor"}}}, {});
    EXPECT_EQ(call_kinds(), (Ids{"rewrite", "rewrite", "pagescribe"}));
    EXPECT_EQ(record.calls[1].kind, "rewrite");
    EXPECT_EQ(record.calls[1].error, "RuntimeError: boom");
    EXPECT_EQ(record.calls[1].usage, std::nullopt);  // the earlier call's usage is not counted twice
    EXPECT_EQ(record.verdicts[1], (PageVerdict{"core", "rewrite", "new module page", "core", false}));
    EXPECT_EQ(record.pages_written, Ids{"io"});
    EXPECT_EQ(page("core"), "# core\n\nOld text.\n");
    EXPECT_EQ(errors(), Ids{"Regenerating core failed: boom"});
    // The related pages still get their turn.
    ASSERT_EQ(backend.calls.size(), 3u);
    EXPECT_EQ(backend.calls[2].kind, "update");
    EXPECT_EQ(record.calls[2].error, std::nullopt);

    // A step that writes no page: the verdict is recorded with on_disk false, and the old page is
    // left in place.
    backend.module_steps.push_back(Step{.no_page = true});
    make().run(LeafReport({"core"}, leaf_mode::Mode::create), {}, {});
    EXPECT_EQ(record.verdicts.back().on_disk, false);
    EXPECT_EQ(page("core"), "# core\n\nOld text.\n");

    // The third run uses the backend's default step and succeeds. Afterwards no dot-prefixed file
    // may remain in docs; the set-aside copies are hidden that way.
    make().run(LeafReport({"core"}, leaf_mode::Mode::create), {}, {});
    EXPECT_EQ(record.verdicts.back(), (PageVerdict{"core", "rewrite", "new module page", "core", true}));
    EXPECT_EQ(page("core"), "# core\n\nWhat the module does.\n");
    EXPECT_TRUE(pagestore::page_hashes(docs).count("core"));
    for (const auto& name : files::list_dir(docs)) EXPECT_NE(name.front(), '.') << name;
}

TEST_F(Runner, RegenerationWritesTheModulesOwnPageAndLeavesAPageOfItsNameElsewhere) {
    // A root page of the module's name beside the nested page: not the
    // module's page, so the module agent must not take it for the page and
    // skip the run, and the run must leave it as it is.
    files::write_atomic(paths::join(docs, "metadata.json"), R"({"generation_info": {"layout": "hierarchical"}})");
    files::write_atomic(paths::join(docs, "module_tree.json"),
                        R"({"top": {"components": [], "children": {"io": {"components": [], "children": {}}}}})");
    files::make_dirs(paths::join(docs, "top"));
    files::write_atomic(paths::join(docs, "top/io.md"), "# io nested\n");
    // The failed first run leaves both the nested page and the root page as they were.
    backend.module_steps.push_back(Step{.fail = scripted::fail_with<common::RuntimeError>("boom")});
    make().run(LeafReport({"top", "io"}, leaf_mode::Mode::create), {}, {});
    EXPECT_EQ(files::read_text(paths::join(docs, "top/io.md")), "# io nested\n");
    EXPECT_EQ(files::read_text(paths::join(docs, "io.md")), "# io\n");

    // The second run is not skipped and writes the nested page, which the page store now places at
    // top/io.md. The root io.md keeps its SetUp text.
    make().run(LeafReport({"top", "io"}, leaf_mode::Mode::create), {}, {});
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_FALSE(backend.calls[1].skipped);
    EXPECT_EQ(record.calls[1].usage, ScriptedBackend::default_usage());
    EXPECT_EQ(record.verdicts.back(), (PageVerdict{"io", "rewrite", "new module page", "io", true}));
    EXPECT_EQ(page("io"), "# io\n\nWhat the module does.\n");
    EXPECT_EQ(pagestore::page_rel(docs, "io"), "top/io.md");
    EXPECT_EQ(files::read_text(paths::join(docs, "io.md")), "# io\n");
}

TEST_F(Runner, CancellationPassesThroughAndRestoresThePage) {
    // Cancellation is not caught as a call failure: it leaves run() as Cancelled, after the
    // set-aside page is put back. The same holds for an update call.
    backend.module_steps.push_back(Step{.fail = scripted::cancel()});
    EXPECT_THROW(make().run(LeafReport({"core"}, leaf_mode::Mode::create), {}, {}), common::Cancelled);
    EXPECT_EQ(page("core"), "# core\n\nOld text.\n");
    backend.update_steps.push_back(Step{.fail = scripted::cancel()});
    EXPECT_THROW(make().run(LeafReport({"core"}), {}, {}), common::Cancelled);

    // Putting the page back fails too: the cancellation still comes through.
    backend.module_steps.push_back(Step{.fail = [&] {
        // Before cancelling, the step deletes every dot-prefixed entry in docs, the set-aside copy
        // among them, so restoring the page fails. The test expects one logged error and Cancelled
        // still thrown.
        for (const auto& name : files::list_dir(docs))
            if (name.front() == '.') files::remove_file(paths::join(docs, name));
        throw common::Cancelled{};
    }});
    EXPECT_THROW(make().run(LeafReport({"core"}, leaf_mode::Mode::create), {}, {}), common::Cancelled);
    EXPECT_EQ(errors().size(), 1u);
}

// The usage limit and an interruption stop the leaf: the call is recorded
// with its error, the old page goes back, and nothing after the call runs
// (no verdict read, no related page touched).
TEST_F(Runner, UsageLimitAndInterruptionStopTheLeafOnceTheCallIsRecorded) {
    // One row per stopping failure: its name, the thrower used as the step's failure, and the
    // error text the record must hold, written as "Type: message".
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"usage limit", [] { throw lorewick::backend::UsageLimitError(42); },
         "UsageLimitError: usage limit reached: retry in 42 minutes"},
        {"interruption", [] { throw common::KeyboardInterrupt(); }, "Interrupted: the run was stopped by a signal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record and the backend's call list are reset for each case, so the counts below
        // start from zero. make() builds a new runner over the reset record.
        record = records::UpdateRecord{};
        backend.calls.clear();
        // A regeneration: the set-aside page goes back.
        backend.module_steps.push_back(Step{.write_pages = {{"core", "half a page"}}, .fail = c.fail});
        // ANY_THROW is used because the two cases throw different types. The single backend call
        // shows the overview ancestor was never handed on.
        EXPECT_ANY_THROW(make().run(LeafReport({"core"}, leaf_mode::Mode::create), {{"overview", {"ancestor"}}}, {}));
        EXPECT_EQ(page("core"), "# core\n\nOld text.\n");
        ASSERT_EQ(record.calls.size(), 1u);
        EXPECT_EQ(record.calls[0].kind, "rewrite");
        EXPECT_EQ(record.calls[0].error, c.error);
        EXPECT_TRUE(record.verdicts.empty());
        EXPECT_TRUE(exists("overview"));  // the legacy invalidation never ran
        EXPECT_EQ(backend.calls.size(), 1u);

        // An edit: no verdict is read from the stopped run.
        backend.update_steps.push_back(Step{.fail = c.fail});
        // The stopped edit is still recorded as a pagescribe call with its error, and no verdict
        // is taken from its reply.
        EXPECT_ANY_THROW(make().run(LeafReport({"core"}), {}, {}));
        ASSERT_EQ(record.calls.size(), 2u);
        EXPECT_EQ(record.calls[1].kind, "pagescribe");
        EXPECT_EQ(record.calls[1].error, c.error);
        EXPECT_TRUE(record.verdicts.empty());
        for (const auto& name : files::list_dir(docs)) EXPECT_NE(name.front(), '.') << name;
    }
    // Outside the loop, the test checks that the caught exception is the backend's own
    // UsageLimitError. Its minute count survives, and 1 gives the singular "minute".
    backend.update_steps.push_back(Step{.fail = [] { throw lorewick::backend::UsageLimitError(1); }});
    try {
        make().run(LeafReport({"core"}), {}, {});
        ADD_FAILURE() << "the usage limit did not stop the leaf";
    } catch (const lorewick::backend::UsageLimitError& e) {
        EXPECT_EQ(e.minutes(), 1);
        EXPECT_STREQ(e.what(), "usage limit reached: retry in 1 minute");
    }
}

TEST_F(Runner, AblationRungRegeneratesAndRelatedPagesOnly) {
    // With leaf patching off, an edit becomes a rewrite with the ablation reason. The related
    // pages then go to a second call in related_only mode.
    opts.agent_may_patch_leaf = false;
    make().run(LeafReport({"core"}), {{"overview", {"ancestor"}}}, {});
    EXPECT_EQ(call_kinds(), (Ids{"rewrite", "pagescribe"}));
    EXPECT_EQ(record.verdicts[0], (PageVerdict{"core", "rewrite", "rewrite_always (ablation rung)", "core", true}));
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_NE(backend.calls[1].user_prompt.find("mode: related_only"), std::string::npos);

    // With related patching also off, the overview is removed by the legacy invalidation instead.
    opts.agent_patches_related = false;
    make().run(LeafReport({"core"}), {{"overview", {"ancestor"}}}, {});
    EXPECT_EQ(record.pages_removed, Ids{"overview"});
}

// ---- editing -------------------------------------------------------------------------

TEST_F(Runner, EditingWithRelatedPagesReconciledAgainstDisk) {
    // The reply covers four pages, but only pages with roles get verdicts, and each verdict is
    // checked against the disk. Core: patch and changed, so on_disk is true. Io: patch but
    // unchanged, so "[no change on disk]" is added and on_disk is false. Overview: no-op but
    // changed, so it turns into a patch. "elsewhere" has no role and is dropped.
    backend.update_steps.push_back(Step{
        .write_pages = {{"core", "# core\n\nNew text.\n"}, {"overview", "# Overview\n\nMentions core.\n"}},
        .reply = verdict_block({{"core", {{"verdict", "patch"}, {"reason", "documented f"}}},
                                {"overview", {{"verdict", "no-op"}, {"reason", ""}}},
                                {"io", {{"verdict", "patch"}, {"reason", "fixed link"}}},
                                {"elsewhere", {{"verdict", "odd"}, {"reason", "kept"}}}})});
    auto& r = make();
    LeafReport report({"core"});
    report.own = {"core.py::f"};
    r.run(report, {{"io", {"sibling"}}, {"core", {"leaf", "ancestor"}}, {"overview", {"ancestor"}}}, {"core.py::f"});

    // The write set is the role pages in name order, whatever order the roles were given in.
    EXPECT_EQ(record.write_sets.at("core"), (Ids{"core", "io", "overview"}));
    EXPECT_EQ(call_kinds(), Ids{"pagescribe"});
    EXPECT_EQ(record.calls[0].usage, ScriptedBackend::default_usage());
    EXPECT_EQ(record.verdicts,
              (std::vector<PageVerdict>{{"core", "patch", "documented f", "core", true},
                                        {"io", "patch", "fixed link [no change on disk]", "core", false},
                                        {"overview", "patch", "[page changed on disk]", "core", true}}));
    EXPECT_EQ(record.pages_written, (Ids{"core", "overview"}));
    EXPECT_TRUE(record.write_set_violations.empty());

    const auto& call = backend.calls.at(0);
    std::string root = paths::abspath(docs);
    EXPECT_EQ(*call.allowed_write_paths,
              (std::set<std::string>{root + "/core.md", root + "/io.md", root + "/overview.md"}));
    EXPECT_TRUE(call.outside_write_set.empty());
    EXPECT_EQ(call.current_module_name, "core");
    EXPECT_EQ(call.docs_path, docs);
    EXPECT_NE(call.system_prompt.find("Write in British English."), std::string::npos);
    // The prompt carries the page's text from before the run, not the text the agent writes.
    EXPECT_NE(call.user_prompt.find("Old text."), std::string::npos);  // the page as it was
    EXPECT_NE(call.user_prompt.find("- `core` at `core.md` (roles: leaf)"), std::string::npos);
    EXPECT_NE(call.user_prompt.find("\"verdicts\""), std::string::npos);
}

TEST_F(Runner, AgentAsksForARewrite) {
    // The first run's agent asks for a rewrite. That verdict is recorded with on_disk false, then
    // followed by a rewrite call that records the same reason with on_disk true.
    backend.update_steps.push_back(
        Step{.reply = verdict_block({{"core", {{"verdict", "rewrite"}, {"reason", "page is stale"}}}})});
    backend.update_steps.push_back(Step{.reply = verdict_block({{"core", {{"verdict", "rewrite"}, {"reason", ""}}}})});
    make().run(LeafReport({"core"}), {}, {});
    EXPECT_EQ(call_kinds(), (Ids{"pagescribe", "rewrite"}));
    EXPECT_EQ(record.verdicts, (std::vector<PageVerdict>{{"core", "rewrite", "page is stale", "core", false},
                                                         {"core", "rewrite", "page is stale", "core", true}}));
    // The second queued reply has an empty reason, so the rewrite is recorded with the fallback
    // reason "agent chose rewrite".
    make().run(LeafReport({"core"}), {}, {});
    EXPECT_EQ(record.verdicts.back(), (PageVerdict{"core", "rewrite", "agent chose rewrite", "core", true}));
}

TEST_F(Runner, FailedUpdateCallGoesOnFromTheDisk) {
    // The step writes io, then fails, so its reply is never read. Core falls back to no-op with
    // on_disk false. Io counts as patched because its page changed on disk.
    backend.update_steps.push_back(Step{.write_pages = {{"io", "# io\n\nhalf\n"}},
                                        .reply = verdict_block({{"core", "patch"}}),
                                        .fail = scripted::fail_with<common::ValueError>("bad turn")});
    make().run(LeafReport({"core"}), {{"io", {"sibling"}}}, {});
    ASSERT_EQ(record.calls.size(), 1u);
    EXPECT_EQ(record.calls[0].error, "ValueError: bad turn");
    EXPECT_EQ(record.calls[0].usage, std::nullopt);
    EXPECT_EQ(record.verdicts,
              (std::vector<PageVerdict>{
                  {"core", "no-op", "no verdict returned by agent", "core", false},
                  {"io", "patch", "no verdict returned by agent (page changed on disk)", "core", true}}));
    EXPECT_EQ(errors(), Ids{"Update agent for core failed: bad turn"});
}

TEST_F(Runner, WritesOutsideTheWriteSetAreReportedNotReverted) {
    // No roles are given, yet the agent writes io and sub/extra.md. Both are reported as
    // violations, named by file stem and listed in name order. They are logged and left as
    // written.
    backend.update_steps.push_back(Step{.write_pages = {{"core", "# core v2\n"}, {"io", "# io touched\n"}},
                                        .write_files = {{"sub/extra.md", "new\n"}},
                                        .reply = verdict_block({{"core", "patch"}, {"io", "patch"}})});
    make().run(LeafReport({"core"}), {}, {});
    EXPECT_EQ(record.write_set_violations,
              (std::vector<ordered_json>{{{"leaf", "core"}, {"page", "extra"}, {"note", "changed outside the write set"}},
                                         {{"leaf", "core"}, {"page", "io"}, {"note", "changed outside the write set"}}}));
    EXPECT_EQ(errors(), (Ids{"Write-set violation: extra changed while updating core",
                             "Write-set violation: io changed while updating core"}));
    EXPECT_EQ(page("io"), "# io touched\n");
    ASSERT_EQ(record.verdicts.size(), 1u);  // no verdict for pages outside the roles
    EXPECT_EQ(backend.calls[0].outside_write_set.size(), 2u);
}

TEST_F(Runner, NotesAreCutToFiveHundredCharacters) {
    std::string notes;
    // The 600 two-byte characters are 1200 bytes. The cut is checked in code points, 500 of them,
    // not bytes.
    for (int i = 0; i < 600; ++i) notes += "\xc3\xa9";  // é
    backend.update_steps.push_back(Step{.reply = verdict_block(ordered_json::object(), notes)});
    // The second run's empty notes add no entry, so the record holds one note after two runs.
    backend.update_steps.push_back(Step{.reply = verdict_block(ordered_json::object(), "")});
    auto& r = make();
    r.run(LeafReport({"core"}), {}, {});
    r.run(LeafReport({"core"}), {}, {});
    ASSERT_EQ(record.detector_notes.size(), 1u);
    const std::string prefix = "[core] agent notes: ";
    ASSERT_EQ(record.detector_notes[0].rfind(prefix, 0), 0u);
    EXPECT_EQ(common::cp_len(record.detector_notes[0].substr(prefix.size())), 500u);
}

TEST_F(Runner, UnknownVerdictIsDecidedByTheDisk) {
    // Unknown verdict words are settled by the disk. Core's "maybe" with an unchanged page becomes
    // no-op, and io's "done" with a changed page becomes patch; both keep the agent's reason. Io
    // counts as a role page even with an empty role set.
    backend.update_steps.push_back(Step{.write_pages = {{"io", "# io 2\n"}},
                                        .reply = verdict_block({{"core", {{"verdict", "maybe"}, {"reason", "unsure"}}},
                                                                {"io", {{"verdict", "done"}, {"reason", "edited"}}}})});
    make().run(LeafReport({"core"}), {{"io", {}}}, {});
    EXPECT_EQ(record.verdicts, (std::vector<PageVerdict>{{"core", "no-op", "unsure", "core", false},
                                                         {"io", "patch", "edited", "core", true}}));
}

TEST_F(Runner, EditingStepsDirectly) {
    auto& r = make();
    // With no role pages, _run_editing_agent makes no call and returns no verdicts.
    auto v = r._run_editing_agent("core", {"core"}, leaf_mode::Mode::edit, {}, LeafReport({"core"}), {});
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(backend.calls.empty() && record.calls.empty() && record.verdicts.empty());

    // Entries for pages outside the roles come back as the parser gave them.
    backend.update_steps.push_back(Step{.reply = verdict_block({{"x", {{"verdict", "odd"}, {"reason", "r"}}}})});
    // Entries for pages without a role are passed through as parsed. A role page missing from the
    // reply gets the no-op fallback.
    v = r._run_editing_agent("core", {"core"}, leaf_mode::Mode::edit, {{"core", {"leaf"}}}, LeafReport({"core"}), {});
    EXPECT_EQ(v.at("x"), (verdicts::Verdict{"odd", "r"}));
    EXPECT_EQ(v.at("core"), (verdicts::Verdict{"no-op", "no verdict returned by agent"}));

    // A module path of two names gives current depth 1. Passing nullopt leaves allowed_write_paths
    // unset.
    auto deps = r._deps("core", {"a", "core"}, std::nullopt);
    EXPECT_EQ(deps.absolute_docs_path, docs);
    EXPECT_EQ(deps.absolute_repo_path, paths::abspath(tmp.path()));
    // The runner keeps the fixture's graph, tree and config by address, so reassigning tree below
    // is seen by _page_paths.
    EXPECT_EQ(deps.components, &graph);
    EXPECT_EQ(deps.module_tree, &tree);
    EXPECT_EQ(deps.config, &config);
    EXPECT_EQ(deps.current_depth, 1);
    EXPECT_EQ(deps.max_depth, config.max_depth);
    EXPECT_EQ(deps.path_to_current_module, (Ids{"a", "core"}));
    EXPECT_EQ(deps.custom_instructions, "Write in British English.");
    EXPECT_FALSE(deps.allowed_write_paths);

    // The page store's place wins over the layout's for stems of the roles.
    files::write_atomic(paths::join(docs, "metadata.json"), R"({"generation_info": {"layout": "hierarchical"}})");
    tree = ordered_json{{"top", {{"components", Ids{}}, {"children", {{"core", scribe_leaf({})}, {"io", scribe_leaf({})}}}}}};
    // Under the hierarchical layout, top's page goes to top.md and overview stays at the root.
    // Core and io already exist at the root, so their root files win over the layout's folder.
    auto pp = r._page_paths({{"core", {"leaf"}}});
    EXPECT_EQ(pp.at("overview"), "overview.md");
    EXPECT_EQ(pp.at("top"), "top.md");
    EXPECT_EQ(pp.at("core"), "core.md");  // present at the root
    EXPECT_EQ(pp.at("io"), "io.md");      // listed as present
}

TEST_F(Runner, UnsafeLeafNamesTouchNothing) {
    files::write_atomic(paths::join(tmp.path(), "evil.md"), "outside\n");
    // A leaf name that climbs out of docs is refused with ValueError, whether it is the deleted
    // leaf or a role page. The file outside docs is untouched and nothing is recorded as removed.
    EXPECT_THROW(make().run(LeafReport({"../evil"}, leaf_mode::Mode::remove), {}, {}), common::ValueError);
    EXPECT_THROW(make().run(LeafReport({"core"}), {{"../evil", {"ancestor"}}}, {}), common::ValueError);
    EXPECT_EQ(files::read_text(paths::join(tmp.path(), "evil.md")), "outside\n");
    EXPECT_TRUE(record.pages_removed.empty());
}

}  // namespace

namespace {

// An edit too large for one prompt runs in parts; a page patched in the
// first part and left alone by the next is patched, and a rewrite asked in
// any part stands.
TEST_F(Runner, ASplitEditsVerdictPerPageIsTheStrongestOfItsParts) {
    // The report has 200 changed bodies, each with a small diff. With the prompt budget at 2500
    // tokens, they cannot fit in one prompt, so the edit runs in parts.
    LeafReport report({"core"});
    for (int i = 0; i < 200; ++i) {
        const std::string id = "core.py::handler_" + std::to_string(i);
        // Each component needs both its name in diff.body and a change record holding the diff
        // text.
        edgeshift::ChangeRecord rec(id, "body");
        rec.diff = "--- a/" + id + "\n+++ b/" + id + "\n-    return 1\n+    return 2\n";
        diff.body.insert(id);
        diff.records.insert_or_assign(id, rec);
        report.own.push_back(id);
    }
    config.prompt_budget_tokens = 2500;
    // Only two replies are queued. Any later part gets the backend's default step.
    backend.update_steps.push_back(Step{.write_pages = {{"core", "# core\n\nPatched.\n"}},
                                        .reply = verdict_block({{"core", {{"verdict", "patch"}, {"reason", "one"}}},
                                                                {"io", {{"verdict", "no-op"}, {"reason", ""}}}})});
    backend.update_steps.push_back(
        Step{.reply = verdict_block({{"core", {{"verdict", "no-op"}, {"reason", "nothing left"}}},
                                     {"io", {{"verdict", "rewrite"}, {"reason", "stale"}}}})});
    const pagescribe::VerdictMap verdicts = make()._edit_in_parts("core", {"core"}, leaf_mode::Mode::edit,
                                                      {{"core", {"leaf"}}, {"io", {"sibling"}}}, report, {});
    ASSERT_GE(backend.calls.size(), 2u) << "the edit is not split";
    // Core was patched in part one and given no-op in part two. The patch wins and keeps the
    // patching part's reason "one". For io, the rewrite from part two outranks part one's no-op.
    EXPECT_EQ(verdicts.find("core")->verdict, "patch");
    EXPECT_EQ(verdicts.find("core")->reason, "one");
    EXPECT_EQ(verdicts.find("io")->verdict, "rewrite");
}

}  // namespace
