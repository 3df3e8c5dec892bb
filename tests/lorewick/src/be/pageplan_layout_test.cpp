// Layout names, page paths, the module tree walk, the page map and the docs
// folder records.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"

namespace pp = lorewick::pageplan;
using common::ordered_json;
using Paths = std::vector<pp::ModulePath>;

namespace {

// Drains the walker returned by iter_tree_paths into a vector, so a whole walk order can be
// compared at once.
Paths walk(const ordered_json& tree) {
    Paths out;
    auto w = pp::iter_tree_paths(tree);
    while (auto p = w.next()) out.push_back(*p);
    return out;
}

// Copies the entries in the PageMap's own iteration order, so comparisons check that order as well
// as the contents.
std::vector<std::pair<std::string, std::string>> items(const pp::PageMap& m) { return {m.begin(), m.end()}; }

// Parsed once into a function-local static and returned by reference. It has three levels: api,
// its children client and server, and routes under server.
const ordered_json& api_tree() {
    static const ordered_json t = common::loads(
        R"({"api": {"components": [], "children": {"client": {}, "server": {"children": {"routes": {}}}}}})");
    return t;
}

}  // namespace

// Only the exact text "flat" stays flat. Case variants, unknown names, the empty text and no value
// at all become hierarchical.
TEST(Layout, NormalizeAndConfig) {
    EXPECT_EQ(pp::normalize_layout("flat"), "flat");
    for (pp::Layout l : {pp::Layout("hierarchical"), pp::Layout(), pp::Layout(""), pp::Layout("Flat"),
                         pp::Layout("FLAT"), pp::Layout("tree")})
        EXPECT_EQ(pp::normalize_layout(l), "hierarchical") << l.value_or("<none>");
    // An untouched Config has no layout set and yields the default, hierarchical.
    lorewick::config::Config cfg;
    EXPECT_EQ(pp::config_layout(cfg), "hierarchical");
    cfg.layout = "flat";
    EXPECT_EQ(pp::config_layout(cfg), "flat");
    EXPECT_EQ(pp::OVERVIEW_STEM(), "overview");
    EXPECT_EQ(pp::LAYOUTS(), (std::vector<std::string>{"hierarchical", "flat"}));
}

// The empty path is the overview page. The flat layout keeps only the last name, and every other
// layout joins all names as directories. An empty name adds no directory.
TEST(Layout, ModuleDocRelpath) {
    const std::vector<std::tuple<pp::ModulePath, pp::Layout, std::string>> cases{
        {{}, "flat", "overview.md"},
        {{}, std::nullopt, "overview.md"},
        {{"api"}, "hierarchical", "api.md"},
        {{"api", "server", "routes"}, "hierarchical", "api/server/routes.md"},
        {{"api", "server", "routes"}, "flat", "routes.md"},
        {{"api", "server", "routes"}, "tree", "api/server/routes.md"},
        {{"api", "server", "routes"}, std::nullopt, "api/server/routes.md"},
        {{"api", "", "routes"}, std::nullopt, "api/routes.md"},
        // Names are joined as path parts: a trailing "/" is not doubled, an
        // absolute name starts over.
        {{"", "routes"}, std::nullopt, "routes.md"},
        {{"api/", "routes"}, std::nullopt, "api/routes.md"},
        {{"api", "/srv", "routes"}, std::nullopt, "/srv/routes.md"},
        {{"api", "/routes"}, std::nullopt, "/routes.md"},
    };
    for (const auto& [path, layout, want] : cases) EXPECT_EQ(pp::module_doc_relpath(path, layout), want);
    // With no path or an empty one, module_doc_file names the page after its first argument.
    // Otherwise it gives the same path as module_doc_relpath.
    EXPECT_EQ(pp::module_doc_file("repo", std::nullopt, "flat"), "repo.md");
    EXPECT_EQ(pp::module_doc_file("repo", pp::ModulePath{}, "hierarchical"), "repo.md");
    EXPECT_EQ(pp::module_doc_file("x", pp::ModulePath{"a", "b"}, "flat"), "b.md");
    EXPECT_EQ(pp::module_doc_file("x", pp::ModulePath{"a", "b"}, std::nullopt), "a/b.md");
}

