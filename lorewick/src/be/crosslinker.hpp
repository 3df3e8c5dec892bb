#pragma once
// Cross-linking: the deterministic pass over a finished docs directory that
// repairs the links between pages, links the first mention of module names,
// page file names and component names in every section, and keeps a managed
// block of related pages at the end of each module page and of the overview
// page. A second pass over its own output changes nothing.
//
// Every page is a link target, but a page whose file lies outside the docs
// directory once links are followed, that is not UTF-8, or that no reader
// can take (not a regular file, or past pageplan::MAX_PAGE_FILE_BYTES: it
// is refused unread) is never written, nor is a page that linking would
// grow past that size; the report names it, as it names an old block the
// pass leaves alone and a page whose write failed.
//
// Pages are plain Markdown handled line by line (markdown.hpp); no document
// tree is built. Positions and lengths that the rules count are code points.
// This header is the entry: the steps' own types come in through it.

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

#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/be/markdown.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/related_block.hpp"
#include "lorewick/src/be/term_tables.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::crosslinker {

using ModuleTree = common::ordered_json;
using ModulePath = std::vector<std::string>;
using Components = graph::ComponentGraph;

using markdown::RELATED_END;
using markdown::RELATED_START;
// The overview page's stem.
const std::string& OVERVIEW_STEM();

// Headings and their anchors, as every step reads them.
using markdown::github_slug;
using markdown::Heading;
using markdown::parse_headings;

// A page the pass left as it stands, in whole or in part, and why.
struct PageNote {
    std::string stem;
    std::string page;  // docs-relative path of its file
    std::string reason;
    bool operator==(const PageNote&) const = default;
};

// The one-pass report.
struct CrossLinkReport {
    std::vector<std::string> pages_changed;  // the pages written
    long links_added = 0;
    long links_repaired = 0;
    long links_removed = 0;
    long related_added = 0;
    // Changed pages whose write failed, each with its error: every other
    // changed page has been written.
    std::vector<PageNote> pages_unwritten;
    // Pages, or related-pages blocks, the pass left alone on purpose.
    std::vector<PageNote> warnings;
    // Pages written without the "Depends on" and "Used by" lines their
    // related-pages block had, because the pass was given no component
    // graph to rank the dependencies by (stems, in page order).
    std::vector<std::string> dependency_groups_dropped;
    std::string summary() const;
    // No page was left unwritten or alone: every link the pass would fix
    // is fixed, so the folder may be recorded as finished.
    bool complete() const { return pages_unwritten.empty() && warnings.empty(); }
};

namespace detail {

// A module name as it reads in prose ("_" shown as a space), without
// blanks at either end: "_internal" reads "internal", never " internal",
// which as a link label shows "[ internal](...)". A name of underscores
// only stays as it is.
std::string display_name(std::string_view module_name);

}  // namespace detail

// Finds the page file of a module that is not named like its page.
using ResolveModuleDocPath =
    std::function<std::optional<std::string>(const std::string& working_dir, const std::string& name,
                                             const ModuleTree& module_tree)>;

// The state of one cross-linking pass over one docs directory. The linker
// borrows `module_tree` and `components`: they must outlive it. It reads
// `components` only in run(), so they may be filled in after construction.
class CrossLinker {
public:
    // `layout`: the layout the pages are written in, which places each
    // module's own page; none takes the one the folder's metadata records.
    CrossLinker(std::string working_dir, const ModuleTree& module_tree, const Components* components = nullptr,
                ResolveModuleDocPath resolve = {}, const pageplan::Layout& layout = std::nullopt);

    // Computes every page, then writes the changed ones. A page whose write
    // fails is listed in the report and the other pages are still written.
    CrossLinkReport run();

