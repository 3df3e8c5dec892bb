/*
 * Terminal output built from styled Text: a Text is a list of segments, each a run of text with a
 * Style of attributes and colours. Text comes from bracket markup, from text carrying ANSI
 * escapes, or from direct appends. Table and Panel lay it out into lines at a width, with cell
 * widths and word wrapping. A Console hands the result to a Sink: StreamSink turns styles into SGR
 * codes to suit the detected colour system and drops control characters, while RecordingSink keeps
 * the Text values under a mutex. A write to a reader that has gone away is dropped without error.
 */
#include "kro/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace kro::console {

namespace {

// Indexed by the standard colour number, 0–7 normal and 8–15 bright, as Color::standard and
// Color::name use it.
constexpr std::string_view kColorNames[16] = {
    "black",        "red",         "green",        "yellow",
    "blue",         "magenta",     "cyan",         "white",
    "bright_black", "bright_red",  "bright_green", "bright_yellow",
    "bright_blue",  "bright_magenta", "bright_cyan", "bright_white"};

// Ties an attribute word to its Style bit and to the SGR code that turns it on.
struct AttributeName {
    std::string_view name;
    Style::Attribute attribute;
    int sgr_on;
};

// Canonical order of the attributes in style texts and escape codes.
constexpr AttributeName kAttributes[] = {
    {"bold", Style::BOLD, 1},         {"dim", Style::DIM, 2},
    {"italic", Style::ITALIC, 3},     {"underline", Style::UNDERLINE, 4},
    {"blink", Style::BLINK, 5},       {"reverse", Style::REVERSE, 7},
    {"conceal", Style::CONCEAL, 8},   {"strike", Style::STRIKE, 9},
};

// Full names come from kAttributes. The single letters are short forms, and only six attributes
// have one; blink and conceal have none.
std::optional<Style::Attribute> attribute_named(std::string_view word) {
    for (const auto& a : kAttributes)
        if (a.name == word) return a.attribute;
    if (word == "b") return Style::BOLD;
    if (word == "d") return Style::DIM;
    if (word == "i") return Style::ITALIC;
    if (word == "u") return Style::UNDERLINE;
    if (word == "r") return Style::REVERSE;
    if (word == "s") return Style::STRIKE;
    return std::nullopt;
}

// A decimal number 0–255 of one to three digits, with no sign or blanks: "007" passes, "256" and
// "1000" do not.
std::optional<int> parse_byte(std::string_view s) {
    if (s.empty() || s.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    return v;
}

// Lower-case digits only. Style::try_parse lowers its words before Color::parse sees them, but
// upper-case hex given straight to Color::parse is refused.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// --- escape sequences ---------------------------------------------------------

// Walks text that may hold terminal escape sequences, handing visible text
// and the parameters of every SGR sequence to the callbacks; every other
// sequence is skipped. A sequence cut off before its end loses only its
// introducer, so the text after it stays visible.
template <typename OnText, typename OnSgr>
void scan_escapes(std::string_view s, OnText on_text, OnSgr on_sgr) {
    const size_t n = s.size();
    size_t i = 0;
    size_t text_start = 0;
    auto flush = [&](size_t end) {
        if (end > text_start) on_text(s.substr(text_start, end - text_start));
    };
    auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
    while (i < n) {
        if (s[i] != '\x1b') {
            ++i;
            continue;
        }
        // Text before the ESC is handed out before the sequence is examined, so the callbacks see
        // text and SGR changes in stream order.
        flush(i);
        // The default drops only the ESC itself. This covers a lone ESC at the end and an ESC
        // followed by a byte no branch takes.
        size_t next = i + 1;
        if (i + 1 < n) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            // CSI: parameter bytes 0x30–0x3F, then intermediates 0x20–0x2F, then a final byte
            // 0x40–0x7E. Only a final 'm' with no intermediates counts as SGR: ESC[1;31m passes
            // "1;31", while ESC[2J is skipped.
            if (d == '[') {
                size_t j = i + 2;
                while (j < n && in(static_cast<unsigned char>(s[j]), 0x30, 0x3F)) ++j;
                const size_t params_end = j;
                while (j < n && in(static_cast<unsigned char>(s[j]), 0x20, 0x2F)) ++j;
                if (j < n && in(static_cast<unsigned char>(s[j]), 0x40, 0x7E)) {
                    if (s[j] == 'm' && j == params_end) on_sgr(s.substr(i + 2, params_end - (i + 2)));
                    next = j + 1;
                } else {
                    next = i + 2;
                }
            } else if (d == ']' || d == 'P' || d == 'X' || d == '^' || d == '_') {
                // String sequences end at ST (ESC \); OSC also at BEL.
                next = i + 2;
                // With no terminator, next stays at i+2, so everything after the introducer is
                // kept as visible text.
                for (size_t j = i + 2; j < n; ++j) {
                    if (d == ']' && s[j] == '\x07') {
                        next = j + 1;
                        break;
                    }
                    if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') {
                        next = j + 2;
                        break;
                    }
                }
            } else if (in(d, 0x20, 0x2F)) {
                // An nF escape is intermediates followed by a final byte 0x30–0x7E; without that
                // final byte only the ESC goes.
                size_t j = i + 1;
                while (j < n && in(static_cast<unsigned char>(s[j]), 0x20, 0x2F)) ++j;
                next = (j < n && in(static_cast<unsigned char>(s[j]), 0x30, 0x7E)) ? j + 1 : i + 1;
            } else if (in(d, 0x30, 0x7E)) {
                // Two-byte escapes such as ESC 7 or ESC c.
                next = i + 2;
            }
        }
        // text_start moves past the sequence, so none of its bytes reach on_text.
        i = next;
        text_start = i;
    }
    flush(n);
}

