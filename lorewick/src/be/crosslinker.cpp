// The cross-linker's state (the tables every step reads, built once per
// pass, and the queries the steps share) and the pass itself. The steps live
// in files of their own: link_repair.cpp, term_tables.cpp,
// inline_linking.cpp and related_block.cpp.
#include "lorewick/src/be/crosslinker.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/module_naming.hpp"
#include "lorewick/src/be/page_workers.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::crosslinker {

namespace {

const Components& empty_components() {
    static const Components none;
    return none;
}

const ModuleTree& checked_tree(const ModuleTree& tree) {
    if (!tree.is_object()) throw common::TypeError("module_tree must be a map, not " + std::string(tree.type_name()));
    return tree;
}

// Does `name` occur in `text` with no word character or "." right before it
// and no word character right after it?
bool occurs_as_name(std::string_view text, std::string_view name) {
    size_t from = 0;
    while (from <= text.size()) {
        size_t p = text.find(name, from);
        if (p == std::string_view::npos) return false;
        bool ok = true;
        if (p > 0) {
            char32_t before = markdown::char_before(text, p);
            if (before == '.' || common::is_word(before)) ok = false;
        }
        size_t e = p + name.size();
        if (ok && e < text.size()) {
            size_t at = e;
            if (common::is_word(common::decode_at(text, at))) ok = false;
        }
        if (ok) return true;
        if (p >= text.size()) return false;
        from = markdown::next_char(text, p);
    }
    return false;
}

}  // namespace

const std::string& OVERVIEW_STEM() { return pageplan::OVERVIEW_STEM(); }

std::string CrossLinkReport::summary() const {
    return std::to_string(pages_changed.size()) + " page(s) changed: +" + std::to_string(links_added) +
           " inline links, " + std::to_string(links_repaired) + " repaired, " + std::to_string(links_removed) +
           " dangling removed, +" + std::to_string(related_added) + " related-page links";
}

namespace detail {

std::string display_name(std::string_view module_name) {
    const std::size_t first = module_name.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(module_name);
    const std::size_t last = module_name.find_last_not_of('_');
    std::string out(module_name.substr(first, last - first + 1));
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

}  // namespace detail

// --- the linker's state ----------------------------------------------------------------

CrossLinker::CrossLinker(std::string working_dir_, const ModuleTree& tree, const Components* components_,
                         ResolveModuleDocPath resolve, const pageplan::Layout& layout)
    : working_dir(std::move(working_dir_)),
      module_tree(checked_tree(tree)),
      components(components_ ? *components_ : empty_components()),
      has_graph(components_ != nullptr) {
    if (!resolve) resolve = module_naming::resolver_for(module_tree);
    // A place of a page that holds no file a reader can take (a FIFO, a
    // device) is still a page to the links that lead there: it is refused
    // unread like a page too large to read, and never written.
    pageplan::PageMap not_regular;
    page_rel = pageplan::list_doc_files(working_dir, module_tree, not_regular);
    for (auto& [stem, rel] : not_regular) page_rel.insert(stem, std::move(rel));

    std::vector<std::pair<std::string, std::string>> pages(page_rel.begin(), page_rel.end());
    std::sort(pages.begin(), pages.end());
    const common::files::RealFolder root(working_dir);
    struct Read {
        std::string text;
        std::string skipped;  // why the page is not worked on, if it is not
        bool unread = false;
        bool outside = false;
        std::pair<dev_t, ino_t> file{0, 0};  // none when it cannot be told
    };
    std::vector<Read> read(pages.size());
    page_workers::for_each_index(pages.size(), [&](size_t i, size_t) {
        const std::string file = common::paths::join(working_dir, pages[i].second);
        Read& out = read[i];
        try {
            try {
                out.text = pageplan::read_page_text(file);
            } catch (const common::UnicodeDecodeError&) {
                // Still a page that other pages may link to, with its
                // headings as far as they can be read.
                out.text = common::files::normalize_newlines(common::sanitize_utf8(pageplan::read_page_bytes(file)));
                out.skipped = "not valid UTF-8";
            }
        } catch (const common::files::RefusedUnread& refusal) {
            // Still a page that other pages may link to, its headings
            // unknown: their anchors are kept as written.
            out.skipped = pageplan::unread_reason(refusal);
            out.unread = true;
        }
        out.outside = !root.contains(file);
        struct stat st{};
        if (::stat(file.c_str(), &st) == 0) out.file = {st.st_dev, st.st_ino};
    });
    std::map<std::pair<dev_t, ino_t>, std::vector<const std::string*>> by_file;
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string& stem = pages[i].first;
        docs[stem] = std::move(read[i].text);
        if (!read[i].skipped.empty()) skipped_.emplace(stem, std::move(read[i].skipped));
        if (read[i].unread) unread_.insert(stem);
        if (read[i].outside) outside_.insert(stem);
        if (read[i].file.second != 0) by_file[read[i].file].push_back(&stem);
    }
    for (const auto& [file, stems] : by_file)
        if (stems.size() > 1)
            for (const std::string* stem : stems) shared_file_.insert(*stem);
    for (const auto& [stem, text] : docs) _lower_stems[common::lower(stem)] = stem;

