#pragma once
// Options of an incremental documentation update.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace lorewick::updater::options {

struct UpdateOptions {
    // Smallest body similarity at which a deleted and an added component are
    // taken for one renamed component.
    double tau_ren = 0.8;
    // Token budget of a stored body diff; 0 or below keeps diffs whole.
    int max_diff_tokens = 1500;
    // Smallest share of owned neighbours that places a component by
    // neighbour majority.
    double tau_nb = 0.5;
    // Share of new components at which a leaf is flagged as grown.
    double tau_grow = 0.5;
    // Hand what the fixed rules cannot place to the routing callable.
    bool use_routing_agent = false;
    // Give changed components that no leaf tracks an effective owner.
    bool use_ownership_closure = true;
    // Tell leaves that use a component whose contract moved.
    bool use_up = true;
    // How many dependency hops the contract notice travels.
    int k_hop = 1;
    // Let the editing agent patch the leaf's own page.
    bool agent_may_patch_leaf = true;
    // Let the editing agent patch related pages.
    bool agent_patches_related = true;
    // The fall-back to a full rebuild: above either ratio (the share of
    // leaves that need work, and of leaves created, deleted or re-clustered)
    // the update writes every page anew. Ratios may exceed 1.
    double fallback_r_leaf = 0.9;
    double fallback_r_tree = 0.5;

    common::ordered_json to_dict() const;
    bool operator==(const UpdateOptions&) const = default;
};

// The option names, in declaration order.
const std::vector<std::string>& option_names();

// Sets one option from text: the shares tau_ren, tau_nb and tau_grow are
// finite numbers from 0 to 1, the fall-back thresholds finite numbers of 0
// or more, the integer options whole numbers of 0 or more, and the switches true/false, 1/0, yes/no or on/off (any case).
// Raises common::ValueError for an unknown name or a bad value, leaving
// `opts` unchanged.
void set_option(UpdateOptions& opts, std::string_view name, std::string_view value);

// Applies "NAME=VALUE" (surrounding blanks ignored); ValueError without "=".
void apply_assignment(UpdateOptions& opts, std::string_view assignment);

}  // namespace lorewick::updater::options
