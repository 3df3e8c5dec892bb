// Link repair: every inline link of a page outside fenced code is pointed at
// the page it means, by a path that is right from this page's folder and an
// anchor that exists there; a link to a page or heading that does not exist
// is unwrapped to its text. Images, external links and links to files that
// are not pages stay as written.
#include <algorithm>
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

    // Appends to `out` what replaces `link`.
    void repair(const Link& link, std::string& out) {
        std::string_view href = link.href;
        if (!is_page_link(link, href)) {
            out.append(link.whole);
            return;
        }
        if (href.starts_with("<")) href = href.size() >= 2 ? href.substr(1, href.size() - 2) : std::string_view();
        size_t hash = href.find('#');
        std::string_view raw_path = href.substr(0, hash);
        std::string anchor = hash == std::string_view::npos ? std::string() : pageplan::unquote(href.substr(hash + 1));
        if (raw_path.empty()) {
            repair_in_page(link, anchor, out);
        } else {
            repair_to_page(link, raw_path, anchor, out);
        }
    }

private:
    // Images, external and mail links never point at a page.
    static bool is_page_link(const Link& link, std::string_view href) {
        return link.img.empty() && href.find("://") == std::string_view::npos &&
               !href.starts_with("mailto:") && !href.starts_with("<http");
    }

    // A link to a heading of this page: kept when the anchor is a slug here,
    // pointed at the slug of the anchor text when that is one, else unwrapped.
    void repair_in_page(const Link& link, const std::string& anchor, std::string& out) {
        if (anchor.empty() || own_slugs_.count(anchor)) {
            out.append(link.whole);
            return;
        }
        std::string slug = markdown::github_slug(anchor);
        if (!own_slugs_.count(slug)) {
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
    void repair_to_page(const Link& link, std::string_view raw_path, const std::string& anchor, std::string& out) {
        // A literal backslash separates folders; an encoded one is part of a name.
        std::string path(raw_path);
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.find('%') != std::string::npos) path = pageplan::unquote(path);
        if (path.size() < 3 || common::ascii_lower(std::string_view(path).substr(path.size() - 3)) != ".md") {
            out.append(link.whole);
            return;
        }
        std::string name(markdown::last_component(path));
        name.resize(name.size() - 3);
        const auto& target = linker_.resolve_stem_in_pass(name, memo_);

        std::string new_anchor;
        std::optional<CrossLinker::RelPath> rel;
        if (target) {
            new_anchor = anchor_on(*target, anchor);
            if (new_anchor == anchor && linker_.rel_path_is(stem_, *target, path)) {
                out.append(link.whole);
                return;
            }
            rel = linker_.rel_path(stem_, *target);
        }
        // A link to an existing file that is not a page is the author's.
        if (linker_.is_other_file(stem_, path, memo_)) {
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
    std::string anchor_on(const std::string& target, const std::string& anchor) const {
        if (anchor.empty()) return anchor;
        const auto& slugs = linker_.slug_set_ref(target);
        if (slugs.count(anchor)) return anchor;
        std::string slug = markdown::github_slug(anchor);
        return slugs.count(slug) ? slug : std::string();
    }

    void unwrap(const Link& link, std::string& out) {
        ++report_.links_removed;
        out.append(link.text);
    }

    const CrossLinker& linker_;
    const std::string& stem_;
    const std::unordered_set<std::string>& own_slugs_;
    CrossLinkReport& report_;
    CrossLinker::QueryMemo& memo_;
};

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

std::string CrossLinker::_repair_links(const std::string& stem, const std::string& text,
                                       CrossLinkReport& report) const {
    bool headings_may_change = false;
    QueryMemo memo;
    return repair_links(stem, text, report, headings_may_change, memo);
}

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
        size_t last = 0;
        const size_t line_start = out.size();
        markdown::for_each_link(l.line, [&](const Link& link) {
            out.append(l.line.substr(last, link.start - last));
            page.repair(link, out);
            last = link.end;
        });
        out.append(l.line.substr(last));
        if (!headings_may_change) {
            std::string_view now = std::string_view(out).substr(line_start);
            headings_may_change = now != l.line && may_move_headings(l.line, now);
        }
    }
    return out;
}

}  // namespace lorewick::crosslinker