    find_module_pages(resolve, layout ? layout : pageplan::recorded_layout(working_dir));
    component_owner = lorewick::module_tree::owner_names(module_tree);
    for (const auto& [stem, rel] : page_rel) {
        page_files_.insert(common::paths::normpath(common::paths::join(working_dir, rel)));
        std::string dir = common::paths::normpath(common::paths::dirname(common::paths::join(working_dir, rel)));
        if (dir != "." && !dir.starts_with("//") && dir != "/") page_dirs_.emplace(stem, std::move(dir));
        page_segments_.emplace(stem, page_segments(rel));
    }
    _refresh_slugs();
}

void CrossLinker::find_module_pages(const ResolveModuleDocPath& resolve, const pageplan::Layout& layout) {
    lorewick::module_tree::walk(module_tree, [&](const ModulePath& path, const ModuleTree&) {
        const std::string& name = path.back();
        module_path[name] = path;
        if (const std::string* rel = page_rel.find(name)) {
            // A page of the module's name elsewhere (a hand-written page at
            // the root beside a nested module) is a page, not the module's.
            if (pageplan::is_own_place(path, *rel, layout)) module_page.insert_or_assign(name, name);
            return;
        }
        auto found = resolve(working_dir, name, module_tree);
        if (!found) return;
        std::string stem = common::paths::splitext(markdown::last_component(*found)).first;
        if (docs.count(stem)) module_page.insert_or_assign(name, stem);
    });
}

void CrossLinker::_refresh_slugs() {
    slugs.clear();
    plain_headings_.clear();
    slug_sets_.clear();
    std::vector<const std::pair<const std::string, std::string>*> pages;
    pages.reserve(docs.size());
    for (const auto& page : docs) pages.push_back(&page);
    std::vector<PageHeadings> read(pages.size());
    page_workers::for_each_index(pages.size(), [&](size_t i, size_t) { read[i] = read_headings(pages[i]->second); });
    for (size_t i = 0; i < pages.size(); ++i) keep_headings(pages[i]->first, std::move(read[i]));
}

void CrossLinker::parse_page_headings(const std::string& stem, const std::string& text) {
    keep_headings(stem, read_headings(text));
}

CrossLinker::PageHeadings CrossLinker::read_headings(const std::string& text) {
    PageHeadings out;
    out.headings = parse_headings(text);
    for (const auto& h : out.headings) {
        out.slugs.insert(h.slug);
        if (h.level == 1) continue;
        std::string p = markdown::plain(h.raw_text);
        size_t len = common::cp_len(p);
        out.plains.push_back({h.level, std::move(p), len, h.slug});
    }
    return out;
}

void CrossLinker::keep_headings(const std::string& stem, PageHeadings read) {
    plain_headings_.insert_or_assign(stem, std::move(read.plains));
    slug_sets_.insert_or_assign(stem, std::move(read.slugs));
    slugs.insert_or_assign(stem, std::move(read.headings));
}

