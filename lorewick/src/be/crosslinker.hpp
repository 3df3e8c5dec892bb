#pragma once
// Cross-linking: the deterministic pass over a finished docs directory that
// repairs the links between pages, links the first mention of module names,
// page file names and component names in every section, and keeps a managed
// block of related pages at the end of each module page and of the overview
// page. A second pass over its own output changes nothing.
//
// Pages are plain Markdown handled line by line; no document tree is built.
// Positions and lengths that the rules count are code points.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "common/regex.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::crosslinker {

using ModuleTree = common::ordered_json;
using ModulePath = std::vector<std::string>;
using Components = graph::ComponentGraph;

// The managed related-pages block: its first and last line.
inline const std::string RELATED_START = "<!-- lorewick:related:start -->";
inline const std::string RELATED_END = "<!-- lorewick:related:end -->";
// The most modules kept in a "Depends on" or "Used by" ranking.
inline constexpr std::size_t MAX_DEPENDENCY_LINKS = 5;
// The overview page's stem.
const std::string& OVERVIEW_STEM();

// One ATX heading of a page.
struct Heading {
    int level = 0;
    std::string raw_text;
    std::string slug;
    bool operator==(const Heading&) const = default;
};

// The GitHub-style anchor of one heading text, without a duplicate suffix.
std::string github_slug(std::string_view text);
// Every ATX heading outside fenced code and outside the managed block, in page
// order, with slugs made unique within the page.
std::vector<Heading> parse_headings(std::string_view text);

// The one-pass report.
struct CrossLinkReport {
    std::vector<std::string> pages_changed;
    long links_added = 0;
    long links_repaired = 0;
    long links_removed = 0;
    long related_added = 0;
    std::string summary() const;
};

namespace detail {

// One line of a page (without its "\n") and whether it belongs to fenced code.
struct Line {
    std::size_t index = 0;
    std::string_view line;
    bool in_code = false;
};
std::vector<Line> iter_lines(std::string_view text);

// A heading text reduced to its words.
std::string plain(std::string_view heading_text);
// A module name as it reads in prose ("_" shown as a space).
std::string display_name(std::string_view module_name);

struct WalkItem {
    ModulePath path;
    const ModuleTree* info = nullptr;
};
// Every module node in pre-order, siblings in the tree's own order.
std::vector<WalkItem> walk(const ModuleTree& tree, const ModulePath& parent = {});

// Where a linkable term points.
struct Target {
    std::string page;
    std::optional<std::string> anchor;
    std::string kind = "module";
    bool operator==(const Target&) const = default;
};
struct TargetHash {
    std::size_t operator()(const Target& t) const;
};

// Link text as the pass writes it: "\", "[" and "]" escaped with "\".
std::string escape_link_text(std::string_view text);
// True when "[" + text + "]" reads as the text part of a link.
bool is_link_text(std::string_view text);

// The patterns of the pass (compiled once).
const common::Regex& LINK_RE();
const common::Regex& PROTECTED_RE();
const common::Regex& TOKEN_RE();
const common::Regex& HEADING_RE();
const common::Regex& FENCE_RE();
const common::Regex& REF_DEF_RE();
const common::Regex& DISTINCTIVE_RE();

// Calls `fn` for every match of `re` in `text`, left to right, without
// overlap, except a match whose first character is escaped by a backslash:
// the search then goes on from the character after it.
void for_each_unescaped(const common::Regex& re, std::string_view text,
                        const std::function<void(const common::Match&)>& fn);

// A managed block: a start marker and the next end marker with no other
// start marker between them. `begin`/`end` span the markers; `cut_begin` and
// `cut_end` add the line feeds directly before it and at most one after it.
struct BlockSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t cut_begin = 0;
    std::size_t cut_end = 0;
};
std::vector<BlockSpan> find_related_blocks(std::string_view text);
// The text without its managed blocks. Text that follows a removed block
// stays on a line of its own.
std::string remove_related_blocks(std::string_view text);
// The first managed block of a text (from its start to its end marker).
std::optional<std::string> first_related_block(std::string_view text);

// The page file name that a link destination names: "<" and ">" trimmed,
// anchor dropped, literal backslashes read as "/", percent-decoded, last
// component. Empty for an in-page anchor.
std::string linked_file_name(std::string_view href);

}  // namespace detail

