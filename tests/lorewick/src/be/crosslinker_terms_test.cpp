// Term tables: which module, page and component names are linked, where
// they point, and in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorewick/src/be/crosslinker.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"

namespace cl = lorewick::crosslinker;
using crosslinker_testing::Docs;
using crosslinker_testing::no_resolve;
using crosslinker_testing::tree;
using Target = cl::detail::Target;

namespace {

// A component target for `page`, carrying its anchor when the page has a fitting heading.
Target term_component(const std::string& page, std::optional<std::string> anchor) {
    return Target{page, std::move(anchor), "component"};
}
// A module target never carries an anchor.
Target term_module(const std::string& page) { return Target{page, std::nullopt, "module"}; }

// A graph node with its component type and, when given, a node type; its other fields stay
// default.
lorewick::graph::Node node(const std::string& id, std::optional<std::string> type,
                           std::optional<std::string> node_type = std::nullopt) {
    lorewick::graph::Node n;
    n.id = id;
    n.component_type = std::move(type);
    n.node_type = std::move(node_type);
    return n;
}

}  // namespace

TEST(BuildTerms, ComponentModuleAndPageTerms) {
    Docs d;
    // Two headings mention Parser; the bare "## Parser" supplies the anchor "parser".
    d.write("parsing.md", "# Parsing\n## The Parser class\n## Parser\n");
    d.write("data_loader.md", "# Loader\n");
    d.write("io.md", "io");
    auto t = tree(R"({
        "parsing": {"components": ["pkg/a.py::Parser", "pkg/a.py::parse_config", "pkg/a.py::readAll",
                                   "pkg/a.py::Foo.bar", "pkg/a.py::XMLParser", "pkg/a.py::a_b",
                                   "pkg/a.py::__init__", "pkg/a.py::db", "pkg/a.py::Config", "pkg/b.py::Config",
                                   "utilities", "pkg/art.py::blob", "pkg/art.py::kept_file", "pkg/art.py::odd",
                                   "pkg/c.py::data_loader"]},
        "data_loader": {"components": ["pkg/d.py::Config", "pkg/d.py::Loader"]},
        "io": {},
        "nopage": {"components": ["pkg/n.py::Hidden"]}})");
    lorewick::graph::ComponentGraph g;
    // Among artifacts, only the one with node type "artifact_file" is kept as a term.
    g.insert_or_assign("pkg/art.py::blob", node("pkg/art.py::blob", "artifact"));
    g.insert_or_assign("pkg/art.py::kept_file", node("pkg/art.py::kept_file", "artifact", "artifact_file"));
    g.insert_or_assign("pkg/art.py::odd", node("pkg/art.py::odd", "artifact", "other"));
    g.insert_or_assign("pkg/a.py::Parser", node("pkg/a.py::Parser", "class"));
    cl::CrossLinker linker(d.path(), t, &g, no_resolve());
    auto [prose, code] = linker._build_terms();

    EXPECT_EQ(*code.find("pkg/a.py::Parser"), term_component("parsing", "parser"));
    // The short name "Parser" links in code but not in prose, while the snake_case, camelCase and
    // dotted names below go into both tables.
    EXPECT_EQ(*code.find("Parser"), term_component("parsing", "parser"));
    EXPECT_FALSE(prose.contains("Parser"));
    for (const char* distinctive : {"parse_config", "readAll", "Foo.bar"}) {
        EXPECT_TRUE(prose.contains(distinctive)) << distinctive;
        EXPECT_TRUE(code.contains(distinctive)) << distinctive;
    }
    for (const char* code_only : {"XMLParser", "a_b"}) {
        // XMLParser and a_b are short names for code only.
        EXPECT_FALSE(prose.contains(code_only)) << code_only;
        EXPECT_TRUE(code.contains(code_only)) << code_only;
    }
    EXPECT_TRUE(code.contains("pkg/a.py::__init__"));
    // For __init__ and db, only the full id is a term, not the short name.
    EXPECT_FALSE(code.contains("__init__"));
    EXPECT_TRUE(code.contains("pkg/a.py::db"));
    EXPECT_FALSE(code.contains("db"));
    // "Config" lives on two pages: only its ids are terms.
    EXPECT_FALSE(code.contains("Config"));
    EXPECT_TRUE(code.contains("pkg/b.py::Config"));
    EXPECT_EQ(*code.find("pkg/d.py::Config"), term_component("data_loader", std::nullopt));
    // A component id without "::" is a term of its own, with no anchor because parsing.md has no
    // heading for it.
    EXPECT_EQ(*code.find("utilities"), term_component("parsing", std::nullopt));
    // Artifacts without the file node type, and components of a module with no page, give no term.
    EXPECT_FALSE(code.contains("pkg/art.py::blob"));
    EXPECT_FALSE(code.contains("pkg/art.py::odd"));
    EXPECT_TRUE(code.contains("pkg/art.py::kept_file"));
    EXPECT_FALSE(code.contains("pkg/n.py::Hidden"));
    // A module beats a component of the same short name and keeps its place.
    EXPECT_EQ(*prose.find("data_loader"), term_module("data_loader"));
    EXPECT_EQ(*code.find("data_loader"), term_module("data_loader"));
    // The module's display name, with the underscore as a space, and its page file name are prose
    // terms too; "io" alone is not, but "io.md" is.
    EXPECT_EQ(*prose.find("data loader"), term_module("data_loader"));
    EXPECT_FALSE(prose.contains("io"));
    EXPECT_EQ(*prose.find("io.md"), term_module("io"));

    // data_loader sits where its component put it, after kept_file and before parsing, instead of
    // among the module names that follow; page file names come last.
    auto keys = prose.keys();
    EXPECT_EQ(keys, (std::vector<std::string>{"parse_config", "readAll", "Foo.bar", "kept_file", "data_loader",
                                              "parsing", "data loader", "data_loader.md", "io.md",
                                              "parsing.md"}));
}

