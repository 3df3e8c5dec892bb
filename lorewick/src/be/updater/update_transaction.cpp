#include "lorewick/src/be/updater/update_transaction.hpp"

#include <optional>
#include <utility>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/pagescribe.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/file_manager.hpp"

namespace lorewick::updater::update_transaction {

namespace {

const common::log::Logger logger{"lorewick.src.be.updater.update_transaction"};

// The stems of the module pages a rebuild sets aside: for its first run,
// every module of the tree it was planned from and of the tree on disk (a
// stopped run's pages), and the overview; for a resumed one, the modules
// left.
std::set<std::string> stems_to_rebuild(const update_plan::UpdatePlan& plan, const ModuleTree& plan_from,
                                       const ModuleTree& tree_on_disk) {
    std::set<std::string> stems;
    if (plan.resumed) {
        for (const auto& path : plan.order) stems.insert(module_tree::page_stem(path));
        return stems;
    }
    stems = module_tree::all_names(plan_from);
    for (const auto& name : module_tree::all_names(tree_on_disk)) stems.insert(name);
    stems.insert(module_tree::page_stem({}));
    return stems;
}

}  // namespace

// The module tree file while the leaves run: the repaired tree, and what the
// module runs record in it; the old text goes back on rollback, so the next
// update plans from the tree its pages were written for.
class UpdateTransaction::TreeFile {
public:
    TreeFile(const std::string& docs_dir, const ModuleTree& repaired)
        : path_(common::paths::join(docs_dir, config::MODULE_TREE_FILENAME)),
          old_text_(common::files::read_capped(path_, module_tree::MAX_TREE_FILE_BYTES)) {
        file_manager::save_json(repaired, path_);
    }
    void put_back() const { common::files::replace_if_changed(path_, old_text_); }
    // Saves `tree`; true when the file differs from the old tree.
    bool keep(const ModuleTree& tree) const {
        file_manager::save_json(tree, path_);
        return common::files::read_capped(path_, module_tree::MAX_TREE_FILE_BYTES) != old_text_;
    }

private:
    std::string path_;
    std::string old_text_;
};

// For the full rebuild: every module page of the folder set aside before
// the module runs write them anew. Pages of no module (a hand-written
// guide) are never touched.
class UpdateTransaction::PagesAside {
public:
    // `modules`: the stems of the module pages to set aside; `docs_tree`,
    // the tree whose layout places them (the tree on disk, read before the
    // repaired tree is saved).
    PagesAside(const std::string& docs_dir, const std::set<std::string>& modules, const ModuleTree& docs_tree)
        : docs_dir_(docs_dir) {
        try {
            for (const auto& [stem, rel] : pageplan::list_doc_files(docs_dir, docs_tree)) {
                if (!modules.contains(stem) || !common::paths::is_safe_component(stem) || stem.starts_with("."))
                    continue;
                constexpr std::size_t MAX_COPIES = 8;  // the store sees at most two places
                for (std::size_t i = 0; i < MAX_COPIES; ++i) {
                    std::optional<pagestore::SetAside> a = pagestore::set_aside(docs_dir, stem);
                    if (!a) break;
                    asides_.emplace_back(stem, std::move(*a));
                }
            }
        } catch (...) {
            put_back_quietly();
            throw;
        }
    }
    ~PagesAside() { put_back_quietly(); }

    void settle(records::UpdateRecord& record, const ModuleTree& tree, const std::set<std::string>& failed) {
        std::set<std::string> modules = module_tree::all_names(tree);
        modules.insert(module_tree::page_stem({}));
        std::set<std::string> dropped;
        while (!asides_.empty()) {
            auto [stem, aside] = std::move(asides_.back());
            asides_.pop_back();
            if (failed.contains(stem)) {
                pagestore::restore(aside);
            } else if (pagestore::page_exists(docs_dir_, stem)) {
                pagestore::discard(aside);
            } else if (modules.contains(stem)) {
                pagestore::restore(aside);
            } else {
                pagestore::discard(aside);
                // A removed module's sub-modules had their pages in its
                // folder: a folder left empty goes with them.
                pageplan::detail::remove_empty_parents(docs_dir_, aside.path);
                dropped.insert(stem);
            }
        }
        for (const auto& stem : dropped) {
            record.pages_removed.push_back(stem);
            record.add_verdict(records::PageVerdict{stem, "delete", pagescribe::REASON_REMOVED, stem, true});
        }
    }

