#pragma once
// What an update changes in its docs folder besides the pages its leaves
// edit, owned in one place so that a run that cannot go on puts it back:
// the module tree file (the repaired tree is saved before the first leaf:
// the agents read it there), the old module pages a full rebuild sets aside
// until its module runs have written new ones, and the update record
// (update_progress.json, update_progress.hpp), with a record that cannot be
// used set aside. A run begins, records each leaf that finishes, and
// commits (the tree and the record kept for the next run) or rolls back.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lorewick/src/be/updater/docs_facts.hpp"
#include "lorewick/src/be/updater/records.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"
#include "lorewick/src/be/updater/update_progress.hpp"

namespace lorewick::updater::update_transaction {

using module_tree::ModuleTree;
using update_plan::LeafPath;

class UpdateTransaction {
public:
    // Where the run starts (update_progress::start_from). A record there
    // that cannot be used is set aside at once, before any planning or
    // agent run: OSError naming where it was to go when it cannot be moved.
    UpdateTransaction(const docs_facts::DocsFacts& docs, update_progress::Start start);
    UpdateTransaction(const UpdateTransaction&) = delete;
    UpdateTransaction& operator=(const UpdateTransaction&) = delete;
    // Rolls back what was not committed.
    ~UpdateTransaction();

    const update_progress::Start& start() const { return start_; }
    // The record of the run: the one resumed (from the start on), or the
    // one begin() made.
    update_progress::UpdateProgress& progress() { return *start_.progress; }

    // Before the first leaf: the old pages of a full rebuild's `modules`
    // set aside, the plan's repaired tree saved, and the record written
    // (for a fresh plan, with nothing done).
    void begin(const update_plan::UpdatePlan& plan, const std::vector<LeafPath>& modules);
    // A leaf finished: recorded, with the tree as its run left it.
    void leaf_done(const LeafPath& leaf, const ModuleTree& tree);
    // A full rebuild's module runs are over: a page a run wrote replaces the
    // old one, an old page whose module's run failed (a stem of `failed`)
    // or wrote nothing goes back, and the page of a module `tree` no longer
    // has goes (recorded in `record`).
    void settle_pages(records::UpdateRecord& record, const ModuleTree& tree, const std::set<std::string>& failed);
    // The run ends with the tree and the record the next run goes on from
    // (`leaves_failed`: it went through its leaves and some failed); true
    // when the tree file differs from the tree before the run.
    bool commit(const ModuleTree& tree, bool leaves_failed = false);
    // What the run changed goes back: the tree before it, the set-aside
    // pages, and the record: a record this run made is removed, or keeps
    // only the tree to plan afresh from when that is not the tree on disk;
    // before begin(), a record set aside goes back in place.
    void rollback();
    // After commit(): the components owned by no module as the run ends.
    void record_unowned(const std::vector<update_plan::Unowned>& unowned);
    // After commit(): the update is complete, its record removed.
    void finish();

private:
    class TreeFile;
    class PagesAside;
    docs_facts::DocsFacts docs_;
    update_progress::Start start_;
    bool record_set_aside_ = false;
    bool begun_ = false;
    bool resumed_ = false;
    bool done_ = false;  // committed or rolled back
    std::unique_ptr<PagesAside> pages_;
    std::unique_ptr<TreeFile> tree_file_;
};

}  // namespace lorewick::updater::update_transaction
