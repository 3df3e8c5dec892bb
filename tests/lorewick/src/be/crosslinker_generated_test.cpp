// Generated docs folders (fixed seeds): pages with every kind of link,
// heading, fence, mention, escape and block marker. After the first pass, a
// second and a third pass write nothing and count nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"

namespace cl = lorewick::crosslinker;
using crosslinker_testing::snapshot;
using crosslinker_testing::Docs;
using crosslinker_testing::no_resolve;

#ifndef SEED_FROM
// Seeds run from SEED_FROM to SEED_TO inclusive; a build can define both to try another range.
#define SEED_FROM 1
#define SEED_TO 40
#endif

namespace {


// These module names stress linking. They include a space, brackets, a percent sign, a hash,
// parentheses and a backslash, plus names that differ only by case or by _ and -, and names that
// are parts of others (data, store, data_store).
const std::vector<std::string> kModuleNames{
    "api",   "server", "data_store", "data", "store", "my page", "a]b", "v%41", "C#", "f(x)", "cache",
    "Cache", "io",     "auth",       "tokens", "cli", "a\\b",    "core", "data-store", "x.y", "models"};

const std::vector<std::string> kSymbols{"Engine", "parse_config", "readAll", "Widget.render", "Config", "db",
                                        "__init__", "LRUCache", "data_loader", "Server", "run_server", "open_store",
                                        "Foo.bar", "store"};

// Filler words include punctuation, Markdown markers, a backslash, HTML tags and a non-ASCII word,
// so that mentions land next to every kind of boundary.
const std::vector<std::string> kWords{"the", "a", "and", "of", "uses", "see", "Server", "rows", "keeps", "data",
                                      "store", "é", "x", "then", "2.0", "beta", "(", ")", ",", ".", ":", "*",
                                      "_", "-", "#", "/", "!", "'s", "\\", "<b>", "</b>"};

// path holds the tree keys from the root down to this module; rel is the page file relative to the
// docs folder.
struct Module {
    std::string name;
    std::vector<std::string> path;
    bool has_page = false;
    std::string rel;
};

// All draws come from one std::mt19937 seeded once. A seed therefore gives the same docs only
// while the calls keep their order: tree, graph, headings, then pages.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Returns a uniform value in 0..n-1. n must be at least 1, which is why callers check
    // components and headings for emptiness before picking.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    // chance(30) is true when below(100) gives 0 to 29, that is 30 draws out of 100.
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }

    std::vector<Module> modules;
    std::vector<std::string> headings;  // heading texts used anywhere
    std::vector<std::string> components;

    common::ordered_json make_tree() {
        std::vector<std::string> names = kModuleNames;
        std::shuffle(names.begin(), names.end(), rng_);
        // below(15) on the 21 names keeps 6 to 20 of them.
        names.resize(6 + below(names.size() - 6));
        common::ordered_json tree = common::ordered_json::object();
        // parents starts with the empty path, the root; every placed module is added to it, so
        // later names may nest under it.
        std::vector<std::vector<std::string>> parents{{}};
        for (const auto& name : names) {
            std::vector<std::string> parent = pick(parents);
            // A parent already three deep is swapped for the root, so no path is longer than three
            // names.
            if (parent.size() >= 3) parent.clear();
            std::vector<std::string> path = parent;
            path.push_back(name);
            common::ordered_json* level = &tree;
            for (const auto& p : parent) level = &(*level)[p]["children"];
            common::ordered_json node = common::ordered_json::object();
            node["components"] = common::ordered_json::array();
            int n = static_cast<int>(below(4));
            for (int i = 0; i < n; ++i) {
                // The running count makes every component id distinct, e.g. pkg/0.py::Engine, even
                // when symbols repeat.
                std::string cid = "pkg/" + std::to_string(components.size()) + ".py::" + pick(kSymbols);
                components.push_back(cid);
                node["components"].push_back(cid);
            }
            // Some nodes get an empty children object and others none, so both shapes reach the
            // reader.
            if (chance(30)) node["children"] = common::ordered_json::object();
            (*level)[name] = node;
            parents.push_back(path);
            Module m;
            m.name = name;
            m.path = path;
            m.has_page = chance(85);
            // Pages lie at their hierarchical place, or at the root.
            std::string rel;
            // A nested module's page sits at its path 70% of the time, e.g. core/data_store.md,
            // and otherwise at the root as data_store.md.
            if (path.size() > 1 && chance(70)) {
                for (const auto& p : path) rel += (rel.empty() ? "" : "/") + p;
            } else {
                rel = name;
            }
            m.rel = rel + ".md";
            modules.push_back(m);
        }
        return tree;
    }

    // About 15% of components get no graph node and a few are typed as artifacts. Each node
    // depends on 0 to 4 ids: nearly all are real components, possibly itself, and the rest are an
    // id no component has.
    lorewick::graph::ComponentGraph make_graph() {
        lorewick::graph::ComponentGraph g;
        for (const auto& cid : components) {
            if (chance(15)) continue;  // no node
            lorewick::graph::Node n;
            n.id = cid;
            if (chance(10)) n.component_type = "artifact";
            if (chance(5)) n.node_type = "artifact_file";
            std::vector<std::string> deps;
            int k = static_cast<int>(below(5));
            for (int i = 0; i < k; ++i) deps.push_back(chance(90) ? pick(components) : "unknown::x");
            n.depends_on = deps;
            g.insert_or_assign(cid, n);
        }
        return g;
    }

    // Every heading text is recorded so that later anchors can aim at it, whichever page it ends
    // up on.
    std::string heading_text() {
        std::string t;
        int n = 1 + static_cast<int>(below(3));
        for (int i = 0; i < n; ++i) {
            if (i) t += " ";
            int k = static_cast<int>(below(4));
            if (k == 0) t += pick(kWords);
            else if (k == 1) t += pick(kSymbols);
            else if (k == 2) t += "`" + pick(kSymbols) + "()`";
            else t += pick(kModuleNames);
        }
        headings.push_back(t);
        return t;
    }

    // Draws again until it hits a module that has a page file.
    const Module& some_page() {
        while (true) {
            const Module& m = pick(modules);
            if (m.has_page) return m;
        }
    }

    std::string link_text() {
        static const std::vector<std::string> texts{"x", "the page", "**bold** text", "see `code`", "a [b] c", "data store",
                                                    "C\\]", "beta"};
        return pick(texts);
    }

    // Spells a link to a real page in one of eight ways: its docs-relative path, its bare name, an
    // absolute upper-case path, a wrong folder with an upper-case extension, a backslash path,
    // hyphens for underscores, the correct path relative to the linking page, or a sub/ folder.
    // Half the links add an anchor: a slug, an encoded heading, or one that matches nothing.
    std::string page_link(const std::string& from_rel) {
        const Module& m = some_page();
        std::string stem = m.name;
        std::string target;
        switch (below(8)) {
            case 0: target = m.rel; break;  // relative to the docs root
            case 1: target = stem + ".md"; break;
            case 2: target = "/abs/" + common::upper(stem) + ".md"; break;
            case 3: target = "../wrong/" + stem + ".MD"; break;
            case 4: target = "docs\\" + stem + ".md"; break;
            case 5: target = common::replace_all(stem, "_", "-") + ".md"; break;
            case 6: target = lorewick::pageplan::relative_link(from_rel, m.rel); break;
            default: target = "sub/" + stem + ".md"; break;
        }
        std::string enc = lorewick::pageplan::encode_link_path(target);
        std::string anchor;
        if (chance(50) && !headings.empty()) {
            std::string h = pick(headings);
            int k = static_cast<int>(below(3));
            if (k == 0) anchor = "#" + cl::github_slug(h);
            else if (k == 1) anchor = "#" + lorewick::pageplan::encode_link_path(h);
            else anchor = "#no-such-heading";
        }
        std::string title = chance(20) ? " \"A title\"" : "";
        // The angle-bracket form keeps the raw target, so characters that encoding would change
        // appear as they are.
        if (chance(15)) return "[" + link_text() + "](<" + target + anchor + ">" + title + ")";
        return "[" + link_text() + "](" + enc + anchor + title + ")";
    }

    // Cases 20 and 21 fall to the default, so a bare module name comes up 2 times in 29. Cases 14
    // and 25 to 27 hide link syntax behind an escape, nested brackets, a URL or a code span, and
    // case 28 puts a name in a heading with an outside link.
    std::string piece(const std::string& from_rel) {
        switch (below(29)) {
            case 26: return "https://example.org/x[" + pick(kWords) + " " + pick(kModuleNames) + "](" + some_page().name + ".md)";
            case 27: return "`x[" + pick(kWords) + "` " + pick(kModuleNames) + "](y.md)";
            case 28: return "## " + pick(kModuleNames) + " [ext](https://example.org/" + pick(kModuleNames) + ")";
            case 25: return "[a [b [c]] d](x " + pick(kModuleNames) + " y.md)";
            case 22: return "the data store keeps rows";
            case 23: return cl::detail::display_name(pick(kModuleNames));
            case 24: return "\\" + pick(kModuleNames);
            case 0: return page_link(from_rel);
            case 1: return page_link(from_rel);
            case 2: return "[" + link_text() + "](#" + (headings.empty() ? "x" : cl::github_slug(pick(headings))) + ")";
            case 3: return "[" + link_text() + "](#" + (headings.empty() ? "Nope" : pick(headings)) + ")";
            case 4: return "[gone](gone.md#a)";
            case 5: return "![img](" + some_page().name + ".md)";
            case 6: return "[site](https://example.org/" + some_page().name + ".md)";
            case 7: return "<https://example.org/beta>";
            case 8: return "https://example.org/data_store";
            case 9: return "`" + pick(kSymbols) + (chance(50) ? "()" : "") + "`";
            case 10: return components.empty() ? "x" : "`" + pick(components) + "`";
            case 11: return "`" + pick(kModuleNames) + "`";
            case 12: return "[readme](../README.md)";
            case 13: return "[own](notes/own.md)";
            case 14: return "\\[" + pick(kModuleNames) + "](" + some_page().name + ".md)";
            case 15: return "[x](" + pick(kModuleNames) + " notes.md)";
            case 16: return "<!-- " + pick(kModuleNames) + " -->";
            case 17: return "[" + pick(kModuleNames) + "]";
            case 18: return pick(kModuleNames) + ".md";
            case 19: return components.empty() ? "x" : pick(components);
            default: return pick(kModuleNames);
        }
    }

    // Builds one to eight items, each a piece 45% of the time and otherwise a filler word; 15% of
    // joins have no space and glue items together.
    std::string prose_line(const std::string& from_rel) {
        std::string line;
        int n = 1 + static_cast<int>(below(8));
        for (int i = 0; i < n; ++i) {
            if (i) line += chance(85) ? " " : "";
            line += chance(45) ? piece(from_rel) : pick(kWords);
        }
        return line;
    }

    // An old related-pages block, as the pass wrote it or as an editor
    // left it: text glued before or after a marker, fences inside it,
    // both markers on one line.
    void old_block(const std::string& rel, std::vector<std::string>& lines) {
        std::string start = cl::RELATED_START;
        std::string end = cl::RELATED_END;
        switch (below(8)) {
            case 0: start = prose_line(rel) + (chance(50) ? " " : "") + start; break;
            case 1: start += " " + pick(kModuleNames); break;
            case 2: end += chance(50) ? " " + prose_line(rel) : "## " + heading_text(); break;
            case 3: end += "```"; break;
            // Both markers sit on one line after prose, and the method returns at once, so this
            // form has no body.
            case 4: lines.push_back(prose_line(rel) + " " + start + " " + pick(kModuleNames) + " " + end); return;
            default: break;
        }
        lines.push_back(start);
        lines.push_back("## Related pages");
        lines.push_back("");
        // A fence inside the block, left unclosed half the time.
        if (chance(20)) {
            lines.push_back("```");
            lines.push_back(prose_line(rel));
            if (chance(50)) lines.push_back("```");
        }
        lines.push_back("- **Parent:** " + page_link(rel));
        lines.push_back(end);
    }

    std::string page(const std::string& rel) {
        std::vector<std::string> lines;
        // Three to 27 entries; a fence or an old block adds several lines each.
        int n = 3 + static_cast<int>(below(25));
        for (int i = 0; i < n; ++i) {
            switch (below(16)) {
                case 0:
                case 1: lines.push_back(std::string(1 + below(6), '#') + " " + heading_text()); break;
                case 2: {
                    std::string fence = chance(50) ? "```" : "~~~~";
                    lines.push_back(fence + (chance(50) ? "python" : ""));
                    lines.push_back(prose_line(rel));
                    // This heading-like line sits inside the fence, so it must not count as a
                    // heading; 15% of fences stay unclosed.
                    lines.push_back("# not a heading " + pick(kModuleNames));
                    if (chance(85)) lines.push_back(fence);
                    break;
                }
                case 3: lines.push_back("> " + prose_line(rel)); break;
                case 4: lines.push_back("| " + pick(kModuleNames) + " | " + piece(rel) + " |"); break;
                case 5: lines.push_back("[ref]: " + some_page().name + ".md"); break;
                case 6: lines.push_back("<div>" + pick(kModuleNames) + "</div>"); break;
                case 7: lines.push_back(""); break;
                case 8:
                    if (chance(30)) {
                        old_block(rel, lines);
                    } else if (chance(30)) {
                        lines.push_back(cl::RELATED_START + " stray");
                    } else if (chance(20)) {
                        lines.push_back(cl::RELATED_END);
                    } else {
                        lines.push_back("    indented " + pick(kModuleNames));
                    }
                    break;
                default: lines.push_back(prose_line(rel)); break;
            }
        }
        std::string text = common::join(lines, "\n");
        if (chance(70)) text += "\n";
        // 15% of pages switch every line ending to CRLF, after the trailing newline is decided.
        if (chance(15)) text = common::replace_all(text, "\n", "\r\n");
        return text;
    }

