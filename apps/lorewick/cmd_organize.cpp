// lorewick organize DOCS [--layout hierarchical|flat]: moves every page to
// the place its layout expects, then repairs the links between pages, and
// records that layout in the folder's metadata.
#include <iostream>
#include <memory>
#include <string>

#include "apps/lorewick/command.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/docs_metadata.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/docs_lock.hpp"

namespace lorewick::app {
namespace {

struct OrganizeOptions {
    std::string docs;
    std::string layout;
};

std::string pages(size_t n) { return common::counted(n, "page", "pages"); }

// The moves made (and, once the run is over, the moves refused and the
// summary line); after a failure, what was done before it.
void print(const pageplan::OrganizeResult& result, const std::string& layout, bool finished) {
    for (const auto& move : result.moved) std::cout << "Moved " << move.from << " to " << move.to << "\n";
    std::cout.flush();
    for (const auto& refused : result.blocked)
        std::cerr << "lorewick organize: cannot move " << refused.from << " to " << refused.to << ": "
                  << refused.reason << "\n";
    for (const auto& page : result.unread)
        std::cerr << "lorewick organize: warning: " << page.page << ": links not repaired: " << page.reason << "\n";
    if (!finished) return;
    std::cout << pages(result.moved.size()) << " moved, " << pages(result.rewritten.size()) << " rewritten";
    if (!result.blocked.empty()) std::cout << ", " << pages(result.blocked.size()) << " not moved";
    std::cout << " (" << layout << " layout)\n";
}

int run_organize(const OrganizeOptions& opt) {
    if (!common::files::is_dir(opt.docs)) {
        std::cerr << "lorewick organize: not a docs directory: " << opt.docs << "\n";
        return 1;
    }
    // Pages move: no other run may write them or plan from the tree meanwhile.
    const docs_lock::DocsLock lock(opt.docs);
    // Read first: a tree that is refused leaves the folder as it was.
    const pageplan::ModuleTree tree = pageplan::load_module_tree(opt.docs);
    common::files::remove_stale_temp_files(opt.docs, true);
    // The folder records the layout its pages are in, as generate and update
    // record it: a metadata file it could not record into is refused before
    // a page moves.
    const docs_metadata::MetadataFile metadata = docs_metadata::read_metadata(opt.docs);
    metadata.recordable();
    const std::string layout = opt.layout.empty() ? pageplan::checked_docs_layout(opt.docs) : opt.layout;
    // Recorded before the first move: the next command takes the pages at
    // their places in this layout, and an organize that stops half-way is
    // finished by the next one, not undone.
    if (metadata.recorded_layout() != layout) docs_metadata::record_layout(opt.docs, layout);
    pageplan::OrganizeResult result;
    try {
        pageplan::organize_docs(opt.docs, layout, tree, result);
    } catch (...) {
        print(result, layout, false);
        throw;
    }
    print(result, layout, true);
    return result.blocked.empty() ? 0 : 1;
}

const Register organize_command{Command{
    "organize",
    "Move misplaced pages to where the layout expects them and repair the links between pages",
    [](CLI::App& app) -> std::function<int()> {
        auto opt = std::make_shared<OrganizeOptions>();
        app.add_option("DOCS", opt->docs, "The docs directory")->required();
        app.add_option("--layout", opt->layout, "Layout to organize into (default: the one the docs record)")
            ->check(CLI::IsMember({"hierarchical", "flat"}));
        return [opt] { return run_organize(*opt); };
    },
}};

}  // namespace
}  // namespace lorewick::app
