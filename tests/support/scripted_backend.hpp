#pragma once
// A documentation backend that plays a script instead of running agents: each
// call takes the next step of its queue, writes, edits or removes pages of the
// docs directory as a real agent would, then replies or fails. Only the
// tests use it, so it lives with their support code.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "lorewick/src/be/backend.hpp"

namespace lorewick::updater::scripted {

struct Step {
    // Pages written, by stem, at the page store's path for the stem.
    std::vector<std::pair<std::string, std::string>> write_pages;
    // Files written by docs-relative path (e.g. a page in another folder).
    std::vector<std::pair<std::string, std::string>> write_files;
    // Pages removed, by stem.
    std::vector<std::string> remove_pages;
    // Update agent: the reply text.
    std::string reply;
    // Usage of the run; a default usage when none.
    std::optional<common::ordered_json> usage;
    // Module agent: write no page of its own (by default the module's page is
    // written when the step writes no pages).
    bool no_page = false;
    // Module agent: the module tree the run records (in the tree it was
    // handed and in the docs folder), as a module agent that delegates to
    // sub-modules does.
    std::optional<common::ordered_json> record_tree;
    // Called after the writes; throws to make the call fail.
    std::function<void()> fail;
};

// A failure of the given kind, e.g. fail_with<common::RuntimeError>("boom").
template <typename E>
std::function<void()> fail_with(std::string message) {
    return [message = std::move(message)] { throw E(message); };
}
std::function<void()> cancel();

// What one call was asked.
struct Call {
    std::string kind;  // "module" or "update"
    // Module agent.
    std::string module_name;
    std::vector<std::string> core_component_ids;
    std::vector<std::string> module_path;
    std::string working_dir;
    bool skipped = false;  // the page existed, no agent ran
    common::ordered_json tree;  // the module tree the run was handed
    // Update agent.
    std::string system_prompt;
    std::string user_prompt;
    std::string docs_path;
    std::string current_module_name;
    std::vector<std::string> path_to_current_module;
    std::optional<std::set<std::string>> allowed_write_paths;
    // Absolute paths the step wrote that the dependency record does not allow.
    std::vector<std::string> outside_write_set;
};

class ScriptedBackend : public backend::LLMBackend {
public:
    // Steps for the module agent and for the update agent, taken in order.
    // When a queue is empty a default step is played.
    std::deque<Step> module_steps;
    std::deque<Step> update_steps;
    std::vector<Call> calls;

    void run_module_agent_on(backend::ModuleTree& module_tree, const std::string& module_name,
                             const graph::ComponentGraph& components, const std::vector<std::string>& core_component_ids,
                             const std::vector<std::string>& module_path, const std::string& working_dir) override;
    backend::AgentReply run_update_agent(const std::string& system_prompt, const std::string& user_prompt,
                                         const backend::LoreWickDeps& deps) override;

    static common::ordered_json default_usage();

private:
    // Applies the writes of a step; returns the paths written.
    std::vector<std::string> apply(const Step& step, const std::string& docs_dir);
};

}  // namespace lorewick::updater::scripted