// The walk keeps a stack of levels. Popping a level emits all its names in file order, then pushes
// each node's children as a new level. The level pushed last is popped next, so B's children come
// out before A's.
TEST(TreeWalk, LevelsComeOutTogetherAndTheLastPushedLevelGoesNext) {
    EXPECT_TRUE(walk(nullptr).empty());
    EXPECT_TRUE(walk(ordered_json::object()).empty());
    EXPECT_EQ(walk(common::loads(R"({"A": {"children": {"A1": {}}}, "B": {"children": {"B1": {}}}})")),
              (Paths{{"A"}, {"B"}, {"B", "B1"}, {"A", "A1"}}));
    // Trace: pop the top level, emitting A and B and pushing [A1] then [B1, B2]. Pop [B1, B2],
    // which has no children. Pop [A1] and push [A1a]. Pop [A1a].
    EXPECT_EQ(walk(common::loads(R"({"A": {"children": {"A1": {"children": {"A1a": {}}}}},
                                     "B": {"children": {"B1": {}, "B2": {}}}})")),
              (Paths{{"A"}, {"B"}, {"B", "B1"}, {"B", "B2"}, {"A", "A1"}, {"A", "A1", "A1a"}}));
    // Malformed nodes end their branch after the name itself.
    EXPECT_EQ(walk(common::loads(R"({"A": "text", "B": {"children": []}, "C": {"children": {}}, "D": 1})")),
              (Paths{{"A"}, {"B"}, {"C"}, {"D"}}));
    // Member order is the file's, not sorted.
    EXPECT_EQ(walk(common::loads(R"({"b": {}, "a": {}})")), (Paths{{"b"}, {"a"}}));
}

// The tree is a temporary that ends with this statement. The later next() calls rely on the walker
// keeping it alive.
TEST(TreeWalk, OwnsATemporaryTreeAndRefusesNonObjects) {
    auto w = pp::iter_tree_paths(common::loads(R"({"x": {"children": {"y": {}}}})"));
    EXPECT_EQ(w.next(), (pp::ModulePath{"x"}));
    EXPECT_EQ(w.next(), (pp::ModulePath{"x", "y"}));
    EXPECT_EQ(w.next(), std::nullopt);
    // A root that is not an object throws TypeError, both from the walker and from doc_relpaths.
    EXPECT_THROW(pp::iter_tree_paths(ordered_json::array()), common::TypeError);
    EXPECT_THROW(pp::doc_relpaths(ordered_json("text"), std::nullopt), common::TypeError);
}

TEST(PageMap, DocRelpaths) {
    using Items = std::vector<std::pair<std::string, std::string>>;
    // A null tree still yields the overview entry, whatever the layout.
    for (pp::Layout l : {pp::Layout("flat"), pp::Layout()})
        EXPECT_EQ(items(pp::doc_relpaths(nullptr, l)), (Items{{"overview", "overview.md"}}));
    // The overview entry comes first, then every module in walk order, keyed by its own name, not
    // by its path.
    EXPECT_EQ(items(pp::doc_relpaths(api_tree(), "hierarchical")),
              (Items{{"overview", "overview.md"},
                     {"api", "api.md"},
                     {"client", "api/client.md"},
                     {"server", "api/server.md"},
                     {"routes", "api/server/routes.md"}}));
    EXPECT_EQ(items(pp::doc_relpaths(api_tree(), "flat")), (Items{{"overview", "overview.md"},
                                                                  {"api", "api.md"},
                                                                  {"client", "client.md"},
                                                                  {"server", "server.md"},
                                                                  {"routes", "routes.md"}}));
    // The first occurrence in walk order wins, and the overview entry stays.
    auto twice = pp::doc_relpaths(common::loads(R"({"A": {"children": {"X": {}}}, "B": {"children": {"X": {}}}})"),
                                  std::nullopt);
    // X sits under both A and B. B's level is pushed last, so B/X is walked first and its path is
    // kept.
    EXPECT_EQ(twice.at("X"), "B/X.md");
    // A module named "overview" does not replace the overview page entry.
    auto named = pp::doc_relpaths(common::loads(R"({"a": {"children": {"overview": {}}}})"), std::nullopt);
    EXPECT_EQ(named.at("overview"), "overview.md");
}

