/*
 * Finds, reads, removes and sets aside documentation pages by stem inside a docs directory, and
 * fingerprints the pages to tell which ones a run changed. PageFinder loads the module tree, the
 * files present, the paths the layout expects and the recorded layout once, then resolves each
 * stem against them. The free functions build a fresh PageFinder on every call. set_aside hides a
 * page as ".<name>.previous" beside it, to be brought back by restore or restore_set_aside or
 * dropped by discard. page_hashes taken before and after a run feed changed_pages.
 */
#include "lorewick/src/be/updater/pagestore.hpp"

#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::pagestore {

namespace paths = common::paths;
namespace files = common::files;

namespace {

const std::string MD = ".md";

// A docs-relative page path is usable when it names "<stem>.md" through safe
// components only, so joining it to the docs directory stays inside it.
bool usable_rel(const std::string& rel, const std::string& stem) {
    // Empty and absolute paths fail; every "/"-separated part must pass the safe-component check,
    // so no part can climb out of the docs directory.
    if (rel.empty() || paths::is_abs(rel)) return false;
    for (const auto& part : common::split(rel, "/"))
        if (!paths::is_safe_component(part)) return false;
    // The last part must be exactly "<stem>.md": for stem "foo", "a/b/foo.md" passes and
    // "a/b/foo2.md" does not.
    return paths::basename(rel) == stem + MD;
}

// The SHA-1 of a page's content; for a page no reader takes (refused
// unread by its size), of what the file system says of it instead: a write
// that replaces it still shows, and its gigabytes are never read.
std::string content_digest(const std::string& path) {
    try {
        return common::sha1_hex(pageplan::read_page_bytes(path));
    } catch (const files::RefusedUnread&) {
        struct stat st{};
        // If stat also fails, the original RefusedUnread is raised again.
        if (::stat(path.c_str(), &st) != 0) throw;
        return common::sha1_hex("unread\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                                std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                std::to_string(st.st_mtim.tv_nsec));
    }
}

}  // namespace

// A leading dot is refused because hidden names are skipped by page_hashes and reserved for
// set-aside backups; the error shows the stem with its UTF-8 sanitized.
void check_stem(const std::string& stem) {
    if (!paths::is_safe_component(stem) || stem.front() == '.' || !common::valid_utf8(stem))
        throw common::ValueError("unsafe page name: " + common::repr(common::sanitize_utf8(stem)));
}

PageFinder::PageFinder(const std::string& docs_dir) : PageFinder(docs_dir, pageplan::load_module_tree(docs_dir)) {}

PageFinder::PageFinder(const std::string& docs_dir, const pageplan::ModuleTree& docs_tree)
    : docs_dir_(docs_dir),
      present_(pageplan::list_doc_files(docs_dir, docs_tree)),
      expected_(pageplan::doc_relpaths(docs_tree, pageplan::read_layout(docs_dir))),
      layout_(pageplan::recorded_layout(docs_dir)) {
    // A tree that is not an object leaves module_paths_ empty, so rel accepts a present file
    // without the own-place check.
    if (!docs_tree.is_object()) return;
    auto walk = pageplan::iter_tree_paths(docs_tree);
    while (auto path = walk.next()) module_paths_.try_emplace(path->back(), std::move(*path));
}

std::string PageFinder::rel(const std::string& stem) const {
    check_stem(stem);
    const auto module = module_paths_.find(stem);
    // A file on disk wins when its path is usable and, if the stem names a module, it sits in that
    // module's own place under the recorded layout.
    if (const std::string* rel = present_.find(stem);
        rel && usable_rel(*rel, stem) &&
        (module == module_paths_.end() || pageplan::is_own_place(module->second, *rel, layout_)))
        return *rel;
    // Otherwise the path the layout expects, then "<stem>.md" at the docs root.
    if (const std::string* rel = expected_.find(stem); rel && usable_rel(*rel, stem)) return *rel;
    return stem + MD;
}

std::string PageFinder::path(const std::string& stem) const {
    std::string root = paths::abspath(docs_dir_);
    std::string path = paths::abspath(paths::join(root, rel(stem)));
    // Checked again after normalization; a path equal to the root is refused as well.
    if (!paths::is_within(root, path) || path == root)
        throw common::ValueError("page path outside the docs directory: " + common::repr(path));
    return path;
}

// False for a directory or a missing file.
bool PageFinder::exists(const std::string& stem) const { return files::is_file(path(stem)); }

std::string page_rel(const std::string& docs_dir, const std::string& stem) {
    // The stem is checked before the PageFinder loads anything from disk; each such call reloads
    // the tree, so repeated lookups are cheaper through one PageFinder.
    check_stem(stem);
    return PageFinder(docs_dir).rel(stem);
}

std::string page_path(const std::string& docs_dir, const std::string& stem) {
    check_stem(stem);
    return PageFinder(docs_dir).path(stem);
}

bool page_exists(const std::string& docs_dir, const std::string& stem) {
    check_stem(stem);
    return PageFinder(docs_dir).exists(stem);
}

std::string read_page(const std::string& docs_dir, const std::string& stem) {
    std::string path = page_path(docs_dir, stem);
    // A missing page reads as the empty string rather than failing.
    if (!files::is_file(path)) return "";
    return common::sanitize_utf8(pageplan::read_page_bytes(path));
}

// Returns whether a file was actually removed.
bool remove_page(const std::string& docs_dir, const std::string& stem) {
    std::string path = page_path(docs_dir, stem);
    if (!files::is_file(path)) return false;
    files::remove_file(path);
    return true;
}

bool remove_module_page(const std::string& docs_dir, const std::vector<std::string>& module_path) {
    if (module_path.empty()) return false;
    for (const auto& name : module_path) check_stem(name);
    const std::string root = paths::abspath(docs_dir);
    // The path comes from the module path and layout, not from a stem lookup, so a module gone
    // from the tree can still be found.
    const std::string path =
        paths::abspath(paths::join(root, pageplan::module_doc_relpath(module_path, pageplan::read_layout(docs_dir))));
    if (!paths::is_within(root, path) || path == root)
        throw common::ValueError("page path outside the docs directory: " + common::repr(path));
    if (!files::is_file(path)) return false;
    files::remove_file(path);
    return true;
}

std::optional<SetAside> set_aside(const std::string& docs_dir, const std::string& stem) {
    std::string path = page_path(docs_dir, stem);
    if (!files::is_file(path)) return std::nullopt;
    // For docs/a/foo.md the backup is docs/a/.foo.md.previous, hidden from page_hashes and
    // recognised by restore_set_aside.
    SetAside aside{path, paths::join(paths::dirname(path), "." + paths::basename(path) + ".previous")};
    files::rename_path(aside.path, aside.backup);
    return aside;
}

void restore(const SetAside& aside) {
    // The directory is recreated in case it was removed while the page was away.
    files::make_dirs(paths::dirname(aside.path));
    files::rename_path(aside.backup, aside.path);
}

void discard(const SetAside& aside) {
    // Removes the backup whether it is a file or a link; a missing backup is left alone.
    if (files::exists(aside.backup) || files::is_symlink(aside.backup)) files::remove_file(aside.backup);
}
// Brings back backups left by a run that stopped before restore or discard, returning the
// docs-relative paths restored.
std::vector<std::string> restore_set_aside(const std::string& docs_dir) {
    static const std::string PREVIOUS = ".previous";
    std::vector<std::string> restored;
    if (!files::is_dir(docs_dir)) return restored;
    files::walk(docs_dir, [&](const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& names) {
        std::erase_if(dirs, [](const std::string& d) { return d.empty() || d.front() == '.'; });
        for (const auto& name : names) {
            // "." + "<stem>.md" + ".previous", as set_aside names it.
            if (name.size() <= 1 + MD.size() + PREVIOUS.size() || name.front() != '.' || !name.ends_with(PREVIOUS))
                continue;
            // Drops the leading dot and the ".previous" suffix: ".foo.md.previous" becomes
            // "foo.md".
            const std::string page = name.substr(1, name.size() - 1 - PREVIOUS.size());
            if (!page.ends_with(MD) || page.front() == '.' || !paths::is_safe_component(page)) continue;
            const std::string backup = paths::join(dir, name);
            if (files::is_symlink(backup) || !files::is_file(backup)) continue;
            const std::string path = paths::join(dir, page);
            // A directory now standing at the page's path leaves the backup where it is.
            if (files::is_dir(path)) continue;
            files::rename_path(backup, path);
            restored.push_back(paths::relpath(path, docs_dir));
        }
    });
    return restored;
}

PageHashes page_hashes(const std::string& docs_dir) {
    PageHashes out;
    if (!files::is_dir(docs_dir)) return out;
    files::walk(docs_dir, [&](const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& names) {
        std::erase_if(dirs, [](const std::string& d) { return d.empty() || d.front() == '.'; });
        for (const auto& name : names) {
            // Hidden files are skipped, so ".previous" backups never count as pages.
            if (name.front() == '.' || !name.ends_with(MD)) continue;
            std::string path = paths::join(dir, name);
            if (!files::is_file(path)) continue;
            std::string stem = name.substr(0, name.size() - MD.size());
            std::string digest = content_digest(path);
            auto [it, fresh] = out.emplace(stem, digest);
            // A stem found in two directories gets a digest of the first digest, the second file's
            // relative path and its digest, so moving or editing either copy changes the result.
            if (!fresh) {
                // Walk order is sorted, so the combination is deterministic.
                it->second = common::sha1_hex(it->second + "\n" + paths::relpath(path, docs_dir) + "\n" + digest);
            }
        }
    });
    return out;
}

// A stem is reported when it disappeared, appeared, or its digest differs between the two
// snapshots.
std::set<std::string> changed_pages(const PageHashes& before, const PageHashes& after) {
    std::set<std::string> out;
    for (const auto& [stem, digest] : before) {
        auto it = after.find(stem);
        if (it == after.end() || it->second != digest) out.insert(stem);
    }
    for (const auto& [stem, digest] : after)
        if (!before.count(stem)) out.insert(stem);
    return out;
}

}  // namespace lorewick::updater::pagestore
