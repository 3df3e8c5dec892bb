#pragma once
// The per-leaf update run: removes the page of a deleted leaf, has the
// documentation backend's module agent write a page anew, or lets its update
// agent edit the leaf's page and related pages within a write set, checks the
// agent's verdicts against the pages on disk, and records pages, verdicts
// and costs in the update record.
//
// A failed backend call (any std::exception) is logged, recorded in its cost
// record as "Kind: message" and not raised again, so the next leaf proceeds.
// Two stops pass through once their call is recorded, every set-aside page
// put back: the usage limit (backend::UsageLimitError), after which no
// later call could run, and an interruption (common::Interruption). Every
// other failure (page store, record) ends the run and reaches the caller.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lorewick/src/be/backend.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/leaf_mode.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/prompts.hpp"
#include "lorewick/src/be/updater/records.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/be/updater/verdicts.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::pagescribe {

using prompts::WriteRoles;
using verdicts::VerdictMap;

// Reasons the runner gives itself.
inline const std::string REASON_REMOVED = "module removed from the tree";
inline const std::string REASON_ANCESTOR = "ancestor invalidated (rung 1)";
inline const std::string REASON_NEW_PAGE = "new module page";
inline const std::string REASON_ABLATION = "rewrite_always (ablation rung)";
inline const std::string REASON_AGENT_REWRITE = "agent chose rewrite";

class PageScribeRunner {
public:
    // All arguments are borrowed and must outlive the runner.
    PageScribeRunner(const config::Config& config, backend::LLMBackend& backend, std::string docs_dir,
                     const graph::ComponentGraph& graph, module_tree::ModuleTree& tree,
                     const edgeshift::EdgeShift& diff, const options::UpdateOptions& opts,
                     records::UpdateRecord& record);

    // Brings one active leaf up to date: its page removed, written anew or
    // edited by the agent, its related pages handed to the agent or
    // invalidated.
    void run(const deltabrief::LeafReport& report, const WriteRoles& write_roles,
             const std::vector<std::string>& component_ids);

    // The smallest prompt budget, in tokens, that the update agent's runs
    // of `run` with these arguments keep to (0 when it runs no agent): what
    // no cut of their prompts makes smaller, a large change split over runs.
    std::size_t smallest_budget_tokens(const deltabrief::LeafReport& report, const WriteRoles& write_roles,
                                       const std::vector<std::string>& component_ids) const;

    // --- steps of a run (used by run, open to tests) -----------------------------
    // The leaf's page as its update agent is shown it, when the leaf's
    // own page is among the pages the run may write; a page no reader takes
    // is refused unread (common::files::RefusedUnread).
    std::optional<std::string> leaf_page(const std::string& leaf_name, const WriteRoles& roles) const;
    // One update agent call over `roles`; the verdicts reconciled with the
    // disk, an entry for every stem of `roles`. A leaf page no reader takes
    // fails the call before the agent starts.
    VerdictMap _run_editing_agent(const std::string& leaf_name, const std::vector<std::string>& module_path,
                                  leaf_mode::Mode mode, const WriteRoles& roles,
                                  const deltabrief::LeafReport& report, const std::vector<std::string>& component_ids,
                                  const std::string& kind = "pagescribe", const prompts::RunPart& part = {});
    // The same once per part of the report (prompts::split_report): a
    // change too large for one prompt goes over several runs on the same
    // pages, each within the budget. Each page's verdict is the strongest
    // of the runs' (rewrite, then patch, then no-op).
    VerdictMap _edit_in_parts(const std::string& leaf_name, const std::vector<std::string>& module_path,
                              leaf_mode::Mode mode, const WriteRoles& roles, const deltabrief::LeafReport& report,
                              const std::vector<std::string>& component_ids);
    // With `module_path`, a page the stem does not find is looked for where
    // the layout puts that module (a module gone from the tree on disk).
    void _remove_page(const std::string& stem, const std::string& by_leaf, const std::string& reason,
                      const std::vector<std::string>& module_path = {});
    // Writes the leaf's page anew through the module agent. The old page is
    // set aside meanwhile and put back when the run fails or leaves no page.
    void _regenerate_leaf(const std::string& leaf_name, const std::vector<std::string>& module_path,
                          const std::vector<std::string>& component_ids, const std::string& why);
    void _legacy_invalidate(const WriteRoles& related, const std::string& by_leaf);
    backend::LoreWickDeps _deps(const std::string& leaf_name, const std::vector<std::string>& module_path,
                                std::optional<std::set<std::string>> allowed) const;
    pageplan::PageMap _page_paths(const WriteRoles& roles) const;

    const config::Config& config;
    backend::LLMBackend& backend;
    const std::string docs_dir;
    const graph::ComponentGraph& graph;
    module_tree::ModuleTree& tree;
    const edgeshift::EdgeShift& diff;
    const options::UpdateOptions& opts;
    records::UpdateRecord& record;
    const std::string custom_instructions;

private:
    void related_pages(const std::string& leaf, const std::vector<std::string>& module_path, leaf_mode::Mode mode,
                       const WriteRoles& related, const deltabrief::LeafReport& report,
                       const std::vector<std::string>& component_ids);
};

}  // namespace lorewick::updater::pagescribe
