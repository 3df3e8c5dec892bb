/*
 * Turns JSON values into component graph records and back, and builds the index of which
 * components name each id in their "depends_on". `text_member` and `list_member` check one
 * member's shape for `Node::from_json`, and `graph_from_json` applies that to every member of the
 * object in order. `UsersIndex` hashes every naming, sorts the namings by hash with a radix sort,
 * and places each one by a second walk of the graph. `detail::group_shared_hashes` then separates
 * ids that share a hash. `users_of` finds the hash's run by binary search and narrows it to the
 * asked id.
 */
#include "lorewick/src/graph.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/errors.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"

namespace lorewick::graph {

namespace {

using common::ordered_json;

// Absent and JSON null both give nullopt, and any other non-string throws a ValueError naming the
// component and key. The string is copied into a Text that owns it, so the result does not depend
// on `v` living.
std::optional<Text> text_member(const std::string& id, const ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw common::ValueError("component " + id + ": member \"" + key + "\" must be text");
    return Text(it->get_ref<const std::string&>());
}

// Takes the same null rule as `text_member`, but keeps the whole array as its dumped text, so its
// items are not checked or converted here.
std::optional<JsonText> list_member(const std::string& id, const ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw common::ValueError("component " + id + ": member \"" + key + "\" must be a list");
    return JsonText(*it);
}

}  // namespace

JsonText::JsonText(const ordered_json& value) : text_(common::dumps(value)) {}

JsonText JsonText::borrowed(std::string_view json) {
    JsonText out;
    out.text_ = Text::borrowed(json);
    return out;
}

ordered_json JsonText::value() const { return common::loads(text_); }

// Equal texts settle it without parsing; otherwise both sides are parsed and compared as values,
// so two spellings of one value still compare equal.
bool operator==(const JsonText& a, const JsonText& b) { return a.text_ == b.text_ || a.value() == b.value(); }

const Node& ComponentGraph::at(std::string_view id) const {
    const Node* node = find(id);
    if (!node) throw std::out_of_range("no component " + std::string(id));
    return *node;
}

// Looks the id up once. An id the graph has is reached by its position in the order, and a new
// empty node is added at the end, which is why `end() - 1` is that node.
Node& ComponentGraph::operator[](std::string_view id) {
    const size_t at = position_of(id);
    if (at != no_position) return nodes_.begin()[static_cast<std::ptrdiff_t>(at)].second;
    nodes_.insert_or_assign(Text(id), Node{});
    return (nodes_.end() - 1)->second;
}

std::vector<std::string> ComponentGraph::keys() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (const auto& [id, node] : nodes_) out.emplace_back(id);
    return out;
}

// Writes only the members that are present, so a member that was absent or null comes back absent
// from `from_json`, not as JSON null.
ordered_json Node::to_json() const {
    ordered_json out = ordered_json::object();
    auto text = [&](const char* key, const std::optional<Text>& v) {
        if (v) out[key] = std::string(*v);
    };
    text("name", name);
    text("component_type", component_type);
    text("node_type", node_type);
    text("relative_path", relative_path);
    text("source_code", source_code);
    text("language", language);
    if (depends_on) {
        ordered_json ids = ordered_json::array();
        for (const auto& d : *depends_on) ids.push_back(std::string(d));
        out["depends_on"] = std::move(ids);
    }
    if (parameters) out["parameters"] = parameters->value();
    if (base_classes) out["base_classes"] = base_classes->value();
    return out;
}

Node Node::from_json(const std::string& id, const ordered_json& v) {
    if (!v.is_object()) throw common::ValueError("component " + id + ": node must be an object");
    Node n;
    n.id = id;
    n.name = text_member(id, v, "name");
    n.component_type = text_member(id, v, "component_type");
    n.node_type = text_member(id, v, "node_type");
    n.relative_path = text_member(id, v, "relative_path");
    n.source_code = text_member(id, v, "source_code");
    n.language = text_member(id, v, "language");
    // Checked by hand rather than by `list_member`, because each id must be a string and is kept
    // as a Text, not as JSON text.
    if (auto deps = v.find("depends_on"); deps != v.end() && !deps->is_null()) {
        if (!deps->is_array())
            throw common::ValueError("component " + id + ": member \"depends_on\" must be a list");
        TextList ids;
        ids.reserve(deps->size());
        for (const auto& d : *deps) {
            if (!d.is_string())
                throw common::ValueError("component " + id + ": \"depends_on\" must hold component ids");
            ids.push_back(Text(d.get_ref<const std::string&>()));
        }
        n.depends_on = std::move(ids);
    }
    n.parameters = list_member(id, v, "parameters");
    n.base_classes = list_member(id, v, "base_classes");
    return n;
}

ComponentGraph graph_from_json(const ordered_json& value) {
    if (!value.is_object()) throw common::ValueError("a component graph must be a JSON object");
    ComponentGraph g;
    g.reserve(value.size());
    // `insert_or_assign` means that an id repeated in the object replaces the earlier node and
    // keeps its place.
    for (auto it = value.begin(); it != value.end(); ++it) g.insert_or_assign(it.key(), Node::from_json(it.key(), it.value()));
    return g;
}

ordered_json graph_to_json(const ComponentGraph& graph) {
    ordered_json out = ordered_json::object();
    for (const auto& [id, node] : graph) out[std::string(id)] = node.to_json();
    return out;
}