    void put_back_quietly() noexcept {
        for (auto it = asides_.rbegin(); it != asides_.rend(); ++it) {
            try {
                pagestore::restore(it->second);
            } catch (const std::exception& e) {
                logger->error("Putting back {} failed: {}", it->second.path, e.what());
            }
        }
        asides_.clear();
    }

private:
    std::string docs_dir_;
    std::vector<std::pair<std::string, pagestore::SetAside>> asides_;
};

UpdateTransaction::UpdateTransaction(const docs_facts::DocsFacts& docs, update_progress::Start start)
    : docs_(docs), start_(std::move(start)), resumed_(start_.progress.has_value()) {
    if (!start_.unusable.empty()) {
        update_progress::set_aside(docs_.path());
        record_set_aside_ = true;
    }
}

UpdateTransaction::~UpdateTransaction() {
    if (done_) return;
    try {
        rollback();
    } catch (const std::exception& e) {
        logger->error("Putting back what the update changed in {} failed: {}", docs_.path(), e.what());
    }
}

void UpdateTransaction::begin(const update_plan::UpdatePlan& plan, const std::vector<LeafPath>& modules) {
    const std::string& docs_dir = docs_.path();
    // Set aside before the repaired tree is saved (and put back after the
    // old tree on rollback).
    if (plan.full_rebuild)
        pages_ = std::make_unique<PagesAside>(docs_dir, stems_to_rebuild(plan, start_.plan_from, docs_.tree()),
                                              docs_.tree());
    tree_file_ = std::make_unique<TreeFile>(docs_dir, plan.repair.tree);
    begun_ = true;
    // The record goes down with the repaired tree, before any page changes.
    if (!start_.progress)
        start_.progress = update_progress::start(plan, start_.plan_from, start_.old_digest, start_.new_digest, modules);
    start_.progress->tree = plan.repair.tree;
    update_progress::save(docs_dir, *start_.progress);
}

void UpdateTransaction::leaf_done(const LeafPath& leaf, const ModuleTree& tree) {
    progress().done.push_back(leaf);
    progress().tree = tree;
    update_progress::save(docs_.path(), progress());
}

void UpdateTransaction::settle_pages(records::UpdateRecord& record, const ModuleTree& tree,
                                     const std::set<std::string>& failed) {
    if (pages_) pages_->settle(record, tree, failed);
}

bool UpdateTransaction::commit(const ModuleTree& tree, bool leaves_failed) {
    done_ = true;
    progress().tree = tree;
    progress().leaves_failed = leaves_failed;
    update_progress::save(docs_.path(), progress());
    const bool changed = tree_file_ && tree_file_->keep(tree);
    // What a rebuild did not settle (a stopped resumed one) goes back.
    if (pages_) pages_->put_back_quietly();
    return changed;
}

void UpdateTransaction::rollback() {
    done_ = true;
    const std::string& docs_dir = docs_.path();
    if (!begun_) {
        if (record_set_aside_) common::files::rename_path(update_progress::unusable_path(docs_dir),
                                                          update_progress::record_path(docs_dir));
        return;
    }
    // The old tree first, then the old pages it places.
    try {
        tree_file_->put_back();
    } catch (const std::exception& e) {
        logger->error("Putting back the module tree in {} failed: {}", docs_dir, e.what());
    }
    if (pages_) pages_->put_back_quietly();
    if (resumed_) return;
    // The next update plans again, from the tree this one started from.
    if (start_.plan_from == docs_.tree()) {
        update_progress::clear(docs_dir);
    } else {
        progress().done.clear();
        update_progress::save(docs_dir, progress());
    }
}

void UpdateTransaction::record_unowned(const std::vector<update_plan::Unowned>& unowned) {
    if (progress().unowned == unowned) return;
    progress().unowned = unowned;
    update_progress::save(docs_.path(), progress());
}

void UpdateTransaction::finish() { update_progress::clear(docs_.path()); }

}  // namespace lorewick::updater::update_transaction