// Applies one SGR parameter list to `state`. Colour and attribute codes
// set it; resets clear what they name, so the base style shows through.
void apply_sgr(Style& state, std::string_view params) {
    auto groups = common::split(params, ";");
    // An empty group stands for 0, as in ESC[m. A non-digit gives -1, which matches no case.
    // Values are capped at 100000 so long digit runs cannot overflow int.
    auto number = [](std::string_view g) -> int {
        if (g.empty()) return 0;
        int v = 0;
        for (char c : g) {
            if (c < '0' || c > '9') return -1;
            v = std::min(v * 10 + (c - '0'), 100000);
        }
        return v;
    };
    // An extended colour from its sub-parameters: 5;n or 2;r;g;b (a colour
    // space id may stand before r in the colon form).
    auto extended = [&](const std::vector<int>& p, size_t k, bool background, bool colon_form) -> size_t {
        // Returns how many entries after the 38 or 48 it used, so the caller can skip them;
        // returns 0 when nothing follows.
        if (k >= p.size()) return 0;
        std::optional<Color> c;
        size_t used = 0;
        if (p[k] == 5 && k + 1 < p.size()) {
            if (p[k + 1] >= 0 && p[k + 1] <= 255) c = Color::eight_bit(static_cast<std::uint8_t>(p[k + 1]));
            used = 2;
        } else if (p[k] == 2) {
            size_t first = k + 1;
            // In the colon form with at least five entries from the 2 onward, a colour space id is
            // skipped. For 38:2:0:255:0:0 (sub size 6, k 1), first is 3 and reads 255,0,0; for
            // 38:2:255:0:0, first is 2.
            if (colon_form && p.size() - k >= 5) first = k + 2;
            if (first + 2 < p.size()) {
                int r = p[first], g = p[first + 1], b = p[first + 2];
                if (r >= 0 && r <= 255 && g >= 0 && g <= 255 && b >= 0 && b <= 255)
                    c = Color::rgb(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                   static_cast<std::uint8_t>(b));
                // Components out of range still use up their entries, so later codes are read in
                // their right places.
                used = first + 3 - k;
            } else {
                // With too few entries, the rest of the list is used up.
                used = p.size() - k;
            }
        } else {
            // An unknown selector uses only itself: in 38;9;1 the 9 is skipped and the 1 still
            // sets bold.
            used = 1;
        }
        if (c) {
            if (background)
                state.bg(*c);
            else
                state.fg(*c);
        }
        return used;
    };

    std::vector<int> flat;
    for (const std::string& g : groups) {
        // Groups are first split on ';'. A group holding ':' is handled whole, so in 1;38:5:196;4
        // the colon group sets colour 196 and the 1 and 4 go to the flat pass.
        if (g.find(':') != std::string_view::npos) {
            // Colon form: one self-contained code with sub-parameters.
            std::vector<int> sub;
            for (const std::string& p : common::split(g, ":")) sub.push_back(number(p));
            if (sub.empty()) continue;
            if (sub[0] == 38 || sub[0] == 48) {
                extended(sub, 1, sub[0] == 48, true);
            } else if (sub[0] == 4) {
                // 4:0 turns underline off; any other 4:n form counts as plain underline.
                if (sub.size() > 1 && sub[1] == 0)
                    state.unset(Style::UNDERLINE);
                else
                    state.set(Style::UNDERLINE);
            }
            continue;
        }
        flat.push_back(number(g));
    }
    for (size_t k = 0; k < flat.size(); ++k) {
        const int code = flat[k];
        switch (code) {
            case 0: state = Style(); break;
            case 1: state.set(Style::BOLD); break;
            case 2: state.set(Style::DIM); break;
            case 3: state.set(Style::ITALIC); break;
            case 4:
            case 21: state.set(Style::UNDERLINE); break;
            case 5:
            case 6: state.set(Style::BLINK); break;
            case 7: state.set(Style::REVERSE); break;
            case 8: state.set(Style::CONCEAL); break;
            case 9: state.set(Style::STRIKE); break;
            case 22:
                state.unset(Style::BOLD);
                state.unset(Style::DIM);
                break;
            case 23: state.unset(Style::ITALIC); break;
            case 24: state.unset(Style::UNDERLINE); break;
            case 25: state.unset(Style::BLINK); break;
            case 27: state.unset(Style::REVERSE); break;
            case 28: state.unset(Style::CONCEAL); break;
            case 29: state.unset(Style::STRIKE); break;
            case 38:
            // k skips the entries extended used. Flat 38;5;196;1 sets foreground 196, k moves to
            // the 196, and the loop then reads 1 as bold.
            case 48: k += extended(flat, k + 1, code == 48, false); break;
            case 39: state.unset_fg(); break;
            case 49: state.unset_bg(); break;
            default:
                // 30–37 and 40–47 select standard colours 0–7, and 90–97 and 100–107 select the
                // bright 8–15. For example, 94 gives foreground index 12, bright_blue.
                if (code >= 30 && code <= 37) state.fg(Color::standard(static_cast<std::uint8_t>(code - 30)));
                else if (code >= 40 && code <= 47) state.bg(Color::standard(static_cast<std::uint8_t>(code - 40)));
                else if (code >= 90 && code <= 97) state.fg(Color::standard(static_cast<std::uint8_t>(code - 90 + 8)));
                else if (code >= 100 && code <= 107)
                    state.bg(Color::standard(static_cast<std::uint8_t>(code - 100 + 8)));
                break;
        }
    }
}

// Unicode line boundaries, including NEL 0x85, LS 0x2028, PS 0x2029 and the separators 0x1C–0x1E.
bool is_line_boundary(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Control characters other than line feed and tab: never written out,
// since they move the cursor or start sequences the console did not make.
bool is_unsafe_control(char32_t c) {
    return (c < 0x20 && c != U'\n' && c != U'\t') || (c >= 0x7F && c <= 0x9F);
}

// Visible text from a terminal stream: line boundaries become "\n" (a CR
// LF pair one of them) and other control characters go.
std::string normalise_visible(std::string_view s, bool& pending_cr) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        const char32_t c = common::decode_at(s, i);
        // pending_cr carries across calls, so a CR ending one text piece and an LF starting the
        // next still make one line break.
        if (pending_cr) {
            pending_cr = false;
            if (c == U'\n') continue;
        }
        // The CR still gives a line feed below; only an LF right after it is dropped.
        if (c == U'\r') pending_cr = true;
        if (is_line_boundary(c)) {
            out.push_back('\n');
        } else if (!is_unsafe_control(c)) {
            // Bytes are copied as they were, not re-encoded.
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

// Invalid UTF-8 is first repaired by common::sanitize_utf8, then every control character except
// line feed and tab is dropped. StreamSink applies this to every segment it writes.
std::string sanitize_for_output(std::string_view s) {
    std::string valid = common::sanitize_utf8(s);
    std::string out;
    out.reserve(valid.size());
    size_t i = 0;
    while (i < valid.size()) {
        const size_t start = i;
        const char32_t c = common::decode_at(valid, i);
        if (!is_unsafe_control(c)) out.append(valid, start, i - start);
    }
    return out;
}

std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t k = 0; k < count; ++k) out.append(piece);
    return out;
}

