// lorewick validate DOCS: the module-tree ownership check on a named docs
// folder, with the report and the exit codes of the stand-alone claimaudit
// program, except that a missing tree is invalid input here with a hint for
// this command, and a tree file the other commands refuse is refused as they
// refuse it (exit 2).
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "apps/lorewick/command.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/doc_generator.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/docs_lock.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/templates/docs/claimaudit.hpp"
#include "lorewick/templates/docs/claimaudit_json.hpp"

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
    std::string text;
    try {
        text = doc_generator::read_module_tree_text(docs);
    } catch (const doc_generator::NoModuleTree& e) {
        throw UsageError(std::string(e.what()) + "; name the docs folder that holds it");
    }
    // Its JSON is read once, by the ownership check's reader, under the
    // nesting limit of every command's. Where that reading could differ from
    // theirs, or the tree is one they refuse, their reader reads the text too
    // and words the refusal.
    static_assert(claimaudit::MAX_JSON_DEPTH == module_tree::MAX_JSON_DEPTH);
    std::optional<claimaudit::json::Document> tree;
    try {
        tree = claimaudit::json::Document::parse(text, module_tree::MAX_JSON_DEPTH);
    } catch (const common::ValueError&) {
        // The reader that words it is asked below.
    }
    if (!tree || !claimaudit::every_command_takes(*tree))
        module_tree::parse_module_tree(text, common::paths::join(docs, config::MODULE_TREE_FILENAME));
    text = std::string();  // the tree keeps a copy of its own
    common::files::remove_stale_temp_files(docs, true);
    // A tree the check's reader refused is read again by the check, which
    // says why in its own words.
    if (!tree) return claimaudit::run(docs, std::cout, std::cerr);
    return claimaudit::run(docs, std::move(*tree), std::cout, std::cerr);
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