    // Tables built by the constructor.
    std::string working_dir;
    const ModuleTree& module_tree;
    const Components& components;
    // False when no component graph was given (components is then empty).
    bool has_graph;
    pageplan::PageMap page_rel;
    std::map<std::string, std::string> docs;
    std::unordered_map<std::string, std::string> _lower_stems;
    common::OrderedMap<std::string, std::string> module_page;
    std::unordered_map<std::string, ModulePath> module_path;
    common::OrderedMap<std::string, std::string> component_owner;
    std::map<std::string, std::vector<Heading>> slugs;

    // Construction (crosslinker.cpp).
    void _refresh_slugs();

    // Queries the steps share (crosslinker.cpp).
    std::string _href(const std::string& from_stem, const std::string& to_stem,
                      const std::optional<std::string>& anchor = std::nullopt) const;
    std::unordered_set<std::string> _slug_set(const std::string& stem) const;
    // The same set, borrowed (empty for a page without headings), searched
    // by a view: a repair asks it at every link.
    using SlugSet = std::unordered_set<std::string, common::StringHash, std::equal_to<>>;
    const SlugSet& slug_set_ref(const std::string& stem) const;
    // A page whose headings are not known (it was refused unread): a link's
    // anchor into it is kept as written.
    bool headings_unknown(const std::string& stem) const { return unread_.count(stem) != 0; }
    std::optional<std::string> _resolve_stem(const std::string& name) const;
    // What the queries below remember for the rest of a pass (the pages and
    // files stay as they are while it runs). Each thread that works on
    // pages keeps its own, so that none waits for another.
    struct QueryMemo {
        std::unordered_map<std::string, std::optional<std::string>, common::StringHash, std::equal_to<>> resolved;
        // Page folder, "\0", path as linked -> is_other_file's answer.
        std::unordered_map<std::string, bool> other_links;
        std::unordered_map<std::string, bool> other_files;  // normalised path -> is a file
        struct Folder {
            bool listed = false;
            std::unordered_map<std::string, unsigned char> names;  // name -> directory entry type
        };
        std::unordered_map<std::string, Folder> folders;
    };
    // _resolve_stem, remembered.
    const std::optional<std::string>& resolve_stem_in_pass(std::string_view name, QueryMemo& memo) const;
    std::optional<std::string> _component_anchor(const std::string& stem, const std::string& name) const;
    // Is `path`, relative to page `stem`, an existing file that is not a page?
    bool is_other_file(const std::string& stem, const std::string& path, QueryMemo& memo) const;
    // The relative path from one page's file to another's, as computed and as
    // a link destination.
    struct RelPath {
        std::string raw;
        std::string encoded;
    };
    RelPath rel_path(const std::string& from_stem, const std::string& to_stem) const;
    // Is `path` rel_path(from_stem, to_stem).raw?
    bool rel_path_is(const std::string& from_stem, const std::string& to_stem, std::string_view path) const;

