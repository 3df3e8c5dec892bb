/*
 * Runs documentation agents through kro's claude-code or codex providers and accounts for what
 * they cost. A module call goes run_module_agent or run_module_agent_on, then module_call, which
 * resets the per-call state, runs the work on a worker thread and gathers the finished runs. The
 * work then goes through _run_module_agent_sync, which loads the tree file when none is given,
 * into _run_module_agent_on, which skips a module whose page exists, builds prompts and a
 * KroToolKit, runs runner_ inside the run folder and saves the tree when the kit changed it. The
 * kit gets this bridge, so a nested sub-module run started from a tool appends to the same runs_
 * list and usage limit, both guarded by runs_mutex_. Update runs follow a shorter path with a kit
 * that cannot touch the tree, and complete is a one-shot call without tools.
 */
#include "lorewick/src/be/krobridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/providers/claude_code.hpp"
#include "kro/providers/codex.hpp"
#include "kro/providers/usage_limit.hpp"
#include "lorewick/src/be/cluster_modules.hpp"
#include "lorewick/src/be/kro_toolkit.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/be/utils.hpp"
#include "lorewick/src/file_manager.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::krobridge {

namespace {

const common::log::Logger logger{LOGGER_NAME};

// Linear search over a small table; returns a pointer into the table, or nullptr when the key is
// absent. The tables passed here are function-local statics, so the pointer stays valid.
const std::string* lookup(const std::vector<std::pair<std::string, std::string>>& table, const std::string& key) {
    for (const auto& [k, v] : table)
        if (k == key) return &v;
    return nullptr;
}

// Seconds since the epoch as a double; only differences of two calls are used, for reply.seconds.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A failing chdir becomes the error common::raise_os_error builds from errno, naming the folder.
void change_dir(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0) common::raise_os_error(errno, dir);
}

// Runs `body` with the process's working directory at `dir`, back at
// `before` on every way out. A failed change back replaces the run's
// outcome, naming the run's own error when there was one.
template <typename F>
auto in_folder(const std::string& dir, const std::string& before, F&& body) -> decltype(body()) {
    // Entering happens before the try: if it fails, the directory never changed and there is
    // nothing to restore.
    change_dir(dir);
    try {
        auto result = body();
        change_dir(before);
        return result;
    } catch (const std::exception& run_error) {
        try {
            change_dir(before);
        } catch (const std::exception& back) {
            // Both failed: the OSError carries the restore error and the run's own message, so
            // neither is lost.
            throw common::OSError(std::string(back.what()) + " (while handling: " + run_error.what() + ")");
        }
        // Restored: the run's original exception travels on unchanged.
        throw;
    } catch (...) {
        // For non-std exceptions a failed restore is swallowed so the original exception still
        // propagates.
        try {
            change_dir(before);
        } catch (const std::exception&) {
        }
        throw;
    }
}

// Runs `body` on a worker thread and waits for it: its result, or its
// exception (an interruption included) unchanged.
template <typename F>
auto on_worker(F&& body) -> decltype(body()) {
    // An optional, so the result type needs no default constructor; it is filled only when body
    // returns.
    std::optional<decltype(body())> result;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            result.emplace(body());
        } catch (...) {
            error = std::current_exception();
        }
    });
    // join comes before any read of result or error, and keeps the captured body and state alive
    // for the thread's whole life.
    worker.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

backend::Usage usage_of(const kro::models::Trajectory& traj) { return traj.total_usage().to_dict(); }

// Spells booleans as "True"/"False" in the delegation log line.
std::string py_bool(bool v) { return v ? "True" : "False"; }

