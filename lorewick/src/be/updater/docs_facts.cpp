/*
 * Reads a docs folder's module tree and metadata facts lazily into one State that copies share
 * through a shared_ptr, so the const accessors fill each cache on their first call and later calls
 * return it. read_left_out resolves the metadata's list of unowned ids against a graph, and
 * left_out caches that result per graph digest.
 */
#include "lorewick/src/be/updater/docs_facts.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/paths.hpp"
#include "lorewick/src/be/docs_metadata.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::updater::docs_facts {

LeftOut read_left_out(const std::vector<std::string>& listed, const graph::ComponentGraph& graph,
                      const Renames* renamed) {
    LeftOut out;
    // Dedup is keyed on the id after rename, so "a" listed twice, or "a" renamed to "c" beside a
    // listed "c", yields one entry. The views point into `listed` or the rename map, which outlive
    // the loop.
    std::unordered_set<std::string_view> seen;
    seen.reserve(listed.size());
    for (const auto& listed_id : listed) {
        const std::string* now = renamed ? renamed->find(listed_id) : nullptr;
        const std::string& cid = now ? *now : listed_id;
        // Duplicates are skipped before the graph check, so a missing id listed twice still adds
        // only one to dropped.
        if (!seen.insert(cid).second) continue;
        if (graph.contains(cid))
            out.ids.push_back(cid);
        else
            ++out.dropped;
    }
    return out;
}

struct DocsFacts::State {
    std::optional<module_tree::ModuleTree> tree;
    std::optional<docs_metadata::MetadataFile> metadata;
    // Outer optional marks whether the value was read; inner is the recorded digest or none.
    std::optional<std::optional<std::string>> documented;
    std::optional<std::string> layout;
    std::optional<std::vector<std::string>> left_unowned;
    // left_out() for the graph of this digest.
    std::optional<std::pair<std::string, LeftOut>> left_out;
};

DocsFacts::DocsFacts(const std::string& docs_dir)
    : path_(common::paths::abspath(docs_dir)), typed_(docs_dir), state_(std::make_shared<State>()) {}

const module_tree::ModuleTree& DocsFacts::tree() const {
    if (!state_->tree) state_->tree = pageplan::load_module_tree(typed_);
    return *state_->tree;
}

const DocsFacts::State& DocsFacts::metadata() const {
    if (!state_->metadata) {
        state_->metadata = docs_metadata::read_metadata(typed_);
        // The layout is taken in the same read, so recorded_layout needs no second pass over the
        // file.
        state_->layout = state_->metadata->recorded_layout();
    }
    return *state_;
}

const std::optional<std::string>& DocsFacts::documented_graph() const {
    if (!state_->documented) state_->documented = metadata().metadata->documented_graph();
    return *state_->documented;
}

const std::vector<std::string>& DocsFacts::left_unowned() const {
    if (!state_->left_unowned) state_->left_unowned = metadata().metadata->left_unowned();
    return *state_->left_unowned;
}

const LeftOut& DocsFacts::left_out(const graph::GraphFile& new_graph) const {
    static const LeftOut none;
    const std::vector<std::string>& listed = left_unowned();
    // An empty list returns the shared empty result without asking the graph for its digest.
    if (listed.empty()) return none;
    // One cached result, keyed by digest: asking with another graph recomputes and replaces it.
    if (state_->left_out && state_->left_out->first == new_graph.digest()) return state_->left_out->second;
    state_->left_out.emplace(new_graph.digest(), read_left_out(listed, new_graph.graph()));
    return state_->left_out->second;
}

const std::optional<std::string>& DocsFacts::recorded_layout() const { return metadata().layout; }

std::string DocsFacts::layout() const { return recorded_layout().value_or(config::LAYOUT_FLAT); }

void DocsFacts::check_recordable() const { metadata().metadata->recordable(); }

}  // namespace lorewick::updater::docs_facts
