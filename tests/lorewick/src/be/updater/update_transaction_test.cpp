// What an update changes besides its leaves' pages, put back or kept as a
// whole: the tree file, a rebuild's old pages and the update record.
#include "lorewick/src/be/updater/update_transaction.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "lorewick/src/file_manager.hpp"
#include "tests/support/docs_folder.hpp"

namespace {

using namespace lorewick::updater;
using common::ordered_json;

const std::string OLD_DIGEST(40, 'a');
const std::string NEW_DIGEST(40, 'b');

struct Transaction : test_support::DocsFolder {
    const std::string old_tree_text = "{\n  \"core\": {\"components\": [\"a.py::f\"], \"children\": {}},\n"
                                      "  \"gone\": {\"components\": [\"c.py::k\"], \"children\": {}}\n}\n";
    ordered_json repaired{{"core", {{"components", {"a.py::f"}}, {"children", ordered_json::object()}}}};

    void SetUp() override {
        DocsFolder::SetUp();
        put("module_tree.json", old_tree_text);
        put("core.md", "# core (old)\n");
        put("gone.md", "# gone (old)\n");
        put("overview.md", "# Overview (old)\n");
        put("guide.md", "# A page of no module\n");
    }
    // A full rebuild of the repaired tree: every module page written anew.
    update_plan::UpdatePlan rebuild() const {
        update_plan::UpdatePlan plan;
        plan.full_rebuild = true;
        plan.repair = branchmend::RepairResult(repaired);
        return plan;
    }
    update_progress::Start start() const {
        const docs_facts::DocsFacts docs(d);
        return update_progress::start_from(docs.path(), OLD_DIGEST, NEW_DIGEST, docs.tree());
    }
    static std::vector<update_plan::LeafPath> modules() { return {{"core"}, {}}; }
};

// Begun and rolled back, by a call or by the end of its scope: the old
// tree, every old page and no record, as before the run.
TEST_F(Transaction, ARollbackLeavesTheFolderAsItWas) {
    for (const bool by_scope : {false, true}) {
        {
            update_transaction::UpdateTransaction txn(d, start());
            txn.begin(rebuild(), modules());
            EXPECT_EQ(lorewick::file_manager::load_json(at("module_tree.json"), 1 << 20), repaired);
            EXPECT_FALSE(has("core.md"));
            EXPECT_FALSE(has("gone.md"));
            EXPECT_TRUE(has(update_progress::PROGRESS_FILENAME));
            put("core.md", "# core (new)\n");
            if (!by_scope) txn.rollback();
        }
        EXPECT_EQ(read("module_tree.json"), old_tree_text) << by_scope;
        EXPECT_EQ(read("core.md"), "# core (old)\n") << by_scope;
        EXPECT_EQ(read("gone.md"), "# gone (old)\n") << by_scope;
        EXPECT_EQ(read("guide.md"), "# A page of no module\n") << by_scope;
        EXPECT_FALSE(has(update_progress::PROGRESS_FILENAME)) << by_scope;
    }
}

// Committed after the pages settled: the new pages stay, a removed
// module's page goes, an old page whose run failed goes back, and the tree
// and the record are kept for the next run.
TEST_F(Transaction, ACommitKeepsTheTreeTheNewPagesAndTheRecord) {
    records::UpdateRecord record;
    {
        update_transaction::UpdateTransaction txn(d, start());
        txn.begin(rebuild(), modules());
        put("core.md", "# core (new)\n");
        txn.settle_pages(record, repaired, {"overview"});
        EXPECT_TRUE(txn.commit(repaired));
    }
    EXPECT_EQ(lorewick::file_manager::load_json(at("module_tree.json"), 1 << 20), repaired);
    EXPECT_EQ(read("core.md"), "# core (new)\n");
    EXPECT_FALSE(has("gone.md"));
    EXPECT_EQ(read("overview.md"), "# Overview (old)\n");
    EXPECT_EQ(record.pages_removed, std::vector<std::string>{"gone"});
    const auto kept = update_progress::load(d);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->tree, repaired);
}

// Docs that document a graph already, with nothing to do: a record of an
// update to that graph goes; a record of an update to another graph, or one
// that is no record, stays as it is.
TEST_F(Transaction, ANothingToDoEndRemovesOnlyARecordOfAnUpdateToTheDocumentedGraph) {
    {
        update_transaction::UpdateTransaction txn(d, start());
        txn.begin(rebuild(), modules());
        txn.commit(repaired);
    }
    const std::string record = read(update_progress::PROGRESS_FILENAME);
    EXPECT_FALSE(update_progress::clear_reached(d, OLD_DIGEST));
    EXPECT_EQ(read(update_progress::PROGRESS_FILENAME), record);
    EXPECT_TRUE(update_progress::clear_reached(d, NEW_DIGEST));
    EXPECT_FALSE(has(update_progress::PROGRESS_FILENAME));
    EXPECT_FALSE(update_progress::clear_reached(d, NEW_DIGEST));
    put(update_progress::PROGRESS_FILENAME, "{\"new_digest\": \"" + NEW_DIGEST + "\"}");
    EXPECT_FALSE(update_progress::clear_reached(d, NEW_DIGEST));
    EXPECT_TRUE(has(update_progress::PROGRESS_FILENAME));
}

}  // namespace
