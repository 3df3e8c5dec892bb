#pragma once
// Prompts of the update agent: the system prompt of one leaf's run and the
// user prompt describing the change, the write set and the reply format that
// verdicts::parse_verdicts reads.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/ordered_map.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/leaf_mode.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::prompts {

// Page stem -> its roles ("leaf", "ancestor", ...), in the run's order.
using WriteRoles = common::OrderedMap<std::string, std::vector<std::string>>;

std::string format_update_system_prompt(const std::string& leaf_name, const std::string& custom_instructions);

// Which of the runs a leaf's change is split into a prompt is for.
struct RunPart {
    std::size_t index = 0;
    std::size_t count = 1;
};

// What the user prompt of one leaf's run is made of, borrowed from the
// caller: `mode` is edit, create, remove or related_only; `leaf_page_text`
// is the leaf's current page when the leaf is in the write set;
// `page_paths` maps page stems to docs-relative paths. With the system
// prompt's `system_prompt_bytes` the prompt stays within `budget_tokens`.
struct LeafPrompt {
    const std::string& leaf_name;
    leaf_mode::Mode mode;
    const WriteRoles& roles;
    const deltabrief::LeafReport& report;
    const edgeshift::EdgeShift& diff;
    const std::vector<std::string>& component_ids;
    const graph::ComponentGraph& graph;
    const std::optional<std::string>& leaf_page_text;
    const pageplan::PageMap& page_paths;
    std::size_t system_prompt_bytes = 0;
    std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS;

    // The same prompt for one part of a split report.
    LeafPrompt with_report(const deltabrief::LeafReport& part) const;
};

// The user prompt (four bytes a token): above the budget the body diffs and
// the page share what the rest leaves, each cut one followed by a line
// naming what is missing and the tool that reads it. When even that is
// over, the compact form gives the report and each change record in a line
// and cuts the lists and the records' lines too; every changed component is
// still named, and a report whose names alone do not fit is split first
// (split_report). `part` says which run of a split report this is.
std::string format_update_user_prompt(const LeafPrompt& prompt, const RunPart& part = {});

// The report as the runs of one leaf take it: itself when the prompt's
// headings (a line per changed component) fit in three quarters of the
// budget; else parts, each with a consecutive share of its changed
// components (own, up, context), the first with the rest of the report, so
// that each part's prompt leaves room for what it names.
std::vector<deltabrief::LeafReport> split_report(const LeafPrompt& prompt);

// The smallest budget, in tokens, within which every run of the leaf's
// prompt fits, system prompt included (`prompt.budget_tokens` aside): the
// text that no cut makes smaller, with a large change split over runs.
std::size_t smallest_budget_tokens(const LeafPrompt& prompt);

// A leaf's edit prompt whatever is cut, in the parts a check over many
// components adds up: the system prompt, what every run of a split change
// repeats, the changed components' headings, and the longest of those.
struct EditFloor {
    std::size_t system = 0;
    std::size_t repeated = 0;
    std::size_t headings = 0;
    std::size_t widest = 0;
    // What the numbers of the prompt count: the components entered (each
    // one more in the summary's counts), and the bytes of its report's
    // lists and of its components' list (cut away, a marker gives their
    // size).
    std::size_t counted = 0;
    std::size_t listed = 0;
    std::size_t components = 0;

    EditFloor operator+(const EditFloor& other) const;
    EditFloor widest_of(const EditFloor& other) const;
};

// The edit prompt of `prompt` as split_report would split it, at its
// smallest (a page as long as any, cut away).
EditFloor edit_floor(const LeafPrompt& prompt);

// What a component that enters a leaf in this update adds to the leaf's
// edit prompt whatever is cut: its heading and markers among the changed
// components (when a record describes it), its lines in the lists cut
// away, and one more in the counts. Measured once per component: a leaf's
// edit_floor with these for the components entered holds the prompt with
// them (edit_floor_fits).
EditFloor entered_component_floor(const std::string& id, const edgeshift::EdgeShift& diff,
                                  const graph::ComponentGraph& graph);

// Whether every run of the edit prompt of `base` fits `budget_tokens` with
// the components of `entered` (their entered_component_floor summed) among
// its changes.
bool edit_floor_fits(const EditFloor& base, const EditFloor& entered, std::size_t budget_tokens);

}  // namespace lorewick::updater::prompts