UsersIndex::UsersIndex(const ComponentGraph& graph) {
    // Every naming with the hash of the id it names, sorted by hash (graph
    // order kept among equal hashes). Hashing reads the graph in order; no id
    // is looked up, so no lookup waits on memory far away.
    struct Naming {
        size_t hash;
        uint32_t seq;
    };
    std::vector<Naming> order;
    // Counted first so that `order` is reserved once at its final size and never moves while it
    // fills.
    size_t namings = 0;
    for (const auto& [id, node] : graph)
        if (node.depends_on) namings += node.depends_on->size();
    common::memory::reserve_huge(order, namings);
    for (const auto& [id, node] : graph) {
        if (!node.depends_on) continue;
        for (const auto& dep : *node.depends_on)
            order.push_back({TextHash{}(dep), static_cast<uint32_t>(order.size())});
    }
    // By hash, graph order kept among equal hashes: a stable sort on the
    // hash alone. Least significant digit first, 16 bits at a time: four
    // passes over the namings in place of a comparison sort's twenty-odd,
    // which cost more than all the rest of the index.
    {
        std::vector<Naming> other;
        common::memory::reserve_huge(other, order.size());
        other.resize(order.size());
        std::vector<uint32_t> count(size_t{1} << 16);
        // Four 16-bit digits cover a 64-bit hash. Each pass scatters in the order it reads, so the
        // sort is stable. After an even number of swaps, the sorted namings end up in `order`.
        for (unsigned shift = 0; shift < 64; shift += 16) {
            std::fill(count.begin(), count.end(), 0u);
            for (const Naming& n : order) ++count[(n.hash >> shift) & 0xffff];
            uint32_t at = 0;
            // This turns the counts into starting slots. For example, counts {2, 0, 3} become {0,
            // 2, 2} while `at` reaches 5.
            for (uint32_t& c : count) at += std::exchange(c, at);
            for (const Naming& n : order) other[count[(n.hash >> shift) & 0xffff]++] = n;
            order.swap(other);
        }
    }
    // Each naming's place in that order; a second walk of the graph then
    // puts every naming there. Fresh memory costs more than the work on it,
    // so no copy of the namings in graph order is made on the way.
    std::vector<uint32_t> place;
    common::memory::reserve_huge(place, order.size());
    place.resize(order.size());
    common::memory::reserve_huge(hashes_, order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        hashes_.push_back(order[k].hash);
        // `place` maps a naming's graph-order index to its slot in the hash order.
        place[order[k].seq] = static_cast<uint32_t>(k);
    }
    // Frees the namings before the three index vectors are allocated, so both are never held at
    // once.
    std::vector<Naming>().swap(order);
    common::memory::reserve_huge(named_, place.size());
    common::memory::reserve_huge(users_, place.size());
    named_.resize(place.size());
    users_.resize(place.size());
    size_t seq = 0;
    // This walk visits the namings in the same order as the first one, so `seq` here matches the
    // `seq` each naming was given.
    for (const auto& [id, node] : graph) {
        if (!node.depends_on) continue;
        for (const auto& dep : *node.depends_on) {
            const uint32_t k = place[seq++];
            named_[k] = dep;
            users_[k] = id;
        }
    }
    detail::group_shared_hashes(hashes_, named_, users_);
}

namespace detail {

// A run whose entries all name the same id is left as it is. A mixed run is sorted stably by id,
// so graph order still holds within each id. For example, a run of one hash naming "a", "b", "a"
// becomes "a", "a", "b", with its users moved along.
void group_shared_hashes(const std::vector<size_t>& hashes, std::vector<std::string_view>& named,
                         std::vector<std::string_view>& users) {
    for (size_t lo = 0; lo < hashes.size();) {
        size_t hi = lo + 1;
        bool mixed = false;
        for (; hi < hashes.size() && hashes[hi] == hashes[lo]; ++hi) mixed = mixed || named[hi] != named[lo];
        if (mixed) {
            std::vector<std::pair<std::string_view, std::string_view>> run;
            for (size_t k = lo; k < hi; ++k) run.emplace_back(named[k], users[k]);
            std::stable_sort(run.begin(), run.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (size_t k = lo; k < hi; ++k) std::tie(named[k], users[k]) = run[k - lo];
        }
        lo = hi;
    }
}

}  // namespace detail

// Binary search over `hashes_` finds the run for the hash of `cid`; entries for other ids in that
// run are then skipped.
std::span<const std::string_view> UsersIndex::users_of(std::string_view cid) const {
    const auto [first, last] = std::equal_range(hashes_.begin(), hashes_.end(), TextHash{}(cid));
    size_t lo = static_cast<size_t>(first - hashes_.begin());
    size_t hi = static_cast<size_t>(last - hashes_.begin());
    while (lo < hi && named_[lo] != cid) ++lo;
    // An empty range gives an empty span. When the run's last entry names `cid`, the grouping
    // guarantees every entry from `lo` to `hi` names it.
    if (lo == hi || named_[hi - 1] == cid) return {users_.data() + lo, users_.data() + hi};
    size_t end = lo;
    while (end < hi && named_[end] == cid) ++end;
    return {users_.data() + lo, users_.data() + end};
}

}  // namespace lorewick::graph
