/*
 * Turns one update's change set into JSON records and builds the interface signatures that decide
 * whether a component's contract changed. `EdgeShift` holds the changed ids by class, the renames
 * and a record per component. Its `to_dict` writes the counts, then each class's ids in sorted
 * order, then the renames sorted by old id. `Signatures` parses each distinct list text once and
 * reuses it for both `of` and `differ`. Every text written out goes through `safe_text` or
 * `safe_json`, so invalid UTF-8 never reaches the output.
 */
#include "lorewick/src/be/updater/change_records.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace lorewick::updater::edgeshift {

using common::ordered_json;

namespace {

// An absent value becomes JSON null rather than an empty string.
ordered_json opt_text(const std::optional<std::string>& v) {
    return v ? ordered_json(detail::safe_text(*v)) : ordered_json(nullptr);
}

// `IdSet` is a `std::set`, so iterating it already yields the ids in sorted order.
ordered_json sorted_list(const IdSet& ids) {
    ordered_json out = ordered_json::array();
    for (const auto& id : ids) out.push_back(detail::safe_text(id));
    return out;
}

// One static array lets `list` and `list_or_empty` return a reference that outlives the call.
const ordered_json& empty_array() {
    static const ordered_json a = ordered_json::array();
    return a;
}

// A value that is present but not an array, such as an object, counts as an empty list.
ordered_json list_or_empty(const std::optional<graph::JsonText>& v) {
    if (!v) return empty_array();
    ordered_json list = v->value();
    return list.is_array() ? list : empty_array();
}

}  // namespace

ordered_json ChangeRecord::to_dict() const {
    ordered_json out = ordered_json::object();
    out["component_id"] = detail::safe_text(component_id);
    out["change_class"] = detail::safe_text(change_class);
    out["old_id"] = opt_text(old_id);
    out["new_id"] = opt_text(new_id);
    out["relative_path"] = opt_text(relative_path);
    out["component_type"] = opt_text(component_type);
    // Signatures go through `safe_json`, so the strings and keys nested inside them are sanitized
    // too.
    out["old_signature"] = old_signature ? detail::safe_json(*old_signature) : ordered_json(nullptr);
    out["new_signature"] = new_signature ? detail::safe_json(*new_signature) : ordered_json(nullptr);
    out["diff"] = detail::safe_text(diff);
    out["similarity"] = similarity ? ordered_json(*similarity) : ordered_json(nullptr);
    out["signature_changed"] = signature_changed;
    ordered_json added_list = ordered_json::array();
    for (const auto& e : edges_added) added_list.push_back(detail::safe_text(e));
    ordered_json removed_list = ordered_json::array();
    for (const auto& e : edges_removed) removed_list.push_back(detail::safe_text(e));
    out["edges_added"] = std::move(added_list);
    out["edges_removed"] = std::move(removed_list);
    return out;
}

IdSet EdgeShift::changed_ids() const {
    IdSet out;
    // Only the new id of a rename counts as changed: the pair "a" -> "b" adds "b" and not "a".
    for (const auto* s : {&added, &deleted, &interface, &body, &edge}) out.insert(s->begin(), s->end());
    for (const auto& [o, n] : renamed) out.insert(n);
    return out;
}

bool EdgeShift::is_empty() const {
    // `records` is not consulted, so a shift that holds only records still counts as empty.
    return added.empty() && deleted.empty() && interface.empty() && body.empty() && edge.empty() && renamed.empty();
}

// The insertion order fixes the key order of the map and of the "counts" object in `to_dict`.
common::OrderedMap<std::string, size_t> EdgeShift::counts() const {
    common::OrderedMap<std::string, size_t> out;
    out.insert_or_assign(CLASS_ADDED, added.size());
    out.insert_or_assign(CLASS_DELETED, deleted.size());
    out.insert_or_assign(CLASS_IFACE, interface.size());
    out.insert_or_assign(CLASS_BODY, body.size());
    out.insert_or_assign(CLASS_EDGE, edge.size());
    out.insert_or_assign(CLASS_RENAMED, renamed.size());
    return out;
}

const ChangeRecord* EdgeShift::record_for(const std::string& cid) const { return records.find(cid); }

ordered_json EdgeShift::to_dict() const {
    ordered_json out = ordered_json::object();
    ordered_json c = ordered_json::object();
    for (const auto& [k, v] : counts()) c[k] = v;
    out["counts"] = std::move(c);
    out["added"] = sorted_list(added);
    out["deleted"] = sorted_list(deleted);
    out["interface"] = sorted_list(interface);
    out["body"] = sorted_list(body);
    out["edge"] = sorted_list(edge);
    // The renames are copied and sorted by old id, then new id, so the output does not depend on
    // the order they were inserted in.
    std::vector<std::pair<std::string, std::string>> pairs(renamed.begin(), renamed.end());
    std::sort(pairs.begin(), pairs.end());
    ordered_json r = ordered_json::object();
    for (const auto& [o, n] : pairs) r[detail::safe_text(o)] = detail::safe_text(n);
    out["renamed"] = std::move(r);
    return out;
}

// A fresh `Signatures` is made on each call, so its cache lasts for this one node only.
Signature signature(const Node& node) { return detail::Signatures().of(node); }

namespace detail {

Signature Signatures::of(const Node& node) {
    Signature out = Signature::object();
    out.get_ref<Signature::object_t&>().reserve(3);
    out["name"] = node.name ? ordered_json(*node.name) : ordered_json(nullptr);
    out["parameters"] = list(node.parameters);
    out["base_classes"] = list(node.base_classes);
    return out;
}

// Names are compared as optionals: an absent name differs from any present one.
bool Signatures::differ(const Node& o, const Node& n) {
    return o.name != n.name || !same_list(o.parameters, n.parameters) || !same_list(o.base_classes, n.base_classes);
}

const ordered_json& Signatures::list(const std::optional<graph::JsonText>& v) {
    if (!v) return empty_array();
    // The cache key is a view of the text, so that text must stay alive as long as this object.
    auto [it, fresh] = lists_.try_emplace(v->text());
    if (fresh) it->second = list_or_empty(v);
    return it->second;
}

bool Signatures::same_list(const std::optional<graph::JsonText>& a, const std::optional<graph::JsonText>& b) {
    // Equal texts skip parsing. Otherwise the parsed lists are compared, so "[1, 2]" and "[1,2]"
    // count as the same.
    if (a && b && a->text() == b->text()) return true;
    return list(a) == list(b);
}

std::string safe_text(std::string_view text) {
    if (common::valid_utf8(text)) return std::string(text);
    return common::sanitize_utf8(text);
}

ordered_json safe_json(const ordered_json& value) {
    // Strings are sanitized and arrays and objects are handled recursively. Numbers, booleans and
    // null are returned unchanged.
    if (value.is_string()) return safe_text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& v : value) out.push_back(safe_json(v));
        return out;
    }
    if (value.is_object()) {
        ordered_json out = ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[safe_text(it.key())] = safe_json(it.value());
        return out;
    }
    return value;
}

// The `first` flag puts ", " only between entries, so an empty map gives "{}".
std::string counts_repr(const common::OrderedMap<std::string, size_t>& counts) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : counts) {
        if (!first) out += ", ";
        first = false;
        out += common::repr(k) + ": " + std::to_string(v);
    }
    return out + "}";
}

}  // namespace detail

}  // namespace lorewick::updater::edgeshift
