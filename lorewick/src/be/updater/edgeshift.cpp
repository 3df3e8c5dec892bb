#include "lorewick/src/be/updater/edgeshift.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "common/log.hpp"
#include "common/text.hpp"

namespace lorewick::updater::edgeshift {

namespace {

const common::log::Logger logger{"lorewick.src.be.updater.edgeshift"};

// A node's dependencies, sorted, each once.
std::vector<std::string_view> dep_set(const Node& node) {
    std::vector<std::string_view> out;
    if (!node.depends_on) return out;
    out.assign(node.depends_on->begin(), node.depends_on->end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The unified diff of two bodies, cut to the option's token budget.
std::string bounded_diff(const Node* o, const Node* n, const std::string& label, const UpdateOptions& opts) {
    return truncate_to_tokens(unified_body_diff(o, n, label), opts.max_diff_tokens);
}

// An id both graphs hold, with its two nodes.
struct KeptId {
    std::string_view id;
    const Node* old_node;
    const Node* new_node;
};

// Eight bytes of an id from `from` on, big-endian, zero-padded: as numbers
// they order as the bytes do.
uint64_t word_at(std::string_view id, size_t from) {
    uint64_t out = 0;
    for (size_t i = from; i < from + 8; ++i)
        out = (out << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
    return out;
}

// The places of `ids` in byte order of the ids. The first sixteen bytes,
// as two numbers, decide most comparisons.
std::vector<uint32_t> byte_order(const std::vector<std::string_view>& ids) {
    struct Key {
        uint64_t first, second;
        uint32_t place;
    };
    std::vector<Key> keys;
    keys.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        keys.push_back({word_at(ids[i], 0), word_at(ids[i], 8), static_cast<uint32_t>(i)});
    std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
        if (x.first != y.first) return x.first < y.first;
        if (x.second != y.second) return x.second < y.second;
        return ids[x.place] < ids[y.place];
    });
    std::vector<uint32_t> out;
    out.reserve(keys.size());
    for (const Key& k : keys) out.push_back(k.place);
    return out;
}

// Fills an empty id set from unsorted ids: sorted first, each insertion
// then lands at the end.
void fill_sorted(IdSet& set, std::vector<std::string_view> ids) {
    std::sort(ids.begin(), ids.end());
    for (const std::string_view id : ids) set.emplace_hint(set.end(), id);
}

// Joins the graphs on their ids: fills `added` and `deleted` and hands each
// id both hold to `on_kept`, in the new graph's order. The ids both hold are
// not kept in a list of their own: fresh memory costs more than the join.
template <typename OnKept>
void join_ids(const ComponentGraph& old_graph, const ComponentGraph& new_graph, EdgeShift& out, OnKept on_kept) {
    std::vector<std::string_view> added;
    std::vector<char> kept(old_graph.size(), 0);
    // Successive graph files mostly list their ids in the same order: the
    // old graph's id after the one last found is tried before its index,
    // one comparison in memory read in order instead of a hash lookup.
    size_t next = 0;
    for (const auto& [id, node] : new_graph) {
        const bool in_order = next < old_graph.size() && old_graph.item(next).first == id;
        const size_t at = in_order ? next : old_graph.position_of(id);
        if (at == ComponentGraph::no_position) {
            added.push_back(id);
            continue;
        }
        next = at + 1;
        kept[at] = 1;
        on_kept(KeptId{id, &old_graph.item(at).second, &node});
    }
    std::vector<std::string_view> deleted;
    for (size_t i = 0; i < old_graph.size(); ++i)
        if (!kept[i]) deleted.push_back(old_graph.item(i).first);
    fill_sorted(out.added, std::move(added));
    fill_sorted(out.deleted, std::move(deleted));
}

// The dependencies a node gained and lost, when its set of them changed.
struct EdgeChange {
    bool changed = false;
    std::vector<std::string_view> added, removed;  // views of the graphs' ids
};

EdgeChange edge_change(const Node& o, const Node& n) {
    EdgeChange out;
    // The same list in the same order is the same set.
    if (o.depends_on == n.depends_on) return out;
    const std::vector<std::string_view> od = dep_set(o), nd = dep_set(n);
    if (od == nd) return out;
    out.changed = true;
    std::set_difference(nd.begin(), nd.end(), od.begin(), od.end(), std::back_inserter(out.added));
    std::set_difference(od.begin(), od.end(), nd.begin(), nd.end(), std::back_inserter(out.removed));
    return out;
}

// What changed of an id both graphs hold.
struct InPlaceChange {
    KeptId kept;
    bool signature = false;
    bool body = false;
    EdgeChange edges;
};

// The records of one diff: made only when the diff is to carry them (they
// hold the signatures and source diffs, the costly part).
class Recorder {
public:
    Recorder(const UpdateOptions& opts, bool enabled) : opts_(opts), enabled_(enabled) {}

    bool enabled() const { return enabled_; }
    bool signatures_differ(const Node& o, const Node& n) { return signatures_.differ(o, n); }

    ChangeRecord in_place(const InPlaceChange& change, const std::string& id, const std::string& change_class) {
        const Node& o = *change.kept.old_node;
        const Node& n = *change.kept.new_node;
        ChangeRecord rec(id, change_class);
        rec.old_id = id;
        rec.new_id = id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.old_signature = signatures_.of(o);
        rec.new_signature = signatures_.of(n);
        rec.signature_changed = change.signature;
        rec.edges_added.assign(change.edges.added.begin(), change.edges.added.end());
        rec.edges_removed.assign(change.edges.removed.begin(), change.edges.removed.end());
        if (change.body) rec.diff = bounded_diff(&o, &n, id, opts_);
        return rec;
    }

    ChangeRecord rename(const std::string& old_id, const Node& o, const std::string& new_id, const Node& n,
                        double sim, bool sig_changed) {
        ChangeRecord rec(new_id, CLASS_RENAMED);
        rec.old_id = old_id;
        rec.new_id = new_id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.old_signature = signatures_.of(o);
        rec.new_signature = signatures_.of(n);
        rec.similarity = common::round_half_even(sim, 4);
        rec.signature_changed = sig_changed;
        if (!detail::same_body(o, n)) rec.diff = bounded_diff(&o, &n, new_id, opts_);
        return rec;
    }

    ChangeRecord added(const std::string& id, const Node& n) {
        ChangeRecord rec(id, CLASS_ADDED);
        rec.new_id = id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.new_signature = signatures_.of(n);
        rec.diff = bounded_diff(nullptr, &n, id, opts_);
        return rec;
    }

    ChangeRecord deleted(const std::string& id, const Node& o) {
        ChangeRecord rec(id, CLASS_DELETED);
        rec.old_id = id;
        rec.relative_path = o.relative_path;
        rec.component_type = o.component_type;
        rec.old_signature = signatures_.of(o);
        rec.diff = bounded_diff(&o, nullptr, id, opts_);
        return rec;
    }

private:
    const UpdateOptions& opts_;
    const bool enabled_;
    detail::Signatures signatures_;
};

// Joins the graphs (filling `added` and `deleted`) and returns the ids both
// graphs hold that changed, ascending.
std::vector<InPlaceChange> changes_in_place(const ComponentGraph& old_graph, const ComponentGraph& new_graph,
                                            Recorder& recorder, EdgeShift& out_sets) {
    std::vector<InPlaceChange> found;
    std::vector<std::string_view> ids;
    join_ids(old_graph, new_graph, out_sets, [&](const KeptId& kept) {
        const Node& o = *kept.old_node;
        const Node& n = *kept.new_node;
        const bool sig_changed = recorder.signatures_differ(o, n);
        const bool body_changed = !detail::same_body(o, n);
        EdgeChange edges = edge_change(o, n);
        if (!sig_changed && !body_changed && !edges.changed) return;
        found.push_back({kept, sig_changed, body_changed, std::move(edges)});
        ids.push_back(kept.id);
    });
    std::vector<InPlaceChange> out;
    out.reserve(found.size());
    for (const uint32_t place : byte_order(ids)) out.push_back(std::move(found[place]));
    return out;
}

// An id both graphs hold changed its interface, else its body, else only
// its dependencies; the record carries what changed.
void record_changes_in_place(std::vector<InPlaceChange> changes, Recorder& recorder, EdgeShift& out) {
    for (InPlaceChange& change : changes) {
        const std::string id(change.kept.id);
        // The ids come in ascending order, so each set grows at its end.
        IdSet& set = change.signature ? out.interface : change.body ? out.body : out.edge;
        set.emplace_hint(set.end(), id);
        if (!recorder.enabled()) continue;
        const std::string& change_class = change.signature ? CLASS_IFACE : change.body ? CLASS_BODY : CLASS_EDGE;
        out.records.insert_or_assign(id, recorder.in_place(change, id, change_class));
    }
}

// A deleted and an added id whose bodies pair become one rename, filed
// under the new id (an interface change too when the signature changed).
void record_renames(const ComponentGraph& old_graph, const ComponentGraph& new_graph, double tau_ren,
                    Recorder& recorder, EdgeShift& out) {
    const std::vector<RenamePair> pairs = detail::pair_renames(out.deleted, out.added, old_graph, new_graph, tau_ren);
    std::unordered_set<std::string_view> paired_old, paired_new;
    paired_old.reserve(pairs.size());
    paired_new.reserve(pairs.size());
    for (const auto& [old_id, new_id, sim] : pairs) {
        paired_old.insert(old_id);
        paired_new.insert(new_id);
        out.renamed.insert_or_assign(old_id, new_id);
        const Node& o = old_graph.at(old_id);
        const Node& n = new_graph.at(new_id);
        const bool sig_changed = recorder.signatures_differ(o, n);
        if (recorder.enabled())
            out.records.insert_or_assign(new_id, recorder.rename(old_id, o, new_id, n, sim, sig_changed));
        if (sig_changed) out.interface.insert(new_id);
    }
    // The paired ids leave the added and deleted sets in one pass each.
    std::erase_if(out.deleted, [&](const std::string& id) { return paired_old.count(id) > 0; });
    std::erase_if(out.added, [&](const std::string& id) { return paired_new.count(id) > 0; });
}

// The ids left added or deleted after the renames, each with its body as
// the diff.
void record_added_and_deleted(const ComponentGraph& old_graph, const ComponentGraph& new_graph, Recorder& recorder,
                              EdgeShift& out) {
    if (!recorder.enabled()) return;
    for (const auto& id : out.added) out.records.insert_or_assign(id, recorder.added(id, new_graph.at(id)));
    for (const auto& id : out.deleted) out.records.insert_or_assign(id, recorder.deleted(id, old_graph.at(id)));
}

}  // namespace

EdgeShift diff_graphs(const ComponentGraph& old_graph, const ComponentGraph& new_graph,
                      const std::optional<UpdateOptions>& opts_in, DiffScope scope) {
    const UpdateOptions opts = opts_in.value_or(UpdateOptions{});
    EdgeShift out;
    Recorder recorder(opts, scope == DiffScope::with_records);
    std::vector<InPlaceChange> changes = changes_in_place(old_graph, new_graph, recorder, out);
    // Every change has one record; reserved, the records are never moved.
    if (recorder.enabled()) out.records.reserve(changes.size() + out.added.size() + out.deleted.size());
    record_changes_in_place(std::move(changes), recorder, out);
    record_renames(old_graph, new_graph, opts.tau_ren, recorder, out);
    record_added_and_deleted(old_graph, new_graph, recorder, out);
    logger->info("Graph diff: {}", detail::counts_repr(out.counts()));
    return out;
}

}  // namespace lorewick::updater::edgeshift
