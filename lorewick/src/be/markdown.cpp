#include "lorewick/src/be/markdown.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"

namespace lorewick::markdown {

namespace {

using common::Match;
using common::Regex;

bool is_ascii_punct(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && ((u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
                        (u >= 0x7B && u <= 0x7E));
}

size_t next_char(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// Skips at most three white-space code points at the start of a line and
// returns the byte offset after them (the place a fence or heading opens).
size_t after_indent(std::string_view line) {
    size_t i = 0;
    for (int n = 0; n < 3 && i < line.size(); ++n) {
        size_t j = i;
        char32_t c = common::decode_at(line, j);
        if (!common::is_space(c)) break;
        i = j;
    }
    return i;
}

bool only_space_after_run(std::string_view line) {
    size_t i = after_indent(line);
    char c = line[i];
    while (i < line.size() && line[i] == c) ++i;
    return common::strip(line.substr(i)).empty();
}

const Regex& TAG_RE() {
    static const Regex re(R"(<[!/a-zA-Z][^>]*>)");
    return re;
}

// The text part of a link, as the link pattern reads it.
const Regex& LINK_TEXT_RE() {
    static const Regex re(R"((?:[^\[\]\\]|\\.|\[(?:[^\[\]\\]|\\.)*\])*)");
    return re;
}

// Line starts (byte offsets) of a text cut at "\n".
std::vector<size_t> line_starts(std::string_view text) {
    std::vector<size_t> out{0};
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') out.push_back(i + 1);
    return out;
}

}  // namespace

// --- lines ------------------------------------------------------------------

std::pair<char, size_t> fence_run(std::string_view line) {
    size_t i = after_indent(line);
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {0, 0};
    char c = line[i];
    size_t j = i;
    while (j < line.size() && line[j] == c) ++j;
    if (j - i < 3) return {0, 0};
    return {c, j - i};
}

bool starts_after_space(std::string_view line, char c) {
    size_t i = 0;
    while (i < line.size()) {
        size_t j = i;
        if (!common::is_space(common::decode_at(line, j))) break;
        i = j;
    }
    return i < line.size() && line[i] == c;
}

bool may_be_heading(std::string_view line) {
    size_t i = after_indent(line);
    return i < line.size() && line[i] == '#';
}

bool is_ref_def(std::string_view line) {
    size_t i = after_indent(line);
    return i < line.size() && line[i] == '[' && REF_DEF_RE().search(line).has_value();
}

std::vector<Line> iter_lines(std::string_view text) {
    std::vector<Line> out;
    char open_char = 0;
    size_t open_len = 0;
    size_t start = 0;
    size_t index = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        auto [c, len] = fence_run(line);
        if (open_len == 0) {
            if (len > 0) {
                open_char = c;
                open_len = len;
                out.push_back({index, line, true});
            } else {
                out.push_back({index, line, false});
            }
        } else {
            out.push_back({index, line, true});
            if (len > 0 && c == open_char && len >= open_len && only_space_after_run(line)) {
                open_len = 0;
                open_char = 0;
            }
        }
        ++index;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// --- headings ---------------------------------------------------------------

std::string github_slug(std::string_view text) {
    std::string s = text.find('<') == std::string_view::npos ? std::string(text) : TAG_RE().sub(text, "");
    s = common::lower(common::strip(s));
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t b = i;
        char32_t c = common::decode_at(s, i);
        if (c == ' ') {
            out.push_back('-');
        } else if (c == '_' || c == '-' || common::is_alnum(c)) {
            out.append(s, b, i - b);
        } else if (c > 0x7F && common::category(c)[0] == 'M') {
            out.append(s, b, i - b);
        }
    }
    return out;
}

std::string SlugCounter::next(const std::string& base) {
    int& n = counts_[base];
    std::string slug = n == 0 ? base : base + "-" + std::to_string(n);
    ++n;
    return slug;
}

std::vector<Heading> parse_headings(std::string_view text) {
    std::vector<Heading> out;
    auto lines = iter_lines(text);
    std::vector<bool> in_block = block_lines(text, lines.size());
    SlugCounter slugs;
    for (const auto& l : lines) {
        if (l.in_code || in_block[l.index] || !may_be_heading(l.line)) continue;
        auto m = HEADING_RE().search(l.line);
        if (!m) continue;
        Heading h;
        h.level = static_cast<int>(m->group(1).size());
        h.raw_text = m->str(2);
        h.slug = slugs.next(github_slug(h.raw_text));
        out.push_back(std::move(h));
    }
    return out;
}

std::string plain(std::string_view heading_text) {
    std::string out;
    size_t last = 0;
    if (heading_text.find('[') != std::string_view::npos) {
        for_each_unescaped(LINK_RE(), heading_text, [&](const Match& m) {
            out.append(heading_text.substr(last, m.start() - last));
            out.append(m.group(LINK().text));
            last = m.end();
        });
    }
    out.append(heading_text.substr(last));
    std::string result;
    result.reserve(out.size());
    for (char c : out)
        if (c != '`' && c != '*') result.push_back(c);
    return result;
}

// --- patterns ---------------------------------------------------------------

const Regex& FENCE_RE() {
    static const Regex re(R"(^\s{0,3}(`{3,}|~{3,}))");
    return re;
}

const Regex& HEADING_RE() {
    static const Regex re(R"(^\s{0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$)");
    return re;
}

const Regex& REF_DEF_RE() {
    static const Regex re(R"(^\s{0,3}\[[^\]]+\]:\s)");
    return re;
}

const Regex& LINK_RE() {
    static const Regex re(
        R"((?P<img>!?)\[(?P<text>(?:[^\[\]\\]|\\.|\[(?:[^\[\]\\]|\\.)*\])*)\]\()"
        R"((?P<href><(?:[^>\n\\]|\\.)*>|(?:[^)\s\\]|\\\S)*)(?P<title>\s+"(?:[^"\\]|\\.)*")?\))");
    return re;
}

const Regex& PROTECTED_RE() {
    static const Regex re(
        R"((?P<code>(?P<ticks>`+)(?P<body>.+?)(?P=ticks)))"
        R"(|(?P<link>!?\[(?:[^\[\]\\]|\\.|\[(?:[^\[\]\\]|\\.)*\])*\]\()"
        R"((?:<(?:[^>\n\\]|\\.)*>|(?:[^)\s\\]|\\\S)*)(?:\s+"(?:[^"\\]|\\.)*")?\)))"
        R"(|(?P<ref>\[(?:[^\[\]\\]|\\.)*\](?:\[(?:[^\]\\]|\\.)*\](?!\()|\((?:[^)\\\n]|\\.)*\)?)?))"
        R"(|(?P<comment><!--.*?-->))"
        R"(|(?P<auto><(?:https?:|mailto:)[^>]+>))"
        R"(|(?P<html></?[A-Za-z][^>]*>))"
        R"(|(?P<url>https?://[^\s)>\]]+))"
        R"(|(?P<dest>\]\((?:[^)\\\n]|\\.)*\)?))");
    return re;
}

const LinkGroups& LINK() {
    static const LinkGroups g{LINK_RE().group_index("img"), LINK_RE().group_index("text"),
                              LINK_RE().group_index("href"), LINK_RE().group_index("title")};
    return g;
}

const ProtectedGroups& PROTECTED() {
    static const ProtectedGroups g{PROTECTED_RE().group_index("code"), PROTECTED_RE().group_index("body"),
                                   PROTECTED_RE().group_index("link")};
    return g;
}

void for_each_unescaped(const Regex& re, std::string_view text, const std::function<void(const Match&)>& fn) {
    // Without a backslash no match is escaped: one plain scan (the patterns
    // used here never match the empty text).
    if (text.find('\\') == std::string_view::npos) {
        re.for_each(text, [&](const Match& m) {
            fn(m);
            return true;
        });
        return;
    }
    size_t pos = 0;
    size_t gap = 0;
    while (pos <= text.size()) {
        auto m = re.search(text, pos);
        if (!m) break;
        size_t s = m->start();
        size_t k = s;
        while (k > gap && text[k - 1] == '\\') --k;
        if ((s - k) % 2 == 1 && s < text.size() && is_ascii_punct(text[s])) {
            pos = next_char(text, s);
            continue;
        }
        fn(*m);
        pos = gap = m->end();
        if (m->end() == s) pos = next_char(text, s);
    }
}

// --- link text and destinations ----------------------------------------------

std::string escape_link_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool is_link_text(std::string_view text) { return LINK_TEXT_RE().fullmatch(text).has_value(); }

std::string strip_angles(std::string_view href) {
    size_t b = 0;
    size_t e = href.size();
    while (b < e && (href[b] == '<' || href[b] == '>')) ++b;
    while (e > b && (href[e - 1] == '<' || href[e - 1] == '>')) --e;
    return std::string(href.substr(b, e - b));
}

std::string link_path(std::string_view href) {
    std::string h = strip_angles(href);
    size_t hash = h.find('#');
    if (hash != std::string::npos) h.resize(hash);
    if (h.empty()) return h;
    std::replace(h.begin(), h.end(), '\\', '/');
    return pageplan::unquote(h);
}

std::string linked_file_name(std::string_view href) { return std::string(last_component(link_path(href))); }

std::string_view last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// --- managed blocks ---------------------------------------------------------

namespace {

// Every start marker paired with the next end marker when no other start
// marker comes between them: the byte offsets of the two markers.
std::vector<std::pair<size_t, size_t>> marker_pairs(std::string_view text) {
    // Marker positions in text order; true for a start marker.
    std::vector<std::pair<size_t, bool>> markers;
    // Both markers begin with "<!--": find those, then tell them apart.
    for (size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1)) {
        if (text.compare(p, RELATED_START.size(), RELATED_START) == 0) {
            markers.emplace_back(p, true);
            p += RELATED_START.size() - 1;
        } else if (text.compare(p, RELATED_END.size(), RELATED_END) == 0) {
            markers.emplace_back(p, false);
            p += RELATED_END.size() - 1;
        }
    }
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = 0; i + 1 < markers.size(); ++i) {
        if (!markers[i].second || markers[i + 1].second) continue;
        out.emplace_back(markers[i].first, markers[i + 1].first);
        ++i;
    }
    return out;
}

