#pragma once
// Page layout: where each module's Markdown page lives in the docs directory
// under the "hierarchical" or the "flat" layout; reading the docs folder's
// records; finding, listing, moving and removing pages; rewriting the links
// between pages when pages move.
//
// A module tree is a parsed JSON object (members in file order); a JSON null
// stands for "no tree". A layout is text or none (std::nullopt).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::pageplan {

using ModuleTree = common::ordered_json;
using ModulePath = std::vector<std::string>;
using Layout = std::optional<std::string>;
// Page stem -> docs-relative path, in insertion order.
using PageMap = common::OrderedMap<std::string, std::string>;

const std::string& OVERVIEW_STEM();
inline const std::string METADATA_FILENAME = "metadata.json";
// Largest metadata file read: a few records about the docs, however many
// modules they have. A file past this is no metadata and is refused unread.
inline constexpr size_t MAX_METADATA_FILE_BYTES = size_t{64} << 20;
// Largest page read. A module's page is written by one agent tool call (a
// model's whole output for one turn: at most about 128k tokens, well under
// 1 MiB of UTF-8) and grows afterwards only by edits of a few passages, by
// the links and the related-pages block the cross-linker adds (a few times
// the text at most), or by hand (a guide with an image inlined as data).
// Sixteen times the largest of these leaves room for every page a module
// could get, and a page past it (a sparse file of gigabytes, a link to a
// large file) is no page of ours: every reader refuses it unread, by its
// size, instead of taking the memory it claims. Pages are read many at once
// (the cross-linker holds them all), so the cap is also what one page may
// cost.
inline constexpr size_t MAX_PAGE_FILE_BYTES = size_t{16} << 20;
inline const std::string TEMP_DIR = "temp";
const std::vector<std::string>& LAYOUTS();

// --- layouts and page paths -------------------------------------------------
std::string normalize_layout(const Layout& layout);
std::string config_layout(const config::Config& config);
std::string module_doc_relpath(const ModulePath& module_path, const Layout& layout);
std::string module_doc_file(const std::string& module_name, const std::optional<ModulePath>& module_path,
                            const Layout& layout);

// Lazy walk over the module tree in the page layout's order: all names of a
// level come out together; of the levels waiting, the one pushed last (the
// last sibling with children) is walked next. A child level is looked at only
// when the path after its parent's is asked for. The walk borrows the tree
// it was given (it must outlive the walk), or owns a tree passed by value.
class TreePaths {
public:
    explicit TreePaths(const ModuleTree& tree);
    explicit TreePaths(ModuleTree&& tree);
    std::optional<ModulePath> next();

private:
    std::shared_ptr<const ModuleTree> owned_;
    module_tree::LevelWalk walk_;
};
// Fails with TypeError when the tree is neither an object nor null.
TreePaths iter_tree_paths(const ModuleTree& module_tree);
TreePaths iter_tree_paths(ModuleTree&& module_tree);
PageMap doc_relpaths(const ModuleTree& module_tree, const Layout& layout);

// --- docs folder records ----------------------------------------------------
namespace detail {
// The JSON value of a file: strict UTF-8, no byte-order mark. Raises the
// OSError kinds, UnicodeDecodeError, or ValueError for text that is not JSON;
// a file that is not a regular one or holds more than `max_bytes` is refused
// unread (common::files::read_capped).
common::ordered_json read_json(const std::string& path, size_t max_bytes = MAX_METADATA_FILE_BYTES);
// read_json, forgiving: none for every failure and for a JSON null (a file
// refused unread included: the steps that record into the file refuse it).
std::optional<common::ordered_json> load_json(const std::string& path, size_t max_bytes = MAX_METADATA_FILE_BYTES);
}
// The docs directory's module tree (module_tree::load_module_tree: an
// absent file is an empty tree, a broken one an error naming the file).
ModuleTree load_module_tree(const std::string& docs_dir);
std::string read_layout(const std::string& docs_dir);
std::string docs_layout(const std::string& docs_dir);
// docs_layout for a command about to move pages: a metadata file that
// exists but cannot be read as JSON raises ValueError naming it, where
// docs_layout would take it for flat docs.
std::string checked_docs_layout(const std::string& docs_dir);

// --- page lookup and listing ------------------------------------------------
// Module names come from a model-written file: wherever the disk is touched,
// a module path holding a name that is not one safe path component is
// skipped, and every joined path is checked to stay under the docs directory.
namespace detail {
// The places where the page of `name` may be, in the order they are tried.
std::vector<std::string> candidate_relpaths(const std::string& name, const ModuleTree& module_tree);
}
std::optional<std::string> find_doc(const std::string& docs_dir, const std::string& name,
                                    const ModuleTree& module_tree = nullptr, bool search = false);

// A module's own page. find_doc also takes a page at the docs root for a
// module below the top level, so that docs in either layout resolve; but a
// hand-written page at the root that shares a nested module's name is not
// that module's page, and must never be skipped over as "already written",
// handed to an agent or linked as the module's page. Where the layout of the
// pages is known, the module's page is the file at its place in that layout
// and nowhere else; where it is not (`known_layout` none: a folder whose
// metadata records no layout), its place in either layout.
//
// The layout the docs directory's metadata file records; none when there is
// no readable metadata file or it names no layout.
std::optional<std::string> recorded_layout(const std::string& docs_dir);
// The same, of a metadata file's value (none: no file, or a damaged one).
std::optional<std::string> recorded_layout_in(const std::optional<common::ordered_json>& metadata);
// Whether the docs-relative `rel` is the own place of the page of the module
// at `module_path` (the overview's for the empty path).
bool is_own_place(const ModulePath& module_path, const std::string& rel, const Layout& known_layout);
// The existing page file at the own place of the module at `module_path`;
// none when there is none or the path holds a name that is not one safe
// path component.
std::optional<std::string> find_module_doc(const std::string& docs_dir, const ModulePath& module_path,
                                           const Layout& known_layout);