// The relative path from one page to another is the page layout's
// (pageplan::relative_link, encoded as pageplan::link_destination does),
// made from the pages' path segments, which are read once: a pass asks for
// it at every link. Encoding a path segment by segment gives the same as
// encoding it whole, "/" and "." staying as they are.
CrossLinker::PageSegments CrossLinker::page_segments(const std::string& rel) {
    auto segments = [](std::string_view path) {
        std::vector<std::string> out = common::split(common::paths::normpath(path), "/");
        std::erase_if(out, [](const std::string& seg) { return seg.empty() || seg == "."; });
        return out;
    };
    const size_t slash = rel.rfind('/');
    PageSegments out;
    out.folder = segments(slash == std::string::npos || slash == 0 ? std::string_view(".")
                                                                  : std::string_view(rel).substr(0, slash));
    out.file = segments(rel);
    for (const auto& seg : out.file) out.encoded.push_back(pageplan::link_destination(seg, {}));
    return out;
}

// --- queries ------------------------------------------------------------------------------

size_t CrossLinker::shared_lead(const PageSegments& from, const PageSegments& to) {
    size_t n = 0;
    while (n < from.folder.size() && n < to.file.size() && from.folder[n] == to.file[n]) ++n;
    return n;
}

CrossLinker::RelPath CrossLinker::rel_path(const std::string& from_stem, const std::string& to_stem) const {
    const PageSegments& from = page_segments_.at(from_stem);
    const PageSegments& to = page_segments_.at(to_stem);
    const size_t common_len = shared_lead(from, to);
    RelPath out;
    size_t raw_size = 3 * (from.folder.size() - common_len);
    size_t encoded_size = raw_size;
    for (size_t i = common_len; i < to.file.size(); ++i) {
        raw_size += to.file[i].size() + 1;
        encoded_size += to.encoded[i].size() + 1;
    }
    out.raw.reserve(raw_size);
    out.encoded.reserve(encoded_size);
    auto add = [&](std::string_view raw, std::string_view encoded) {
        if (!out.raw.empty()) {
            out.raw += '/';
            out.encoded += '/';
        }
        out.raw += raw;
        out.encoded += encoded;
    };
    for (size_t i = common_len; i < from.folder.size(); ++i) add("..", "..");
    for (size_t i = common_len; i < to.file.size(); ++i) add(to.file[i], to.encoded[i]);
    if (out.raw.empty()) out.raw = out.encoded = ".";
    return out;
}

bool CrossLinker::rel_path_is(const std::string& from_stem, const std::string& to_stem, std::string_view path) const {
    const PageSegments& from = page_segments_.at(from_stem);
    const PageSegments& to = page_segments_.at(to_stem);
    const size_t common_len = shared_lead(from, to);
    // rel_path's raw path, read against `path` part by part.
    size_t at = 0;
    bool first = true;
    auto eat = [&](std::string_view part) {
        if (!first) {
            if (at >= path.size() || path[at] != '/') return false;
            ++at;
        }
        first = false;
        if (path.compare(at, part.size(), part) != 0) return false;
        at += part.size();
        return true;
    };
    for (size_t i = common_len; i < from.folder.size(); ++i)
        if (!eat("..")) return false;
    for (size_t i = common_len; i < to.file.size(); ++i)
        if (!eat(to.file[i])) return false;
    if (first) return path == ".";
    return at == path.size();
}

std::string CrossLinker::_href(const std::string& from_stem, const std::string& to_stem,
                               const std::optional<std::string>& anchor) const {
    std::string out;
    if (to_stem != from_stem) {
        // rel_path's encoded path, made in place.
        const PageSegments& from = page_segments_.at(from_stem);
        const PageSegments& to = page_segments_.at(to_stem);
        size_t common_len = 0;
        while (common_len < from.folder.size() && common_len < to.file.size() &&
               from.folder[common_len] == to.file[common_len])
            ++common_len;
        size_t size = 3 * (from.folder.size() - common_len) + (anchor ? anchor->size() + 1 : 0);
        for (size_t i = common_len; i < to.file.size(); ++i) size += to.encoded[i].size() + 1;
        out.reserve(size);
        for (size_t i = common_len; i < from.folder.size(); ++i) out += out.empty() ? ".." : "/..";
        for (size_t i = common_len; i < to.file.size(); ++i) {
            if (!out.empty()) out += '/';
            out += to.encoded[i];
        }
        if (out.empty()) out = ".";
    }
    if (anchor && !anchor->empty()) {
        out += '#';
        out += *anchor;
    }
    return out;
}

