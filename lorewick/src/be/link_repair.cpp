// Link repair: every inline link of a page outside fenced code is pointed at
// the page it means, by a path that is right from this page's folder and an
// anchor that exists there; a link to a page or heading that does not exist
// is unwrapped to its text. Images, external links and links to files that
// are not pages stay as written.
#include <algorithm>
#include <utility>
#include <vector>
#include <unordered_set>

#include "common/text.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/markdown.hpp"
#include "lorewick/src/be/pageplan.hpp"

namespace lorewick::crosslinker {

namespace {

using markdown::Link;

// The links of one page, repaired one at a time.
class PageRepair {
public:
    PageRepair(const CrossLinker& linker, const std::string& stem, CrossLinkReport& report,
               CrossLinker::QueryMemo& memo)
        : linker_(linker), stem_(stem), own_slugs_(linker.slug_set_ref(stem)), report_(report), memo_(memo) {}

    // How a dead link gives way to its text. Plain text is what the author
    // reads; but that text, or the text around it, may read as a link once
    // the brackets around it are gone ("[x][(a.md) y](gone.md)" would leave
    // "[x](a.md) y"). Such a line is worked again with the brackets and the
    // opening parenthesis of the freed text escaped, and when even that
    // forms a link, the dead links of the line stay as they are.
    enum class Unwrap { plain, escaped, keep };

    // The counts of the report, to start a line again.
    struct Counts {
        long repaired, removed;
    };
    Counts counts() const { return {report_.links_repaired, report_.links_removed}; }
    void restore(Counts c) {
        report_.links_repaired = c.repaired;
        report_.links_removed = c.removed;
    }

    // Appends `text` (a line, or the text of a dead link) with its links
    // repaired; `links` gets the span in `out` of every link written.
    void repair_text(std::string_view text, std::string& out, std::vector<std::pair<size_t, size_t>>& links,
                     Unwrap mode, bool freed = false) {
        size_t last = 0;
        markdown::for_each_link(text, [&](const Link& link) {
            append_plain(text.substr(last, link.start - last), out, mode, freed, last == 0);
            const size_t at = out.size();
            if (repair(link, out, links, mode)) links.emplace_back(at, out.size());
            last = link.end;
        });
        append_plain(text.substr(last), out, mode, freed, last == 0);
    }

    // Appends to `out` what replaces `link`; false when that is no link.
    bool repair(const Link& link, std::string& out, std::vector<std::pair<size_t, size_t>>& links, Unwrap mode) {
        mode_ = mode;
        links_ = &links;
        std::string_view href = link.href;
        if (!is_page_link(link, href)) {
            out.append(link.whole);
            return true;
        }
        if (href.starts_with("<")) href = href.size() >= 2 ? href.substr(1, href.size() - 2) : std::string_view();
        size_t hash = href.find('#');
        std::string_view raw_path = href.substr(0, hash);
        // Most anchors have nothing to decode, and are read where they stand.
        std::string decoded_anchor;
        std::string_view anchor;
        if (hash != std::string_view::npos) {
            anchor = href.substr(hash + 1);
            if (anchor.find('%') != std::string_view::npos) anchor = decoded_anchor = pageplan::unquote(anchor);
        }
        unwrapped_ = false;
        if (raw_path.empty()) {
            repair_in_page(link, anchor, out);
        } else {
            repair_to_page(link, raw_path, anchor, out);
        }
        return !unwrapped_;
    }

private:
    // Images, external and mail links never point at a page.
    static bool is_page_link(const Link& link, std::string_view href) {
        return link.img.empty() && href.find("://") == std::string_view::npos &&
               !href.starts_with("mailto:") && !href.starts_with("<http");
    }

    // A link to a heading of this page: kept when the anchor is a slug here,
    // pointed at the slug of the anchor text when that is one, else unwrapped.
    void repair_in_page(const Link& link, std::string_view anchor, std::string& out) {
        if (anchor.empty() || own_slugs_.contains(anchor)) {
            out.append(link.whole);
            return;
        }
        std::string slug = markdown::github_slug(anchor);
        if (!own_slugs_.contains(slug)) {
            unwrap(link, out);
            return;
        }
        ++report_.links_repaired;
        out += '[';
        out += link.text;
        out += "](#";
        out += slug;
        out += ')';
    }

    // A link to a ".md" file: pointed at the loaded page of that file name,
    // or unwrapped when there is none.
    void repair_to_page(const Link& link, std::string_view raw_path, std::string_view anchor, std::string& out) {
        // A literal backslash separates folders; an encoded one is part of a
        // name. (Most paths have neither, and are read where they stand.)
        std::string decoded_path;
        std::string_view path = raw_path;
        if (raw_path.find_first_of("\\%") != std::string_view::npos) {
            decoded_path.assign(raw_path);
            std::replace(decoded_path.begin(), decoded_path.end(), '\\', '/');
            if (decoded_path.find('%') != std::string::npos) decoded_path = pageplan::unquote(decoded_path);
            path = decoded_path;
        }
        if (!ends_with_md(path)) {
            out.append(link.whole);
            return;
        }
        std::string_view name = markdown::last_component(path);
        name.remove_suffix(3);
        const auto& target = linker_.resolve_stem_in_pass(name, memo_);

        std::string slug;  // the anchor's slug, when that is what is kept
        std::string_view new_anchor;
        std::optional<CrossLinker::RelPath> rel;
        if (target) {
            new_anchor = anchor_on(*target, anchor, slug);
            if (new_anchor == anchor && linker_.rel_path_is(stem_, *target, path)) {
                out.append(link.whole);
                return;
            }
            rel = linker_.rel_path(stem_, *target);
        }
        // A link to an existing file that is not a page is the author's.
        if (linker_.is_other_file(stem_, std::string(path), memo_)) {
            out.append(link.whole);
            return;
        }
        if (!target) {
            unwrap(link, out);
            return;
        }
        ++report_.links_repaired;
        out += '[';
        out += link.text;
        out += "](";
        out += rel->encoded;
        if (!new_anchor.empty()) {
            out += '#';
            out += new_anchor;
        }
        out += link.title;
        out += ')';
    }

