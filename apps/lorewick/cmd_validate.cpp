// lorewick validate DOCS: the module-tree ownership check on a named docs
// folder, with the report and the exit codes of the stand-alone claimaudit
// program, except that a tree that cannot be read (missing, unreadable, not
// UTF-8) is invalid input here, exit 2, with a hint for this command.
#include <iostream>
#include <memory>
#include <string>

#include "apps/lorewick/command.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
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
    const std::string tree = common::paths::join(docs, claimaudit::MODULE_TREE_FILENAME);
    if (!common::files::is_file(tree))
        throw UsageError("no module tree in " + docs + " (" + std::string(claimaudit::MODULE_TREE_FILENAME) +
                         "); name the docs folder that holds it");
    std::string text;
    try {
        text = common::files::read_capped(tree, claimaudit::MAX_TREE_FILE_BYTES);
    } catch (const common::Error& e) {  // unreadable, or refused unread
        throw UsageError(std::string("cannot read ") + tree + ": " + e.what());
    }
    if (!common::valid_utf8(text)) throw UsageError("cannot read " + tree + ": not UTF-8 text");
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
