#pragma once
// Writes the pages of a docs folder's module tree through the documentation
// backend: one module run per module, children before their parent, the
// repository overview last; then, once every page exists, one cross-linking
// pass. A module whose page exists is skipped, so a second run starts no
// agent. A failed module is reported and the next one proceeds.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/krobridge.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::doc_generator {

struct ModuleOutcome {
    std::vector<std::string> path;  // empty: the repository overview
    std::string name;
    // "skipped", "written", "no page" (the run completed without writing
    // the module's page) or "failed"
    std::string status;
    long turns = 0;
    long tool_calls = 0;
    std::optional<double> cost_usd;
    std::string error;  // "Kind: message" of a failed run

    // "core/io: written (turns 3, tool calls 5, cost $0.0123)"
    std::string line() const;
};

struct GenerateResult {
    std::vector<ModuleOutcome> modules;
    // Modules whose page is missing after the runs (docs-relative page
    // paths they would have), in run order.
    std::vector<std::string> missing;
    std::optional<crosslinker::CrossLinkReport> crosslink;
};

// The runs of one docs folder, in order: every module of the tree in
// post-order (children first), then the overview (named after the
// repository folder). ValueError when the folder holds no module tree.
std::vector<std::vector<std::string>> run_order(const common::ordered_json& module_tree);

// Generates the pages of `docs_dir` for the components of `graph`.
// `on_module` is told each outcome as it happens.
GenerateResult generate(krobridge::KroBridge& backend, const std::string& docs_dir, const graph::ComponentGraph& graph,
                        const std::function<void(const ModuleOutcome&)>& on_module = {});

}  // namespace lorewick::doc_generator
