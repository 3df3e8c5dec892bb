#pragma once
// The check itself, on the module tree flattened once: every module node in
// walk order with a link to its parent, and every component id interned as a
// number, its text a view of the first place it was read. The global
// duplicate check and the replay of generation order work on these numbers
// and fill a Report (claimaudit_report.hpp) whose texts are views of the
// tree's own characters, so no id is copied and nothing is allocated per id.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/position_index.hpp"
#include "lorewick/templates/docs/claimaudit_json.hpp"
#include "lorewick/templates/docs/claimaudit_report.hpp"

namespace lorewick::claimaudit::detail {

// Distinct ids numbered in order of first sight. Keeps views: the texts must
// outlive the table.
class IdTable {
public:
    // A hash of an id's text (cheap: a multiply-mix over 8-byte words).
    static uint64_t hash(std::string_view id);

    uint32_t intern(std::string_view id) { return intern(id, hash(id)); }
    // `hash` is hash(id).
    uint32_t intern(std::string_view id, uint64_t hash);
    // Starts fetching the memory a later intern(id, hash) will look at first.
    void prefetch(uint64_t hash) const { index_.prefetch(hash); }
    std::string_view text(uint32_t number) const { return texts_[number]; }
    size_t size() const { return texts_.size(); }
    void reserve(size_t n) {
        texts_.reserve(n);
        index_.reserve(n);
    }

private:
    std::vector<std::string_view> texts_;
    common::PositionIndex index_;
};

// One module node.
struct Module {
    std::string_view name;
    uint32_t parent = kNone;  // kNone for a node at the top of the walk
    uint32_t top = kNone;     // position of its top-level key in Forest::tops
    uint32_t depth = 0;       // number of names in its path, prefix included
    uint32_t ids_begin = 0;   // its ids in Forest::claims
    uint32_t ids_end = 0;
};

// The module nodes of a tree in walk order (pre-order, siblings in key order).
struct Forest {
    IdTable ids;
    std::vector<uint32_t> claims;  // the id numbers each module lists, repeats kept
    std::vector<Module> modules;
    std::vector<std::string_view> tops;  // every top-level key in order, also those whose value is no object

    std::span<const uint32_t> ids_of(const Module& m) const { return {claims.data() + m.ids_begin, m.ids_end - m.ids_begin}; }
};

// The tolerant reading of a parsed tree (the root or a "children" object)
// whose paths start with `prefix_depth` names. Throws TypeError when `tree` is
// not an object and NestingError when a path would hold more than
// MAX_MODULE_DEPTH names.
Forest read_forest(const json::Value& tree, size_t prefix_depth = 0);

// Whether lorewick's own reader takes the modules of `tree` (the root) as
// they are: no member nested deeper than module_tree::MAX_DEPTH, and every
// module named by module_tree::name_fault's rule with a name no other module
// has. The same walk as read_forest's, without its tables.
bool every_command_places(const json::Value& tree);

// The names of a module's path, from its top-level module down.
std::vector<std::string_view> path_of(const Forest& forest, uint32_t module);

// Every id listed two or more times, in order of first claim, with the
// modules that list it, one per listing.
struct DuplicateClaims {
    std::vector<uint32_t> ids;         // id numbers
    std::vector<uint32_t> begins;      // where each id's claimants start in `claimants`, and the end
    std::vector<uint32_t> claimants;   // module numbers
};
DuplicateClaims find_duplicate_claims(const Forest& forest);

// What the analysis of a node needs to know of the owner of one of its ids.
struct OwnerRef {
    bool is_node = false;        // the owner is the node judged itself
    std::string_view display;    // its display path
    std::string_view link;       // its page stem followed by ".md"
    std::string_view top_level;  // its top-level module's name ("" for an empty path)
};
// The owner of the node's i-th id, if it has one.
using OwnerLookup = std::function<std::optional<OwnerRef>(size_t)>;

// How much of a verdict to keep: what the report shows (the novel ids of an
// invalid node only), or everything the records hold.
enum class Keep { Shown, All };

// Appends to `report.verdicts` the verdict on a node with display path
// `display` and top-level name `top_level` that lists `ids`.
Verdict& analyze_node(Report& report, std::string_view display, std::string_view top_level,
                      std::span<const std::string_view> ids, const OwnerLookup& owner_of, Keep keep = Keep::All);

// The whole check of a flattened tree: global duplicates, the replay of
// generation order (one block per top-level key, the verdicts on its nodes
// in processing order) and the violations.
Report check_forest(const Forest& forest, Keep keep = Keep::Shown);

}  // namespace lorewick::claimaudit::detail
