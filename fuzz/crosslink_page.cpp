// One page through the cross-linking pass, among a few fixed pages: a
// second pass over the result changes nothing.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "fuzz/fuzz_support.hpp"
#include "lorewick/src/be/crosslinker.hpp"

namespace cl = lorewick::crosslinker;
using common::paths::join;

namespace {

// The four pages written beside the fuzzed one before each run; they are read back after each
// pass, so a change to any of them is caught as well as a change to the fuzzed page.
const std::vector<std::pair<std::string, std::string>>& fixed_pages() {
    static const std::vector<std::pair<std::string, std::string>> pages = {
        {"overview.md", "# Overview\n\nThe api module and the data store.\n"},
        {"api.md", "# API\n\nServes requests through the Server class.\n"},
        {"api/server.md", "# Server\n\n## Server\n\nUses `open_store`.\n"},
        {"data_store.md", "# Data store\n\n## Rows\n\n## open_store\n\nOpens it.\n"},
    };
    return pages;
}

// The name of the fuzzed page; its stem is the same as the tree's "guide" entry.
const std::string FUZZED_PAGE = "guide.md";

// Parsed once and kept for every input; "api" nests "server", like the api folder that the harness
// makes.
const cl::ModuleTree& module_tree() {
    static const cl::ModuleTree tree = common::loads(
        R"({"api": {"components": ["a.py::create"], "children": {"server": {"components": ["s.py::Server"]}}},
            "data_store": {"components": ["d.py::open_store"]}, "guide": {"components": ["g.py::Guide"]}})");
    return tree;
}

const cl::Components& components() {
    // Built once by a lambda that is called at once; each node's name is the text after "::", so
    // "s.py::Server" gives "Server". Guide depends on Server, which depends on open_store.
    static const cl::Components graph = [] {
        cl::Components g;
        for (const auto& [id, deps] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"s.py::Server", {"d.py::open_store"}},
                 {"a.py::create", {}},
                 {"d.py::open_store", {}},
                 {"g.py::Guide", {"s.py::Server"}}}) {
            lorewick::graph::Node n;
            n.id = id;
            n.name = id.substr(id.find("::") + 2);
            n.depends_on = deps;
            g.insert_or_assign(id, n);
        }
        return g;
    }();
    return graph;
}

// The bytes of the fixed pages in their listed order and then the fuzzed page, so two reads
// compare element by element.
std::vector<std::string> read_pages(const std::string& docs) {
    std::vector<std::string> out;
    for (const auto& [name, text] : fixed_pages()) out.push_back(common::files::read_bytes(join(docs, name)));
    out.push_back(common::files::read_bytes(join(docs, FUZZED_PAGE)));
    return out;
}

// A resolver that returns no path for any module.
cl::ResolveModuleDocPath no_resolve() {
    return [](const std::string&, const std::string&, const cl::ModuleTree&) -> std::optional<std::string> {
        return std::nullopt;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The docs folder is removed and rebuilt for every input, so nothing from an earlier input
    // reaches this run; api must exist before api/server.md is written.
    const std::string docs = join(fuzz_support::scratch(), "docs");
    common::files::remove_tree(docs);
    common::files::make_dirs(join(docs, "api"));
    for (const auto& [name, text] : fixed_pages()) common::files::write_atomic(join(docs, name), text);
    common::files::write_atomic(join(docs, FUZZED_PAGE), fuzz_support::bytes(data, size));

    // The first pass's report is dropped. Only the second pass, run over the first one's output,
    // must count nothing and leave every byte as it was.
    cl::crosslink_docs(docs, module_tree(), &components(), no_resolve());
    const auto once = read_pages(docs);
    const cl::CrossLinkReport second = cl::crosslink_docs(docs, module_tree(), &components(), no_resolve());
    FUZZ_CHECK(second.pages_changed.empty());
    FUZZ_CHECK(second.links_added == 0 && second.links_repaired == 0 && second.links_removed == 0 &&
               second.related_added == 0);
    FUZZ_CHECK(read_pages(docs) == once);
    return 0;
}
