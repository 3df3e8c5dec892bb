#include "lorewick/src/be/pageplan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/markdown.hpp"

namespace lorewick::pageplan {

using config::DEFAULT_LAYOUT;
using config::LAYOUT_FLAT;
using config::LAYOUT_HIERARCHICAL;
using config::OVERVIEW_FILENAME;

// The page layout's walk over a tree, without a copy of each path.
using TreeWalk = ::lorewick::module_tree::LevelWalk;

namespace {

const common::log::Logger logger{"lorewick.src.be.pageplan"};

void check_tree(const ModuleTree& tree, bool allow_none) {
    if (tree.is_object()) return;
    if (allow_none && tree.is_null()) return;
    throw common::TypeError(std::string("module_tree must be a dict") + (allow_none ? " or None" : "") + ", not " +
                            tree.type_name());
}

// True when every name of the module path is one safe path component.
bool safe_path(const ModulePath& path) {
    return std::all_of(path.begin(), path.end(), [](const std::string& n) { return common::paths::is_safe_component(n); });
}

// docs_dir joined with a docs-relative path, or none when the result would
// leave the docs directory.
std::optional<std::string> join_under(const std::string& docs_dir, const std::string& rel) {
    if (rel.empty() || common::paths::is_abs(rel) || common::paths::normpath(rel) == ".") return std::nullopt;
    std::string full = common::paths::join(docs_dir, rel);
    if (!common::paths::is_within(docs_dir, full)) return std::nullopt;
    return full;
}

// Holds either the caller's tree or the one loaded from the docs directory.
class TreeRef {
public:
    TreeRef(const std::string& docs_dir, const ModuleTree& tree) {
        check_tree(tree, true);
        if (tree.is_null()) {
            loaded_ = load_module_tree(docs_dir);
            ptr_ = &loaded_;
        } else {
            ptr_ = &tree;
        }
    }
    const ModuleTree& get() const { return *ptr_; }

private:
    ModuleTree loaded_;
    const ModuleTree* ptr_ = nullptr;
};

// The first module path, in walk order, whose last name is `name`.
std::optional<ModulePath> first_path(const ModuleTree& tree, const std::string& name) {
    TreeWalk walk(tree);
    while (const auto* p = walk.next())
        if (p->back() == name) return *p;
    return std::nullopt;
}

// The page map; with `safe_only`, module paths that could not be a place on
// disk are left out.
PageMap relpaths_impl(const ModuleTree& tree, const Layout& layout, bool safe_only) {
    PageMap out;
    out.insert(OVERVIEW_STEM(), OVERVIEW_FILENAME);
    TreeWalk walk(tree);
    while (const auto* p = walk.next()) {
        if (safe_only && !safe_path(*p)) continue;
        if (!out.contains(p->back())) out.insert(p->back(), module_doc_relpath(*p, layout));
    }
    return out;
}

// The segments of a path, normalised ("." dropped, ".." taking the one
// before it away).
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out = common::split(common::paths::normpath(path), "/");
    std::erase_if(out, [](const std::string& seg) { return seg.empty() || seg == "."; });
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool needs_escape(char32_t cp) {
    switch (cp) {
        case '(': case ')': case '<': case '>': case '%': case '#': case '\\':
            return true;
        default:
            return common::is_space(cp);
    }
}

void append_escaped(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
}

// Searches the docs folders top-down for a file named `file`: hidden folders
// and the temporary folder are never entered, sub-folders are visited in code
// point order, and a linked folder is listed but not entered.
std::optional<std::string> search_file(const std::string& docs_dir, const std::string& file) {
    std::optional<std::string> hit;
    common::files::walk(docs_dir, [&](const std::string& dir, std::vector<std::string>& dirs,
                                      std::vector<std::string>& names) {
        if (!hit && std::binary_search(names.begin(), names.end(), file)) hit = common::paths::join(dir, file);
        if (hit) {
            dirs.clear();
            return;
        }
        std::erase_if(dirs, [](const std::string& n) { return n.front() == '.' || n == TEMP_DIR; });
    });
    return hit;
}

}  // namespace

const std::string& OVERVIEW_STEM() {
    static const std::string stem = OVERVIEW_FILENAME.substr(0, OVERVIEW_FILENAME.size() - 3);
    return stem;
}

const std::vector<std::string>& LAYOUTS() {
    static const std::vector<std::string> layouts{LAYOUT_HIERARCHICAL, LAYOUT_FLAT};
    return layouts;
}

// --- layouts and page paths -------------------------------------------------

std::string normalize_layout(const Layout& layout) {
    return layout && *layout == LAYOUT_FLAT ? LAYOUT_FLAT : LAYOUT_HIERARCHICAL;
}

std::string config_layout(const config::Config& config) { return normalize_layout(config.layout); }

std::string module_doc_relpath(const ModulePath& module_path, const Layout& layout) {
    if (module_path.empty()) return OVERVIEW_FILENAME;
    const std::string file = module_path.back() + ".md";
    if (normalize_layout(layout) == LAYOUT_FLAT) return file;
    // The names joined as common::paths::join joins them, appended in place:
    // a deep module's path costs its length, not its length times its depth.
    std::string out = module_path.size() > 1 ? module_path[0] : std::string();
    for (size_t i = 1; i < module_path.size(); ++i) {
        const std::string& part = i + 1 < module_path.size() ? module_path[i] : file;
        if (!part.empty() && part.front() == '/') {
            out = part;
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    return module_path.size() > 1 ? out : file;
}

std::string module_doc_file(const std::string& module_name, const std::optional<ModulePath>& module_path,
                            const Layout& layout) {
    if (!module_path || module_path->empty()) return module_name + ".md";
    return module_doc_relpath(*module_path, layout);
}

TreePaths::TreePaths(const ModuleTree& tree) : walk_((check_tree(tree, true), tree)) {}

TreePaths::TreePaths(ModuleTree&& tree)
    : owned_(std::make_shared<const ModuleTree>(std::move(tree))), walk_((check_tree(*owned_, true), *owned_)) {}

std::optional<ModulePath> TreePaths::next() {
    if (const ModulePath* path = walk_.next()) return *path;
    return std::nullopt;
}

TreePaths iter_tree_paths(const ModuleTree& module_tree) { return TreePaths(module_tree); }
TreePaths iter_tree_paths(ModuleTree&& module_tree) { return TreePaths(std::move(module_tree)); }

PageMap doc_relpaths(const ModuleTree& module_tree, const Layout& layout) {
    check_tree(module_tree, true);
    return relpaths_impl(module_tree, layout, false);
}

// --- docs folder records ----------------------------------------------------

namespace detail {
common::ordered_json read_json(const std::string& path, size_t max_bytes) {
    std::string text = common::files::read_text_capped(path, max_bytes, true);
    // A byte-order mark is not JSON.
    if (common::has_bom(text)) throw common::ValueError("invalid JSON: a byte-order mark at the start");
    return common::loads(text);
}

std::optional<common::ordered_json> load_json(const std::string& path, size_t max_bytes) {
    try {
        common::ordered_json value = read_json(path, max_bytes);
        if (value.is_null()) return std::nullopt;
        return value;
    } catch (const common::OSError&) {
        return std::nullopt;
    } catch (const common::ValueError&) {  // undecodable bytes or malformed JSON
        return std::nullopt;
    }
}
}  // namespace detail

ModuleTree load_module_tree(const std::string& docs_dir) { return module_tree::load_module_tree(docs_dir); }

namespace {
// The layout that a metadata file's value records, if it records one.
std::optional<std::string> layout_named_in(const std::optional<common::ordered_json>& value) {
    if (value && value->is_object()) {
        auto info = value->find("generation_info");
        if (info != value->end() && info->is_object()) {
            auto layout = info->find("layout");
            if (layout != info->end() && layout->is_string()) {
                const auto& name = layout->get_ref<const std::string&>();
                for (const auto& known : LAYOUTS())
                    if (name == known) return known;
            }
        }
    }
    return std::nullopt;
}
// The layout that a metadata file's value records; flat when it records none.
std::string layout_recorded_in(const std::optional<common::ordered_json>& value) {
    return layout_named_in(value).value_or(LAYOUT_FLAT);
}
}  // namespace

std::optional<std::string> recorded_layout(const std::string& docs_dir) {
    return layout_named_in(detail::load_json(common::paths::join(docs_dir, METADATA_FILENAME)));
}

std::optional<std::string> recorded_layout_in(const std::optional<common::ordered_json>& metadata) {
    return layout_named_in(metadata);
}

std::string read_layout(const std::string& docs_dir) {
    return layout_recorded_in(detail::load_json(common::paths::join(docs_dir, METADATA_FILENAME)));
}

std::string docs_layout(const std::string& docs_dir) {
    if (common::files::exists(common::paths::join(docs_dir, METADATA_FILENAME))) return read_layout(docs_dir);
    return DEFAULT_LAYOUT;
}

std::string checked_docs_layout(const std::string& docs_dir) {
    const std::string path = common::paths::join(docs_dir, METADATA_FILENAME);
    if (!common::files::exists(path)) return DEFAULT_LAYOUT;
    // Taking an unreadable record for flat docs would move every nested page.
    try {
        return layout_recorded_in(detail::read_json(path));
    } catch (const common::UnicodeDecodeError&) {
        throw common::ValueError("cannot read the docs layout from " + path + ": not UTF-8 text");
    } catch (const std::exception& e) {
        throw common::ValueError("cannot read the docs layout from " + path + ": " + e.what());
    }
}

// --- page lookup and listing ------------------------------------------------

namespace detail {
std::vector<std::string> candidate_relpaths(const std::string& name, const ModuleTree& module_tree) {
    check_tree(module_tree, true);
    if (name == OVERVIEW_STEM()) return {OVERVIEW_FILENAME};
    std::vector<std::string> out;
    if (auto path = first_path(module_tree, name)) out.push_back(module_doc_relpath(*path, LAYOUT_HIERARCHICAL));
    std::string root = name + ".md";
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
    return out;
}
}  // namespace detail

std::optional<std::string> find_doc(const std::string& docs_dir, const std::string& name,
                                    const ModuleTree& module_tree, bool search) {
    TreeRef tree(docs_dir, module_tree);
    if (name == OVERVIEW_STEM()) {
        auto full = join_under(docs_dir, OVERVIEW_FILENAME);
        if (full && common::files::is_file(*full)) return full;
        return std::nullopt;
    }
    if (auto path = first_path(tree.get(), name); path && safe_path(*path)) {
        auto full = join_under(docs_dir, module_doc_relpath(*path, LAYOUT_HIERARCHICAL));
        if (full && common::files::is_file(*full)) return full;
    }
    if (!common::paths::is_safe_component(name)) return std::nullopt;
    if (auto full = join_under(docs_dir, name + ".md"); full && common::files::is_file(*full)) return full;
    if (!search) return std::nullopt;
    return search_file(docs_dir, name + ".md");
}

bool is_own_place(const ModulePath& module_path, const std::string& rel, const Layout& known_layout) {
    if (module_path.empty()) return rel == OVERVIEW_FILENAME;
    if (known_layout) return rel == module_doc_relpath(module_path, known_layout);
    return rel == module_doc_relpath(module_path, LAYOUT_HIERARCHICAL) ||
           rel == module_doc_relpath(module_path, LAYOUT_FLAT);
}

std::optional<std::string> find_module_doc(const std::string& docs_dir, const ModulePath& module_path,
                                           const Layout& known_layout) {
    if (module_path.empty()) {
        auto full = join_under(docs_dir, OVERVIEW_FILENAME);
        if (full && common::files::is_file(*full)) return full;
        return std::nullopt;
    }
    if (!safe_path(module_path)) return std::nullopt;
    std::vector<std::string> places;
    if (known_layout) {
        places.push_back(module_doc_relpath(module_path, known_layout));
    } else {
        // The nested place first, as find_doc tries them.
        places.push_back(module_doc_relpath(module_path, LAYOUT_HIERARCHICAL));
        places.push_back(module_doc_relpath(module_path, LAYOUT_FLAT));
    }
    for (const auto& rel : places) {
        auto full = join_under(docs_dir, rel);
        if (full && common::files::is_file(*full)) return full;
    }
    return std::nullopt;
}

namespace {

PageMap list_pages(const std::string& docs_dir, const ModuleTree& module_tree, PageMap* not_regular) {
    check_tree(module_tree, true);
    PageMap out;
    std::vector<std::string> names;
    try {
        names = common::files::list_dir(docs_dir, common::files::ListOrder::as_listed);
    } catch (const common::OSError&) {
        return out;
    }
    auto page = [&](const std::string& stem, const std::string& rel, const std::string& full) {
        if (common::files::is_file(full)) {
            out.insert_or_assign(stem, rel);
            if (not_regular) not_regular->erase(stem);
        } else if (not_regular && !out.find(stem) && is_special_file(full)) {
            not_regular->insert_or_assign(stem, rel);
        }
    };
    for (const auto& n : names) {
        if (!n.ends_with(".md") || n.front() == '.') continue;
        page(n.substr(0, n.size() - 3), n, common::paths::join(docs_dir, n));
    }
    TreeRef tree(docs_dir, module_tree);
    TreeWalk walk(tree.get());
    while (const auto* p = walk.next()) {
        if (p->size() < 2 || !safe_path(*p)) continue;
        std::string rel = module_doc_relpath(*p, LAYOUT_HIERARCHICAL);
        if (auto full = join_under(docs_dir, rel)) page(p->back(), rel, *full);
    }
    return out;
}

}  // namespace

PageMap list_doc_files(const std::string& docs_dir, const ModuleTree& module_tree) {
    return list_pages(docs_dir, module_tree, nullptr);
}

PageMap list_doc_files(const std::string& docs_dir, const ModuleTree& module_tree, PageMap& not_regular) {
    return list_pages(docs_dir, module_tree, &not_regular);
}

std::string read_page_bytes(const std::string& path) { return common::files::read_capped(path, MAX_PAGE_FILE_BYTES); }

std::string read_page_text(const std::string& path) {
    return common::files::read_text_capped(path, MAX_PAGE_FILE_BYTES, true);
}

std::string not_regular_reason() { return "not a regular file"; }

bool is_special_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string unread_reason(const common::files::RefusedUnread& refusal) {
    if (dynamic_cast<const common::files::NotRegularFileError*>(&refusal)) return not_regular_reason();
    return "larger than " + std::to_string(MAX_PAGE_FILE_BYTES >> 20) + " MiB; refused unread";
}

PageMap doc_path_map(const std::string& docs_dir, const ModuleTree& module_tree) {
    TreeRef tree(docs_dir, module_tree);
    PageMap out = relpaths_impl(tree.get(), read_layout(docs_dir), true);
    for (const auto& [stem, rel] : list_doc_files(docs_dir, tree.get())) out.insert_or_assign(stem, rel);
    return out;
}

std::string target_doc_path(const std::string& docs_dir, const std::string& name, const Layout& layout,
                            const ModuleTree& module_tree) {
    check_tree(module_tree, true);
    if (name == OVERVIEW_STEM()) return common::paths::join(docs_dir, OVERVIEW_FILENAME);
    TreeRef tree(docs_dir, module_tree);
    auto path = first_path(tree.get(), name);
    ModulePath where = path ? *path : ModulePath{name};
    for (const auto& part : where)
        if (!common::paths::is_safe_component(part))
            throw common::ValueError("module name is not a safe path component: " + common::repr(part));
    std::string rel = path ? module_doc_relpath(*path, layout) : name + ".md";
    auto full = join_under(docs_dir, rel);
    if (!full) throw common::ValueError("page path leaves the docs directory: " + common::repr(rel));
    return *full;
}

// --- links ------------------------------------------------------------------

std::string relative_link(const std::string& from_rel, const std::string& to_rel) {
    size_t slash = from_rel.rfind('/');
    std::string folder = slash == std::string::npos ? "." : from_rel.substr(0, slash);
    if (folder.empty()) folder = ".";
    auto from = split_segments(folder);
    auto to = split_segments(to_rel);
    size_t common_len = 0;
    while (common_len < from.size() && common_len < to.size() && from[common_len] == to[common_len]) ++common_len;
    std::string out;
    for (size_t i = common_len; i < from.size(); ++i) out += out.empty() ? ".." : "/..";
    for (size_t i = common_len; i < to.size(); ++i) {
        if (!out.empty()) out += '/';
        out += to[i];
    }
    return out.empty() ? "." : out;
}

std::string encode_link_path(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 8);
    size_t i = 0;
    while (i < path.size()) {
        size_t j = i;
        bool valid = true;
        const char32_t cp = common::decode_at(path, j, &valid);
        if (!valid || needs_escape(cp)) {
            for (size_t k = i; k < j; ++k) append_escaped(out, static_cast<unsigned char>(path[k]));
        } else {
            out.append(path.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

std::string link_destination(std::string_view path, std::string_view anchor) {
    std::string out = encode_link_path(path);
    if (!anchor.empty()) {
        out += '#';
        out += anchor;
    }
    return out;
}

std::string unquote(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return common::sanitize_utf8(bytes);
}

namespace {

// The page map keyed by lower-cased stem, the last stem in map order winning.
// Built on the first case-insensitive lookup only, and shared by all pages of
// one organize pass.
class LowerIndex {
public:
    explicit LowerIndex(const PageMap& relpaths) : relpaths_(relpaths) {}
    const std::string* find(const std::string& stem) {
        if (!built_) {
            built_ = true;
            lower_.reserve(relpaths_.size());
            for (const auto& [key, rel] : relpaths_) lower_[common::lower(key)] = rel;
        }
        auto it = lower_.find(common::lower(stem));
        return it == lower_.end() ? nullptr : &it->second;
    }

private:
    const PageMap& relpaths_;
    bool built_ = false;
    std::unordered_map<std::string, std::string> lower_;
};

std::string rewrite_links(const std::string& text, const std::string& page_rel, const PageMap& relpaths,
                          LowerIndex& lower) {
    auto fix = [&](const common::Match& m) -> std::string {
        std::string_view target = m.group(2);
        if (target.find("://") != std::string_view::npos || target.front() == '/') return m.str(0);
        std::string decoded = unquote(target);
        size_t slash = decoded.rfind('/');
        std::string base = slash == std::string::npos ? decoded : decoded.substr(slash + 1);
        std::string stem = base.substr(0, base.size() >= 3 ? base.size() - 3 : 0);
        const std::string* found = relpaths.find(stem);
        if (!found) found = lower.find(stem);
        if (!found) return m.str(0);
        return m.str(1) + encode_link_path(relative_link(page_rel, *found)) + m.str(3);
    };

    std::string out;
    out.reserve(text.size() + 64);
    bool in_fence = false;
    for (const auto& line : common::splitlines(text, true)) {
        if (markdown::LOOSE_FENCE_RE().match(line)) {
            in_fence = !in_fence;
            out += line;
        } else if (in_fence || line.find(".md") == std::string::npos) {
            out += line;
        } else {
            out += markdown::MD_FILE_LINK_RE().sub(line, fix);
        }
    }
    return out;
}

}  // namespace

std::string rewrite_page_links(const std::string& text, const std::string& page_rel, const PageMap& relpaths) {
    LowerIndex lower(relpaths);
    return rewrite_links(text, page_rel, relpaths, lower);
}

// --- relocation and removal -------------------------------------------------

namespace {

// Why no page may be moved to `target` (docs-relative `target_rel`), or none
// when the way is free: its folder leads out of the docs directory, an entry
// that is not a page stands at the place, or a file stands where one of its
// folders should be.
std::optional<std::string> move_blocked(const std::string& docs_dir, const common::files::RealFolder& root,
                                        const std::string& target, const std::string& target_rel) {
    const std::string folder_rel = common::paths::dirname(target_rel);
    if (!root.contains(common::paths::dirname(target)))
        return folder_rel.empty() ? "the docs directory cannot be resolved"
                                  : folder_rel + " leads out of the docs directory";
    if (common::files::is_dir(target)) return "a folder stands at " + target_rel;
    if (common::files::exists(target) || common::files::is_symlink(target))
        return "something other than a page stands at " + target_rel;
    if (folder_rel.empty()) return std::nullopt;
    std::string prefix;
    for (const auto& part : common::split(folder_rel, "/")) {
        prefix = prefix.empty() ? part : prefix + "/" + part;
        const std::string full = common::paths::join(docs_dir, prefix);
        if ((common::files::exists(full) || common::files::is_symlink(full)) && !common::files::is_dir(full))
            return prefix + " is not a folder";
    }
    return std::nullopt;
}

// Calls `fn(move, target)` for each module whose page is missing at the
// place `layout` expects (`target`, absolute) and sits at the other layout's
// place (`move.from`).
template <typename Fn>
void for_each_misplaced(const std::string& docs_dir, const ModuleTree& tree, const Layout& layout, Fn fn) {
    const common::files::RealFolder root(docs_dir);
    TreeWalk walk(tree);
    while (const auto* p = walk.next()) {
        if (!safe_path(*p)) continue;
        const std::string target_rel = module_doc_relpath(*p, layout);
        const auto target = join_under(docs_dir, target_rel);
        if (!target || common::files::is_file(*target)) continue;
        for (const std::string& other : {LAYOUT_HIERARCHICAL, LAYOUT_FLAT}) {
            const std::string cand_rel = module_doc_relpath(*p, other);
            // The repository overview at the root never moves, not even for
            // a nested module that happens to be named like it.
            if (cand_rel == target_rel || cand_rel == OVERVIEW_FILENAME) continue;
            const auto cand = join_under(docs_dir, cand_rel);
            if (!cand || !common::files::is_file(*cand)) continue;
            // A folder reached through a link that leads out of the docs
            // directory is never emptied: what lies there is not a page.
            if (!root.contains(common::paths::dirname(*cand))) continue;
            fn(PageMove{cand_rel, target_rel}, *target, root);
            break;
        }
    }
}

// Moves each page that sits in the other layout's place to the place
// `layout` expects, recording the moves made and the ones refused.
void relocate(const std::string& docs_dir, const ModuleTree& tree, const Layout& layout, OrganizeResult& result) {
    for_each_misplaced(docs_dir, tree, layout,
                       [&](const PageMove& move, const std::string& target, const common::files::RealFolder& root) {
                           if (auto reason = move_blocked(docs_dir, root, target, move.to)) {
                               logger->info("Cannot move {} to {}: {}", move.from, move.to, *reason);
                               result.blocked.push_back({move.from, move.to, std::move(*reason)});
                               return;
                           }
                           const std::string from = common::paths::join(docs_dir, move.from);
                           common::files::make_dirs(common::paths::dirname(target));
                           common::files::rename_path(from, target);
                           detail::remove_empty_parents(docs_dir, from);
                           result.moved.push_back(move);
                           logger->info("Moved {} to {}", move.from, move.to);
                       });
}

// The page map that links are pointed at: each module at its expected place,
// unless no page is there and the page listing found it elsewhere (its move
// was refused): then where the page really is. Pages outside the tree enter
// where they were found.
PageMap link_targets(const std::string& docs_dir, const ModuleTree& tree, const Layout& layout,
                     const PageMap& listing) {
    PageMap out = relpaths_impl(tree, layout, true);
    for (const auto& [stem, rel] : listing) {
        const std::string* expected = out.find(stem);
        if (!expected) {
            out.insert(stem, rel);
        } else if (*expected != rel) {
            const auto full = join_under(docs_dir, *expected);
            if (!full || !common::files::is_file(*full)) out.insert_or_assign(stem, rel);
        }
    }
    return out;
}

// Repairs the links of every listed page, in code point order of their
// paths, writing only the pages whose text changed. A page no reader can
// take (`not_regular`, or one refused unread), or one that its repair would
// grow past what a reader takes, is told in `result.unread`; one that is
// merely unreadable or not UTF-8 is passed over.
void rewrite_pages(const std::string& docs_dir, const PageMap& listing, const PageMap& not_regular,
                   const PageMap& relpaths, OrganizeResult& result) {
    LowerIndex lower(relpaths);
    const common::files::RealFolder root(docs_dir);
    std::vector<std::pair<std::string, bool>> pages;  // (path, readable)
    pages.reserve(listing.size() + not_regular.size());
    for (const auto& [stem, rel] : listing) pages.emplace_back(rel, true);
    for (const auto& [stem, rel] : not_regular) pages.emplace_back(rel, false);
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());

    for (const auto& [rel, readable] : pages) {
        if (!readable) {
            result.unread.push_back({rel, not_regular_reason()});
            continue;
        }
        const auto full = join_under(docs_dir, rel);
        if (!full) continue;
        std::string text;
        try {
            text = read_page_text(*full);
        } catch (const common::files::RefusedUnread& refusal) {
            result.unread.push_back({rel, unread_reason(refusal)});
            continue;
        } catch (const common::OSError&) {
            continue;
        } catch (const common::UnicodeDecodeError&) {
            continue;
        }
        const std::string repaired = rewrite_links(text, rel, relpaths, lower);
        if (repaired == text) continue;
        // A page that is a link to a file outside the docs directory is left
        // alone: writing it would change a file elsewhere.
        if (!root.contains(*full)) continue;
        // Written, the page would be one that every reader refuses, the next
        // organize included: it stays as it was, and is named.
        if (repaired.size() > MAX_PAGE_FILE_BYTES) {
            result.unread.push_back({rel, "the repaired page would be larger than " +
                                              std::to_string(MAX_PAGE_FILE_BYTES >> 20) + " MiB"});
            continue;
        }
        if (common::files::write_if_changed(*full, repaired)) result.rewritten.push_back(rel);
    }
}

}  // namespace

std::vector<PageMove> misplaced_pages(const std::string& docs_dir, const ModuleTree& module_tree,
                                      const Layout& layout) {
    check_tree(module_tree, false);
    std::vector<PageMove> out;
    for_each_misplaced(docs_dir, module_tree, layout,
                       [&](const PageMove& move, const std::string&, const common::files::RealFolder&) {
                           out.push_back(move);
                       });
    return out;
}

std::vector<std::string> relocate_docs(const std::string& docs_dir, const ModuleTree& module_tree,
                                       const Layout& layout) {
    check_tree(module_tree, false);
    OrganizeResult result;
    relocate(docs_dir, module_tree, layout, result);
    std::vector<std::string> moved;
    moved.reserve(result.moved.size());
    for (auto& move : result.moved) moved.push_back(std::move(move.to));
    return moved;
}

void organize_docs(const std::string& docs_dir, const Layout& layout, const ModuleTree& module_tree,
                   OrganizeResult& done) {
    TreeRef tree(docs_dir, module_tree);
    relocate(docs_dir, tree.get(), layout, done);
    PageMap not_regular;
    const PageMap listing = list_doc_files(docs_dir, tree.get(), not_regular);
    rewrite_pages(docs_dir, listing, not_regular, link_targets(docs_dir, tree.get(), layout, listing), done);
}

OrganizeResult organize_docs(const std::string& docs_dir, const Layout& layout, const ModuleTree& module_tree) {
    OrganizeResult result;
    organize_docs(docs_dir, layout, module_tree, result);
    return result;
}

void remove_doc(const std::string& docs_dir, const std::string& path) {
    const auto refuse = [&] {
        throw common::ValueError("refusing to remove a page outside the docs directory: " + common::repr(path));
    };
    if (!common::paths::is_within(docs_dir, path) ||
        common::paths::abspath(path) == common::paths::abspath(docs_dir))
        refuse();
    // Nor through a folder link that leads out of it. (A docs directory that
    // is missing holds no page: the removal reports that.)
    const std::string root = docs_dir.empty() ? "." : docs_dir;
    if (common::files::exists(root) &&
        !common::files::RealFolder(root).contains(common::paths::dirname(common::paths::abspath(path))))
        refuse();
    common::files::remove_file(path);
    detail::remove_empty_parents(docs_dir, path);
}

namespace detail {
void remove_empty_parents(const std::string& docs_dir, const std::string& path) {
    const std::string root = common::paths::abspath(docs_dir);
    std::string current = common::paths::dirname(common::paths::abspath(path));
    while (current != root && common::paths::is_within(root, current)) {
        try {
            common::files::remove_dir(current);
        } catch (const common::OSError&) {
            return;
        }
        current = common::paths::dirname(current);
    }
}
}  // namespace detail

}  // namespace lorewick::pageplan