// One code point of a line with its width and the segment it came from.
struct Cell {
    size_t begin;  // byte offset in the segment
    size_t end;
    // Display cells from cell_width: 0, 1 or 2.
    int width;
    size_t segment;
    // Only U+0020 counts as blank. Table and Panel expand tabs before they wrap.
    bool blank;
};

// Expects one line with no '\n'; wrap calls it once for each line from split_lines.
std::vector<Cell> cells_of(const Text& line) {
    std::vector<Cell> cells;
    const auto& segs = line.segments();
    for (size_t s = 0; s < segs.size(); ++s) {
        const std::string& t = segs[s].text;
        size_t i = 0;
        while (i < t.size()) {
            const size_t begin = i;
            const char32_t c = common::decode_at(t, i);
            cells.push_back({begin, i, cell_width(c), s, c == U' '});
        }
    }
    return cells;
}

// Rebuilds a Text from the cells [from, to). Neighbouring cells of the same segment are merged
// into one append, so each run keeps its segment's style.
Text text_of_cells(const Text& line, const std::vector<Cell>& cells, size_t from, size_t to) {
    Text out;
    const auto& segs = line.segments();
    size_t k = from;
    while (k < to) {
        const size_t seg = cells[k].segment;
        const size_t begin = cells[k].begin;
        size_t end = cells[k].end;
        while (k + 1 < to && cells[k + 1].segment == seg) end = cells[++k].end;
        out.append(std::string_view(segs[seg].text).substr(begin, end - begin), segs[seg].style);
        ++k;
    }
    return out;
}

// Pads with unstyled spaces up to width cells; a line already as wide or wider is returned
// unchanged.
Text padded(const Text& line, size_t width) {
    Text out = line;
    const size_t len = line.cell_len();
    if (len < width) out.append(std::string(width - len, ' '));
    return out;
}

}  // namespace

// --- Color ---------------------------------------------------------------------

Color Color::standard(std::uint8_t index) {
    // Only the low four bits are kept, so index 17 becomes 1, red.
    Color c;
    c.kind = Kind::Standard;
    c.index = static_cast<std::uint8_t>(index & 0x0F);
    return c;
}

Color Color::eight_bit(std::uint8_t index) {
    Color c;
    c.kind = Kind::EightBit;
    c.index = index;
    return c;
}

Color Color::rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Color c;
    c.kind = Kind::TrueColor;
    c.r = r, c.g = g, c.b = b;
    return c;
}

std::optional<Color> Color::parse(std::string_view name) {
    if (name == "default") return Color{};
    for (size_t k = 0; k < 16; ++k)
        if (kColorNames[k] == name) return standard(static_cast<std::uint8_t>(k));
    // #rrggbb with six lower-case hex digits: "#ff8000" gives rgb 255,128,0.
    if (name.size() == 7 && name[0] == '#') {
        int v[6];
        for (int k = 0; k < 6; ++k)
            if ((v[k] = hex_digit(name[1 + k])) < 0) return std::nullopt;
        return rgb(static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
                   static_cast<std::uint8_t>(v[4] * 16 + v[5]));
    }
    // Returns the text between the prefix and a final ')', and needs at least one character
    // inside.
    auto inner = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (name.size() > prefix.size() + 1 && name.starts_with(prefix) && name.back() == ')')
            return name.substr(prefix.size(), name.size() - prefix.size() - 1);
        return std::nullopt;
    };
    if (auto n = inner("color(")) {
        if (auto v = parse_byte(*n)) return eight_bit(static_cast<std::uint8_t>(*v));
        return std::nullopt;
    }
    if (auto n = inner("rgb(")) {
        // Each of the three parts must be a bare 0–255 number; a blank beside a comma makes
        // parse_byte fail.
        auto parts = common::split(*n, ",");
        if (parts.size() != 3) return std::nullopt;
        auto r = parse_byte(parts[0]), g = parse_byte(parts[1]), b = parse_byte(parts[2]);
        if (!r || !g || !b) return std::nullopt;
        return rgb(static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g), static_cast<std::uint8_t>(*b));
    }
    return std::nullopt;
}

// Each kind gives a text that Color::parse accepts again, so Style::to_string output parses back
// to its colours.
std::string Color::name() const {
    switch (kind) {
        case Kind::Default: return "default";
        case Kind::Standard: return std::string(kColorNames[index & 0x0F]);
        case Kind::EightBit: return "color(" + std::to_string(index) + ")";
        case Kind::TrueColor: {
            static constexpr char hex[] = "0123456789abcdef";
            std::string out = "#";
            for (std::uint8_t v : {r, g, b}) {
                out.push_back(hex[v >> 4]);
                out.push_back(hex[v & 0x0F]);
            }
            return out;
        }
    }
    return "default";
}

std::string Color::sgr(bool background) const {
    switch (kind) {
        case Kind::Default: return background ? "49" : "39";
        case Kind::Standard:
            // Standard indices 0–7 map to 30–37 or 40–47, and 8–15 map to 90–97 or 100–107. Index
            // 9 as background gives 100 + (9 & 7) = 101.
            return std::to_string((index < 8 ? (background ? 40 : 30) : (background ? 100 : 90)) + (index & 7));
        case Kind::EightBit: return std::string(background ? "48" : "38") + ";5;" + std::to_string(index);
        case Kind::TrueColor:
            return std::string(background ? "48" : "38") + ";2;" + std::to_string(r) + ";" + std::to_string(g) +
                   ";" + std::to_string(b);
    }
    return "";
}

// --- Style ---------------------------------------------------------------------

Style::Style(const char* definition) : Style(parse(definition)) {}

