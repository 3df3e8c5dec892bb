#pragma once
// Small helpers shared by the cross-linker tests: a throw-away docs folder,
// module trees from JSON text and component graphs in a few lines.

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/graph.hpp"

namespace crosslinker_testing {

namespace cl = lorewick::crosslinker;

// Every file under `root` (hidden ones too), `root`-relative path -> bytes.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    common::files::walk(root, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& files) {
        for (const auto& f : files) {
            std::string full = common::paths::join(dir, f);
            out[common::paths::relpath(full, root)] = common::files::read_bytes(full);
        }
    });
    return out;
}

// A docs folder and, beside it, a folder outside it that no pass may change.
class Docs {
public:
    Docs() : dir_("crosslinker"), docs_(common::paths::join(dir_.path(), "docs")) {
        common::files::make_dirs(docs_);
        write_outside("sentinel.md", "# Sentinel\n\nMentions docs, api and [a link](gone.md).\n");
    }
    const std::string& path() const { return docs_; }
    std::string file(const std::string& rel) const { return common::paths::join(docs_, rel); }
    void write(const std::string& rel, const std::string& text) const { put(file(rel), text); }
    std::string read(const std::string& rel) const { return common::files::read_bytes(file(rel)); }

    std::string outside(const std::string& rel = "") const {
        const std::string root = common::paths::join(dir_.path(), "outside");
        return rel.empty() ? root : common::paths::join(root, rel);
    }
    void write_outside(const std::string& rel, const std::string& text) const { put(outside(rel), text); }
    std::map<std::string, std::string> outside_files() const { return snapshot(outside()); }

private:
    static void put(const std::string& full, const std::string& text) {
        common::files::make_dirs(common::paths::dirname(full));
        common::files::write_atomic(full, text);
    }
    common::files::TempDir dir_;
    std::string docs_;
};

inline common::ordered_json tree(const std::string& json) { return common::loads(json); }

// The summary of a pass that changed nothing.
inline const std::string NOTHING_CHANGED =
    "0 page(s) changed: +0 inline links, 0 repaired, 0 dangling removed, +0 related-page links";

// A related-pages block holding `lines`, as the pass writes it.
inline std::string block(const std::string& lines) {
    return cl::RELATED_START + "\n## Related pages\n\n" + lines + "\n" + cl::RELATED_END + "\n";
}

// A component graph from (id, depends_on) pairs.
inline lorewick::graph::ComponentGraph graph_of(
    std::initializer_list<std::pair<std::string, std::vector<std::string>>> nodes) {
    lorewick::graph::ComponentGraph g;
    for (const auto& [id, deps] : nodes) {
        lorewick::graph::Node n;
        n.id = id;
        n.depends_on = deps;
        g.insert_or_assign(id, n);
    }
    return g;
}

// One page's links repaired as the pass repairs them, on a memo of its own.
inline std::string repair(const cl::CrossLinker& linker, const std::string& stem, const std::string& text,
                          cl::CrossLinkReport& report) {
    bool headings_may_change = false;
    cl::CrossLinker::QueryMemo memo;
    return linker.repair_links(stem, text, report, headings_may_change, memo);
}

// One page's text linked to the terms of `prose` and `code`, as the pass
// links it.
inline std::string link_inline(const cl::CrossLinker& linker, const std::string& stem, const std::string& text,
                               const cl::TermTable& prose, const cl::TermTable& code, cl::CrossLinkReport& report) {
    const cl::TermIndex first_token(prose);
    return linker._link_inline(stem, text, first_token, prose, code, report);
}

// Never finds a page by another name.
inline cl::ResolveModuleDocPath no_resolve() {
    return [](const std::string&, const std::string&, const cl::ModuleTree&) -> std::optional<std::string> {
        return std::nullopt;
    };
}

}  // namespace crosslinker_testing
