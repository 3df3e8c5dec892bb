// lorewick organize DOCS [--layout hierarchical|flat]: moves every page to
// the place its layout expects, then repairs the links between pages.
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/lorewick/command.hpp"
#include "common/files.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"

namespace lorewick::app {
namespace {

struct OrganizeOptions {
    std::string docs;
    std::string layout;
};

int run_organize(const OrganizeOptions& opt) {
    if (!common::files::is_dir(opt.docs)) {
        std::cerr << "lorewick organize: not a docs directory: " << opt.docs << "\n";
        return 1;
    }
    const std::string layout = opt.layout.empty() ? pageplan::docs_layout(opt.docs) : opt.layout;
    const pageplan::ModuleTree tree = pageplan::load_module_tree(opt.docs);

    // Move misplaced pages first, keeping the library's own record of each
    // move ("Moved X to Y"); the organize pass then finds nothing left to
    // move and repairs the links.
    std::vector<std::string> moved;
    {
        common::log::LogCapture capture;
        auto report = [&] {
            for (const auto& line : capture.messages("lorewick.src.be.pageplan")) std::cout << line << "\n";
        };
        try {
            moved = pageplan::relocate_docs(opt.docs, tree, layout);
        } catch (...) {
            report();  // the moves made before the failure stand
            throw;
        }
        report();
    }
    // Pages whose bytes the link repair changes, for the summary line.
    auto page_bytes = [&] {
        std::map<std::string, std::string> out;
        for (const auto& [stem, rel] : pageplan::list_doc_files(opt.docs, tree)) {
            try {
                out[rel] = common::files::read_bytes(common::paths::join(opt.docs, rel));
            } catch (const common::OSError&) {
            }
        }
        return out;
    };
    const auto before = page_bytes();
    pageplan::organize_docs(opt.docs, layout, tree);
    const auto after = page_bytes();
    size_t rewritten = 0;
    for (const auto& [rel, bytes] : after) {
        auto it = before.find(rel);
        if (it != before.end() && it->second != bytes) ++rewritten;
    }

    auto pages = [](size_t n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); };
    std::cout << pages(moved.size()) << " moved, " << pages(rewritten) << " rewritten (" << layout << " layout)\n";
    return 0;
}

const Register reg{Command{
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
