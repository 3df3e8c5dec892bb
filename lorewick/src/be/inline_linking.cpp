// Inline linking: in every section of a page, the first mention of each
// module name, page file name and component name in running text becomes a
// link to the page (and, for a component, the heading) that documents it,
// and so does an inline code span that holds exactly a code term. Fenced
// code, headings, reference definitions, HTML lines, existing links and the
// other protected spans are left alone. A second run over the output links
// nothing.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/markdown.hpp"

namespace lorewick::crosslinker {

namespace {

using markdown::Link;
using markdown::ProtectedSpan;

char32_t cp_at(std::string_view s, size_t i) { return common::decode_at(s, i); }

// The character that a term ending right before a protected span is glued
// to: for a link the first character of its text (a link the pass inserted
// holds the very word that followed the term before), for anything else none.
char32_t first_visible(const ProtectedSpan& span) {
    std::string_view piece = span.whole;
    if (piece.empty() || span.kind != ProtectedSpan::link) return 0;
    size_t i = piece[0] == '!' ? 2 : 1;
    if (i < piece.size() && piece[i] == '\\') ++i;
    if (i >= piece.size() || piece[i] == ']') return 0;
    return cp_at(piece, i);
}

// The first character of a link's text (0 when the text is empty).
char32_t text_visible(const Link& link) {
    std::string_view text = link.text;
    if (text.empty()) return 0;
    size_t i = text[0] == '\\' && text.size() > 1 ? 1 : 0;
    return cp_at(text, i);
}

// A set of texts that live elsewhere, in one table of open addressing: what
// a section links is asked for at every term, and a section's set is made
// and dropped for every section of every page.
class ViewSet {
public:
    void clear() {
        if (size_ == 0) return;
        std::fill(slots_.begin(), slots_.end(), Slot{});
        size_ = 0;
    }
    bool contains(std::string_view text) const {
        if (size_ == 0) return false;
        const size_t h = common::StringHash{}(text);
        for (size_t i = h & mask(); slots_[i].used; i = (i + 1) & mask())
            if (slots_[i].hash == h && slots_[i].text == text) return true;
        return false;
    }
    void insert(std::string_view text) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        const size_t h = common::StringHash{}(text);
        size_t i = h & mask();
        for (; slots_[i].used; i = (i + 1) & mask())
            if (slots_[i].hash == h && slots_[i].text == text) return;
        slots_[i] = {text, h, true};
        ++size_;
    }

private:
    struct Slot {
        std::string_view text;
        size_t hash = 0;
        bool used = false;
    };
    size_t mask() const { return slots_.size() - 1; }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        size_ = 0;
        for (const Slot& s : old) {
            if (!s.used) continue;
            size_t i = s.hash & mask();
            while (slots_[i].used) i = (i + 1) & mask();
            slots_[i] = s;
            ++size_;
        }
    }
    std::vector<Slot> slots_;
    size_t size_ = 0;
};

// One page being linked: its lines, sections and, for the section at hand,
// what is linked already.
class PageLinker {
public:
    PageLinker(const CrossLinker& linker, const std::string& stem, const TermIndex& first_token,
               const TermTable& prose, const TermTable& code, CrossLinkReport& report)
        : linker_(linker), stem_(stem), first_token_(first_token), prose_(prose), code_(code), report_(report) {}

    std::string link(const std::string& text) {
        read_lines(text);
        find_sections();
        std::string out;
        out.reserve(text.size() + text.size() / 4);
        for (section_ = 0; section_ < sections_.size(); ++section_) {
            collect_links();
            auto [first, last] = sections_[section_];
            for (size_t i = first; i < last; ++i) {
                if (i > 0) out.push_back('\n');
                if (left_alone(i)) {
                    out.append(lines_[i].line);
                } else {
                    link_line(i, out);
                }
            }
        }
        return out;
    }

private:
    // A link already in the text: its byte span on its line and the first
    // character of its text.
    struct LinkSpan {
        size_t begin;
        size_t end;
        char32_t visible;
    };

    // The lines, and which of them are fenced code or part of a managed block.
    void read_lines(std::string_view text) {
        lines_ = markdown::iter_lines(text);
        const size_t n = lines_.size();
        std::vector<bool> in_block = markdown::block_lines(text, lines_);
        skipped_.assign(n, false);
        for (size_t i = 0; i < n; ++i) skipped_[i] = lines_[i].in_code || in_block[i];
        link_spans_.assign(n, {});
    }