// The pages of the children of the module at `module_path` (of the
// top-level modules for the overview), in tree order, each at its own place
// in `layout` and read only when it lies in the docs folder; none when the
// module has no children. A missing page is left out: a page of a child's
// name elsewhere (a hand-written page at the root) is not the child's.
std::optional<prompt_template::ChildPages> child_pages(const std::string& docs_dir, const ModuleTree& tree,
                                                       const std::vector<std::string>& module_path,
                                                       const std::string& layout, std::size_t cap_bytes) {
    // An empty path means the tree root itself holds the top-level modules; e.g. path {"core"}
    // looks up node_at(tree, {"core"}) and takes its "children" object.
    const ModuleTree* children = module_path.empty() ? &tree : nullptr;
    if (!module_path.empty()) {
        const ModuleTree* node = module_tree::node_at(tree, module_path);
        if (node && node->is_object() && node->contains("children")) children = &(*node)["children"];
    }
    // nullopt only when there are no children at all; children without a readable page give an
    // empty list, and callers tell the two apart to pick the parent prompt.
    if (!children || !children->is_object() || children->empty()) return std::nullopt;
    const common::files::RealFolder docs(docs_dir);
    prompt_template::ChildPages pages;
    for (auto it = children->begin(); it != children->end(); ++it) {
        // A key that is not one safe path component is skipped, so a child name cannot steer the
        // page path out of the docs folder.
        if (!common::paths::is_safe_component(it.key())) continue;
        std::vector<std::string> path = module_path;
        path.push_back(it.key());
        const std::string full = common::paths::join(docs_dir, pageplan::module_doc_relpath(path, layout));
        // The page must be a regular file and lie inside the docs folder as RealFolder judges it.
        if (!common::files::is_file(full) || !docs.contains(full)) continue;
        std::string text;
        try {
            text = pageplan::read_page_text(full);
        } catch (const std::exception&) {
            continue;  // an unreadable page, or one no reader takes, is shown as missing
        }
        // No prompt shows more of a page than the whole budget.
        if (text.size() > cap_bytes) text = common::sanitize_utf8(std::string_view(text).substr(0, cap_bytes));
        pages.emplace_back(it.key(), std::move(text));
    }
    return pages;
}

}  // namespace

namespace detail {

// Maps the configured provider name to kro's provider name; the order here is the order
// configured_providers returns.
const std::vector<std::pair<std::string, std::string>>& KRO_PROVIDER_MAP() {
    static const std::vector<std::pair<std::string, std::string>> map = {{"claude-code", "claude_code"},
                                                                         {"codex", "codex"}};
    return map;
}

// Same keys as KRO_PROVIDER_MAP; the constructor dereferences its lookup without a check and
// relies on that.
const std::vector<std::pair<std::string, std::string>>& CLI_BINARY() {
    static const std::vector<std::pair<std::string, std::string>> map = {{"claude-code", "claude"},
                                                                         {"codex", "codex"}};
    return map;
}

ToolGroup AGENT_TOOL_GROUP() { return ToolGroup::READER | ToolGroup::PARALLEL; }

// Unknown provider: ValueError listing every known name, repr'd and sorted, so the message is
// stable.
std::string _resolve_kro_provider(const std::string& provider) {
    if (const std::string* name = lookup(KRO_PROVIDER_MAP(), provider)) return *name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : KRO_PROVIDER_MAP()) keys.push_back(common::repr(k));
    std::sort(keys.begin(), keys.end());
    std::string listed = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) listed += (i ? ", " : "") + keys[i];
    throw common::ValueError("Unsupported kro provider " + common::repr(provider) + ". Expected one of: " + listed +
                             "]");
}

ToolGroup _agent_tool_group_for_provider(const std::string& provider) {
    // Codex module runs also get the EXEC group on top of READER and PARALLEL.
    if (provider == "codex") return AGENT_TOOL_GROUP() | ToolGroup::EXEC;
    return AGENT_TOOL_GROUP();
}

ToolGroup _update_tool_group_for_provider(const std::string& provider) {
    // Clears the PARALLEL bit: an update run gets READER for claude-code and READER plus EXEC for
    // codex.
    return ToolGroup{_agent_tool_group_for_provider(provider).bits & ~ToolGroup::PARALLEL.bits};
}

}  // namespace detail

std::vector<std::string> configured_providers() {
    std::vector<std::string> out;
    for (const auto& [name, library_name] : detail::KRO_PROVIDER_MAP()) out.push_back(name);
    return out;
}

