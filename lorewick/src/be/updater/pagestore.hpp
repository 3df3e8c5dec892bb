#pragma once
// The page store of the updater: where a module's page is in the docs
// directory, reading, removing and setting pages aside, and snapshots of the
// pages' content to tell which pages an agent changed.
//
// Page stems come from module names (the module tree file, or names an agent
// asked for), so every stem is checked to be one safe file-name component and
// every page path is checked to stay under the docs directory. A bad stem is
// refused with common::ValueError before any file is touched.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lorewick/src/be/pageplan.hpp"

namespace lorewick::updater::pagestore {

// Throws common::ValueError unless `stem` is one safe component that does not
// start with "." (dot-names are the store's own hidden files).
void check_stem(const std::string& stem);

// The page's path relative to the docs directory ("/" separators): where the
// page is now, else where the docs directory's layout puts it, else
// "<stem>.md" at the root. For a module of the folder's tree, "where the
// page is now" is only its own place (pageplan::is_own_place under the
// layout the folder records): a hand-written page that shares a nested
// module's name is never taken for the module's page.
std::string page_rel(const std::string& docs_dir, const std::string& stem);
// The page's file path: absolute and normalised, always under `docs_dir`.
std::string page_path(const std::string& docs_dir, const std::string& stem);
bool page_exists(const std::string& docs_dir, const std::string& stem);

// Answers page_rel, page_path and page_exists for many stems from one
// reading of the folder (its pages and its tree's layout): asking for each
// ancestor of a deep tree one by one would walk the folder once per stem.
// The answers are those of the folder as it was when the finder was made.
class PageFinder {
public:
    explicit PageFinder(const std::string& docs_dir);
    // The same with the folder's module tree already read (as
    // pageplan::load_module_tree reads it), so a large tree is not read again.
    PageFinder(const std::string& docs_dir, const pageplan::ModuleTree& docs_tree);
    std::string rel(const std::string& stem) const;
    std::string path(const std::string& stem) const;
    bool exists(const std::string& stem) const;

private:
    std::string docs_dir_;
    pageplan::PageMap present_;
    pageplan::PageMap expected_;
    // Each module of the tree: its page is at its own place only.
    std::unordered_map<std::string, pageplan::ModulePath> module_paths_;
    pageplan::Layout layout_;
};
// The page's text ("" when there is no page). Bytes that are not UTF-8
// become U+FFFD. A page no reader can take is refused unread
// (pageplan::read_page_bytes).
std::string read_page(const std::string& docs_dir, const std::string& stem);
// Removes the page's file; true when there was one.
bool remove_page(const std::string& docs_dir, const std::string& stem);
// Removes the page of the module at `module_path` from the place the
// folder's layout gives that module, for a module that the tree on disk no
// longer lists (so its stem alone does not find a page nested in its
// parents' folders); true when there was one. Unsafe names touch nothing
// (common::ValueError).
bool remove_module_page(const std::string& docs_dir, const std::vector<std::string>& module_path);

// A page moved out of the way while it is written anew.
struct SetAside {
    std::string path;    // where the page was
    std::string backup;  // hidden file beside it
};
// Renames the page to a hidden file beside it; none when there is no page.
std::optional<SetAside> set_aside(const std::string& docs_dir, const std::string& stem);
// Puts the page back where it was, replacing whatever is there now.
void restore(const SetAside& aside);
// Drops the hidden copy.
void discard(const SetAside& aside);
// Puts back every page that a run set aside and never settled (a run that
// was killed): each hidden ".<name>.md.previous" regular file below the docs
// directory (hidden folders and links skipped) replaces whatever is at its
// page's place, since that may be a half-written page. Returns the restored
// pages' docs-relative paths in walk order.
std::vector<std::string> restore_set_aside(const std::string& docs_dir);

// Page stem -> SHA-1 of the content of every "*.md" file below the docs
// directory (hidden files and folders skipped). Files that share a stem in
// different folders combine into one digest, so a change to any is seen.
// A page too large to read is known by its file's identity, size and
// modification time instead of its content.
using PageHashes = std::map<std::string, std::string>;
PageHashes page_hashes(const std::string& docs_dir);
// Stems whose digest differs between the snapshots, added and removed ones
// included.
std::set<std::string> changed_pages(const PageHashes& before, const PageHashes& after);

}  // namespace lorewick::updater::pagestore