// Words are lowered and split on white space. "not X" records X as explicitly off, "on C" sets the
// background, an attribute word turns it on, and any other word must be a foreground colour. A
// later colour replaces an earlier one. "none" is accepted only as the sole word. Example: "bold
// red on #000000".
std::optional<Style> Style::try_parse(std::string_view definition) {
    std::vector<std::string> words;
    for (auto& w : common::split_ws(definition)) words.push_back(common::ascii_lower(w));
    Style style;
    for (size_t k = 0; k < words.size(); ++k) {
        const std::string& w = words[k];
        if (w == "none" && words.size() == 1) return style;
        if (w == "not") {
            // A trailing "not" or "on" with nothing after it makes the whole definition invalid.
            if (k + 1 >= words.size()) return std::nullopt;
            auto a = attribute_named(words[++k]);
            if (!a) return std::nullopt;
            style.set(*a, false);
        } else if (w == "on") {
            if (k + 1 >= words.size()) return std::nullopt;
            auto c = Color::parse(words[++k]);
            if (!c) return std::nullopt;
            style.bg(*c);
        } else if (auto a = attribute_named(w)) {
            style.set(*a, true);
        } else if (auto c = Color::parse(w)) {
            style.fg(*c);
        } else {
            return std::nullopt;
        }
    }
    return style;
}

Style Style::parse(std::string_view definition) {
    if (auto s = try_parse(definition)) return *s;
    throw common::ValueError("unknown style: " + common::repr(definition));
}

// set_ records that the style speaks about the attribute, and on_ records whether it is on. So
// "not bold" (set and off) differs from saying nothing, which matters when operator+ layers
// styles.
Style& Style::set(Attribute attribute, bool on) {
    set_ |= attribute;
    if (on)
        on_ |= attribute;
    else
        on_ &= static_cast<std::uint16_t>(~attribute);
    return *this;
}

// Returns the attribute to unspecified rather than off, so a base style's value shows through
// again.
Style& Style::unset(Attribute attribute) {
    set_ &= static_cast<std::uint16_t>(~attribute);
    on_ &= static_cast<std::uint16_t>(~attribute);
    return *this;
}

Style& Style::unset_fg() {
    fg_.reset();
    return *this;
}

Style& Style::unset_bg() {
    bg_.reset();
    return *this;
}

Style& Style::fg(Color color) {
    fg_ = color;
    return *this;
}

Style& Style::bg(Color color) {
    bg_ = color;
    return *this;
}

// Gives none when the style says nothing about the attribute.
std::optional<bool> Style::get(Attribute attribute) const {
    if (!(set_ & attribute)) return std::nullopt;
    return (on_ & attribute) != 0;
}

// Layers over on top of this style. Attributes that over specifies take its value, the rest keep
// this one's, and colours are replaced only where over has one. For example, "bold red" + "not
// bold on blue" gives "not bold red on blue".
Style Style::operator+(const Style& over) const {
    Style out = *this;
    out.set_ = set_ | over.set_;
    out.on_ = static_cast<std::uint16_t>((on_ & ~over.set_) | (over.on_ & over.set_));
    if (over.fg_) out.fg_ = over.fg_;
    if (over.bg_) out.bg_ = over.bg_;
    return out;
}

// Keeps the attributes; StreamSink uses this for the Attributes colour system.
Style Style::without_colors() const {
    Style out = *this;
    out.fg_.reset();
    out.bg_.reset();
    return out;
}

// Attributes in kAttributes order, then the foreground, then "on" and the background; an empty
// style gives an empty text.
std::string Style::to_string() const {
    std::vector<std::string> words;
    for (const auto& a : kAttributes) {
        if (auto v = get(a.attribute)) words.push_back(*v ? std::string(a.name) : "not " + std::string(a.name));
    }
    if (fg_) words.push_back(fg_->name());
    if (bg_) words.push_back("on " + bg_->name());
    return common::join(words, " ");
}

// Only attributes that are on give codes. An explicit off emits nothing, since every styled run
// this file writes ends with ESC[0m.
std::string Style::sgr() const {
    std::vector<std::string> codes;
    for (const auto& a : kAttributes)
        if (get(a.attribute).value_or(false)) codes.push_back(std::to_string(a.sgr_on));
    if (fg_) codes.push_back(fg_->sgr(false));
    if (bg_) codes.push_back(bg_->sgr(true));
    return common::join(codes, ";");
}

std::ostream& operator<<(std::ostream& os, const Style& style) {
    return os << '"' << style.to_string() << '"';
}

std::ostream& operator<<(std::ostream& os, const Segment& segment) {
    return os << "{" << common::repr(segment.text) << ", " << segment.style << "}";
}

std::ostream& operator<<(std::ostream& os, const Text& text) {
    os << "Text[";
    for (size_t k = 0; k < text.segments().size(); ++k) os << (k ? ", " : "") << text.segments()[k];
    return os << "]";
}

// --- Text ----------------------------------------------------------------------

Text::Text(std::string text, Style style) { append(text, style); }

// Empty text adds no segment. The trim at the end of from_ansi relies on segments never being
// empty.
Text& Text::append(std::string_view text, const Style& style) {
    if (!text.empty()) segments_.push_back({std::string(text), style});
    return *this;
}

Text& Text::append(const Text& other) {
    for (const auto& s : other.segments_) segments_.push_back(s);
    return *this;
}

std::string Text::plain() const {
    std::string out;
    for (const auto& s : segments_) out += s.text;
    return out;
}

// Gives the widest line in cells, with lines split at '\n' even across segments: "ab\n漢字" gives 4.
std::size_t Text::cell_len() const {
    size_t widest = 0, current = 0;
    for (const auto& s : segments_) {
        size_t i = 0;
        while (i < s.text.size()) {
            const char32_t c = common::decode_at(s.text, i);
            if (c == U'\n') {
                widest = std::max(widest, current);
                current = 0;
            } else {
                current += static_cast<size_t>(cell_width(c));
            }
        }
    }
    return std::max(widest, current);
}

std::vector<Text> Text::split_lines() const {
    // Starts with one empty line, so empty text gives one empty line and a trailing '\n' adds a
    // final empty line. Each piece keeps its segment's style.
    std::vector<Text> lines(1);
    for (const auto& s : segments_) {
        size_t start = 0;
        while (true) {
            size_t nl = s.text.find('\n', start);
            lines.back().append(std::string_view(s.text).substr(start, nl == std::string::npos ? nl : nl - start),
                                s.style);
            if (nl == std::string::npos) break;
            lines.emplace_back();
            start = nl + 1;
        }
    }
    return lines;
}