// An unknown provider throws from _resolve_kro_provider before any size check.
void check_prompt_budget(const std::string& provider, std::size_t budget_tokens) {
    const std::string kro_provider = detail::_resolve_kro_provider(provider);
    const std::size_t bytes = budget_tokens * prompt_budget::BYTES_PER_TOKEN;
    // A character takes at least a byte: a prompt of `bytes` bytes may hold
    // as many characters.
    const auto [limit, program] = kro_provider == "codex"
                                      ? std::pair{kro::providers::codex::MAX_INPUT_CHARS, "codex"}
                                      : std::pair{kro::providers::claude_code::MAX_PIPED_INPUT_CHARS, "claude"};
    // The check is inclusive: a budget whose byte count equals the program's character limit
    // passes; one byte more throws.
    if (bytes <= limit) return;
    throw common::ValueError("a budget of " + std::to_string(budget_tokens) + " tokens lets a prompt carry about " +
                             std::to_string(bytes) + " bytes (" + std::to_string(prompt_budget::BYTES_PER_TOKEN) +
                             " a token), more than " + program + " takes on standard input (" +
                             std::to_string(limit) + " characters)");
}

// Builds an agent from the options and returns the trajectory of one completion, called the same
// way runner_ is.
kro::models::Trajectory run_kro_agent(const kro::agent::AgentOptions& options, const std::string& prompt) {
    kro::agent::Agent agent(options);
    return agent.completion(prompt);
}

// ---- construction ------------------------------------------------------------------

