#pragma once
// Pages left at the other layout's places: a folder that records its layout
// takes a module's page only at its place in that layout, so a page left at
// the other place is neither skipped over, edited nor linked as the
// module's. Commands name such pages, with the command that moves them,
// before they run an agent or write a page.

#include <string>

#include "lorewick/src/be/pageplan.hpp"

namespace lorewick::app {

// One line on stderr for each page of the module tree `tree` that sits at
// the other layout's place while nothing is at its place in `layout` ("lorewick
// COMMAND: warning: PAGE: ..."), naming `lorewick organize`. Nothing when
// `layout` is none (a folder that records no layout takes either place).
void warn_misplaced_pages(const std::string& docs, const std::string& command, const pageplan::ModuleTree& tree,
                          const pageplan::Layout& layout);

}  // namespace lorewick::app