    // Sections start at every level-1 or level-2 heading outside code. The
    // heading lines are the ones parse_headings reads; their slugs are made
    // unique the same way.
    void find_sections() {
        const size_t n = lines_.size();
        heading_line_.assign(n, false);
        markdown::SlugCounter slugs;
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            if (skipped_[i]) continue;
            auto heading = markdown::atx_heading(lines_[i].line);
            if (!heading) continue;
            heading_line_[i] = true;
            if (heading->level <= 2 && i > start) {
                sections_.emplace_back(start, i);
                start = i;
            }
            section_of_heading_[slugs.next(markdown::github_slug(heading->text))] = sections_.size();
        }
        sections_.emplace_back(start, n);
    }

    // What the section links already: the destinations as written and the
    // file names they name. Also keeps each line's link spans, whose text
    // is prose again.
    void collect_links() {
        linked_.clear();
        owned_.clear();
        auto [first, last] = sections_[section_];
        for (size_t i = first; i < last; ++i) {
            std::string_view line = lines_[i].line;
            if (skipped_[i] || line.find('[') == std::string_view::npos) continue;
            markdown::for_each_link(line, [&](const Link& link) {
                link_spans_[i].push_back({link.start, link.end, text_visible(link)});
                std::string_view href = link.href;
                std::string_view file;
                if (detail::plain_destination(href)) {
                    // Nothing to trim or decode: the file name is a part of it.
                    file = markdown::last_component(href.substr(0, href.find('#')));
                } else {
                    href = owned_.emplace_back(markdown::strip_angles(href));
                    file = owned_.emplace_back(markdown::linked_file_name(href));
                }
                linked_.insert(href);
                if (!file.empty()) linked_.insert(file);
            });
        }
    }

    bool left_alone(size_t i) const {
        std::string_view line = lines_[i].line;
        return skipped_[i] || heading_line_[i] || markdown::is_ref_def(line) || markdown::starts_after_space(line, '<');
    }

    // One line: protected spans are copied (a code span holding a code term
    // becomes a link), the prose between them is linked.
    void link_line(size_t i, std::string& out) {
        std::string_view line = lines_[i].line;
        Gaps gaps{*this, line, link_spans_[i], out};
        size_t pos = 0;
        // Every protected span starts with one of these (a bare address with "http").
        bool may_protect = false;
        for (size_t k = 0; k < line.size() && !may_protect; ++k) {
            const char c = line[k];
            may_protect = c == '`' || c == '[' || c == ']' || c == '<' || (c == 'h' && line.substr(k, 4) == "http");
        }
        if (may_protect) markdown::for_each_protected(line, [&](const ProtectedSpan& span) {
            gaps.link(pos, span.start, first_visible(span));
            link_protected(span, line, out);
            pos = span.end;
        });
        gaps.link(pos, line.size(), 0);
    }

    // The prose between protected spans, except what lies inside a link:
    // another protected span may hide a link's start, never its text.
    struct Gaps {
        PageLinker& page;
        std::string_view line;
        const std::vector<LinkSpan>& spans;
        std::string& out;
        size_t next_span = 0;

        // Links the prose of line[a, b); `next` is the first visible
        // character after it.
        void link(size_t a, size_t b, char32_t next) {
            while (next_span < spans.size() && spans[next_span].end <= a) ++next_span;
            for (; next_span < spans.size() && spans[next_span].begin < b; ++next_span) {
                const auto& sp = spans[next_span];
                if (sp.begin > a) page.link_prose(line.substr(a, sp.begin - a), sp.visible, out);
                size_t from = std::max(a, sp.begin);
                size_t stop = std::min(b, sp.end);
                if (stop > from) out.append(line.substr(from, stop - from));
                a = std::max(a, stop);
                if (sp.end > b) return;
            }
            if (b > a) page.link_prose(line.substr(a, b - a), next, out);
        }
    };

    // A protected span, copied; a code span that holds exactly a code term
    // becomes the text of a link to it.
    void link_protected(const ProtectedSpan& span, std::string_view line, std::string& out) {
        std::string_view piece = span.whole;
        if (span.kind == ProtectedSpan::code) {
            // The body without white space around it and a trailing "()"
            // (made in a buffer kept for the page).
            std::string_view body = span.body;
            if (!body.empty() && is_plain_end(body.front()) && is_plain_end(body.back())) {
                code_key_.assign(body);
            } else {
                code_key_ = common::strip(body);
            }
            if (code_key_.ends_with("()")) code_key_.resize(code_key_.size() - 2);
            const detail::Target* target = code_.find(code_key_);
            // The span becomes the link text unchanged, so it must read as
            // one; after a "!" the link would read as an image.
            bool after_bang = span.start > 0 && line[span.start - 1] == '!';
            if (target && !after_bang && markdown::is_link_text(piece)) {
                if (const std::string* href = allowed(*target)) {
                    ++report_.links_added;
                    out += '[';
                    out += piece;
                    out += "](";
                    out += *href;
                    out += ')';
                    return;
                }
            }
        }
        out += piece;
    }

    // Links the first mention of each prose term in `seg`. `next` is the
    // first visible character after the segment (0 for none): a term glued
    // to the text of a following link stays glued on every pass.
    void link_prose(std::string_view seg, char32_t next, std::string& out) {
        if (seg.empty()) return;
        // A backslash would escape the link's "[", and a "!" would make it an image.
        static const std::string_view kBlockBefore = "_/.-#\\!";
        size_t pos = 0;
        size_t skip_until = 0;
        detail::for_each_token(seg, [&](size_t s, std::string_view token) {
            if (s < pos || s < skip_until) return;
            if (s > 0) {
                char32_t before = markdown::char_before(seg, s);
                if (common::is_alnum(before) ||
                    (before < 0x80 && kBlockBefore.find(static_cast<char>(before)) != std::string_view::npos))
                    return;
            }
            for (const auto& term : first_token_.terms(token)) {
                if (seg.compare(s, term.size(), term) != 0) continue;
                size_t end = s + term.size();
                if (glued_after(seg, end, next)) continue;
                const detail::Target* target = prose_.find(term);
                if (!target) continue;
                if (const std::string* href = allowed(*target)) {
                    out.append(seg.substr(pos, s - pos));
                    out += '[';
                    append_escaped(term, out);
                    out += "](";
                    out += *href;
                    out += ')';
                    ++report_.links_added;
                    pos = end;
                } else {
                    // Nothing that starts inside a refused term is linked.
                    skip_until = end;
                }
                break;
            }
        });
        out.append(seg.substr(pos));
    }

    // Does a term that ends at `end` run on into a longer word or name?
    static bool glued_after(std::string_view seg, size_t end, char32_t next) {
        char32_t after = end < seg.size() ? cp_at(seg, end) : next;
        if (after == 0) return false;
        if (common::is_alnum(after) || after == '-' || after == '_') return true;
        if (after != '.') return false;
        char32_t then = end + 1 < seg.size() ? cp_at(seg, end + 1) : end + 1 == seg.size() ? next : 0;
        return then != 0 && common::is_alnum(then);
    }

    // The gate of every link: its href, recorded as linked in the section,
    // or none when the section must not link the target.
    const std::string* allowed(const detail::Target& target) {
        if (target.page == stem_) {
            if (target.kind == "module" || !target.anchor || target.anchor->empty()) return nullptr;
            auto it = section_of_heading_.find(*target.anchor);
            if (it != section_of_heading_.end() && it->second == section_) return nullptr;
        }
        const Href& h = href_to(target);
        if (linked_.contains(h.href) || (h.module && linked_.contains(h.page_file))) return nullptr;
        linked_.insert(h.href);
        if (h.module) linked_.insert(h.page_file);
        return &h.href;
    }

    // A character that white space stripping keeps at either end of a text.
    static bool is_plain_end(char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && !((u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20));
    }

    // Appends link text as markdown::escape_link_text writes it.
    static void append_escaped(std::string_view text, std::string& out) {
        for (char c : text) {
            if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
            out.push_back(c);
        }
    }

    // A target's href from this page, and for a module its page file name:
    // made once per target a page links.
    struct Href {
        std::string href;
        std::string page_file;
        bool module = false;
    };
    const Href& href_to(const detail::Target& target) {
        auto [it, fresh] = hrefs_.try_emplace(&target);
        if (fresh) {
            it->second.href = linker_._href(stem_, target.page, target.anchor);
            it->second.module = target.kind == "module";
            if (it->second.module) it->second.page_file = target.page + ".md";
        }
        return it->second;
    }

    const CrossLinker& linker_;
    const std::string& stem_;
    const TermIndex& first_token_;
    const TermTable& prose_;
    const TermTable& code_;
    CrossLinkReport& report_;

    std::vector<markdown::Line> lines_;
    std::vector<bool> skipped_;       // fenced code or managed block
    std::vector<bool> heading_line_;  // a heading outside code
    std::vector<std::pair<size_t, size_t>> sections_;
    std::unordered_map<std::string, size_t> section_of_heading_;
    std::vector<std::vector<LinkSpan>> link_spans_;
    size_t section_ = 0;
    // What the section links, as written in the page, as made by href_to or
    // as kept in owned_.
    ViewSet linked_;
    std::deque<std::string> owned_;
    std::unordered_map<const detail::Target*, Href> hrefs_;
    std::string code_key_;
};

}  // namespace

std::string CrossLinker::_link_inline(const std::string& stem, const std::string& text, const TermIndex& first_token,
                                      const TermTable& prose, const TermTable& code, CrossLinkReport& report) const {
    return PageLinker(*this, stem, first_token, prose, code, report).link(text);
}

}  // namespace lorewick::crosslinker
