#pragma once
// The documentation backend seen from the updater: the language-model backend
// interface, the reply of an update agent run and the dependency record an
// agent's tool server is built on.
//
// Every agent run is a blocking call. A failed run raises an ordinary error
// (a std::exception); a cancelled run raises common::Cancelled, which is no
// std::exception, so per-call handlers never swallow it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::backend {

using ModuleTree = common::ordered_json;

// Usage of one finished run, e.g. {"input_tokens": .., "output_tokens": ..,
// "cost_usd": ..}; the keys are the backend's.
using Usage = common::ordered_json;

// A run that the account's usage limit stopped. Every later run would stop
// the same way until the limit resets, so whoever drives many runs stops
// starting them: "usage limit reached: retry in 90 minutes".
class UsageLimitError : public common::Error {
public:
    explicit UsageLimitError(int64_t minutes);
    const char* kind() const noexcept override { return "UsageLimitError"; }
    // Minutes until the limit resets, as the agent program said (or the
    // usual wait when it named no time).
    int64_t minutes() const { return minutes_; }

private:
    int64_t minutes_;
};

// The reply of one update agent run.
struct AgentReply {
    std::string text;              // final result text; "" when there is none
    std::optional<Usage> usage;    // the same usage as the backend's last_usage
    double seconds = 0.0;          // wall-clock seconds of the run
    common::ordered_json meta = common::ordered_json::object();  // {"turns", "tool_calls"}

    common::ordered_json to_dict() const;
};

// What an agent's tool server is built on. `components`, `module_tree` and
// `config` are borrowed: the caller's own objects, which must outlive the run.
// The tree is the run's own, shared with its tool server: sub-modules that
// the agent records land in it, and the caller sees them.
struct LoreWickDeps {
    std::string absolute_docs_path;
    std::string absolute_repo_path;
    common::ordered_json registry = common::ordered_json::object();
    const graph::ComponentGraph* components = nullptr;
    std::vector<std::string> path_to_current_module;
    std::string current_module_name;
    ModuleTree* module_tree = nullptr;
    int max_depth = 0;
    int current_depth = 1;
    const config::Config* config = nullptr;
    std::string custom_instructions;
    // Absolute, normalised page paths the agent may write; none = no limit.
    std::optional<std::set<std::string>> allowed_write_paths;

    // True when the agent may write `path` (made absolute and normalised).
    bool may_write(const std::string& path) const;
};

class LLMBackend {
public:
    virtual ~LLMBackend() = default;

    // Has the module agent write the page of one module into `working_dir`,
    // working on the caller's `module_tree` in place: the sub-modules the run
    // records land in it (and in the docs folder's tree file). A module
    // whose page exists already is skipped, and last_usage stays as it was.
    virtual void run_module_agent_on(ModuleTree& module_tree, const std::string& module_name,
                                     const graph::ComponentGraph& components,
                                     const std::vector<std::string>& core_component_ids,
                                     const std::vector<std::string>& module_path, const std::string& working_dir) = 0;

    // Runs an update agent over the pages `deps` allows and returns its reply.
    virtual AgentReply run_update_agent(const std::string& system_prompt, const std::string& user_prompt,
                                        const LoreWickDeps& deps) = 0;

    // Usage of the last run that finished; unset before the first one.
    // Neither a skipped nor a failed run changes it.
    std::optional<Usage> last_usage;
};

// The usage map of a run in the record's form (a copy; null when absent).
common::ordered_json usage_to_dict(const std::optional<Usage>& usage);

}  // namespace lorewick::backend