TEST(BuildTerms, NothingGivesEmptyTables) {
    auto t = tree("{}");
    cl::CrossLinker linker("/nonexistent", t, nullptr, no_resolve());
    // No modules and no pages leave both tables empty.
    auto [prose, code] = linker._build_terms();
    EXPECT_TRUE(prose.empty());
    EXPECT_TRUE(code.empty());
}

TEST(TermIndex, GroupsByFirstTokenLongestFirst) {
    cl::TermTable prose;
    prose.insert_or_assign("foo", term_module("foo"));
    prose.insert_or_assign("foo bar baz", term_module("x"));
    prose.insert_or_assign("foo bar", term_module("foobar"));
    prose.insert_or_assign("foo.bar", term_module("fb"));
    prose.insert_or_assign("(odd)", term_module("odd"));
    cl::TermIndex index(prose);
    // Terms sharing the first token "foo" come longest first, so the longest phrase is tried
    // before its prefixes.
    EXPECT_EQ(index.terms("foo"), (std::vector<std::string>{"foo bar baz", "foo bar", "foo"}));
    // "foo.bar" is a single token, so it forms a group of its own.
    EXPECT_EQ(index.terms("foo.bar"), (std::vector<std::string>{"foo.bar"}));
    EXPECT_TRUE(index.terms("odd").empty());
    // "(odd)" starts with no token, so it is filed under no key at all.
    EXPECT_TRUE(index.terms("(odd)").empty());
}

// The first token and the distinctive test are read without the patterns
// for ASCII text: they must answer as the patterns do.
TEST(TermIndex, FirstTokenAndDistinctiveAnswerAsThePatterns) {
    // The cases cover empty text, a leading dot or hyphen, underscores at the edges, digits, a
    // tab, non-ASCII letters and dotted or hyphenated chains.
    const std::vector<std::string> texts = {
        "foo",        "foo bar",   "foo.bar baz", "foo-bar.baz-q", "foo.",     ".foo",       "-foo",
        "_x",         "(odd)",     "",            "a",             "aB",       "AB",         "9Z",
        "a_b",        "_b",        "a_",          "__init__",      "x.y",      "x._",        "x..y",
        "read.",      "Reader1.read", "load_item_7", "Handler12", "a-b",      "é_b",        "naïve.x",
        "x.é",        "über foo",  "a\tB",        "ab_-",          "a.b.c-d",  "mod3_4 module"};
    namespace d = cl::detail;
    for (const auto& text : texts) {
        // The pattern is matched at the start of the text, and its whole match is the expected
        // first token.
        auto m = d::TOKEN_RE().match(text);
        std::optional<std::string_view> want;
        if (m) want = m->group(0);
        EXPECT_EQ(d::first_token(text), want) << text;
        // distinctive must agree with a search for the pattern anywhere in the text.
        EXPECT_EQ(d::distinctive(text), d::DISTINCTIVE_RE().search(text).has_value()) << text;
    }
}
