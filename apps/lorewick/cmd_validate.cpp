// lorewick validate DOCS: the module-tree ownership check on a named docs
// folder, with the report and the exit codes of the stand-alone claimaudit
// program, except that a missing tree is invalid input here with a hint for
// this command, and a tree file the other commands refuse is refused as they
// refuse it (exit 2).
#include <iostream>
#include <memory>
#include <string>

#include "apps/lorewick/command.hpp"
#include "common/files.hpp"
#include "lorewick/src/be/doc_generator.hpp"
#include "lorewick/src/docs_lock.hpp"
#include "lorewick/templates/docs/claimaudit.hpp"

namespace lorewick::app {
namespace {

int run_validate(const std::string& docs) {
    if (!common::files::is_dir(docs))
        throw UsageError("not a docs directory: " + docs + " (name the docs folder that holds " +
                         std::string(claimaudit::MODULE_TREE_FILENAME) + ")");
    // The tree is checked as a run left it, never half-saved by one still
    // going, and the report is written into the folder.
    const docs_lock::DocsLock lock(docs);
    // The tree is read as every command reads it, and refused in the same
    // words: a report would otherwise vouch for a tree no command takes.
    try {
        doc_generator::read_module_tree(docs);
    } catch (const doc_generator::NoModuleTree& e) {
        throw UsageError(std::string(e.what()) + "; name the docs folder that holds it");
    }
    common::files::remove_stale_temp_files(docs, true);
    return claimaudit::run(docs, std::cout, std::cerr);
}

const Register validate_command{Command{
    "validate",
    "Check that every component in DOCS/module_tree.json is owned by exactly one module; writes "
    "DOCS/validation_results/module_tree_ownership.md (exit 0 = no issues, 1 = issues found, 2 = missing/invalid "
    "input)",
    [](CLI::App& app) -> std::function<int()> {
        auto docs = std::make_shared<std::string>();
        app.add_option("DOCS", *docs, "docs folder holding module_tree.json")->required();
        return [docs] { return run_validate(*docs); };
    }}};

}  // namespace
}  // namespace lorewick::app