std::unordered_set<std::string> CrossLinker::_slug_set(const std::string& stem) const {
    const SlugSet& slugs = slug_set_ref(stem);
    return {slugs.begin(), slugs.end()};
}

const CrossLinker::SlugSet& CrossLinker::slug_set_ref(const std::string& stem) const {
    static const SlugSet none;
    auto it = slug_sets_.find(stem);
    return it == slug_sets_.end() ? none : it->second;
}

std::optional<std::string> CrossLinker::_resolve_stem(const std::string& name) const {
    if (docs.count(name)) return name;
    if (const auto* page = module_page.find(name)) return *page;
    const std::string variants[] = {name, common::replace_all(name, " ", "_"), common::replace_all(name, "-", "_"),
                                    common::replace_all(name, " ", "-")};
    for (const auto& v : variants) {
        auto it = _lower_stems.find(common::lower(v));
        if (it != _lower_stems.end()) return it->second;
    }
    return std::nullopt;
}

const std::optional<std::string>& CrossLinker::resolve_stem_in_pass(std::string_view name, QueryMemo& memo) const {
    if (auto it = memo.resolved.find(name); it != memo.resolved.end()) return it->second;
    std::string key(name);
    auto resolved = _resolve_stem(key);
    return memo.resolved.emplace(std::move(key), std::move(resolved)).first->second;
}

std::optional<std::string> CrossLinker::_component_anchor(const std::string& stem, const std::string& name) const {
    auto it = plain_headings_.find(stem);
    if (it == plain_headings_.end()) return std::nullopt;
    const PlainHeading* best = nullptr;
    for (const auto& h : it->second) {
        if (best && h.length >= best->length) continue;
        if (occurs_as_name(h.plain, name)) best = &h;
    }
    if (!best) return std::nullopt;
    return best->slug;
}

bool CrossLinker::is_other_file(const std::string& stem, const std::string& path, QueryMemo& memo) const {
    if (path.empty() || path[0] == '/') return false;
    // A file named beside the page, as most links name one, is looked for
    // in the page's folder at once: it needs no normalising, and a place in
    // the memo for each of the many names would cost more than it saves.
    if (path.find('/') == std::string::npos && path != "." && path != "..") {
        if (auto dir = page_dirs_.find(stem); dir != page_dirs_.end()) {
            const std::string full = dir->second + '/' + path;
            return !page_files_.count(full) && is_file_listed(full, memo);
        }
    }
    const std::string& rel = page_rel.at(stem);
    // The answer depends on the page's folder and the path only: many links
    // of the pages of one folder name the same few paths.
    const size_t slash = rel.rfind('/');
    std::string key = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    key += '\0';
    key += path;
    if (auto seen = memo.other_links.find(key); seen != memo.other_links.end()) return seen->second;
    std::string page_file = common::paths::join(working_dir, rel);
    std::string full = common::paths::normpath(common::paths::join(common::paths::dirname(page_file), path));
    bool other = false;
    if (!page_files_.count(full)) {
        // Many links name the same few files: each is looked at once.
        auto known = memo.other_files.find(full);
        if (known == memo.other_files.end()) known = memo.other_files.emplace(full, is_file_listed(full, memo)).first;
        other = known->second;
    }
    memo.other_links.emplace(std::move(key), other);
    return other;
}

// Links name many paths that do not exist: the names of a folder are read
// once, and only a name the folder holds (or any name in a folder that
// cannot be listed) is looked at on its own, as common::files::is_file does.
bool CrossLinker::is_file_listed(const std::string& path, QueryMemo& memo) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return common::files::is_file(path);
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    auto [it, fresh] = memo.folders.try_emplace(dir);
    QueryMemo::Folder& folder = it->second;
    if (fresh) {
        if (DIR* d = ::opendir(dir.c_str())) {
            folder.listed = true;
            while (const dirent* e = ::readdir(d)) folder.names.emplace(e->d_name, e->d_type);
            ::closedir(d);
        }
    }
    if (!folder.listed) return common::files::is_file(path);
    // A name the folder does not hold is no file; one it holds is looked at.
    auto name = folder.names.find(path.substr(slash + 1));
    if (name == folder.names.end() || name->second == DT_DIR) return false;
    return common::files::is_file(path);
}

// --- the pass ----------------------------------------------------------------------------------

