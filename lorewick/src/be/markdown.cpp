#include "lorewick/src/be/markdown.hpp"

#include <algorithm>
#include <array>
#include <tuple>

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

constexpr size_t kNoClose = static_cast<size_t>(-1);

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

// Line starts (byte offsets) of a text cut at "\n".
std::vector<size_t> line_starts(std::string_view text) {
    std::vector<size_t> out{0};
    for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) out.push_back(i + 1);
    return out;
}

}  // namespace

size_t next_char(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

char32_t char_before(std::string_view s, size_t i) {
    size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    return common::decode_at(s, j);
}

// --- lines ------------------------------------------------------------------

namespace {

// Does the line begin with neither white space nor `c`? (Then no fence or
// heading opens on it.)
bool plain_start(std::string_view line, char c) {
    if (line.empty()) return false;
    const auto b = static_cast<unsigned char>(line[0]);
    return b < 0x80 && line[0] != c && !((b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20));
}

}  // namespace

std::pair<char, size_t> fence_run(std::string_view line) {
    if (plain_start(line, '`') && line[0] != '~') return {0, 0};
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

bool is_ref_def(std::string_view line) {
    size_t i = after_indent(line);
    return i < line.size() && line[i] == '[' && REF_DEF_RE().search(line).has_value();
}

std::vector<Line> iter_lines(std::string_view text) {
    std::vector<Line> out;
    // Counted first (a fast scan): the list is made once at its size.
    out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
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

std::optional<AtxHeading> atx_heading(std::string_view line) {
    if (plain_start(line, '#')) return std::nullopt;
    size_t i = after_indent(line);
    size_t hashes = i;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes == i || hashes - i > 6 || hashes == line.size()) return std::nullopt;
    size_t w = hashes;
    while (w < line.size()) {
        size_t next = w;
        if (!common::is_space(common::decode_at(line, next))) break;
        w = next;
    }
    if (w == hashes) return std::nullopt;
    // The text ends after its last character that is no white space, or
    // before the white space in front of a closing run of hashes. Read
    // forward once: a backtracking search retries from every character.
    size_t end = w;          // after the last character that is no white space
    size_t space_run = w;    // where the current run of white space began
    size_t before_hashes = kNoClose;  // where the white space before the last run of hashes began
    bool in_space = false;
    bool in_hashes = false;
    for (size_t j = w; j < line.size();) {
        size_t next = j;
        char32_t c = common::decode_at(line, next);
        if (common::is_space(c)) {
            if (!in_space) space_run = j;
            in_space = true;
            in_hashes = false;
        } else {
            if (c != '#') {
                before_hashes = kNoClose;
            } else if (!in_hashes) {
                before_hashes = in_space ? space_run : kNoClose;
            }
            in_hashes = c == '#';
            in_space = false;
            end = next;
        }
        j = next;
    }
    size_t text_end = before_hashes != kNoClose ? before_hashes : end;
    return AtxHeading{static_cast<int>(hashes - i), line.substr(w, text_end - w)};
}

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
    std::vector<bool> in_block = block_lines(text, lines);
    SlugCounter slugs;
    for (const auto& l : lines) {
        if (l.in_code || in_block[l.index]) continue;
        auto atx = atx_heading(l.line);
        if (!atx) continue;
        Heading h;
        h.level = atx->level;
        h.raw_text = std::string(atx->text);
        h.slug = slugs.next(github_slug(h.raw_text));
        out.push_back(std::move(h));
    }
    return out;
}

std::string plain(std::string_view heading_text) {
    std::string out;
    size_t last = 0;
    if (heading_text.find('[') != std::string_view::npos) {
        for_each_link(heading_text, [&](const Link& link) {
            out.append(heading_text.substr(last, link.start - last));
            out.append(link.text);
            last = link.end;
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

// --- links and protected spans, in one pass ------------------------------------

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Unicode white space, answered inline for ASCII, which nearly every
// character of a page is (the ASCII white space of common::is_space).
inline bool is_space_cp(char32_t c) {
    if (c < 128) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return common::is_space(c);
}

// The code point at byte `i`, and the byte after it.
char32_t cp_at(std::string_view s, size_t i, size_t& next) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        next = i + 1;
        return b;
    }
    next = i;
    return common::decode_at(s, next);
}

// A set of bytes, as a table.
class ByteSet {
public:
    constexpr ByteSet() = default;
    constexpr explicit ByteSet(std::string_view chars) {
        for (char c : chars) in_[static_cast<unsigned char>(c)] = true;
    }
    constexpr void set(unsigned char b, bool v) { in_[b] = v; }
    constexpr bool has(char c) const { return in_[static_cast<unsigned char>(c)]; }
    // The first byte of `text` at or after `pos` in the set, or npos.
    size_t find(std::string_view text, size_t pos) const {
        for (; pos < text.size(); ++pos)
            if (in_[static_cast<unsigned char>(text[pos])]) return pos;
        return std::string_view::npos;
    }
    // The first byte of `text` at or after `pos` not in the set, looking at
    // `most` bytes at most (after them, the place after them).
    size_t skip(std::string_view text, size_t pos, size_t most) const {
        const size_t end = std::min(text.size(), pos + most);
        while (pos < end && in_[static_cast<unsigned char>(text[pos])]) ++pos;
        return pos;
    }

private:
    std::array<bool, 256> in_{};
};

// The bytes from which one of the scanner's loops below only moves on to
// the next byte. For a loop of bytes: every byte but the named ones and a
// backslash. For a loop of code points: the ASCII bytes but the named ones,
// a backslash and white space, and the bytes inside a code point.
constexpr ByteSet byte_loop_plain(std::string_view stops) {
    ByteSet out;
    for (int b = 0; b < 256; ++b) out.set(static_cast<unsigned char>(b), true);
    for (char c : stops) out.set(static_cast<unsigned char>(c), false);
    out.set('\\', false);
    return out;
}
constexpr ByteSet cp_loop_plain(std::string_view stops) {
    ByteSet out;
    for (int b = 0; b < 0xC0; ++b) {
        const bool space = (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
        out.set(static_cast<unsigned char>(b), !space);
    }
    for (char c : stops) out.set(static_cast<unsigned char>(c), false);
    out.set('\\', false);
    return out;
}

constexpr ByteSet kBracketPlain = byte_loop_plain("[]");
constexpr ByteSet kAnglePlain = byte_loop_plain(">\n");
constexpr ByteSet kTitlePlain = byte_loop_plain("\"");
constexpr ByteSet kLabelPlain = byte_loop_plain("]");
constexpr ByteSet kParenPlain = byte_loop_plain(")\n");
constexpr ByteSet kHrefPlain = cp_loop_plain(")");
constexpr ByteSet kUrlPlain = cp_loop_plain(")>]");

// The stop tables of the scanners, kept for the next scanner: a page is
// scanned line by line, and a fresh table for every line would cost an
// allocation (and, for a long text, fresh pages from the system) each time.
class TablePool {
public:
    static std::vector<size_t> take() {
        auto& free = tables();
        if (free.empty()) return {};
        std::vector<size_t> t = std::move(free.back());
        free.pop_back();
        return t;
    }
    static void give(std::vector<size_t>&& t) {
        if (t.capacity() == 0) return;
        auto& free = tables();
        if (free.size() < kKept) free.push_back(std::move(t));
    }

private:
    static constexpr size_t kKept = 64;
    static std::vector<std::vector<size_t>>& tables() {
        thread_local std::vector<std::vector<size_t>> free;
        return free;
    }
};

// Where the greedy loops of LINK_RE and PROTECTED_RE stop, for every start
// at once. Each table is filled right to left on first use, so a text costs
// one sweep per kind of loop however many places try it. Every loop stops
// before the one character its pattern then needs, so a loop never gives
// anything back and "where it stops" decides the match.
class SpanScanner {
public:
    explicit SpanScanner(std::string_view s) : s_(s), n_(s.size()) {}
    ~SpanScanner() {
        for (Table* t : {&bracket_stop_, &text_stop_, &angle_stop_, &href_stop_, &title_stop_, &label_stop_,
                         &paren_stop_, &space_end_, &next_gt_, &url_stop_, &later_run_, &comment_close_})
            TablePool::give(std::move(t->stops));
    }
    SpanScanner(const SpanScanner&) = delete;
    SpanScanner& operator=(const SpanScanner&) = delete;

    bool is(size_t i, char c) const { return i < n_ && s_[i] == c; }

    // The link or image that starts at `p`, or none.
    std::optional<Link> link_at(size_t p) {
        size_t q = p;
        if (is(q, '!')) ++q;
        if (!is(q, '[')) return std::nullopt;
        size_t close = at<&SpanScanner::text_step>(text_stop_, q + 1);
        if (!is(close, ']') || !is(close + 1, '(')) return std::nullopt;
        size_t href = close + 2;
        size_t href_end = kNone;
        size_t title = kNone;
        size_t end = kNone;
        if (is(href, '<')) {
            size_t gt = at<&SpanScanner::angle_step>(angle_stop_, href + 1);
            if (is(gt, '>')) std::tie(title, end) = destination_tail(href_end = gt + 1);
        }
        if (end == kNone) std::tie(title, end) = destination_tail(href_end = at<&SpanScanner::href_step>(href_stop_, href));
        if (end == kNone) return std::nullopt;
        Link link;
        link.start = p;
        link.end = end;
        link.whole = s_.substr(p, end - p);
        link.img = s_.substr(p, q - p);
        link.text = s_.substr(q + 1, close - q - 1);
        link.href = s_.substr(href, href_end - href);
        if (title != kNone) link.title = s_.substr(href_end, title - href_end);
        return link;
    }

    // The protected span that starts at `p`, or none.
    std::optional<ProtectedSpan> protected_at(size_t p) {
        ProtectedSpan span;
        span.start = p;
        size_t end = kNone;
        switch (s_[p]) {
            case '`':
                end = code_span_at(p, span.body);
                span.kind = ProtectedSpan::code;
                break;
            case '!':
            case '[':
                if (auto link = link_at(p)) {
                    end = link->end;
                    span.kind = ProtectedSpan::link;
                } else if (s_[p] == '[') {
                    end = ref_at(p);
                    span.kind = ProtectedSpan::ref;
                }
                break;
            case '<':
                if ((end = comment_at(p)) != kNone) {
                    span.kind = ProtectedSpan::comment;
                } else if ((end = autolink_at(p)) != kNone) {
                    span.kind = ProtectedSpan::autolink;
                } else if ((end = tag_at(p)) != kNone) {
                    span.kind = ProtectedSpan::html;
                }
                break;
            case 'h':
                end = url_at(p);
                span.kind = ProtectedSpan::url;
                break;
            case ']':
                if (is(p + 1, '(')) {
                    end = paren_end(p + 2);
                    span.kind = ProtectedSpan::dest;
                }
                break;
            default:
                break;
        }
        if (end == kNone) return std::nullopt;
        span.end = end;
        span.whole = s_.substr(p, end - p);
        return span;
    }

private:
    // Where a loop stops from every start, once filled. Filling writes
    // every entry, so storage from the pool needs no clearing.
    struct Table {
        std::vector<size_t> stops;
        bool filled = false;
        size_t& operator[](size_t i) { return stops[i]; }
        size_t operator[](size_t i) const { return stops[i]; }
    };
    using Fill = void (SpanScanner::*)(Table&);

    // Tables of loops whose stop is not a place (filled whole on first use).
    size_t at(Table& table, Fill fill, size_t i) {
        if (!table.filled) {
            (this->*fill)(table);
            table.filled = true;
        }
        return table[std::min(i, n_)];
    }

    // One step of a loop from byte i: it stops with a value, or goes on at
    // a later byte. Past the end of the text every loop stops at the end.
    struct Step {
        bool stop;
        size_t at;
    };
    using StepFn = Step (SpanScanner::*)(size_t);

    // Most loops stop within a few characters: they are followed from `i`
    // directly. Only a loop that runs on past kBytesBeforeTable fills its
    // table (right to left, once), so a place costs a bounded walk at most
    // and a text one sweep of each loop however many places try it.
    // (The step is a template argument so that each loop compiles to a
    // loop of its own, its step inlined.)
    // The bytes that `step` only moves on from, when it has such a set.
    template <StepFn step>
    static constexpr const ByteSet* plain_bytes() {
        if constexpr (step == &SpanScanner::bracket_step) {
            return &kBracketPlain;
        } else if constexpr (step == &SpanScanner::angle_step) {
            return &kAnglePlain;
        } else if constexpr (step == &SpanScanner::title_step) {
            return &kTitlePlain;
        } else if constexpr (step == &SpanScanner::label_step) {
            return &kLabelPlain;
        } else if constexpr (step == &SpanScanner::paren_step) {
            return &kParenPlain;
        } else if constexpr (step == &SpanScanner::href_step) {
            return &kHrefPlain;
        } else if constexpr (step == &SpanScanner::url_step) {
            return &kUrlPlain;
        } else {
            return nullptr;
        }
    }

    template <StepFn step>
    size_t at(Table& table, size_t i) {
        i = std::min(i, n_);
        if (table.filled) return table[i];
        // A loop stops where it would stop from the first byte it does not
        // merely move on from. (A bounded look, as the walk below is.)
        if constexpr (plain_bytes<step>() != nullptr) i = plain_bytes<step>()->skip(s_, i, kBytesBeforeTable);
        // Every step moves on by a byte at least.
        for (size_t j = i; j - i <= kBytesBeforeTable;) {
            if (j >= n_) return n_;
            const Step st = (this->*step)(j);
            if (st.stop) return st.at;
            j = st.at;
        }
        fill<step>(table);
        return table[i];
    }

    template <StepFn step>
    void fill(Table& t) {
        // A link text's steps look up bracket stops at every place.
        if constexpr (step == &SpanScanner::text_step)
            if (!bracket_stop_.filled) fill<&SpanScanner::bracket_step>(bracket_stop_);
        prepare(t, n_);
        for (size_t i = n_; i-- > 0;) {
            const Step st = (this->*step)(i);
            t[i] = st.stop ? st.at : t[st.at];
        }
        t.filled = true;
    }

    static constexpr size_t kBytesBeforeTable = 256;

    // Sizes a table for this text; the entry past the end is `end`.
    void prepare(Table& t, size_t end) const {
        if (t.stops.capacity() == 0) t.stops = TablePool::take();
        t.stops.resize(n_ + 1);
        t.stops[n_] = end;
    }

    // After a destination: an optional title, then ")". Returns (title end,
    // match end), the title end kNone when there is no title.
    std::pair<size_t, size_t> destination_tail(size_t k) {
        size_t w = at<&SpanScanner::space_step>(space_end_, k);
        if (w > k && is(w, '"')) {
            size_t quote = at<&SpanScanner::title_step>(title_stop_, w + 1);
            if (is(quote, '"') && is(quote + 1, ')')) return {quote + 1, quote + 2};
        }
        if (is(k, ')')) return {kNone, k + 1};
        return {kNone, kNone};
    }

    // A run of backticks, a body of at least one character on the same line,
    // and the same run again. The run may be taken shorter than written: the
    // longest one that closes wins, and with it the shortest body.
    size_t code_span_at(size_t p, std::string_view& body) {
        size_t run = p;
        while (is(run, '`')) ++run;
        size_t longest = run - p;
        size_t later = at(later_run_, &SpanScanner::fill_later_run, run);
        size_t inside = (longest - 1) / 2;  // closes within the opening run
        size_t k = std::max(inside, std::min(longest, later));
        if (k == 0) return kNone;
        size_t close = p + k + 1;
        if (k > inside) {
            close = run;
            while (true) {
                while (!is(close, '`')) ++close;
                size_t stop = close;
                while (is(stop, '`')) ++stop;
                if (stop - close >= k) break;
                close = stop;
            }
        }
        body = s_.substr(p + k, close - p - k);
        return close + k;
    }

    size_t ref_at(size_t p) {
        size_t close = at<&SpanScanner::bracket_step>(bracket_stop_, p + 1);
        if (!is(close, ']')) return kNone;
        size_t end = close + 1;
        if (is(end, '[')) {
            size_t label = at<&SpanScanner::label_step>(label_stop_, end + 1);
            if (is(label, ']') && !is(label + 1, '(')) return label + 1;
        }
        if (is(end, '(')) return paren_end(end + 1);
        return end;
    }

    // "(" already read at i - 1: the rest up to an optional ")".
    size_t paren_end(size_t i) {
        size_t stop = at<&SpanScanner::paren_step>(paren_stop_, i);
        return is(stop, ')') ? stop + 1 : stop;
    }

    size_t comment_at(size_t p) {
        if (s_.compare(p, 4, "<!--") != 0) return kNone;
        size_t close = at(comment_close_, &SpanScanner::fill_comment_close, p + 4);
        return close < n_ ? close + 3 : kNone;
    }

    size_t autolink_at(size_t p) {
        size_t q = p + 1;
        if (s_.compare(q, 6, "https:") == 0) {
            q += 6;
        } else if (s_.compare(q, 5, "http:") == 0) {
            q += 5;
        } else if (s_.compare(q, 7, "mailto:") == 0) {
            q += 7;
        } else {
            return kNone;
        }
        size_t gt = at<&SpanScanner::gt_step>(next_gt_, q);
        return gt < n_ && gt > q ? gt + 1 : kNone;
    }

    size_t tag_at(size_t p) {
        size_t q = p + 1;
        if (is(q, '/') && q + 1 < n_ && is_ascii_letter(s_[q + 1])) {
            q += 2;
        } else if (q < n_ && is_ascii_letter(s_[q])) {
            q += 1;
        } else {
            return kNone;
        }
        size_t gt = at<&SpanScanner::gt_step>(next_gt_, q);
        return gt < n_ ? gt + 1 : kNone;
    }

    size_t url_at(size_t p) {
        size_t q;
        if (s_.compare(p, 8, "https://") == 0) {
            q = p + 8;
        } else if (s_.compare(p, 7, "http://") == 0) {
            q = p + 7;
        } else {
            return kNone;
        }
        size_t stop = at<&SpanScanner::url_step>(url_stop_, q);
        return stop > q ? stop : kNone;
    }

    // --- tables -----------------------------------------------------------

    // A loop of "any character but those in `stops`, or a backslash and any
    // character but a line feed".
    Step escaped_step(size_t i, std::string_view stops) const {
        char c = s_[i];
        if (stops.find(c) != std::string_view::npos) return {true, i};
        if (c == '\\') return i + 1 < n_ && s_[i + 1] != '\n' ? Step{false, i + 2} : Step{true, i};
        return {false, i + 1};
    }
    Step bracket_step(size_t i) { return escaped_step(i, "[]"); }
    Step angle_step(size_t i) { return escaped_step(i, ">\n"); }
    Step title_step(size_t i) { return escaped_step(i, "\""); }
    Step label_step(size_t i) { return escaped_step(i, "]"); }
    Step paren_step(size_t i) { return escaped_step(i, ")\n"); }

    // A link's text: the bracket loop, with bracket pairs one level deep.
    Step text_step(size_t i) {
        size_t a = at<&SpanScanner::bracket_step>(bracket_stop_, i);
        if (is(a, '[')) {
            size_t b = at<&SpanScanner::bracket_step>(bracket_stop_, a + 1);
            if (is(b, ']')) return {false, b + 1};
        }
        return {true, a};
    }

    // Code-point loops: white space is Unicode white space. A step that
    // lands inside a code point goes on to its end.
    template <typename Decide>
    Step cp_step(size_t i, Decide decide) const {
        if (is_continuation(s_[i])) return {false, i + 1};
        size_t next;
        char32_t c = cp_at(s_, i, next);
        return decide(c, next);
    }
    // A destination without angle brackets: anything but ")", white space
    // and a backslash, or a backslash and a character that is no white space.
    Step href_step(size_t i) {
        return cp_step(i, [&](char32_t c, size_t next) -> Step {
            if (c == ')' || is_space_cp(c)) return {true, i};
            if (c != '\\') return {false, next};
            if (next >= n_) return {true, i};
            size_t after;
            return is_space_cp(cp_at(s_, next, after)) ? Step{true, i} : Step{false, after};
        });
    }
    Step url_step(size_t i) {
        return cp_step(i, [&](char32_t c, size_t next) -> Step {
            return c == ')' || c == '>' || c == ']' || is_space_cp(c) ? Step{true, i} : Step{false, next};
        });
    }
    Step space_step(size_t i) {
        return cp_step(i, [&](char32_t c, size_t next) -> Step {
            return is_space_cp(c) ? Step{false, next} : Step{true, i};
        });
    }
    Step gt_step(size_t i) { return s_[i] == '>' ? Step{true, i} : Step{false, i + 1}; }

    // The first "-->" at or after i on the same line (a comment never runs
    // over a line feed).
    void fill_comment_close(Table& t) {
        prepare(t, n_);
        for (size_t i = n_; i-- > 0;) {
            if (s_[i] == '\n') {
                t[i] = n_;
            } else if (s_.compare(i, 3, "-->") == 0) {
                t[i] = i;
            } else {
                t[i] = t[i + 1];
            }
        }
    }
    // The longest backtick run that starts at or after i on the same line.
    void fill_later_run(Table& t) {
        prepare(t, 0);
        for (size_t i = n_; i-- > 0;) {
            if (s_[i] == '\n') {
                t[i] = 0;
            } else if (s_[i] == '`' && (i == 0 || s_[i - 1] != '`')) {
                size_t e = i;
                while (e < n_ && s_[e] == '`') ++e;
                t[i] = std::max(e - i, t[i + 1]);
            } else {
                t[i] = t[i + 1];
            }
        }
    }

    std::string_view s_;
    size_t n_;
    Table bracket_stop_, text_stop_, angle_stop_, href_stop_, title_stop_, label_stop_, paren_stop_, space_end_,
        next_gt_, url_stop_, later_run_, comment_close_;
};

// The search of for_each_unescaped: left to right from every place whose
// character may start a match, a match whose first character is escaped by
// a backslash (counted back to the end of the last match) is passed over.
template <typename At, typename Fn>
void scan_unescaped(std::string_view text, const ByteSet& first_chars, At&& at, Fn&& fn) {
    size_t pos = 0;
    size_t gap = 0;
    while (true) {
        size_t p = first_chars.find(text, pos);
        if (p == std::string_view::npos) return;
        if (is_ascii_punct(text[p])) {
            size_t k = p;
            while (k > gap && text[k - 1] == '\\') --k;
            if ((p - k) % 2 == 1) {
                pos = p + 1;
                continue;
            }
        }
        auto m = at(p);
        if (!m) {
            pos = p + 1;
            continue;
        }
        fn(*m);
        pos = gap = m->end;
    }
}

}  // namespace

void for_each_link(std::string_view text, const std::function<void(const Link&)>& fn) {
    static constexpr ByteSet first("![");
    SpanScanner scanner(text);
    scan_unescaped(text, first, [&](size_t p) { return scanner.link_at(p); }, fn);
}

void for_each_protected(std::string_view text, const std::function<void(const ProtectedSpan&)>& fn) {
    static constexpr ByteSet first("`![<h]");
    SpanScanner scanner(text);
    scan_unescaped(text, first, [&](size_t p) { return scanner.protected_at(p); }, fn);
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

// The text part of a link as the link pattern reads it: characters but
// brackets and backslashes, a backslash and any character but a line feed,
// and bracket pairs one level deep holding the same but brackets. Each
// character allows one reading only, so one pass decides.
bool is_link_text(std::string_view text) {
    const size_t n = text.size();
    bool in_pair = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 >= n || text[i + 1] == '\n') return false;
            ++i;  // the rest of a longer code point reads as plain characters
        } else if (c == '[') {
            if (in_pair) return false;
            in_pair = true;
        } else if (c == ']') {
            if (!in_pair) return false;
            in_pair = false;
        }
    }
    return !in_pair;
}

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
// stands: which line, and whether that line is fenced code. Made from the
// page's lines as iter_lines cuts them, when the caller has them.
class LineMap {
public:
    explicit LineMap(std::string_view text) : LineMap(text, nullptr) {}
    LineMap(std::string_view text, const std::vector<Line>* lines) : text_(text) {
        if (!lines) lines = &(own_ = iter_lines(text));
        lines_ = lines;
        starts_.reserve(lines->size());
        for (const Line& l : *lines) starts_.push_back(static_cast<size_t>(l.line.data() - text.data()));
    }
    LineMap(const LineMap&) = delete;
    LineMap& operator=(const LineMap&) = delete;
    size_t begin(size_t p) const { return starts_[index(p)]; }
    size_t end(size_t p) const {
        size_t nl = text_.find('\n', p);
        return nl == std::string_view::npos ? text_.size() : nl;
    }
    bool in_code(size_t p) const { return (*lines_)[index(p)].in_code; }
    size_t index(size_t p) const {
        return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), p) - starts_.begin()) - 1;
    }