Text Text::with_base(const Style& base) const {
    Text out;
    for (const auto& s : segments_) out.segments_.push_back({s.text, base + s.style});
    return out;
}

Text Text::expand_tabs(std::size_t tab_size) const {
    // A tab size of zero would divide by zero in column % tab_size, so it is treated as 1.
    if (tab_size == 0) tab_size = 1;
    Text out;
    size_t column = 0;
    for (const auto& s : segments_) {
        if (s.text.find('\t') == std::string::npos) {
            // Keep the column count right for tabs further on.
            size_t i = 0;
            while (i < s.text.size()) {
                const char32_t c = common::decode_at(s.text, i);
                column = c == U'\n' ? 0 : column + static_cast<size_t>(cell_width(c));
            }
            out.append(s.text, s.style);
            continue;
        }
        std::string piece;
        size_t i = 0;
        while (i < s.text.size()) {
            const size_t start = i;
            const char32_t c = common::decode_at(s.text, i);
            if (c == U'\t') {
                // A tab advances to the next multiple of tab_size: at column 3 with size 8 it
                // gives 5 spaces, at column 8 a full 8. The column carries across segments, so
                // tabs line up across style changes.
                const size_t spaces = tab_size - column % tab_size;
                piece.append(spaces, ' ');
                column += spaces;
            } else {
                piece.append(s.text, start, i - start);
                column = c == U'\n' ? 0 : column + static_cast<size_t>(cell_width(c));
            }
        }
        out.append(piece, s.style);
    }
    return out;
}

std::vector<Text> Text::wrap(std::size_t width) const {
    // A width of 0 becomes 1, so every cell still lands in some piece.
    if (width == 0) width = 1;
    std::vector<Text> out;
    for (const Text& line : split_lines()) {
        const std::vector<Cell> cells = cells_of(line);
        std::vector<std::pair<size_t, size_t>> pieces;  // ranges of cells
        size_t from = 0, to = 0, used = 0;               // the piece being filled
        bool filling = false;
        size_t pending = 0;  // width of the blanks after the piece so far
        size_t a = 0;
        // Walks alternating runs of blanks and words. A word joins the current piece when it fits
        // together with the blanks before it. Otherwise the piece ends and the word starts a new
        // one, and it is split by cells where it alone is wider than width.
        while (a < cells.size()) {
            const bool blank = cells[a].blank;
            size_t b = a, w = 0;
            while (b < cells.size() && cells[b].blank == blank) w += static_cast<size_t>(cells[b++].width);
            // Because of a > 0, blanks at the very start of a line are treated as a word, so
            // indentation survives.
            if (blank && a > 0) {
                // Blanks between words stay only when a word follows on the
                // same line; at a break they go.
                if (filling) pending = w;
                a = b;
                continue;
            }
            // Example with width 5 and "ab cd ef": ab uses 2; cd needs 2 + 1 + 2 = 5 and fits; ef
            // would need 5 + 1 + 2 = 8, so the pieces are "ab cd" and "ef".
            if (filling && used + pending + w <= width) {
                to = b;
                used += pending + w;
                pending = 0;
                a = b;
                continue;
            }
            if (filling) pieces.emplace_back(from, to);
            pending = 0;
            filling = true;
            from = a;
            used = 0;
            for (size_t c = a; c < b; ++c) {
                const size_t cw = static_cast<size_t>(cells[c].width);
                // The check c > from lets a cell wider than the width, such as a wide character at
                // width 1, take a piece of its own instead of producing an empty piece.
                if (used + cw > width && c > from) {
                    pieces.emplace_back(from, c);
                    from = c;
                    used = 0;
                }
                used += cw;
            }
            to = b;
            a = b;
        }
        if (filling) pieces.emplace_back(from, to);
        // An empty line still yields one empty piece, so blank lines keep their place.
        if (pieces.empty()) pieces.emplace_back(0, 0);
        for (const auto& [p, q] : pieces) out.push_back(text_of_cells(line, cells, p, q));
    }
    return out;
}

// --- markup ----------------------------------------------------------------------

namespace {

struct MarkupToken {
    enum Kind { Literal, Open, Close } kind;
    std::string text;     // literal text, or the raw tag
    std::string name;     // tag content (without "/" for a closing tag)
    Style style;          // of an opening tag
    bool matched = false;
};

// A backslash escapes '[' or another backslash. A '[' whose next bracket or newline is ']' forms a
// tag: "[/...]" closes, and content that does not start with a blank and parses as a Style opens.
// Any other bracket text stays literal, for example "[1]" or "[ bold]".
std::vector<MarkupToken> tokenize_markup(std::string_view m) {
    std::vector<MarkupToken> tokens;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) tokens.push_back({MarkupToken::Literal, std::move(literal), "", {}, false});
        literal.clear();
    };
    size_t i = 0;
    while (i < m.size()) {
        const char c = m[i];
        if (c == '\\' && i + 1 < m.size() && (m[i + 1] == '\\' || m[i + 1] == '[')) {
            literal.push_back(m[i + 1]);
            i += 2;
            continue;
        }
        if (c != '[') {
            literal.push_back(c);
            ++i;
            continue;
        }
        const size_t close = m.find_first_of("[]\n", i + 1);
        // For unterminated or empty brackets, only the '[' goes to the text and scanning resumes
        // after it.
        if (close == std::string_view::npos || m[close] != ']' || close == i + 1) {
            literal.push_back('[');
            ++i;
            continue;
        }
        const std::string_view content = m.substr(i + 1, close - i - 1);
        const std::string_view raw = m.substr(i, close - i + 1);
        if (content[0] == '/') {
            flush();
            tokens.push_back({MarkupToken::Close, std::string(raw), std::string(content.substr(1)), {}, false});
        } else if (auto style = content[0] != ' ' ? Style::try_parse(content) : std::nullopt) {
            flush();
            tokens.push_back({MarkupToken::Open, std::string(raw), std::string(content), *style, false});
        } else {
            literal.append(raw);
        }
        i = close + 1;
    }
    flush();
    return tokens;
}

