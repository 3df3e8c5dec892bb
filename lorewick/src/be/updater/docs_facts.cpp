#include "lorewick/src/be/updater/docs_facts.hpp"

#include "common/paths.hpp"
#include "lorewick/src/be/docs_metadata.hpp"
#include "lorewick/src/be/pageplan.hpp"

namespace lorewick::updater::docs_facts {

struct DocsFacts::State {
    std::optional<module_tree::ModuleTree> tree;
    std::optional<std::optional<std::string>> documented;
};

DocsFacts::DocsFacts(const std::string& docs_dir)
    : path_(common::paths::abspath(docs_dir)), state_(std::make_shared<State>()) {}

const module_tree::ModuleTree& DocsFacts::tree() const {
    if (!state_->tree) state_->tree = pageplan::load_module_tree(path_);
    return *state_->tree;
}

const std::optional<std::string>& DocsFacts::documented_graph() const {
    if (!state_->documented) state_->documented = docs_metadata::documented_graph(path_);
    return *state_->documented;
}

}  // namespace lorewick::updater::docs_facts