private:
    std::string_view text_;
    std::vector<size_t> starts_;
    std::vector<Line> own_;
    const std::vector<Line>* lines_ = nullptr;
};

std::vector<BlockSpan> find_blocks(std::string_view text, const std::vector<Line>* given);

bool is_heading(std::string_view line) { return atx_heading(line).has_value(); }

}  // namespace

std::vector<BlockSpan> find_related_blocks(std::string_view text) { return find_blocks(text, nullptr); }

std::vector<BlockSpan> find_related_blocks(std::string_view text, const std::vector<Line>& lines) {
    return find_blocks(text, &lines);
}

namespace {

std::vector<BlockSpan> find_blocks(std::string_view text, const std::vector<Line>* given) {
    std::vector<BlockSpan> out;
    const auto pairs = marker_pairs(text);
    if (pairs.empty()) return out;
    const LineMap lines(text, given);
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

}  // namespace

std::vector<bool> block_lines(std::string_view text, const std::vector<Line>& lines) {
    std::vector<bool> flags(lines.size(), false);
    if (marker_pairs(text).empty()) return flags;
    const LineMap map(text, &lines);
    for (const auto& b : find_blocks(text, &lines)) {
        for (size_t i = map.index(b.begin), last = map.index(b.end - 1); i <= last && i < lines.size(); ++i)
            flags[i] = true;
    }
    return flags;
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

std::string remove_related_blocks(std::string_view text) { return remove_related_blocks(text, find_related_blocks(text)); }

std::string remove_related_blocks(std::string_view text, const std::vector<BlockSpan>& blocks) {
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