CrossLinkReport CrossLinker::run() {
    CrossLinkReport report;
    for (const auto& [stem, why] : skipped_) report.warnings.push_back(note(stem, "skipped: " + why));
    // The dependency counts read no page, and the terms only the headings:
    // both are made while the links are repaired, each on a thread of its
    // own unless the folder is small. Repair seldom touches a heading; when
    // it may have, the terms are made again from the headings read anew.
    const auto launch = page_workers::workers_for(docs.size()) > 1 ? std::launch::async : std::launch::deferred;
    auto dependencies = std::async(launch, [this] { return dependency_counts(); });
    auto terms = std::async(launch, [this] { return make_terms(); });
    Loaded loaded;  // every page as read
    const std::vector<const std::string*> reread = repair_pages(loaded);
    std::optional<Terms> fresh_terms;
    if (!reread.empty()) {
        // The terms' thread reads the headings this changes: it ends first.
        if (launch == std::launch::async) terms.wait();
        for (const std::string* stem : reread) parse_page_headings(*stem, docs.at(*stem));
        fresh_terms.emplace(make_terms());
    }
    link_pages(loaded, LinkTables(fresh_terms ? std::move(*fresh_terms) : terms.get(), dependencies.get()), report);
    write_pages(loaded, report);
    // A page whose write failed still has the lines it had.
    if (!report.dependency_groups_dropped.empty()) {
        const std::unordered_set<std::string_view> written(report.pages_changed.begin(), report.pages_changed.end());
        std::erase_if(report.dependency_groups_dropped,
                      [&](const std::string& stem) { return !written.contains(stem); });
    }
    return report;
}

void CrossLinker::add_counts(const std::string& stem, const CrossLinkReport& page, CrossLinkReport& report) const {
    if (outside_.count(stem)) return;
    report.links_added += page.links_added;
    report.links_repaired += page.links_repaired;
    report.links_removed += page.links_removed;
    report.related_added += page.related_added;
    report.warnings.insert(report.warnings.end(), page.warnings.begin(), page.warnings.end());
    report.dependency_groups_dropped.insert(report.dependency_groups_dropped.end(),
                                            page.dependency_groups_dropped.begin(),
                                            page.dependency_groups_dropped.end());
}

PageNote CrossLinker::note(const std::string& stem, std::string reason) const {
    return {stem, page_rel.at(stem), std::move(reason)};
}

// Repairs the links of every page against the headings as loaded, keeping
// every page as read in `loaded` with what repair counted on it, and tells
// the pages whose repair may have changed their headings: a changed line
// that neither was nor became a heading, a fence or a marker line leaves
// the headings as read at construction.
std::vector<const std::string*> CrossLinker::repair_pages(Loaded& loaded) {
    std::vector<std::pair<const std::string, std::string>*> pages;
    pages.reserve(docs.size());
    for (auto& page : docs) pages.push_back(&page);
    struct Repaired {
        std::string text;
        CrossLinkReport counts;
        bool headings_may_change = false;
        bool same = false;  // the page reads as it did
    };
    std::vector<Repaired> repaired(pages.size());
    std::vector<QueryMemo> memos(page_workers::workers_for(pages.size()));
    page_workers::for_each_index(pages.size(), [&](size_t i, size_t worker) {
        const auto& [stem, text] = *pages[i];
        Repaired& out = repaired[i];
        if (skipped_.count(stem)) return;
        out.text = repair_links(stem, text, out.counts, out.headings_may_change, memos[worker]);
        // A copy that changes nothing goes back at once, for the next page
        // of this thread to reuse: fresh memory costs more than the copy.
        if (out.text == text) {
            std::string().swap(out.text);
            out.same = true;
        }
    });
    std::vector<const std::string*> reread;  // stems of the pages whose headings may have changed
    for (size_t i = 0; i < pages.size(); ++i) {
        auto& [stem, text] = *pages[i];
        if (skipped_.count(stem) || repaired[i].same) {
            loaded.emplace_hint(loaded.end(), stem, AsRead{{}, true, std::move(repaired[i].counts)});
            continue;
        }
        // The page as read is kept aside, not copied.
        loaded.emplace_hint(loaded.end(), stem, AsRead{std::move(text), false, std::move(repaired[i].counts)});
        text = std::move(repaired[i].text);
        if (repaired[i].headings_may_change) reread.push_back(&stem);
    }
    return reread;
}