    // The anchor to keep on a link to page `target`: the anchor itself when
    // it is a slug there, else the slug of the anchor text when that is one,
    // else none.
    // (A slug made for it is kept in `slug`.)
    std::string_view anchor_on(const std::string& target, std::string_view anchor, std::string& slug) const {
        if (anchor.empty() || linker_.headings_unknown(target)) return anchor;
        const auto& slugs = linker_.slug_set_ref(target);
        if (slugs.contains(anchor)) return anchor;
        slug = markdown::github_slug(anchor);
        return slugs.contains(slug) ? std::string_view(slug) : std::string_view();
    }

    // Does `path` end in ".md", in any case?
    static bool ends_with_md(std::string_view path) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        const size_t n = path.size();
        return n >= 3 && path[n - 3] == '.' && lower(path[n - 2]) == 'm' && lower(path[n - 1]) == 'd';
    }

    // The text of a dead link, its own links repaired too: a second pass
    // would otherwise meet them, and change the page again.
    void unwrap(const Link& link, std::string& out) {
        if (mode_ == Unwrap::keep) {
            out.append(link.whole);
            return;
        }
        unwrapped_ = true;
        ++report_.links_removed;
        const Unwrap mode = mode_;
        auto* links = links_;
        repair_text(link.text, out, *links, mode, /*freed=*/true);
        mode_ = mode;
        links_ = links;
        unwrapped_ = true;
    }

    // Text between links; in a freed text, escaped as `mode` says.
    static void append_plain(std::string_view text, std::string& out, Unwrap mode, bool freed, bool at_start) {
        if (mode != Unwrap::escaped || !freed) {
            out.append(text);
            return;
        }
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(c);
                out.push_back(text[++i]);
                continue;
            }
            if (c == '[' || c == ']' || (c == '(' && i == 0 && at_start)) out.push_back('\\');
            out.push_back(c);
        }
    }

    const CrossLinker& linker_;
    const std::string& stem_;
    const CrossLinker::SlugSet& own_slugs_;
    CrossLinkReport& report_;
    CrossLinker::QueryMemo& memo_;
    Unwrap mode_ = Unwrap::plain;
    std::vector<std::pair<size_t, size_t>>* links_ = nullptr;
    bool unwrapped_ = false;
};

// Are the links of `line` exactly those at `links` (offsets from `base`)?
bool links_are(std::string_view line, size_t base, const std::vector<std::pair<size_t, size_t>>& links) {
    size_t i = 0;
    bool same = true;
    markdown::for_each_link(line, [&](const Link& link) {
        if (i >= links.size() || links[i].first - base != link.start || links[i].second - base != link.end)
            same = false;
        ++i;
    });
    return same && i == links.size();
}

}  // namespace

namespace {

// Could changing a line from `before` to `after` (outside fenced code) change
// the headings of its page? Not while neither is a heading, a fence or
// holds a part of a managed block's marker: the other lines keep their
// fences, and every marker keeps its line.
bool may_move_headings(std::string_view before, std::string_view after) {
    for (std::string_view line : {before, after})
        if (markdown::fence_run(line).second > 0 || markdown::atx_heading(line) ||
            line.find("<!--") != std::string_view::npos)
            return true;
    return false;
}

}  // namespace

std::string CrossLinker::repair_links(const std::string& stem, const std::string& text, CrossLinkReport& report,
                                      bool& headings_may_change, QueryMemo& memo) const {
    PageRepair page(*this, stem, report, memo);
    std::string out;
    out.reserve(text.size() + 64);
    bool first = true;
    for (const auto& l : markdown::iter_lines(text)) {
        if (!first) out.push_back('\n');
        first = false;
        if (l.in_code || l.line.find('[') == std::string_view::npos) {
            out.append(l.line);
            continue;
        }
        const size_t line_start = out.size();
        const auto counts = page.counts();
        std::vector<std::pair<size_t, size_t>> links;
        for (auto mode : {PageRepair::Unwrap::plain, PageRepair::Unwrap::escaped, PageRepair::Unwrap::keep}) {
            out.resize(line_start);
            links.clear();
            page.restore(counts);
            const long removed = counts.removed;
            page.repair_text(l.line, out, links, mode);
            // Only freeing a text can form a link the author never wrote.
            if (mode == PageRepair::Unwrap::keep || page.counts().removed == removed ||
                links_are(std::string_view(out).substr(line_start), line_start, links))
                break;
        }
        if (!headings_may_change) {
            std::string_view now = std::string_view(out).substr(line_start);
            headings_may_change = now != l.line && may_move_headings(l.line, now);
        }
    }
    return out;
}

}  // namespace lorewick::crosslinker
