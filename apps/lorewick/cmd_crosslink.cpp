// lorewick crosslink DOCS [--graph GRAPH.json]: repairs the links between the
// pages of a finished docs directory, links first mentions of modules, pages
// and components, and keeps the related-pages block of every module page.
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "apps/lorewick/command.hpp"
#include "apps/lorewick/misplaced_pages.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/docs_lock.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::app {
namespace {

struct CrosslinkOptions {
    std::string docs;
    std::string graph;
};

int run_crosslink(const CrosslinkOptions& opt) {
    if (!common::files::is_dir(opt.docs)) {
        std::cerr << "lorewick crosslink: not a docs directory: " << opt.docs << "\n";
        return 1;
    }
    // Every page may be rewritten: not while another run's agents edit them.
    const docs_lock::DocsLock lock(opt.docs);
    // The graph file is read while the tree and the pages are: the linker
    // reads the graph only when it runs. The graph, the tree and the
    // linker's tables are many small blocks, which the exit returns at once.
    auto& components = kept_until_exit(std::optional<graph::ComponentGraph>{});
    std::future<graph::ComponentGraph> graph_read;
    if (!opt.graph.empty()) {
        components.emplace();
        graph_read = std::async(std::launch::async, [&] { return graph::load_graph(opt.graph); });
    }
    // A fault in the graph file is told before any other.
    auto graph_first = [&] {
        if (graph_read.valid()) *components = graph_read.get();
    };
    auto& tree = kept_until_exit(pageplan::ModuleTree{});
    auto& linker = kept_until_exit(std::optional<crosslinker::CrossLinker>{});
    try {
        // A tree that is refused leaves the folder as it was.
        tree = pageplan::load_module_tree(opt.docs);
        if (!tree.is_object()) tree = pageplan::ModuleTree::object();
        common::files::remove_stale_temp_files(opt.docs, true);
        linker.emplace(opt.docs, tree, components ? &*components : nullptr);
    } catch (...) {
        graph_first();
        throw;
    }
    graph_first();
    warn_misplaced_pages(opt.docs, "crosslink", tree, pageplan::recorded_layout(opt.docs));
    const auto report = linker->run();
    for (const auto& w : report.warnings)
        std::cerr << "lorewick crosslink: warning: " << w.page << ": " << w.reason << "\n";
    std::cout << report.summary() << "\n";
    if (const auto dropped = report.dependency_groups_dropped.size())
        std::cout << common::counted(dropped, "page", "pages") << " lost the \"Depends on\" and \"Used by\" lines of "
                  << (dropped == 1 ? "its" : "their")
                  << " related-pages block: no component graph was given, and --graph GRAPH.json keeps them\n";
    for (const auto& stem : report.pages_changed) std::cout << "  " << *linker->page_rel.find(stem) << "\n";
    if (report.pages_unwritten.empty()) return 0;
    const std::string unwritten = common::counted(report.pages_unwritten.size(), "page", "pages");
    std::cout << unwritten << " not written:\n";
    for (const auto& p : report.pages_unwritten) std::cout << "  " << p.page << ": " << p.reason << "\n";
    std::cerr << "lorewick crosslink: " << unwritten << " could not be written\n";
    return 1;
}

const Register crosslink_command{Command{
    "crosslink",
    "Repair the links between pages, link first mentions and keep the related-pages blocks",
    [](CLI::App& app) -> std::function<int()> {
        auto opt = std::make_shared<CrosslinkOptions>();
        app.add_option("DOCS", opt->docs, "The docs directory")->required();
        app.add_option("--graph", opt->graph, "Component graph file (JSON) of the repository");
        return [opt] { return run_crosslink(*opt); };
    },
}};

}  // namespace
}  // namespace lorewick::app