// Term table: term -> target, in insertion order.
using TermTable = common::OrderedMap<std::string, detail::Target>;

// The prose terms grouped by their first token, longest term first.
class TermIndex {
public:
    explicit TermIndex(const TermTable& prose);
    // Terms whose first token is `token`; empty when none.
    const std::vector<std::string>& terms(std::string_view token) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> by_token_;
};

// Finds the page file of a module that is not named like its page.
using ResolveModuleDocPath =
    std::function<std::optional<std::string>(const std::string& working_dir, const std::string& name,
                                             const ModuleTree& module_tree)>;

// Module -> module -> number of dependency references.
using CountTable = std::unordered_map<std::string, std::unordered_map<std::string, long>>;
using RelationGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The state of one cross-linking pass over one docs directory. The linker
// borrows `module_tree` and `components`: they must outlive it.
class CrossLinker {
public:
    CrossLinker(std::string working_dir, const ModuleTree& module_tree, const Components* components = nullptr,
                ResolveModuleDocPath resolve = {});

    CrossLinkReport run();

    // Tables built by the constructor.
    std::string working_dir;
    const ModuleTree& module_tree;
    const Components& components;
    pageplan::PageMap page_rel;
    std::map<std::string, std::string> docs;
    std::unordered_map<std::string, std::string> _lower_stems;
    common::OrderedMap<std::string, std::string> module_page;
    std::unordered_map<std::string, ModulePath> module_path;
    common::OrderedMap<std::string, std::string> component_owner;
    std::map<std::string, std::vector<Heading>> slugs;

    common::OrderedMap<std::string, std::string> _component_owners() const;
    void _refresh_slugs();
    std::string _href(const std::string& from_stem, const std::string& to_stem,
                      const std::optional<std::string>& anchor = std::nullopt) const;
    std::unordered_set<std::string> _slug_set(const std::string& stem) const;
    std::optional<std::string> _resolve_stem(const std::string& name) const;
    std::optional<std::string> _component_anchor(const std::string& stem, const std::string& name) const;

    std::string _repair_links(const std::string& stem, const std::string& text, CrossLinkReport& report) const;
    std::pair<TermTable, TermTable> _build_terms() const;
    std::string _link_inline(const std::string& stem, const std::string& text, const TermTable& prose,
                             const TermTable& code, CrossLinkReport& report) const;
    std::string _link_inline(const std::string& stem, const std::string& text, const TermIndex& first_token,
                             const TermTable& prose, const TermTable& code, CrossLinkReport& report) const;
    std::pair<CountTable, CountTable> _dependency_neighbours() const;
    RelationGroups _related(const std::optional<std::string>& module, const CountTable& uses,
                            const CountTable& used_by) const;
    std::pair<std::string, long> _append_related(const std::string& stem, const std::string& body,
                                                 const std::optional<std::string>& module, const CountTable& uses,
                                                 const CountTable& used_by) const;

private:
    struct PlainHeading {
        int level;
        std::string plain;
        std::size_t length;  // code points
        std::string slug;
    };
    std::map<std::string, std::vector<PlainHeading>> plain_headings_;
    std::unordered_map<std::string, std::unordered_set<std::string>> slug_sets_;
    const std::unordered_set<std::string>& slug_set_ref(const std::string& stem) const;
    void parse_page_headings(const std::string& stem, const std::string& text);
    std::unordered_set<std::string> page_files_;  // normalised paths of the page files
    bool is_other_file(const std::string& stem, const std::string& path) const;
    // Relative paths between pages depend only on the linking page's folder:
    // folder -> target page file -> (path, path as a link destination).
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct RelPath {
        std::string raw;
        std::string encoded;
    };
    using RelPaths = std::unordered_map<std::string, RelPath, StringHash, std::equal_to<>>;
    mutable std::unordered_map<std::string, RelPaths, StringHash, std::equal_to<>> rel_paths_;
    const RelPath& rel_path(const std::string& from_stem, const std::string& to_stem) const;
};

// Cross-links every page of the docs directory `working_dir`.
CrossLinkReport crosslink_docs(const std::string& working_dir, const ModuleTree& module_tree,
                               const Components* components = nullptr, ResolveModuleDocPath resolve = {});

}  // namespace lorewick::crosslinker