// An empty name, as in "[/]", closes the innermost open tag. Otherwise the tag must have the same
// text, or text that parses to an equal Style.
bool closes(const MarkupToken& open, std::string_view name) {
    if (name.empty() || name == open.name) return true;
    auto style = Style::try_parse(name);
    return style && *style == open.style;
}

}  // namespace

Text Text::from_markup(std::string_view markup, const Style& base) {
    std::vector<MarkupToken> tokens = tokenize_markup(markup);
    // Pair the tags; a closing tag ends the innermost open tag it names.
    std::vector<size_t> open_stack;
    std::vector<size_t> partner(tokens.size(), SIZE_MAX);
    for (size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].kind == MarkupToken::Open) {
            open_stack.push_back(k);
        } else if (tokens[k].kind == MarkupToken::Close) {
            // The search starts at the top of the stack, so a closing tag may end an outer tag and
            // leave inner ones open. Tags left unpaired are later written out as literal text.
            for (size_t s = open_stack.size(); s-- > 0;) {
                if (closes(tokens[open_stack[s]], tokens[k].name)) {
                    partner[open_stack[s]] = k;
                    partner[k] = open_stack[s];
                    open_stack.erase(open_stack.begin() + static_cast<std::ptrdiff_t>(s));
                    break;
                }
            }
        }
    }
    // Lay the plain text out and note each pair's byte range on it.
    struct Span {
        size_t start, end;
        Style style;
    };
    std::string plain;
    std::vector<Span> spans;
    std::vector<size_t> span_of(tokens.size(), SIZE_MAX);
    for (size_t k = 0; k < tokens.size(); ++k) {
        const MarkupToken& t = tokens[k];
        if (t.kind == MarkupToken::Literal || partner[k] == SIZE_MAX) {
            plain += t.text;
        } else if (t.kind == MarkupToken::Open) {
            span_of[k] = spans.size();
            // The end is filled in when the partner close is reached; only paired opens get a
            // span, so each span gets an end.
            spans.push_back({plain.size(), std::string::npos, t.style});
        } else {
            spans[span_of[partner[k]]].end = plain.size();
        }
    }
    // Cuts at every span edge split the plain text into runs, each covered by a fixed set of
    // spans. Each run stacks the covering styles on base in opening order, so an inner tag
    // overrides an outer one. In "[red]a[bold]b[/bold]c[/red]", b is red and bold.
    std::vector<size_t> cuts = {0, plain.size()};
    for (const auto& s : spans) cuts.push_back(s.start), cuts.push_back(s.end);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    Text out;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const size_t a = cuts[k], b = cuts[k + 1];
        Style style = base;
        for (const auto& s : spans)
            if (s.start <= a && s.end >= b) style = style + s.style;
        out.append(std::string_view(plain).substr(a, b - a), style);
    }
    return out;
}

// The inverse of the tokenizer's escapes: from_markup(escape(x)) shows x literally. A lone ']'
// needs no escape.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '[') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Each visible piece gets base with the SGR state in force at that point layered over it. Its text
// is repaired to valid UTF-8, its line boundaries become '\n', and other control characters are
// dropped.
Text Text::from_ansi(std::string_view text, const Style& base) {
    Text out;
    Style state;
    bool pending_cr = false;
    scan_escapes(
        text,
        [&](std::string_view piece) {
            out.append(normalise_visible(common::sanitize_utf8(piece), pending_cr), base + state);
        },
        [&](std::string_view params) { apply_sgr(state, params); });
    // Like splitting into lines and joining them again: a boundary at the
    // very end opens no further line.
    for (size_t k = out.segments_.size(); k-- > 0;) {
        std::string& t = out.segments_[k].text;
        if (t.back() == '\n') {
            t.pop_back();
            if (t.empty()) out.segments_.erase(out.segments_.begin() + static_cast<std::ptrdiff_t>(k));
        }
        break;
    }
    return out;
}

// --- widths ----------------------------------------------------------------------

int cell_width(char32_t c) {
    // C0 and C1 control characters take no cells.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    if (c < 0x7F) return 1;
    if (c == 0xAD) return 1;  // soft hyphen shows as a hyphen
    // Combining marks and format characters such as a zero-width joiner add nothing to the cell
    // before them.
    const int category = u_charType(static_cast<UChar32>(c));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    if (c >= 0x1160 && c <= 0x11FF) return 0;  // Hangul vowels and finals join the syllable before
    const int eaw = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    // East Asian Wide and Fullwidth characters take two cells; Ambiguous and all others take one.
    if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
    return 1;
}

// Has no line handling: '\n' adds 0, unlike Text::cell_len, which takes the widest line.
std::size_t cell_len(std::string_view text) {
    size_t total = 0;
    size_t i = 0;
    while (i < text.size()) total += static_cast<size_t>(cell_width(common::decode_at(text, i)));
    return total;
}

// --- Table -----------------------------------------------------------------------

Table::Table(std::string title, bool show_lines) : title_(std::move(title)), show_lines_(show_lines) {}

// The header is taken as plain text, not markup.
Table& Table::add_column(std::string_view header, const Style& style) {
    columns_.push_back({Text(std::string(header)), style});
    return *this;
}

// Each cell is parsed as markup, so a literal '[' in data must go through escape().
Table& Table::add_row(const std::vector<std::string>& markup_cells) {
    std::vector<Text> cells;
    for (const auto& c : markup_cells) cells.push_back(Text::from_markup(c));
    return add_row(std::move(cells));
}

// Rows may be shorter than the column count, and missing cells render empty; cells beyond the last
// column are not shown.
Table& Table::add_row(std::vector<Text> cells) {
    rows_.push_back(std::move(cells));
    return *this;
}

