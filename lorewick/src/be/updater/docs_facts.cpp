#include "lorewick/src/be/updater/docs_facts.hpp"

#include "common/paths.hpp"
#include "lorewick/src/be/docs_metadata.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::updater::docs_facts {

struct DocsFacts::State {
    std::optional<module_tree::ModuleTree> tree;
    std::optional<docs_metadata::MetadataFile> metadata;
    std::optional<std::optional<std::string>> documented;
    std::optional<std::string> layout;
    std::optional<std::vector<std::string>> left_unowned;
};

DocsFacts::DocsFacts(const std::string& docs_dir)
    : path_(common::paths::abspath(docs_dir)), state_(std::make_shared<State>()) {}

const module_tree::ModuleTree& DocsFacts::tree() const {
    if (!state_->tree) state_->tree = pageplan::load_module_tree(path_);
    return *state_->tree;
}

const DocsFacts::State& DocsFacts::metadata() const {
    if (!state_->metadata) {
        state_->metadata = docs_metadata::read_metadata(path_);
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

const std::optional<std::string>& DocsFacts::recorded_layout() const { return metadata().layout; }

std::string DocsFacts::layout() const { return recorded_layout().value_or(config::LAYOUT_FLAT); }

void DocsFacts::check_recordable() const { metadata().metadata->recordable(); }

}  // namespace lorewick::updater::docs_facts