namespace {

bool kept(const markdown::BlockSpan& b) { return !b.kept_because.empty(); }

// Does a related-pages block hold a line of the dependency rankings?
bool has_dependency_groups(std::string_view block) {
    return block.find("\n- **Depends on:** ") != std::string_view::npos ||
           block.find("\n- **Used by:** ") != std::string_view::npos;
}

// The block just added, when the page ends with it as the next pass will
// find and remove it.
std::optional<std::string_view> own_block(std::string_view text) {
    const auto blocks = markdown::find_related_blocks(text);
    if (blocks.size() != 1 || kept(blocks[0]) || blocks[0].cut_end != text.size()) return std::nullopt;
    return text.substr(blocks[0].begin, blocks[0].end - blocks[0].begin);
}

}  // namespace

CrossLinker::Terms::Terms(std::pair<TermTable, TermTable> terms)
    : prose(std::move(terms.first)), code(std::move(terms.second)), first_token(prose) {}

CrossLinker::Terms CrossLinker::make_terms() const { return Terms(_build_terms()); }

CrossLinker::LinkTables::LinkTables(Terms terms, DependencyCounts counts_)
    : prose(std::move(terms.prose)),
      code(std::move(terms.code)),
      first_token(std::move(terms.first_token)),
      counts(std::move(counts_)) {}

// Links first mentions and rebuilds the related-pages block of every page.
void CrossLinker::link_pages(Loaded& loaded, LinkTables tables, CrossLinkReport& report) {
    for (const auto& [module, page] : module_page) tables.page_module[page] = module;

    std::vector<std::pair<const std::string, std::string>*> pages;
    pages.reserve(docs.size());
    for (auto& page : docs)
        if (!skipped_.count(page.first)) pages.push_back(&page);
    std::vector<CrossLinkReport> counts(pages.size());
    page_workers::for_each_index(pages.size(), [&](size_t i, size_t) {
        auto& [stem, text] = *pages[i];
        AsRead& before = loaded.at(stem);
        std::string linked = link_page(stem, text, before.of(text), tables, counts[i]);
        if (linked == text) return;  // (the copy goes back at once, as in repair)
        if (before.in_docs) {
            before.text = std::move(text);
            before.in_docs = false;
        }
        text = std::move(linked);
    });
    for (size_t i = 0; i < pages.size(); ++i) {
        auto& [stem, text] = *pages[i];
        AsRead& before = loaded.at(stem);
        if (text.size() > pageplan::MAX_PAGE_FILE_BYTES) {
            // Written, the page would be one that every reader refuses, this
            // pass's next run included: it stays as it was, and what was
            // counted on it is not the report's.
            if (!before.in_docs) {
                text = std::move(before.text);
                before.text.clear();
                before.in_docs = true;
            }
            report.warnings.push_back(note(stem, "not written: linked, it would be larger than " +
                                                     std::to_string(pageplan::MAX_PAGE_FILE_BYTES >> 20) + " MiB"));
            continue;
        }
        add_counts(stem, before.repaired, report);
        add_counts(stem, counts[i], report);
    }
}

