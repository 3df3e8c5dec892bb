/*
 * Implements the helpers a test uses to run the tool's own commands against a seeded agent home.
 * It maps programs to provider names and edits environments held as NAME=value strings. It builds
 * process options that put a folder first on PATH, lays out a throw-away run folder, and scans for
 * files a run left behind.
 */
#include "tests/e2e/support/lorewick_run.hpp"

#include "common/paths.hpp"

namespace e2e_support {

namespace files = common::files;
namespace paths = common::paths;

const char* provider_name(Program program) {
    switch (program) {
        case Program::claude: return "claude-code";
        case Program::codex: return "codex";
        case Program::opencode: return "opencode";
    }
    // Reached only for a value outside the enumerators, and then gives an empty name.
    return "";
}

void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    // drop_variable removes every entry for the name, so the result holds exactly one NAME entry
    // even if env held duplicates.
    drop_variable(env, name);
    env.push_back(name + "=" + value);
}

void drop_variable(std::vector<std::string>& env, const std::string& name) {
    // The trailing '=' keeps a longer name that starts the same from matching. rfind at position 0
    // acts as a prefix test.
    const std::string key = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
}

test_support::ProcessOptions command_options(const AgentHome& home, const std::string& bin,
                                              std::chrono::seconds timeout) {
    test_support::ProcessOptions options;
    options.cwd = home.work();
    std::vector<std::string> env = home.environment();
    for (auto& e : env)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + bin + ":" + e.substr(5);
    options.env = std::move(env);
    options.timeout = timeout;
    return options;
}

RunFolders::RunFolders(const std::string& prefix)
    : root(prefix),
      docs(paths::join(root.path(), "docs")),
      tmp(paths::join(root.path(), "tmp")),
      graph(paths::join(root.path(), "graph.json")),
      record(paths::join(root.path(), "record.json")) {
    // Only tmp is created here. docs is made later by write_docs or copy_docs, because cp -R
    // behaves differently when its target exists.
    files::make_dirs(tmp);
}

std::string RunFolders::at(const std::string& rel) const { return paths::join(root.path(), rel); }

bool RunFolders::copy_docs(const std::string& from) const {
    // With docs not yet present, cp -R creates docs as the copy of from. If docs already exists,
    // cp puts the copy inside it under from's own name. Success is judged only by cp's exit code.
    return test_support::run_process({"/bin/cp", "-R", from, docs}).exit_code == 0;
}

void RunFolders::write_docs(const std::string& module_tree, const std::string& graph_json) const {
    files::make_dirs(docs);
    files::write_atomic(paths::join(docs, "module_tree.json"), module_tree);
    // The graph is written beside docs, at the root, not inside the docs folder.
    files::write_atomic(graph, graph_json);
}

std::vector<std::string> leftovers(const std::string& docs, const std::string& tmp) {
    std::vector<std::string> out;
    files::walk(docs, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& names) {
        // Checks files at every depth of docs, as the walk reports them per folder.
        for (const auto& n : names)
            if (n.ends_with(".previous")) out.push_back(paths::join(dir, n));
    });
    // Only top-level entries of tmp are checked, by prefix.
    for (const auto& n : files::list_dir(tmp))
        if (n.rfind("kro-", 0) == 0) out.push_back(paths::join(tmp, n));
    return out;
}

}  // namespace e2e_support
