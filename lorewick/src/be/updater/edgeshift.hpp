#pragma once
// Component-level change set of two component graphs: the change records,
// the source comparison helpers they are built with, rename pairing and the
// graph diff.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::edgeshift {

using graph::ComponentGraph;
using graph::Node;
using options::UpdateOptions;

inline const std::string CLASS_ADDED = "added";
inline const std::string CLASS_DELETED = "deleted";
inline const std::string CLASS_IFACE = "interface";
inline const std::string CLASS_BODY = "body";
inline const std::string CLASS_EDGE = "edge";
inline const std::string CLASS_RENAMED = "renamed";

inline const std::string DIFF_TRUNCATED_MARKER = "... [diff truncated] ...";

// Interface signature: {"name": ..., "parameters": [...], "base_classes": [...]}.
using Signature = common::ordered_json;

// One changed component.
struct ChangeRecord {
    std::string component_id;
    std::string change_class;
    std::optional<std::string> old_id;
    std::optional<std::string> new_id;
    std::optional<std::string> relative_path;
    std::optional<std::string> component_type;
    std::optional<Signature> old_signature;
    std::optional<Signature> new_signature;
    std::string diff;
    std::optional<double> similarity;
    bool signature_changed = false;
    std::vector<std::string> edges_added;
    std::vector<std::string> edges_removed;

    ChangeRecord() = default;
    ChangeRecord(std::string component_id_, std::string change_class_)
        : component_id(std::move(component_id_)), change_class(std::move(change_class_)) {}

    // The thirteen fields in order; absent values are null. Text that is not
    // valid UTF-8 is written with replacement characters.
    common::ordered_json to_dict() const;
    bool operator==(const ChangeRecord&) const = default;
};

using IdSet = std::set<std::string>;

// The change set of one update.
struct EdgeShift {
    IdSet added;
    IdSet deleted;
    IdSet interface;
    IdSet body;
    IdSet edge;
    common::OrderedMap<std::string, std::string> renamed;  // old id -> new id
    common::OrderedMap<std::string, ChangeRecord> records;  // component id -> record

    // The five sets and the new ids of the renames.
    IdSet changed_ids() const;
    bool is_empty() const;
    // "added", "deleted", "interface", "body", "edge", "renamed" -> count.
    common::OrderedMap<std::string, size_t> counts() const;
    // The record filed under `cid`, or null.
    const ChangeRecord* record_for(const std::string& cid) const;
    common::ordered_json to_dict() const;
};

// ---- source comparison helpers ------------------------------------------------

// Strips the text and writes every run of whitespace as one blank.
std::string normalize_body(const std::optional<graph::Text>& text);
std::string normalize_body(std::string_view text);
// SHA-1 (lower-case hex) of the normalised source.
std::string body_hash(const Node& node);
Signature signature(const Node& node);
// Token similarity of two texts (1.0 when both have no tokens, 0.0 when
// exactly one has none).
double body_similarity(const std::optional<graph::Text>& a, const std::optional<graph::Text>& b);
// Cuts a long text to a head and a tail around the truncation marker.
std::string truncate_to_tokens(std::string_view text, long long max_tokens);
// Unified diff (two lines of context) of the two nodes' sources, headed
// "--- a/<label>" and "+++ b/<label>"; empty when the line lists are equal.
// A null node has no lines.
std::string unified_body_diff(const Node* old_node, const Node* new_node, std::string_view label);

// Accepted rename pair: old id, new id, unrounded similarity.
using RenamePair = std::tuple<std::string, std::string, double>;

// What a diff fills: the change records too, or only the id sets and the
// renames (for a caller that shows no record).
enum class DiffScope { with_records, sets_only };

// The change set of `old_graph` -> `new_graph`. Logs one info line.
EdgeShift diff_graphs(const ComponentGraph& old_graph, const ComponentGraph& new_graph,
                      const std::optional<UpdateOptions>& opts = std::nullopt,
                      DiffScope scope = DiffScope::with_records);

namespace detail {

bool is_ws(char32_t c);
bool is_word_char(char32_t c);
// Two nodes' sources the same after normalisation (their body hashes are
// equal).
bool same_body(const Node& a, const Node& b);
// Tokens: runs of word characters, or single characters that are neither
// word characters nor whitespace.
std::vector<std::string> tokens(const std::optional<graph::Text>& text);
// Character count / 4, rounded down, plus 1.
long long approx_tokens(std::string_view text);

// Gestalt (Ratcliff/Obershelp) matching of two sequences of integers. With
// `popular_rule`, items that occur more than len(b)/100+1 times in a `b` of
// 200 items or more do not seed blocks (they still extend them).
struct MatchBlock {
    size_t a;
    size_t b;
    size_t size;
};
std::vector<MatchBlock> matching_blocks(std::span<const int> a, std::span<const int> b, bool popular_rule);
// 2*M / (len(a)+len(b)) over the matching blocks (no popular rule); callers
// handle empty sequences.
double gestalt_ratio(std::span<const int> a, std::span<const int> b);

// Length of a longest common subsequence of two sequences of non-negative
// ids (an upper bound of the matched items of the gestalt ratio).
size_t subsequence_length(std::span<const int> a, std::span<const int> b);

// Pairs deleted with added components of the same type whose bodies are
// near-identical, best first, each id at most once. Raises common::KeyError
// for an id missing from its graph.
std::vector<RenamePair> pair_renames(const IdSet& deleted, const IdSet& added, const ComponentGraph& old_graph,
                                     const ComponentGraph& new_graph, double tau_ren);

// The text with every invalid UTF-8 sequence replaced (unchanged when valid).
std::string safe_text(std::string_view text);
// A copy of a JSON value whose texts (keys included) are valid UTF-8.
common::ordered_json safe_json(const common::ordered_json& value);
// Python-style dict text of counts: {'added': 1, 'deleted': 0}.
std::string counts_repr(const common::OrderedMap<std::string, size_t>& counts);

}  // namespace detail

}  // namespace lorewick::updater::edgeshift
