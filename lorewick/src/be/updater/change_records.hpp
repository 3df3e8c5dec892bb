#pragma once
// The change set of one update as records: the sets of changed ids by
// class, the renames, and one record per changed component with its
// signatures, its source diff and the dependencies it gained and lost.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::edgeshift {

using graph::Node;

inline const std::string CLASS_ADDED = "added";
inline const std::string CLASS_DELETED = "deleted";
inline const std::string CLASS_IFACE = "interface";
inline const std::string CLASS_BODY = "body";
inline const std::string CLASS_EDGE = "edge";
inline const std::string CLASS_RENAMED = "renamed";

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

Signature signature(const Node& node);

namespace detail {

// The signatures of the nodes of one diff. Most nodes share a few list
// texts, so each distinct text is parsed once.
class Signatures {
public:
    Signature of(const Node& node);
    bool differ(const Node& o, const Node& n);

private:
    // The list a member holds; an absent member, or one that is not a list,
    // holds none.
    const common::ordered_json& list(const std::optional<graph::JsonText>& v);
    // Equal texts hold equal lists; other texts are compared as values.
    bool same_list(const std::optional<graph::JsonText>& a, const std::optional<graph::JsonText>& b);

    std::unordered_map<std::string_view, common::ordered_json> lists_;
};

// The text with every invalid UTF-8 sequence replaced (unchanged when valid).
std::string safe_text(std::string_view text);
// A copy of a JSON value whose texts (keys included) are valid UTF-8.
common::ordered_json safe_json(const common::ordered_json& value);
// Python-style dict text of counts: {'added': 1, 'deleted': 0}.
std::string counts_repr(const common::OrderedMap<std::string, size_t>& counts);

}  // namespace detail

}  // namespace lorewick::updater::edgeshift