namespace {

// An empty main_model leaves options.model unset rather than naming an empty model.
std::optional<std::string> non_empty(const std::string& v) {
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

// The comma expression runs ensure_loaded before _config is initialised; initialising
// _kro_provider throws for an unknown provider, so the CLI lookup in the body always finds its
// key.
KroBridge::KroBridge(config::Config config, AgentRunner runner)
    : _config((ensure_loaded(), std::move(config))),
      _kro_provider(detail::_resolve_kro_provider(_config.provider)),
      _model(non_empty(_config.main_model)),
      _repo_root(common::paths::abspath(_config.repo_path)),
      runner_(std::move(runner)) {
    const std::string& cli = *lookup(detail::CLI_BINARY(), _config.provider);
    // The provider's CLI must be found on PATH at construction; otherwise RuntimeError with the
    // login hint.
    if (!common::env_paths::which(cli)) {
        throw common::RuntimeError("Subscription mode requires the '" + cli + "' CLI on PATH. Install it and run '" +
                                   cli + " login', then try again.");
    }
    if (_kro_provider == "claude_code") {
        // Only the claude_code provider gets these MCP timeout variables; the values they end with
        // are logged.
        std::string tool_timeout = common::env_paths::set_env_default("MCP_TOOL_TIMEOUT", "86400000");
        std::string timeout = common::env_paths::set_env_default("MCP_TIMEOUT", "60000");
        logger->info("claude-code MCP timeouts: MCP_TOOL_TIMEOUT={} MCP_TIMEOUT={}", tool_timeout, timeout);
    }
}

// Reads the wait from the run's result text, falling back to DEFAULT_WAIT_MINUTES, records it
// under the lock so module_call can re-raise it after a nested failure, and always throws.
void KroBridge::usage_limited(const kro::models::Trajectory& traj) {
    namespace limit = kro::providers::usage_limit;
    const int64_t minutes = limit::detect(traj.result().value_or("")).value_or(limit::DEFAULT_WAIT_MINUTES);
    {
        std::lock_guard hold(runs_mutex_);
        limit_minutes_ = minutes;
    }
    throw backend::UsageLimitError(minutes);
}

std::optional<int64_t> KroBridge::take_usage_limit() {
    std::lock_guard hold(runs_mutex_);
    // Reads and clears in one step, so a recorded limit is reported once.
    return std::exchange(limit_minutes_, std::nullopt);
}

// Codex runs start in the docs folder; claude-code runs start at the repository root.
std::string KroBridge::run_folder(const std::string& docs_dir) const {
    return _kro_provider == "codex" ? docs_dir : _repo_root;
}

// The given kit is the run's only tool server; the caller keeps another shared owner of it.
kro::agent::AgentOptions KroBridge::agent_options(const std::string& system_prompt,
                                                  std::shared_ptr<kro::toolkit::ToolKit> toolkit,
                                                  const std::string& run_cwd, ToolGroup tools) const {
    kro::agent::AgentOptions options;
    options.provider = _kro_provider;
    options.model = _model;
    options.system_prompt = system_prompt;
    options.tools = tools;
    options.tool_servers = {std::move(toolkit)};
    // The child gets its folder explicitly too, whatever the process's
    // working directory is when it starts.
    options.options["cwd"] = run_cwd;
    return options;
}

// ---- one-shot completion -----------------------------------------------------------

std::optional<std::string> KroBridge::complete(const std::string& prompt, const std::optional<std::string>& model,
                                               const std::optional<std::string>& system_prompt) {
    // No kit: only READER tools. A non-empty model argument overrides the configured one;
    // last_usage is set and the result may be nullopt.
    kro::agent::AgentOptions options;
    options.provider = _kro_provider;
    options.model = model && !model->empty() ? model : _model;
    options.tools = ToolGroup::READER;
    options.system_prompt = system_prompt;
    kro::models::Trajectory traj = runner_(options, prompt);
    last_usage = backend::usage_to_dict(usage_of(traj));
    return traj.result();
}

// ---- update agent run --------------------------------------------------------------

namespace {

// The program never reached its tool server: it ran without our tools.
void require_reached(const kro_toolkit::KroToolKit& kit) {
    // Raised only for codex runs with require_tool_server_reached set, when no MCP session reached
    // the kit.
    if (!kit.reached())
        throw common::RuntimeError("the agent program could not reach its tool server (run for " +
                                   common::repr(kit.deps().current_module_name) + ")");
}

}  // namespace

backend::AgentReply KroBridge::run_update_agent(const std::string& system_prompt, const std::string& user_prompt,
                                                const backend::LoreWickDeps& deps) {
    // Drops a stale limit first; the update path throws UsageLimitError itself through
    // usage_limited.
    take_usage_limit();
    return on_worker([&] { return _run_update_agent_sync(system_prompt, user_prompt, deps); });
}

backend::AgentReply KroBridge::_run_update_agent_sync(const std::string& system_prompt, const std::string& user_prompt,
                                                      const backend::LoreWickDeps& deps) {
    // An update edits pages; the module tree is the updater's to repair.
    auto toolkit = std::make_shared<kro_toolkit::KroToolKit>(deps, this, false, /*tree_tools=*/false);
    // Taken before in_folder changes directory, so the process can be put back there.
    const std::string before = common::paths::cwd();
    const std::string run_cwd = run_folder(deps.absolute_docs_path);
    kro::agent::AgentOptions options =
        agent_options(system_prompt, toolkit, run_cwd, detail::_update_tool_group_for_provider(_kro_provider));
    const double started = wall_seconds();
    kro::models::Trajectory traj;
    try {
        traj = in_folder(run_cwd, before, [&] { return runner_(options, user_prompt); });
        // Checked before the tool-server check, so a limited run reports the limit instead of an
        // unreached server.
        if (traj.usage_limited) usage_limited(traj);
        if (_kro_provider == "codex" && require_tool_server_reached) require_reached(*toolkit);
    } catch (const std::exception& e) {
        // Logged with the module's name, then rethrown unchanged; last_usage is not updated on
        // failure.
        logger->error("Update agent for {} failed via kro: {}", deps.current_module_name, e.what());
        throw;
    }
    backend::Usage usage = backend::usage_to_dict(usage_of(traj));
    last_usage = usage;
    backend::AgentReply reply;
    reply.text = traj.result().value_or("");
    reply.usage = usage;
    reply.seconds = wall_seconds() - started;
    // meta holds the trajectory's turn count and total tool calls.
    reply.meta = common::ordered_json{{"turns", traj.num_turns()}, {"tool_calls", traj.total_tool_calls()}};
    return reply;
}

// ---- module agent run --------------------------------------------------------------

void KroBridge::module_call(const std::function<void()>& run) {
    // Per-call state starts empty: counters, finished runs, the shared runs_ list and any recorded
    // limit.
    last_counters.reset();
    last_runs.clear();
    {
        std::lock_guard hold(runs_mutex_);
        runs_.clear();
        limit_minutes_.reset();
    }
    // The runs that finished count whatever the call's outcome.
    auto collect = [&] {
        // Moves runs_ out under the lock, then clears it, since a moved-from vector's contents are
        // unspecified.
        std::lock_guard hold(runs_mutex_);
        last_runs = std::move(runs_);
        runs_.clear();
    };
    try {
        on_worker([&] {
            run();
            return true;
        });
    } catch (const std::exception&) {
        collect();
        // A limit recorded by any run, nested ones included, replaces the failure with
        // UsageLimitError.
        if (auto minutes = take_usage_limit()) throw backend::UsageLimitError(*minutes);
        throw;
    } catch (...) {
        collect();
        throw;
    }
    collect();
    // A sub-module run stopped by the limit: its parent only saw a failed
    // tool, but every later run would stop the same way.
    if (auto minutes = take_usage_limit()) throw backend::UsageLimitError(*minutes);
}

// Passes no tree, so _run_module_agent_sync loads the one in working_dir; the returned tree
// reflects the run's changes.
ModuleTree KroBridge::run_module_agent(const std::string& module_name, const graph::ComponentGraph& components,
                                       const std::vector<std::string>& core_component_ids,
                                       const std::vector<std::string>& module_path,
                                       const std::string& working_dir) {
    ModuleTree tree;
    module_call([&] {
        tree = _run_module_agent_sync(module_name, components, core_component_ids, module_path, working_dir);
    });
    return tree;
}

// Works on the caller's tree in place at depth 1; nothing is loaded from disk.
void KroBridge::run_module_agent_on(ModuleTree& module_tree, const std::string& module_name,
                                    const graph::ComponentGraph& components,
                                    const std::vector<std::string>& core_component_ids,
                                    const std::vector<std::string>& module_path, const std::string& working_dir) {
    module_call([&] {
        _run_module_agent_on(module_name, components, core_component_ids, module_path, working_dir, 1, &module_tree);
    });
}

namespace {

// Each name becomes a path part of a page, so each must be one safe path component; the first bad
// one throws ValueError.
void check_module_names(const std::string& module_name, const std::vector<std::string>& module_path) {
    if (!common::paths::is_safe_component(module_name))
        throw common::ValueError("module name " + common::repr(module_name) + " is not one plain path component");
    for (const auto& part : module_path)
        if (!common::paths::is_safe_component(part))
            throw common::ValueError("module name " + common::repr(part) + " is not one plain path component");
}

}  // namespace

std::optional<std::string> KroBridge::existing_page(const std::string& working_dir,
                                                    const std::vector<std::string>& module_path) const {
    // Only the overview page itself stands for the overview: a clone's
    // folder is often named like its top module, whose page must not. For
    // a module only its own place counts: a hand-written page at the docs
    // root that shares a nested module's name is not its page.
    const std::string path =
        common::paths::join(working_dir, module_path.empty() ? config::OVERVIEW_FILENAME
                                                             : pageplan::module_doc_relpath(
                                                                   module_path, pageplan::config_layout(_config)));
    // Something is there once links are followed: a link to nothing is no
    // page, and the run writes one (the kit never writes through a link
    // whose target lies outside the docs folder). A FIFO, a device or a
    // socket is no page either, but no run may write one there: refused,
    // named.
    if (pageplan::is_special_file(path)) throw common::files::NotRegularFileError("not a regular file: " + path);
    // exists follows links: a link to nothing gives nullopt, and the run writes the page.
    if (common::files::exists(path)) return path;
    return std::nullopt;
}

ModuleTree KroBridge::_run_module_agent_sync(const std::string& module_name, const graph::ComponentGraph& components,
                                             const std::vector<std::string>& core_component_ids,
                                             const std::vector<std::string>& module_path,
                                             const std::string& working_dir, int start_depth,
                                             ModuleTree* module_tree) {
    // Checked before any file is read, so a bad name never loads the tree.
    check_module_names(module_name, module_path);
    std::optional<ModuleTree> loaded;
    if (!module_tree) {
        // Size-capped by MAX_TREE_FILE_BYTES; a loaded value that is not a JSON object throws
        // TypeError.
        loaded = file_manager::load_json(
            common::paths::join(common::paths::abspath(working_dir), config::MODULE_TREE_FILENAME),
            lorewick::module_tree::MAX_TREE_FILE_BYTES);
        if (loaded && !loaded->is_object())
            throw common::TypeError(std::string("expected dict, got ") + (loaded->is_array() ? "list" : "other"));
        if (loaded) module_tree = &*loaded;
    }
    _run_module_agent_on(module_name, components, core_component_ids, module_path, working_dir, start_depth, module_tree);
    // A copy of the tree after the run, or a JSON null when there was none.
    return module_tree ? *module_tree : ModuleTree(nullptr);
}

void KroBridge::_run_module_agent_on(const std::string& module_name, const graph::ComponentGraph& components,
                                     const std::vector<std::string>& core_component_ids,
                                     const std::vector<std::string>& module_path,
                                     const std::string& working_dir_in, int start_depth, ModuleTree* module_tree) {
    check_module_names(module_name, module_path);
    const std::string working_dir = common::paths::abspath(working_dir_in);
    const config::Config& config = _config;
    const std::string module_tree_path = common::paths::join(working_dir, config::MODULE_TREE_FILENAME);
    // A static null lets tree_ref hand out a reference when there is no tree.
    static const ModuleTree no_tree = nullptr;
    auto tree_ref = [&]() -> const ModuleTree& { return module_tree ? *module_tree : no_tree; };

    // A page already there ends the call: no agent, no run record, no usage, so a repeated call
    // resumes past finished modules.
    if (auto page = existing_page(working_dir, module_path)) {
        if (module_path.empty())
            logger->info("\u2713 Overview docs already exists at {}", *page);
        else
            logger->info("\u2713 Module docs already exists at {}", *page);
        return;
    }

    const std::string custom_instructions = config.get_prompt_addition();
    const std::string components_with_code =
        cluster_modules::format_potential_core_components(core_component_ids, components).second;
    const long num_tokens = be_utils::count_tokens(components_with_code);
    // Delegation needs all three: e.g. a complex module at depth 1 with max_depth 2, 50000 tokens
    // and a 20000-token leaf limit delegates; the same module at depth 2 does not.
    const bool can_delegate = be_utils::is_complex_module(components, core_component_ids) &&
                              start_depth < config.max_depth && num_tokens >= config.max_token_per_leaf_module;
    logger->info("Module {} can delegate: {} - is_complex_module: {} - start_depth: {} - num_tokens: {} - max_depth: {} "
                 "- max_token_per_leaf_module: {}",
                 module_name, py_bool(can_delegate),
                 py_bool(be_utils::is_complex_module(components, core_component_ids)), start_depth, num_tokens,
                 config.max_depth, config.max_token_per_leaf_module);

    const std::string layout = pageplan::config_layout(config);
    // The delegating and leaf prompts differ, and the page-tools note also depends on
    // can_delegate.
    const std::string system_prompt =
        (can_delegate ? prompt_template::format_system_prompt(module_name, custom_instructions, module_path, layout)
                      : prompt_template::format_leaf_system_prompt(module_name, custom_instructions, module_path,
                                                                   layout)) +
        "\n\n" + prompt_template::format_page_tools_note(can_delegate);

    backend::LoreWickDeps deps;
    deps.absolute_docs_path = working_dir;
    deps.absolute_repo_path = _repo_root;
    deps.registry = common::ordered_json::object();
    deps.components = &components;
    deps.path_to_current_module = module_path;
    deps.current_module_name = module_name;
    deps.module_tree = module_tree;
    deps.max_depth = config.max_depth;
    deps.current_depth = start_depth;
    deps.config = &_config;
    deps.custom_instructions = custom_instructions;
    // The run writes its own page, at the place its prompt names; the pages
    // of its sub-modules only through their own runs.
    deps.allowed_write_paths = std::set<std::string>{
        common::paths::abspath(common::paths::join(working_dir, pageplan::module_doc_relpath(module_path, layout)))};
    // The kit gets this bridge and can_delegate as its allow_subagent flag, so only a delegating
    // run can start nested runs.
    auto toolkit = std::make_shared<kro_toolkit::KroToolKit>(deps, this, can_delegate);

    // Children are written before their parent: a parent and the overview
    // are shown the pages below them.
    const std::size_t budget = config::prompt_budget_tokens(config);
    // Each child page is capped at the whole prompt budget in bytes, budget times BYTES_PER_TOKEN.
    const std::optional<prompt_template::ChildPages> pages =
        child_pages(working_dir, tree_ref(), module_path, layout, budget * prompt_template::BYTES_PER_TOKEN);
    // Empty path: overview prompt, with an empty list when there are no pages. A module with
    // children: parent prompt. Otherwise the plain module prompt. Each gets the system prompt's
    // size and the budget.
    const std::string user_prompt =
        module_path.empty()
            ? prompt_template::format_overview_user_prompt(module_name, tree_ref(), pages.value_or(prompt_template::ChildPages{}),
                                                           layout, system_prompt.size(), budget)
        : pages ? prompt_template::format_parent_user_prompt(module_name, core_component_ids, components, tree_ref(),
                                                             module_path, *pages, layout, system_prompt.size(), budget)
                : prompt_template::format_user_prompt(module_name, core_component_ids, components, tree_ref(),
                                                      module_path, layout, system_prompt.size(), budget);
    const std::string before = common::paths::cwd();
    const std::string run_cwd = run_folder(working_dir);
    kro::agent::AgentOptions options =
        agent_options(system_prompt, toolkit, run_cwd, detail::_agent_tool_group_for_provider(_kro_provider));

    // Index where this run's nested runs will start appearing in runs_; nested runs started
    // through the kit append after it while this run is going.
    std::size_t first_nested = 0;
    {
        std::lock_guard hold(runs_mutex_);
        first_nested = runs_.size();
    }
    try {
        kro::models::Trajectory traj = in_folder(run_cwd, before, [&] { return runner_(options, user_prompt); });
        if (traj.usage_limited) usage_limited(traj);
        if (_kro_provider == "codex" && require_tool_server_reached) require_reached(*toolkit);
        logger->info("Module {} completed via kro (turns={}, tool_calls={})", module_name, traj.num_turns(),
                     traj.total_tool_calls());
        // Counters are this run's own turns and tool calls; nested runs are not added in.
        const RunCounters counters{static_cast<long>(traj.num_turns()), static_cast<long>(traj.total_tool_calls())};
        kro::models::UsageStats whole = traj.total_usage();
        {
            // This call's cost: its own run and the sub-module runs it started.
            std::lock_guard hold(runs_mutex_);
            for (std::size_t i = first_nested; i < runs_.size(); ++i) whole += runs_[i].usage;
            // Summed first, pushed after: the record keeps only this run's usage, while whole also
            // holds every nested run after first_nested.
            runs_.push_back(ModuleRun{module_path, module_name, traj.total_usage(), counters});
        }
        // A nested run sets last_usage too; this outer run finishes last, so its total is what
        // remains.
        last_usage = backend::usage_to_dict(whole.to_dict());
        last_counters = counters;
        // Saved when this run's tools changed it (a nested run saves its
        // own changes). A run without a tree has nothing to save: a "null"
        // file would make every reader refuse the folder.
        if (module_tree && toolkit->tree_changed()) file_manager::save_json(*module_tree, module_tree_path);
    } catch (const std::exception& e) {
        // On failure no run record is pushed and the tree is not saved, even if the kit changed
        // it.
        logger->error("Error processing module {} via kro: {}", module_name, e.what());
        throw;
    }
}

}  // namespace lorewick::krobridge
