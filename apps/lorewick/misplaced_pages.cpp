/*
 * Warns on stderr about module pages left at the other layout's place, naming at most SHOWN pages
 * one line each and then counting the rest, each line pointing to the organize command for the
 * kept layout.
 */
#include "apps/lorewick/misplaced_pages.hpp"

#include <cstddef>
#include <iostream>

#include "common/text.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::app {

namespace {

// Enough to show what is wrong; the rest is counted.
constexpr std::size_t SHOWN = 20;

}  // namespace

void warn_misplaced_pages(const std::string& docs, const std::string& command, const pageplan::ModuleTree& tree,
                          const pageplan::Layout& layout) {
    // A folder that records no layout takes a page at either place, so nothing is misplaced.
    if (!layout) return;
    const std::string kept = pageplan::normalize_layout(layout);
    // Any kept layout other than flat is warned against as the flat layout's place.
    const std::string other = kept == config::LAYOUT_FLAT ? config::LAYOUT_HIERARCHICAL : config::LAYOUT_FLAT;
    const std::string organize = "`lorewick organize " + docs + " --layout " + kept + "`";
    const auto moves = pageplan::misplaced_pages(docs, tree, kept);
    for (std::size_t i = 0; i < moves.size() && i < SHOWN; ++i)
        std::cerr << "lorewick " << command << ": warning: " << moves[i].from << ": at the " << other
                  << " layout's place; in the " << kept << " layout the module's page is " << moves[i].to
                  << ", and a page elsewhere does not count as it; " << organize << " moves it\n";
    // With 23 moves, 20 lines name pages and this line reports "3 more pages" and "them".
    if (moves.size() > SHOWN)
        std::cerr << "lorewick " << command << ": warning: "
                  << common::counted(moves.size() - SHOWN, "more page", "more pages") << " at the " << other
                  << " layout's place; " << organize << " moves " << (moves.size() - SHOWN == 1 ? "it" : "them")
                  << "\n";
}

}  // namespace lorewick::app