bool blank(std::string_view s) { return common::strip(s).empty(); }

// The lines of a page that holds markers, for asking where a byte offset
// stands: which line, and whether that line is fenced code.
class LineMap {
public:
    explicit LineMap(std::string_view text) : text_(text), starts_(line_starts(text)), lines_(iter_lines(text)) {}
    size_t begin(size_t p) const { return starts_[index(p)]; }
    size_t end(size_t p) const {
        size_t nl = text_.find('\n', p);
        return nl == std::string_view::npos ? text_.size() : nl;
    }
    bool in_code(size_t p) const { return lines_[index(p)].in_code; }

private:
    size_t index(size_t p) const {
        return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), p) - starts_.begin()) - 1;
    }
    std::string_view text_;
    std::vector<size_t> starts_;
    std::vector<Line> lines_;
};

bool is_heading(std::string_view line) { return may_be_heading(line) && HEADING_RE().search(line).has_value(); }

}  // namespace

std::vector<BlockSpan> find_related_blocks(std::string_view text) {
    std::vector<BlockSpan> out;
    const auto pairs = marker_pairs(text);
    if (pairs.empty()) return out;
    const LineMap lines(text);
    size_t prev_end = 0;
    for (const auto& [start, end_marker] : pairs) {
        const size_t start_line = lines.begin(start);
        // Markers in fenced code, or both on one line, are text about the
        // block, not a block.
        if (lines.in_code(start) || start_line == lines.begin(end_marker)) continue;
        BlockSpan b;
        b.begin = start;
        b.end = end_marker + RELATED_END.size();
        std::string_view before = text.substr(start_line, start - start_line);
        const size_t start_end = start + RELATED_START.size();
        std::string_view after_start = text.substr(start_end, lines.end(start_end) - start_end);
        std::string_view after_end = text.substr(b.end, lines.end(b.end) - b.end);
        // The block may go only where the rest of the page reads the same
        // without it.
        if (!blank(before) && (!blank(after_start) || is_heading(before))) {
            b.kept_because = "its start marker does not begin a line";
        } else if (lines.in_code(end_marker)) {
            b.kept_because = "a code fence opened inside it is not closed before its end marker";
        } else if (!after_end.empty() && (fence_run(after_end).second > 0 || is_heading(after_end))) {
            b.kept_because = "a code fence or heading follows its end marker on the same line";
        }
        if (!b.kept_because.empty()) {
            b.cut_begin = b.begin;
            b.cut_end = b.end;
        } else if (!blank(before)) {
            // Text an editor put before the start marker keeps its line.
            b.cut_begin = start;
            while (b.cut_begin > start_line && (text[b.cut_begin - 1] == ' ' || text[b.cut_begin - 1] == '\t'))
                --b.cut_begin;
            b.cut_end = b.end + (b.end < text.size() && text[b.end] == '\n' ? 1 : 0);
        } else {
            b.cut_begin = start_line;
            while (b.cut_begin > prev_end && text[b.cut_begin - 1] == '\n') --b.cut_begin;
            b.cut_end = b.end + (b.end < text.size() && text[b.end] == '\n' ? 1 : 0);
        }
        prev_end = b.cut_end;
        out.push_back(b);
    }
    return out;
}

