/*
 * Splits module-tree leaves that a model judges to hold more than one module. recluster_grown
 * passes each flagged leaf to recluster_one. A leaf with too few components, or a run with no
 * completion function, is reported without a call. Otherwise format_recluster_prompt sends the
 * leaf's component listing and a budget-trimmed view of the tree, and the reply is parsed into
 * groups. Two or more surviving groups become child leaves, and the leaf keeps whatever no group
 * took. line() and to_dict() report each Outcome, and reclustered_leaves collects the children
 * made.
 */
#include "lorewick/src/be/updater/recluster.hpp"

#include <unordered_set>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/cluster_modules.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/be/updater/branchmend.hpp"

namespace lorewick::updater::recluster {

namespace {

using common::ordered_json;

const common::log::Logger logger{"lorewick.src.be.updater.recluster"};

// The groups' components that the leaf lists, each given to the first group
// that names it; groups left with none are dropped.
std::vector<cluster_modules::ComponentGroup> groups_of_leaf(const std::vector<cluster_modules::ComponentGroup>& groups,
                                                            const std::vector<std::string>& leaf_ids) {
    // Each id can be claimed once, because erase returns 1 only on its first removal. An id named
    // by two groups, or twice by one, goes to its first mention, and ids the leaf does not list
    // are dropped.
    std::unordered_set<std::string> free(leaf_ids.begin(), leaf_ids.end());
    std::vector<cluster_modules::ComponentGroup> out;
    for (const auto& group : groups) {
        cluster_modules::ComponentGroup kept{group.name, group.path, {}};
        for (const auto& id : group.components)
            if (free.erase(id)) kept.components.push_back(id);
        if (!kept.components.empty()) out.push_back(std::move(kept));
    }
    return out;
}

// The groups become leaves under `leaf`; the leaf keeps what no group took.
std::vector<LeafPath> split_leaf(ModuleTree& tree, const LeafPath& leaf,
                                 const std::vector<cluster_modules::ComponentGroup>& groups,
                                 const std::vector<std::string>& leaf_ids, const std::set<std::string>* reserved) {
    std::unordered_set<std::string> taken;
    for (const auto& group : groups) taken.insert(group.components.begin(), group.components.end());
    // The ids no group took keep the leaf's order: with groups {a,b} and {c} over leaf ids
    // a,b,c,d, the leaf is left with [d].
    ordered_json rest = ordered_json::array();
    for (const auto& id : leaf_ids)
        if (!taken.count(id)) rest.push_back(id);
    (*module_tree::node_at(tree, leaf))["components"] = std::move(rest);
    std::vector<LeafPath> children;
    for (const auto& group : groups) {
        // Each child's name comes from unique_leaf_name, given the tree as already extended by
        // earlier siblings and the reserved set.
        const std::string name = branchmend::unique_leaf_name(tree, group.name, leaf, reserved);
        children.push_back(module_tree::insert_leaf(tree, leaf, name, group.components,
                                                    group.path.empty() ? "." : group.path));
    }
    return children;
}

Outcome recluster_one(ModuleTree& tree, const LeafPath& leaf, const graph::ComponentGraph& graph,
                      const Complete& complete, const std::set<std::string>* reserved, std::size_t budget_tokens) {
    Outcome out;
    out.leaf = leaf;
    const ModuleTree* node = module_tree::node_at(tree, leaf);
    const std::vector<std::string> ids = node ? module_tree::components_of(*node) : std::vector<std::string>{};
    // A missing or non-leaf node, or fewer than MIN_COMPONENTS ids, is too_small, with detail such
    // as "0 components" for a missing node or "1 component".
    if (!node || !module_tree::is_leaf(*node) || ids.size() < MIN_COMPONENTS) {
        out.status = Status::too_small;
        out.detail = std::to_string(ids.size()) + (ids.size() == 1 ? " component" : " components");
        return out;
    }
    // Without a completion function the outcome only records that a call would be made, and the
    // tree stays untouched.
    if (!complete) {
        out.status = Status::planned;
        return out;
    }
    std::optional<std::string> reply;
    try {
        // The prompt is built and sent inside stop_wins. Any exception becomes a failed outcome
        // whose detail is the exception's kind and message, made valid UTF-8.
        reply = common::interrupt::stop_wins(
            [&] { return complete(format_recluster_prompt(tree, leaf, graph, budget_tokens)); });
    } catch (const std::exception& e) {
        out.status = Status::failed;
        out.detail = common::sanitize_utf8(common::kind_of(e) + ": " + e.what());
        return out;
    }
    // An empty reply and a reply that does not parse both count as unparsable.
    const auto groups = reply ? cluster_modules::parse_grouped_components(*reply) : std::nullopt;
    if (!groups) {
        out.status = Status::unparsable;
        return out;
    }
    const auto kept = groups_of_leaf(*groups, ids);
    // One group would only move every component into a single child, so fewer than two groups
    // leaves the tree unchanged.
    if (kept.size() < 2) {
        out.status = Status::no_split;
        return out;
    }
    out.children = split_leaf(tree, leaf, kept, ids, reserved);
    out.status = Status::reclustered;
    return out;
}

}  // namespace

std::string_view status_name(Status status) {
    switch (status) {
        case Status::reclustered: return "reclustered";
        case Status::planned: return "planned";
        case Status::too_small: return "too_small";
        case Status::failed: return "failed";
        case Status::unparsable: return "unparsable";
        case Status::no_split: return "no_split";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

// Every status but reclustered and planned ends by saying the leaf stays; the final else covers
// no_split.
std::string Outcome::line() const {
    std::string out = "Re-clustering " + module_tree::path_key(leaf) + ": ";
    if (status == Status::reclustered) {
        std::vector<std::string> names;
        for (const auto& child : children) names.push_back(module_tree::path_key(child));
        return out + "split into " + common::join(names, ", ");
    }
    if (status == Status::planned) return out + "asked of the model when the update runs (a plan makes no model call)";
    if (status == Status::too_small)
        out += detail + ", too few to split";
    else if (status == Status::failed)
        out += "the model call failed (" + detail + ")";
    else if (status == Status::unparsable)
        out += "the answer did not parse";
    else
        out += "the answer gives fewer than two modules of its components";
    return out + "; the leaf stays as it is";
}

// children is always present and is empty unless the leaf was split. detail is sanitized because
// it may carry exception text.
ordered_json Outcome::to_dict() const {
    ordered_json out = ordered_json::object();
    out["leaf"] = module_tree::path_json(leaf);
    out["status"] = std::string(status_name(status));
    ordered_json kids = ordered_json::array();
    for (const auto& child : children) kids.push_back(module_tree::path_json(child));
    out["children"] = std::move(kids);
    out["detail"] = common::sanitize_utf8(detail);
    return out;
}

namespace {

// The names of the leaf's components by file, as the prompt lists them.
std::string listing_of(const ModuleTree& tree, const LeafPath& leaf, const graph::ComponentGraph& graph) {
    const ModuleTree* node = module_tree::node_at(tree, leaf);
    const std::vector<std::string> ids = node ? module_tree::components_of(*node) : std::vector<std::string>{};
    // Only the text half of the returned pair goes into the prompt.
    return cluster_modules::format_potential_core_components(ids, graph).first;
}

ordered_json name_of(const LeafPath& leaf) {
    // The root path has no last segment, so it is sent as JSON null.
    return leaf.empty() ? ordered_json(nullptr) : ordered_json(leaf.back());
}

// Every component is named, or the answer could not place it: the listing
// is never cut. The request around it is measured with no tree text.
std::size_t beside_tree(const std::string& listing, const ordered_json& name) {
    // With an empty tree text, the size is exactly what the tree must share the budget with.
    return prompt_template::format_split_prompt(listing, std::string(), name).size();
}

// The leaf's own ids are the listing: in the tree they would only say them
// twice, and a grown leaf's would crowd out the tree around it. The tree
// says how many there are and where, rather than show the leaf empty.
ModuleTree without_own_ids(const ModuleTree& tree, const LeafPath& leaf) {
    // Works on a copy, so the caller's tree keeps its ids.
    ModuleTree shown = tree;
    ModuleTree* own = module_tree::node_at(shown, leaf);
    if (!own || !own->contains("components")) return shown;
    // The array becomes a string counting the ids, for example "[... 12 components, listed
    // below]". A leaf with none keeps an empty array.
    const std::size_t count = module_tree::components_of(*own).size();
    (*own)["components"] = count ? ordered_json("[... " + common::counted(static_cast<int64_t>(count), "component",
                                                                          "components") +
                                                ", listed below]")
                                 : ordered_json::array();
    return shown;
}

}  // namespace

// The same measure format_recluster_prompt subtracts from the budget, computed from the leaf's
// listing and name.
std::size_t bytes_beside_tree(const ModuleTree& tree, const LeafPath& leaf, const graph::ComponentGraph& graph) {
    return beside_tree(listing_of(tree, leaf, graph), name_of(leaf));
}

std::string format_recluster_prompt(const ModuleTree& tree, const LeafPath& leaf, const graph::ComponentGraph& graph,
                                    std::size_t budget_tokens) {
    namespace pt = prompt_template;
    const std::string listing = listing_of(tree, leaf, graph);
    const ordered_json name = name_of(leaf);
    // The tree gets what the names and the request leave of the budget.
    const std::size_t budget = budget_tokens * pt::BYTES_PER_TOKEN;
    const std::size_t fixed = beside_tree(listing, name);
    const std::size_t rest =
        budget > fixed + pt::PROMPT_MIN_TREE_BYTES ? budget - fixed : pt::PROMPT_MIN_TREE_BYTES;
    // Trimmed as a module's prompt trims it, and saying so as it does.
    const std::string shown = pt::format_bounded_tree(without_own_ids(tree, leaf), leaf, rest);
    // The sanitizing runs last, over the whole assembled prompt.
    return common::sanitize_utf8(pt::format_split_prompt(listing, shown, name));
}

std::vector<Outcome> recluster_grown(ModuleTree& tree, const std::vector<LeafPath>& flagged,
                                     const graph::ComponentGraph& graph, const Complete& complete,
                                     const std::set<std::string>* reserved, std::size_t budget_tokens) {
    std::vector<Outcome> out;
    // Leaves are handled in order on the same tree. Names chosen for one leaf's children are
    // already in the tree when the next leaf's are chosen, and later prompts show earlier splits.
    for (const auto& leaf : flagged) {
        out.push_back(recluster_one(tree, leaf, graph, complete, reserved, budget_tokens));
        logger->info("{}", out.back().line());
    }
    return out;
}

std::set<LeafPath> reclustered_leaves(const std::vector<Outcome>& outcomes) {
    std::set<LeafPath> out;
    // Only reclustered outcomes carry children, so every other status adds nothing to the set.
    for (const auto& outcome : outcomes) out.insert(outcome.children.begin(), outcome.children.end());
    return out;
}

}  // namespace lorewick::updater::recluster
