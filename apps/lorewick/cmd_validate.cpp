// lorewick validate DOCS: the module-tree ownership check on a named docs
// folder, with the same report, messages and exit codes as the stand-alone
// claimaudit program.
#include <iostream>
#include <memory>
#include <string>

#include "apps/lorewick/command.hpp"
#include "lorewick/templates/docs/claimaudit.hpp"

namespace lorewick::app {
namespace {

const Register reg{Command{
    "validate",
    "Check that every component in DOCS/module_tree.json is owned by exactly one module; writes "
    "DOCS/validation_results/module_tree_ownership.md (exit 0 = no issues, 1 = issues found, 2 = missing/invalid "
    "input)",
    [](CLI::App& app) -> std::function<int()> {
        auto docs = std::make_shared<std::string>();
        app.add_option("DOCS", *docs, "docs folder holding module_tree.json")->required();
        return [docs] { return lorewick::claimaudit::run(*docs, std::cout, std::cerr); };
    }}};

}  // namespace
}  // namespace lorewick::app