std::vector<Text> Table::render(std::size_t width) const {
    std::vector<Text> out;
    const size_t ncols = columns_.size();
    // Without columns, only the title is shown.
    if (ncols == 0) {
        if (!title_.empty()) out.emplace_back(title_, Style::parse("italic"));
        return out;
    }
    auto cell = [&](const std::vector<Text>& row, size_t c) -> Text {
        Text t = c < row.size() ? row[c] : Text();
        // The column style is the base under each cell's own styles.
        return t.with_base(columns_[c].style).expand_tabs();
    };
    const Style header_style = Style::parse("bold");
    std::vector<Text> headers;
    for (const auto& col : columns_) headers.push_back(col.header.with_base(header_style).expand_tabs());
    std::vector<std::vector<Text>> body;
    for (const auto& row : rows_) {
        std::vector<Text> cells;
        for (size_t c = 0; c < ncols; ++c) cells.push_back(cell(row, c));
        body.push_back(std::move(cells));
    }

    // Natural widths, then a common cap on the widest columns when the
    // table would not fit; what the cap leaves over goes back to them.
    std::vector<size_t> widths(ncols, 0);
    for (size_t c = 0; c < ncols; ++c) {
        widths[c] = headers[c].cell_len();
        for (const auto& row : body) widths[c] = std::max(widths[c], row[c].cell_len());
    }
    // Each column takes a space on each side plus a bar, and one more bar closes the row: 3 per
    // column + 1.
    const size_t frame = 3 * ncols + 1;
    const size_t available = width > frame ? width - frame : 0;
    size_t total = 0;
    for (size_t w : widths) total += w;
    // A binary search finds the largest common cap at which all columns, each clipped to it, fit
    // in available. With widths 10, 30 and 40 and 51 cells, cap 20 uses 50 and cap 21 would need
    // 52. The spare cell then goes to the 30 column, giving 10, 21 and 20.
    if (total > available) {
        const std::vector<size_t> natural = widths;
        auto fitted = [&](size_t cap) {
            size_t sum = 0;
            for (size_t w : natural) sum += std::min(w, cap);
            return sum;
        };
        // lo starts at 1, so a column wider than one cell is cut to no fewer than one cell; when
        // even that does not fit, the table is wider than width.
        size_t lo = 1, hi = *std::max_element(natural.begin(), natural.end());
        while (lo < hi) {
            const size_t mid = (lo + hi + 1) / 2;
            if (fitted(mid) <= available)
                lo = mid;
            else
                hi = mid - 1;
        }
        size_t spare = available > fitted(lo) ? available - fitted(lo) : 0;
        for (size_t c = 0; c < ncols; ++c) {
            widths[c] = std::min(natural[c], lo);
            // Spare cells go one each to the capped columns, from left to right.
            if (natural[c] > lo && spare > 0) ++widths[c], --spare;
        }
    }
    size_t table_width = frame;
    for (size_t w : widths) table_width += w;

    if (!title_.empty()) {
        const size_t len = cell_len(title_);
        // The title is centred over the whole table, with an odd leftover cell on the right.
        const size_t pad = table_width > len ? (table_width - len) / 2 : 0;
        Text title(std::string(pad, ' '));
        title.append(title_, Style::parse("italic"));
        out.push_back(std::move(title));
    }
    auto rule = [&](std::string_view left, std::string_view fill, std::string_view mid, std::string_view right) {
        std::string line(left);
        for (size_t c = 0; c < ncols; ++c) {
            // The extra 2 is for the padding spaces on each side of the content.
            line += repeat(fill, widths[c] + 2);
            line += c + 1 < ncols ? mid : right;
        }
        out.emplace_back(std::move(line));
    };
    auto row_lines = [&](const std::vector<Text>& cells, std::string_view bar) {
        std::vector<std::vector<Text>> wrapped;
        size_t height = 1;
        for (size_t c = 0; c < ncols; ++c) {
            // Cells wrap at their column width. The row is as tall as its tallest cell, and
            // shorter cells are filled with blank lines.
            wrapped.push_back(cells[c].wrap(std::max<size_t>(widths[c], 1)));
            height = std::max(height, wrapped.back().size());
        }
        for (size_t h = 0; h < height; ++h) {
            Text line(std::string{bar});
            for (size_t c = 0; c < ncols; ++c) {
                line.append(" ");
                line.append(padded(h < wrapped[c].size() ? wrapped[c][h] : Text(), widths[c]));
                line.append(" ");
                line.append(bar);
            }
            out.push_back(std::move(line));
        }
    };
    rule("┏", "━", "┳", "┓");
    row_lines(headers, "┃");
    // A table without rows closes right after the header.
    if (body.empty()) {
        rule("┗", "━", "┻", "┛");
        return out;
    }
    // The heavy header frame meets the light body frame here.
    rule("┡", "━", "╇", "┩");
    for (size_t r = 0; r < body.size(); ++r) {
        // Separators between body rows appear only when show_lines was set.
        if (r > 0 && show_lines_) rule("├", "─", "┼", "┤");
        row_lines(body[r], "│");
    }
    rule("└", "─", "┴", "┘");
    return out;
}

// --- Panel -----------------------------------------------------------------------

std::vector<Text> Panel::render(std::size_t width) const {
    // Four cells go to the borders and a space on each side; a width of 4 or less still wraps at
    // 1.
    const size_t room = width > 4 ? width - 4 : 1;
    std::vector<Text> lines;
    for (const Text& line : content.expand_tabs().split_lines())
        for (Text& piece : line.wrap(room)) lines.push_back(std::move(piece));
    size_t inner = 0;
    // With expand, the panel fills the full width; otherwise it is as wide as its widest wrapped
    // line.
    if (expand) {
        inner = room;
    } else {
        for (const auto& l : lines) inner = std::max(inner, l.cell_len());
    }
    std::vector<Text> out;
    out.emplace_back("╭" + repeat("─", inner + 2) + "╮", border_style);
    for (const auto& l : lines) {
        Text row("│", border_style);
        row.append(" ");
        row.append(padded(l, inner));
        row.append(" ");
        row.append("│", border_style);
        out.push_back(std::move(row));
    }
    out.emplace_back("╰" + repeat("─", inner + 2) + "╯", border_style);
    return out;
}

// --- terminals -------------------------------------------------------------------

ColorSystem detect_color_system(std::FILE* stream) {
    // No stream, a stream that is not a terminal, or TERM=dumb means no escapes at all. A
    // non-empty NO_COLOR keeps attributes such as bold but drops colours.
    if (stream == nullptr || !isatty(fileno(stream))) return ColorSystem::None;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return ColorSystem::None;
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') return ColorSystem::Attributes;
    return ColorSystem::Full;
}

