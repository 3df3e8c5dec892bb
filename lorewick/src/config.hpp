#pragma once
// The product's configuration: the constants naming the fixed files and
// layouts of a docs directory, and the configuration object.

#include <cstddef>
#include <optional>
#include <string>

namespace lorewick::config {

inline const std::string LAYOUT_HIERARCHICAL = "hierarchical";
inline const std::string LAYOUT_FLAT = "flat";
inline const std::string DEFAULT_LAYOUT = LAYOUT_HIERARCHICAL;
inline const std::string OVERVIEW_FILENAME = "overview.md";
inline const std::string MODULE_TREE_FILENAME = "module_tree.json";
// What one agent run's prompt may carry, system prompt included, in tokens
// (estimated at four bytes a token).
inline constexpr int DEFAULT_PROMPT_BUDGET_TOKENS = 24000;

struct Config {
    std::string provider = "claude-code";
    std::string main_model;
    std::string repo_path;
    int max_depth = 2;
    int max_token_per_leaf_module = 0;
    int prompt_budget_tokens = DEFAULT_PROMPT_BUDGET_TOKENS;
    std::optional<std::string> layout;
    std::string prompt_addition;
    std::string get_prompt_addition() const { return prompt_addition; }
};

// The prompt budget a run holds its prompts to, in tokens: the configured
// one, or the default where none (zero or less) is set.
inline std::size_t prompt_budget_tokens(const Config& config) {
    return static_cast<std::size_t>(config.prompt_budget_tokens > 0 ? config.prompt_budget_tokens
                                                                     : DEFAULT_PROMPT_BUDGET_TOKENS);
}

}  // namespace lorewick::config