private:
    std::mt19937 rng_;
};

// Compares page by page so a failure names the seed, pass and page. The ASSERT returns from this
// helper only, and the size check then catches files that exist only in b.
void expect_same(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
                 unsigned seed, int pass) {
    for (const auto& [rel, text] : a) {
        auto it = b.find(rel);
        ASSERT_NE(it, b.end()) << rel;
        EXPECT_EQ(it->second, text) << "seed " << seed << ", pass " << pass << ", page " << rel;
    }
    EXPECT_EQ(a.size(), b.size());
}

}  // namespace

// For each seed: build the docs, run the pass once, then twice more. Each later pass must report
// nothing changed and leave every file under the root exactly as the first pass left it.
TEST(GeneratedDocs, LaterPassesWriteAndCountNothing) {
    for (unsigned seed = SEED_FROM; seed <= SEED_TO; ++seed) {
        Generator gen(seed);
        Docs root;
        const std::string docs = common::paths::join(root.path(), "docs");
        common::files::make_dirs(docs);
        auto tree = gen.make_tree();
        auto graph = gen.make_graph();
        // Headings first, so that links can aim at them.
        for (int i = 0; i < 20; ++i) gen.heading_text();
        // README.md outside docs and notes/own.md inside it are the targets of the fixed links
        // ../README.md and notes/own.md made by piece(); own.md is not a module page.
        root.write("README.md", "readme");
        root.write("docs/notes/own.md", "the author's own file");
        root.write("docs/overview.md", gen.page("overview.md"));
        for (const auto& m : gen.modules)
            if (m.has_page) root.write("docs/" + m.rel, gen.page(m.rel));

        // Setting SHOW_GEN to a seed prints every generated file of that seed before the first
        // pass.
        if (getenv("SHOW_GEN") && seed == static_cast<unsigned>(atoi(getenv("SHOW_GEN"))))
            for (auto& [k, v] : snapshot(root.path())) std::cerr << "==== " << k << "\n" << v << "\n";
        // The first pass's result is used only for the summaries printed below.
        auto first = cl::crosslink_docs(docs, tree, &graph, no_resolve());
        auto after_first = snapshot(root.path());
        for (int pass = 2; pass <= 3; ++pass) {
            auto again = cl::crosslink_docs(docs, tree, &graph, no_resolve());
            EXPECT_EQ(again.summary(), crosslinker_testing::NOTHING_CHANGED) << "seed " << seed << ", pass " << pass;
            expect_same(after_first, snapshot(root.path()), seed, pass);
        }
        if (getenv("SHOW_GEN")) std::cerr << seed << ": " << first.summary() << "\n";
        // HasFailure covers the whole test, so the loop stops at the first seed with any failure
        // and reports that seed's first-pass summary.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "first pass of seed " << seed << ": " << first.summary();
            break;
        }
    }
}
