/*
 * Plays queued steps in place of agents. Each override records a Call of what it was asked and
 * takes the front Step of its queue, or an empty Step when the queue is empty. It then writes or
 * removes pages in the docs folder through apply, runs the step's fail hook and sets last_usage.
 * The module call skips a page that already exists, and the update call notes every written path
 * that its dependency record does not allow.
 */
#include "tests/support/scripted_backend.hpp"

#include "common/files.hpp"
#include "common/paths.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/file_manager.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"

namespace lorewick::updater::scripted {

namespace files = common::files;
namespace paths = common::paths;

// A fail hook that aborts the call as a cancellation.
std::function<void()> cancel() {
    return [] { throw common::Cancelled{}; };
}

common::ordered_json ScriptedBackend::default_usage() {
    common::ordered_json u = common::ordered_json::object();
    u["input_tokens"] = 1000;
    u["output_tokens"] = 200;
    u["cost_usd"] = 0.01;
    return u;
}

std::vector<std::string> ScriptedBackend::apply(const Step& step, const std::string& docs_dir) {
    std::vector<std::string> written;
    auto write = [&](const std::string& path, const std::string& text) {
        files::make_dirs(paths::dirname(path));
        files::write_atomic(path, text);
        written.push_back(path);
    };
    // Parent folders are made first, and each path written is recorded for the caller.
    for (const auto& [stem, text] : step.write_pages) write(pagestore::page_path(docs_dir, stem), text);
    for (const auto& [rel, text] : step.write_files) {
        std::string path = paths::abspath(paths::join(docs_dir, rel));
        // abspath resolves "..", so a path such as "../x" that lands outside the docs throws
        // before it is written. Pages of the same step are already written by then.
        if (!paths::is_within(docs_dir, path)) throw common::ValueError("scripted write outside the docs: " + rel);
        write(path, text);
    }
    for (const auto& stem : step.remove_pages) {
        std::string path = pagestore::page_path(docs_dir, stem);
        pagestore::remove_page(docs_dir, stem);
        // Removed pages are returned too, so the update call checks them against its write set and
        // counts them as tool calls.
        written.push_back(path);
    }
    return written;
}

void ScriptedBackend::run_module_agent_on(backend::ModuleTree& tree, const std::string& module_name,
                                          const graph::ComponentGraph&,
                                          const std::vector<std::string>& core_component_ids,
                                          const std::vector<std::string>& module_path,
                                          const std::string& working_dir) {
    Call call;
    call.kind = "module";
    call.module_name = module_name;
    call.core_component_ids = core_component_ids;
    call.module_path = module_path;
    call.working_dir = working_dir;
    // The tree is copied before any step changes it, so the Call shows what the run was handed.
    call.tree = tree;
    // As the real backend does, the run of the empty path writes the
    // overview page, whatever the run is named.
    const std::string stem = module_path.empty() ? pageplan::OVERVIEW_STEM() : module_name;
    // A skipped call consumes no step from the queue.
    if (pagestore::page_exists(working_dir, stem)) {
        call.skipped = true;
        calls.push_back(std::move(call));
        return;
    }
    Step step;
    if (!module_steps.empty()) {
        step = std::move(module_steps.front());
        module_steps.pop_front();
    }
    // The call is recorded before the writes and the fail hook, so a failing call still appears in
    // `calls`.
    calls.push_back(call);
    if (step.write_pages.empty() && !step.no_page)
        step.write_pages.emplace_back(stem, "# " + module_name + "\n\nWhat the module does.\n");
    apply(step, working_dir);
    if (step.record_tree) {
        // The recorded tree replaces the caller's tree and is saved under the docs folder.
        tree = *step.record_tree;
        file_manager::save_json(tree, paths::join(working_dir, config::MODULE_TREE_FILENAME));
    }
    // The hook runs after the writes, so a failed call leaves its files in place. When the hook
    // throws, last_usage keeps its previous value.
    if (step.fail) step.fail();
    last_usage = step.usage ? *step.usage : default_usage();
}

backend::AgentReply ScriptedBackend::run_update_agent(const std::string& system_prompt, const std::string& user_prompt,
                                                      const backend::LoreWickDeps& deps) {
    Call call;
    call.kind = "update";
    call.system_prompt = system_prompt;
    call.user_prompt = user_prompt;
    call.docs_path = deps.absolute_docs_path;
    call.current_module_name = deps.current_module_name;
    call.path_to_current_module = deps.path_to_current_module;
    call.allowed_write_paths = deps.allowed_write_paths;
    Step step;
    if (!update_steps.empty()) {
        step = std::move(update_steps.front());
        update_steps.pop_front();
    }
    auto written = apply(step, deps.absolute_docs_path);
    for (const auto& path : written)
        if (!deps.may_write(path)) call.outside_write_set.push_back(path);
    calls.push_back(std::move(call));
    if (step.fail) step.fail();
    last_usage = step.usage ? *step.usage : default_usage();
    backend::AgentReply reply;
    reply.text = step.reply;
    reply.usage = last_usage;
    reply.meta["turns"] = 1;
    // Every path written or removed counts as one tool call.
    reply.meta["tool_calls"] = written.size();
    return reply;
}

}  // namespace lorewick::updater::scripted