std::vector<bool> block_lines(std::string_view text, size_t line_count) {
    std::vector<bool> flags(line_count, false);
    auto blocks = find_related_blocks(text);
    if (blocks.empty()) return flags;
    auto starts = line_starts(text);
    for (const auto& b : blocks) {
        size_t first = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), b.begin) - starts.begin()) - 1;
        size_t last =
            static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), b.end - 1) - starts.begin()) - 1;
        for (size_t i = first; i <= last && i < line_count; ++i) flags[i] = true;
    }
    return flags;
}

std::string remove_related_blocks(std::string_view text) {
    auto blocks = find_related_blocks(text);
    if (std::none_of(blocks.begin(), blocks.end(), [](const BlockSpan& b) { return b.kept_because.empty(); }))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool cut = false;
    auto keep = [&](std::string_view part) {
        if (part.empty()) return;
        size_t words = part.find_first_not_of('\n');
        if (cut && !out.empty() && words != std::string_view::npos) {
            // Text after a removed block stays a paragraph of its own.
            while (!out.empty() && out.back() == '\n') out.pop_back();
            out += "\n\n";
            part.remove_prefix(words);
        }
        out.append(part);
        cut = false;
    };
    size_t last = 0;
    for (const auto& b : blocks) {
        if (!b.kept_because.empty()) continue;
        keep(text.substr(last, b.cut_begin - last));
        cut = true;
        last = b.cut_end;
    }
    keep(text.substr(last));
    return out;
}

std::optional<std::string> first_related_block(std::string_view text) {
    for (const auto& b : find_related_blocks(text))
        if (b.kept_because.empty()) return std::string(text.substr(b.begin, b.end - b.begin));
    return std::nullopt;
}

// --- the page layout's patterns ---------------------------------------------

const Regex& MD_FILE_LINK_RE() {
    static const Regex re(
        R"RE((\[[^\]\n]*\]\(\s*<?)([^)\s<>#]+\.md)((?:#[^)\s>]*)?>?(?:\s+"[^"]*")?\s*\)))RE");
    return re;
}

const Regex& LOOSE_FENCE_RE() {
    static const Regex re(R"(^\s*(```|~~~))");
    return re;
}

}  // namespace lorewick::markdown