int terminal_width(int fd) {
    struct winsize ws {};
    // Gives 80 columns when the size cannot be read, for example when fd is not a terminal, or
    // when it reports zero.
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
    return ws.ws_col;
}

int terminal_columns() {
    // A positive COLUMNS of at most nine digits overrides the terminal, and nine digits keep stoi
    // within int. Zero or anything else falls back to stdout's size.
    if (const char* env = std::getenv("COLUMNS")) {
        const std::string value = common::strip(env);
        if (!value.empty() && value.size() < 10 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const int columns = std::stoi(value);
            if (columns > 0) return columns;
        }
    }
    return terminal_width(1);
}

// A style with no codes returns the text untouched, so no stray reset is written.
std::string style(std::string_view text, const Style& st) {
    const std::string codes = st.sgr();
    if (codes.empty()) return std::string(text);
    return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

// Removes every escape sequence, SGR or not, and keeps the visible bytes; other control characters
// stay.
std::string unstyle(std::string_view text) {
    std::string out;
    scan_escapes(text, [&](std::string_view piece) { out.append(piece); }, [](std::string_view) {});
    return out;
}

namespace {

// A reader that went away (`kro ... | head -1`) wants no more output, and
// what is being shown is the report of work that goes on or is done (a run
// whose trajectory is still to be saved, files already staged): the rest of
// the output is dropped rather than failing that work.
void write_all(std::FILE* stream, std::string_view bytes) {
    const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stream);
    const int flushed = std::fflush(stream);
    if (written != bytes.size() || flushed != 0) {
        // The callers zero errno before writing, so a zero here means the stdio calls gave no
        // reason, and EIO is reported.
        const int err = errno != 0 ? errno : EIO;
        // Clears the stream's error flag so a later write is tried afresh.
        std::clearerr(stream);
        if (err == EPIPE) return;
        common::raise_os_error(err, "");
    }
}

}  // namespace

void echo(std::string_view text, std::FILE* stream) {
    // Escapes already in the text are stripped only when the stream gets no styling at all.
    std::string line = detect_color_system(stream) == ColorSystem::None ? unstyle(text) : std::string(text);
    line.push_back('\n');
    // errno is cleared so write_all can tell whether the failing call set it.
    errno = 0;
    write_all(stream, line);
}

// --- sinks and console ---------------------------------------------------------

StreamSink::StreamSink(std::FILE* stream, std::optional<ColorSystem> color, std::optional<std::size_t> width)
    : stream_(stream), color_(color), width_(width) {}

// A width fixed at construction wins; otherwise it is the stream's terminal size, or 80 when that
// cannot be read.
std::size_t StreamSink::width() const {
    if (width_) return *width_;
    return static_cast<size_t>(terminal_width(fileno(stream_)));
}

std::string StreamSink::render(const Text& text) const {
    // The colour system is fixed at construction or detected again on each render.
    const ColorSystem system = color_ ? *color_ : detect_color_system(stream_);
    std::string out;
    for (const auto& seg : text.segments()) {
        // Control characters are dropped from each segment before styling, so a segment's text
        // cannot send escape sequences of its own to the terminal.
        const std::string visible = sanitize_for_output(seg.text);
        std::string codes;
        if (system == ColorSystem::Full) codes = seg.style.sgr();
        if (system == ColorSystem::Attributes) codes = seg.style.without_colors().sgr();
        if (codes.empty()) {
            out += visible;
            continue;
        }
        // Styles end at each line feed, so that every line stands alone.
        size_t start = 0;
        while (true) {
            const size_t nl = visible.find('\n', start);
            const std::string_view piece =
                std::string_view(visible).substr(start, nl == std::string::npos ? nl : nl - start);
            // Empty pieces are skipped, so consecutive line feeds produce no empty escape pairs.
            if (!piece.empty()) out += "\x1b[" + codes + "m" + std::string(piece) + "\x1b[0m";
            if (nl == std::string::npos) break;
            out.push_back('\n');
            start = nl + 1;
        }
    }
    // Every write ends its last line.
    out.push_back('\n');
    return out;
}

void StreamSink::write(const Text& text) {
    const std::string bytes = render(text);
    errno = 0;
    write_all(stream_, bytes);
}

// Stores the Text unrendered, with styles kept; prints() returns a copy taken under the same lock.
void RecordingSink::write(const Text& text) {
    std::lock_guard lock(mutex_);
    prints_.push_back(text);
}

std::vector<Text> RecordingSink::prints() const {
    std::lock_guard lock(mutex_);
    return prints_;
}

// One line per print, each followed by '\n', with no escapes.
std::string RecordingSink::plain() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& p : prints_) out += p.plain() + "\n";
    return out;
}

void RecordingSink::clear() {
    std::lock_guard lock(mutex_);
    prints_.clear();
}

namespace {

std::shared_ptr<Sink> stdout_sink() {
    // One shared sink for stdout, made on first use; every Console built without a sink writes
    // through it.
    static const std::shared_ptr<Sink> sink = std::make_shared<StreamSink>(stdout);
    return sink;
}

// Joins the lines with '\n' into one Text, so a rendered table or panel reaches the sink as a
// single write.
Text join_lines(const std::vector<Text>& lines) {
    Text out;
    for (size_t k = 0; k < lines.size(); ++k) {
        if (k) out.append("\n");
        out.append(lines[k]);
    }
    return out;
}

}  // namespace

Console::Console() : sink_(stdout_sink()) {}

// A null sink falls back to the stdout sink, so sink_ is never null.
Console::Console(std::shared_ptr<Sink> sink) : sink_(sink ? std::move(sink) : stdout_sink()) {}

void Console::print(const Text& text) const { sink_->write(text); }

// Tables and panels render at the console's width at the moment of printing.
void Console::print(const Table& table) const { sink_->write(join_lines(table.render(width()))); }

void Console::print(const Panel& panel) const { sink_->write(join_lines(panel.render(width()))); }

// Prints an empty Text; the sink ends the line, which gives a blank line.
void Console::print() const { sink_->write(Text()); }

void Console::print_markup(std::string_view markup) const { sink_->write(Text::from_markup(markup)); }

}  // namespace kro::console