std::string CrossLinker::link_page(const std::string& stem, const std::string& text, const std::string& as_read,
                                   const LinkTables& tables, CrossLinkReport& counts) const {
    const auto& [prose, code, first_token, dependencies, page_module] = tables;
    const bool unrepaired = text == as_read;
    const auto blocks = markdown::find_related_blocks(text);
    const auto stale = std::find_if(blocks.begin(), blocks.end(), kept);
    std::string body = markdown::remove_related_blocks(text, blocks);
    const bool had_block = body.size() != text.size() || body != text;
    // Only the blocks that stay may be found again in the body.
    auto pairs_strays = [&] {
        const auto after = markdown::find_related_blocks(body);
        return after.size() != static_cast<size_t>(std::count_if(blocks.begin(), blocks.end(), kept)) ||
               !std::all_of(after.begin(), after.end(), kept);
    };
    std::string new_text;
    long added = 0;
    std::optional<std::string_view> new_block;  // in new_text, when added
    if (had_block && pairs_strays()) {
        // Removing the blocks would pair stray markers of the author's
        // into a new block: leave every block of this page as it stands.
        new_text = _link_inline(stem, text, first_token, prose, code, counts);
    } else if (stale != blocks.end()) {
        // An old block that cannot go stays alone: a new block beside it
        // would leave two, or read as part of the old one.
        new_text = _link_inline(stem, body, first_token, prose, code, counts);
        if (had_block && !new_text.ends_with("\n")) new_text.push_back('\n');
        counts.warnings.push_back(
            note(stem, "related-pages block left as it stands: " + std::string(stale->kept_because)));
    } else {
        body = _link_inline(stem, body, first_token, prose, code, counts);
        if (had_block && !body.ends_with("\n")) body.push_back('\n');
        auto pm = page_module.find(stem);
        std::optional<std::string> module;
        if (pm != page_module.end()) module = pm->second;
        std::tie(new_text, added) = append_related(stem, body, module, dependencies);
        // Without a graph the block ranks no dependencies: the lines the
        // page had go, and the caller tells how to keep them.
        if (had_block && !has_graph) {
            const auto old = markdown::first_related_block(as_read);
            if (old && has_dependency_groups(*old)) counts.dependency_groups_dropped.push_back(stem);
        }
        if (added > 0 && !(new_block = own_block(new_text))) {
            // The next pass would not find the block again.
            new_text = std::move(body);
            added = 0;
            counts.warnings.push_back(note(stem, "no related-pages block added: the page ends inside a code fence"));
        }
    }
    if (added > 0) {
        // The block the page had as read (found above when the repair
        // left the page as it was).
        std::optional<std::string> repaired_from;
        std::optional<std::string_view> old_block;
        if (!unrepaired) {
            if ((repaired_from = markdown::first_related_block(as_read))) old_block = *repaired_from;
        } else if (auto b = std::find_if_not(blocks.begin(), blocks.end(), kept); b != blocks.end()) {
            old_block = std::string_view(text).substr(b->begin, b->end - b->begin);
        }
        if (old_block != *new_block) counts.related_added += added;
    }
    return new_text;
}

void CrossLinker::write_pages(const Loaded& loaded, CrossLinkReport& report) const {
    std::vector<const std::pair<const std::string, std::string>*> pages;
    pages.reserve(docs.size());
    for (const auto& page : docs) pages.push_back(&page);
    enum class Outcome { same, outside, written, failed };
    struct Written {
        Outcome outcome = Outcome::same;
        std::string error;
    };
    std::vector<Written> written(pages.size());
    auto write = [&](size_t i) {
        const auto& [stem, text] = *pages[i];
        Written& out = written[i];
        const AsRead& before = loaded.at(stem);
        if (before.in_docs || text == before.text) return;
        if (outside_.count(stem)) {
            out.outcome = Outcome::outside;
            return;
        }
        try {
            common::files::write_if_changed(common::paths::join(working_dir, page_rel.at(stem)), text);
            out.outcome = Outcome::written;
        } catch (const std::exception& e) {
            out.outcome = Outcome::failed;
            out.error = e.what();
        }
    };
    page_workers::for_each_index(pages.size(), [&](size_t i, size_t) {
        if (!shared_file_.count(pages[i]->first)) write(i);
    });
    // Pages that are one file are written one after another, in page order,
    // so that the last of them is what the file holds.
    for (size_t i = 0; i < pages.size(); ++i)
        if (shared_file_.count(pages[i]->first)) write(i);
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string& stem = pages[i]->first;
        switch (written[i].outcome) {
            case Outcome::same:
                break;
            case Outcome::outside:
                report.warnings.push_back(note(stem, "not written: its file lies outside the docs directory"));
                break;
            case Outcome::written:
                report.pages_changed.push_back(stem);
                break;
            case Outcome::failed:
                report.pages_unwritten.push_back(note(stem, std::move(written[i].error)));
                break;
        }
    }
}

CrossLinkReport crosslink_docs(const std::string& working_dir, const ModuleTree& module_tree,
                               const Components* components, ResolveModuleDocPath resolve,
                               const pageplan::Layout& layout) {
    CrossLinker linker(working_dir, module_tree, components, std::move(resolve), layout);
    return linker.run();
}

}  // namespace lorewick::crosslinker