// Stem -> docs-relative path of every existing page: the ".md" files at the
// docs root (in the order the platform lists the root, not sorted), then
// each module below the top level whose page exists at its nested place
// (replacing a root entry of that stem in place).
PageMap list_doc_files(const std::string& docs_dir, const ModuleTree& module_tree = nullptr);
// The same, also putting into `not_regular` each place that would be a page
// but holds something no reader can take: a FIFO, a device, a socket (links
// followed; a folder or a link to nothing is no page at all), by stem as the
// listing would have it.
PageMap list_doc_files(const std::string& docs_dir, const ModuleTree& module_tree, PageMap& not_regular);

// A page's text as every page reader takes it (strict UTF-8, CR LF and lone
// CR read as LF), opened and checked as the docs folder's other files are:
// a page that is not a regular file, or that holds more than
// MAX_PAGE_FILE_BYTES, is refused before a byte is read
// (common::files::RefusedUnread), so that a FIFO cannot hang the reader and
// a huge file cannot fill its memory.
std::string read_page_text(const std::string& path);
// The same page's bytes, not decoded.
std::string read_page_bytes(const std::string& path);
// Why a page was refused unread, as the lines that name the page say it:
// "not a regular file", "larger than 16 MiB; refused unread".
std::string unread_reason(const common::files::RefusedUnread& refusal);
std::string not_regular_reason();
// Whether something is at `path`, links followed, that is neither a regular
// file nor a folder (a FIFO, a device, a socket): no page, and no place a
// page may be written.
bool is_special_file(const std::string& path);
PageMap doc_path_map(const std::string& docs_dir, const ModuleTree& module_tree = nullptr);
// Refuses (ValueError) a name whose page path would not be one safe place
// under the docs directory.
std::string target_doc_path(const std::string& docs_dir, const std::string& name, const Layout& layout,
                            const ModuleTree& module_tree = nullptr);

// --- links ------------------------------------------------------------------
// The relative path from the page `from_rel` to the page `to_rel` (both
// docs-relative), not encoded.
std::string relative_link(const std::string& from_rel, const std::string& to_rel);
// Percent-encodes what would end or break a Markdown link destination in a
// path: white space, "(", ")", "<", ">", "%", "#" and the backslash (%XX of
// their UTF-8 bytes). Every destination the system writes goes through it.
std::string encode_link_path(std::string_view path);
// encode_link_path(path), then "#" and the anchor when the anchor is not empty.
std::string link_destination(std::string_view path, std::string_view anchor = {});
// Percent-decoding of a destination; bytes that do not form UTF-8 become U+FFFD.
std::string unquote(std::string_view text);
// Points every inline link to a known page at that page's path relative to
// `page_rel`, written through encode_link_path; everything else (anchors,
// titles, fenced lines, line ends) comes back unchanged.
std::string rewrite_page_links(const std::string& text, const std::string& page_rel, const PageMap& relpaths);

// --- relocation and removal -------------------------------------------------
// A page moved from one docs-relative place to another.
struct PageMove {
    std::string from;
    std::string to;
    bool operator==(const PageMove&) const = default;
};
// A move that was not made, and why: the page stays where it is.
struct BlockedMove {
    std::string from;
    std::string to;
    std::string reason;  // e.g. "a folder stands at api/server.md"
    bool operator==(const BlockedMove&) const = default;
};
// A page whose links were left as they stand, and why: no reader could take
// it (unread_reason), or the repaired page would be larger than
// MAX_PAGE_FILE_BYTES, so that no reader would take it again.
struct UnreadPage {
    std::string page;  // docs-relative path
    std::string reason;
    bool operator==(const UnreadPage&) const = default;
};
// What organizing a docs directory did, in the order it happened.
struct OrganizeResult {
    std::vector<PageMove> moved;
    std::vector<BlockedMove> blocked;
    std::vector<std::string> rewritten;  // docs-relative paths of pages whose links were repaired
    std::vector<UnreadPage> unread;      // pages whose links could not be repaired
};

// The moves organize_docs would make into `layout`: each module page that
// is missing at its place in `layout` and sits at the other layout's place,
// in the page layout's walk order. Moves nothing.
std::vector<PageMove> misplaced_pages(const std::string& docs_dir, const ModuleTree& module_tree,
                                      const Layout& layout);
// Moves each page that sits in the other layout's place to the place the
// layout expects; returns the places the pages arrived at. A move that
// something in the way refuses (a folder or other entry at the place, a file
// where a folder should be, a folder that leads out of the docs directory)
// is logged and passed over.
std::vector<std::string> relocate_docs(const std::string& docs_dir, const ModuleTree& module_tree,
                                       const Layout& layout);
// Relocates the pages, then repairs the links of every page. Links point at
// each module's expected place, or, when no page is there because its move
// was refused, at the place where the page really is. A page that its repair
// would grow past MAX_PAGE_FILE_BYTES is left as it was, and told in `unread`.
OrganizeResult organize_docs(const std::string& docs_dir, const Layout& layout,
                             const ModuleTree& module_tree = nullptr);
// The same, recording into `done` as it goes: after a failure, `done` holds
// what was moved and rewritten before it.
void organize_docs(const std::string& docs_dir, const Layout& layout, const ModuleTree& module_tree,
                   OrganizeResult& done);
// Refuses (ValueError) a path outside the docs directory, deleting nothing.
void remove_doc(const std::string& docs_dir, const std::string& path);
namespace detail {
void remove_empty_parents(const std::string& docs_dir, const std::string& path);
}

}  // namespace lorewick::pageplan