    // The steps of the pass, each in a file of its own.
    // A page's links repaired, also telling whether the page's headings may
    // read otherwise now (false when they surely read the same).
    std::string repair_links(const std::string& stem, const std::string& text, CrossLinkReport& report,
                             bool& headings_may_change, QueryMemo& memo) const;
    std::pair<TermTable, TermTable> _build_terms() const;
    std::string _link_inline(const std::string& stem, const std::string& text, const TermIndex& first_token,
                             const TermTable& prose, const TermTable& code, CrossLinkReport& report) const;
    // The dependency references between modules, by module number (the
    // names are views of component_owner's).
    DependencyCounts dependency_counts() const;
    RelationGroups related(const std::optional<std::string>& module, const DependencyCounts& counts) const;
    std::pair<std::string, long> append_related(const std::string& stem, const std::string& body,
                                                const std::optional<std::string>& module,
                                                const DependencyCounts& counts) const;

private:
    void find_module_pages(const ResolveModuleDocPath& resolve, const pageplan::Layout& layout);
    void parse_page_headings(const std::string& stem, const std::string& text);
    // A page as read: kept aside once a step has changed the page, and
    // until then the page's own text in `docs` (a page that no step changes,
    // as on a second pass, is never copied).
    struct AsRead {
        std::string text;
        bool in_docs = false;
        // What repair counted on the page: the report takes it once the
        // page's final text is known to be one that may be written.
        CrossLinkReport repaired;
        const std::string& of(const std::string& now) const { return in_docs ? now : text; }
    };
    using Loaded = std::map<std::string, AsRead>;
    // Returns the stems of the pages whose headings may read otherwise now.
    std::vector<const std::string*> repair_pages(Loaded& loaded);
    // The terms linking looks for, read from the headings as they stand.
    struct Terms {
        explicit Terms(std::pair<TermTable, TermTable> terms);
        TermTable prose, code;
        TermIndex first_token;
    };
    Terms make_terms() const;
    // What linking reads for every page, built once per pass.
    struct LinkTables {
        LinkTables(Terms terms, DependencyCounts counts);
        TermTable prose, code;
        TermIndex first_token;
        DependencyCounts counts;
        std::unordered_map<std::string, std::string> page_module;  // page stem -> its module
    };
    void link_pages(Loaded& loaded, LinkTables tables, CrossLinkReport& report);
    // One page's text after linking and its related-pages block; `as_read`
    // is the page before repair.
    std::string link_page(const std::string& stem, const std::string& text, const std::string& as_read,
                          const LinkTables& tables, CrossLinkReport& counts) const;
    void write_pages(const Loaded& loaded, CrossLinkReport& report) const;
    // Adds what the steps of a page counted (`page`) to the report, unless
    // the page is never written.
    void add_counts(const std::string& stem, const CrossLinkReport& page, CrossLinkReport& report) const;
    PageNote note(const std::string& stem, std::string reason) const;

    struct PlainHeading {
        int level;
        std::string plain;
        std::size_t length;  // code points
        std::string slug;
    };
    // A page's headings as every step reads them.
    struct PageHeadings {
        std::vector<Heading> headings;
        std::vector<PlainHeading> plains;  // below level 1
        SlugSet slugs;
    };
    static PageHeadings read_headings(const std::string& text);
    void keep_headings(const std::string& stem, PageHeadings read);
    std::map<std::string, std::vector<PlainHeading>> plain_headings_;
    std::unordered_map<std::string, SlugSet> slug_sets_;
    std::unordered_set<std::string> page_files_;  // normalised paths of the page files
    // Page stem -> its file's folder, normalised (none where the folder
    // reads as ".", is "/" or begins with "//": those go the long way).
    std::unordered_map<std::string, std::string> page_dirs_;
    // Is `path` (normalised) a file? From its folder's listing, read once.
    static bool is_file_listed(const std::string& path, QueryMemo& memo);
    // Pages read for link targets only, never worked on nor written, in
    // stem order, with why: not UTF-8, or refused unread (then in `unread_`
    // too, their headings unknown).
    std::map<std::string, std::string> skipped_;
    std::unordered_set<std::string> unread_;
    // Pages worked on but never written: their files lie outside the docs
    // directory once links are followed.
    std::unordered_set<std::string> outside_;
    // Pages whose file is another page's too (by links): written in order.
    std::unordered_set<std::string> shared_file_;
    // A page file's path, normalised, cut at "/": its folder's segments, its
    // own, and its own encoded for a link destination.
    struct PageSegments {
        std::vector<std::string> folder, file, encoded;
    };
    static PageSegments page_segments(const std::string& rel);
    // How many of the folders leading to `from` also lead to `to`.
    static size_t shared_lead(const PageSegments& from, const PageSegments& to);
    std::unordered_map<std::string, PageSegments> page_segments_;
};

// Cross-links every page of the docs directory `working_dir`.
CrossLinkReport crosslink_docs(const std::string& working_dir, const ModuleTree& module_tree,
                               const Components* components = nullptr, ResolveModuleDocPath resolve = {},
                               const pageplan::Layout& layout = std::nullopt);

}  // namespace lorewick::crosslinker