// read_layout and docs_layout forgive every broken metadata file;
// checked_docs_layout (for commands that move pages) refuses one that is
// not JSON (nullptr) and agrees with docs_layout on every other.
TEST(DocsRecords, RecordedLayoutTable) {
    // Each expected column belongs to one function. A nullptr in checked means checked_docs_layout
    // must throw ValueError.
    struct Case {
        const char* what;
        std::optional<std::string> metadata;  // none: no file at all
        const char* read;
        const char* docs;
        const char* checked;
    };
    // Only an exact "hierarchical" value gives hierarchical, except that a missing file gives
    // hierarchical for docs_layout and checked_docs_layout. Unparsable text (empty, truncated,
    // trailing comma, bad UTF-8, a leading BOM) makes only the checked reader throw. Parsable JSON
    // of the wrong shape reads as flat everywhere.
    const std::vector<Case> cases{
        {"missing", std::nullopt, "flat", "hierarchical", "hierarchical"},
        {"empty", "", "flat", "flat", nullptr},
        {"not JSON", "{layout", "flat", "flat", nullptr},
        {"trailing comma", R"({"generation_info": {"layout": "hierarchical"},})", "flat", "flat", nullptr},
        {"not UTF-8", "{\"generation_info\": {\"layout\": \"hierarchical\"}, \"x\": \"\xff\"}", "flat", "flat",
         nullptr},
        {"BOM", "\xEF\xBB\xBF{\"generation_info\": {\"layout\": \"hierarchical\"}}", "flat", "flat", nullptr},
        {"array", "[]", "flat", "flat", "flat"},
        {"text", "\"hierarchical\"", "flat", "flat", "flat"},
        {"number", "3", "flat", "flat", "flat"},
        {"null", "null", "flat", "flat", "flat"},
        {"no generation_info", "{}", "flat", "flat", "flat"},
        {"generation_info not an object", R"({"generation_info": "hierarchical"})", "flat", "flat", "flat"},
        {"no layout", R"({"generation_info": {}})", "flat", "flat", "flat"},
        {"layout null", R"({"generation_info": {"layout": null}})", "flat", "flat", "flat"},
        {"flat", R"({"generation_info": {"layout": "flat"}})", "flat", "flat", "flat"},
        {"hierarchical", R"({"generation_info": {"layout": "hierarchical", "model": "m"}})", "hierarchical",
         "hierarchical", "hierarchical"},
        {"Hierarchical", R"({"generation_info": {"layout": "Hierarchical"}})", "flat", "flat", "flat"},
        {"nested", R"({"generation_info": {"layout": "nested"}})", "flat", "flat", "flat"},
        {"empty text", R"({"generation_info": {"layout": ""}})", "flat", "flat", "flat"},
        {"number layout", R"({"generation_info": {"layout": 1}})", "flat", "flat", "flat"},
    };
    for (const auto& c : cases) {
        common::files::TempDir d;
        if (c.metadata) common::files::write_atomic(common::paths::join(d.path(), "metadata.json"), *c.metadata);
        EXPECT_EQ(pp::read_layout(d.path()), c.read) << c.what;
        EXPECT_EQ(pp::docs_layout(d.path()), c.docs) << c.what;
        // When the checked reader refuses a file, its error message must contain the full
        // metadata.json path.
        if (c.checked) {
            EXPECT_EQ(pp::checked_docs_layout(d.path()), c.checked) << c.what;
        } else {
            try {
                pp::checked_docs_layout(d.path());
                ADD_FAILURE() << c.what << ": no error";
            } catch (const common::ValueError& e) {
                EXPECT_NE(std::string(e.what()).find(common::paths::join(d.path(), "metadata.json")),
                          std::string::npos)
                    << e.what();
            }
        }
    }
    // A directory named metadata.json counts as unreadable, not missing: the lenient readers give
    // flat, and the checked reader throws.
    common::files::TempDir d;
    common::files::make_dirs(common::paths::join(d.path(), "metadata.json"));
    EXPECT_EQ(pp::read_layout(d.path()), "flat");
    EXPECT_EQ(pp::docs_layout(d.path()), "flat");
    EXPECT_THROW(pp::checked_docs_layout(d.path()), common::ValueError);
}

TEST(DocsRecords, LoadModuleTree) {
    common::files::TempDir d;
    const std::string file = common::paths::join(d.path(), "module_tree.json");
    // With no module_tree.json, load_module_tree returns an empty object instead of failing.
    EXPECT_EQ(pp::load_module_tree(d.path()), ordered_json::object());
    // A file that is there but is no module tree stops the caller, whose
    // every page would otherwise look unknown.
    for (std::string bad : {"", "[1]", "\"t\"", "3", "null", "{", "{\"a\": \"\xff\"}"}) {
        common::files::write_atomic(file, bad);
        EXPECT_THROW(pp::load_module_tree(d.path()), common::ValueError) << bad;
    }
    // A valid object is kept whole, including the non-node member "a": 1, and in file order, so
    // the walk gives B, a, A.
    common::files::write_atomic(file, R"({"B": {"children": {}}, "a": 1, "A": {}})");
    auto tree = pp::load_module_tree(d.path());
    EXPECT_EQ(walk(tree), (Paths{{"B"}, {"a"}, {"A"}}));
    EXPECT_EQ(tree["a"], 1);
    // detail::load_json gives nullopt for a path that does not exist, and also for a file holding
    // JSON null.
    EXPECT_EQ(pp::detail::load_json(file + ".missing"), std::nullopt);
    common::files::write_atomic(file, "null");
    EXPECT_EQ(pp::detail::load_json(file), std::nullopt);
}
