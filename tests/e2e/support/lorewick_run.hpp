#pragma once
// What a test needs to run `lorewick` itself against a seeded agent home:
// the --provider name of each program, the home's environment with the
// program (or a wrapper around it) first on the search path, and a
// throw-away folder holding the run's docs, graph, record and TMPDIR.

#include <chrono>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/support/process.hpp"

namespace e2e_support {

// The name `lorewick --provider` knows the program by.
const char* provider_name(Program program);

// `env` with NAME=`value` in place of any NAME it held.
void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value);
// `env` without NAME.
void drop_variable(std::vector<std::string>& env, const std::string& name);

// How a command of ours (`lorewick`, `kro`) runs for a test: in
// `home.work()`, with the home's environment and `bin` (the program's
// folder, or one holding a wrapper named like it) first on the search
// path, stopped after `timeout`.
test_support::ProcessOptions command_options(const AgentHome& home, const std::string& bin,
                                              std::chrono::seconds timeout = std::chrono::seconds(240));

// A fresh temporary folder for one run: `docs` (made by write_docs or
// copy_docs), `tmp` (made; the run's TMPDIR, where its private folders
// go), and the paths of a graph and a record beside them.
struct RunFolders {
    explicit RunFolders(const std::string& prefix);

    common::files::TempDir root;
    std::string docs;
    std::string tmp;
    std::string graph;
    std::string record;

    // A path below the root.
    std::string at(const std::string& rel) const;
    // The docs folder: a copy of `from`; false when the copy failed.
    bool copy_docs(const std::string& from) const;
    // The docs folder holding only `module_tree`, and the graph beside it.
    void write_docs(const std::string& module_tree, const std::string& graph_json) const;
};

// Hidden copies (".previous") under `docs` and private folders ("kro-…")
// in `tmp` that a run may leave: none may stay.
std::vector<std::string> leftovers(const std::string& docs, const std::string& tmp);

}  // namespace e2e_support
