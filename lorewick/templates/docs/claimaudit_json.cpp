#include "lorewick/templates/docs/claimaudit_json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/position_index.hpp"
#include "common/text.hpp"

namespace lorewick::claimaudit::json {

namespace {

struct Utf8Problem {
    size_t pos;
    size_t end;  // one past the bytes the problem covers
    const char* reason;
};

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the UTF-8 sequence at `i`; returns its length, or 0 with `why` set
// and `bad` the number of bytes the problem covers: the start byte alone,
// the bytes before an invalid continuation byte, or everything up to the end
// of a text that stops inside a sequence.
size_t utf8_seq(std::string_view s, size_t i, const char*& why, size_t& bad) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        why = "invalid start byte";
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            why = "unexpected end of data";
            bad = s.size() - i;
            return 0;
        }
        auto b = static_cast<unsigned char>(s[i + k]);
        bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
        if (!ok) {
            why = "invalid continuation byte";
            bad = k;
            return 0;
        }
    }
    return len;
}

// The bytes after which a value can start inside a container, counted to
// size the document's tables.
struct Punctuation {
    size_t opens_and_commas = 0;  // "[" and ","
    size_t colons = 0;
};

// Sixteen bytes in one register where the machine has such registers: a
// comparison with a byte gives 0xFF in each lane that holds it, 0 elsewhere.
using Block = unsigned char __attribute__((vector_size(16)));

Block load_block(const char* at) {
    Block b;
    std::memcpy(&b, at, sizeof b);
    return b;
}

bool all_ascii(Block b) {
    const Block high = b & 0x80;
    uint64_t halves[2];
    std::memcpy(halves, &high, sizeof halves);
    return (halves[0] | halves[1]) == 0;
}

// 1 in each lane of `b` that holds `c`, 0 elsewhere.
Block lanes_equal(Block b, unsigned char c) { return -reinterpret_cast<Block>(b == c); }

// The sum of the sixteen lanes.
size_t lane_sum(Block lanes) {
    uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    size_t sum = 0;
    for (const uint64_t h : halves) {
        constexpr uint64_t kEven = 0x00FF00FF00FF00FFULL;
        const uint64_t pairs = (h & kEven) + ((h >> 8) & kEven);  // four 16-bit sums of two lanes
        sum += static_cast<size_t>((pairs * 0x0001000100010001ULL) >> 48);
    }
    return sum;
}

// Checks `s` as UTF-8 and counts its punctuation in the same pass. Runs of
// ASCII go sixteen bytes at a time, their matches added up in byte lanes
// that are emptied before any can overflow.
std::optional<Utf8Problem> scan_text(std::string_view s, Punctuation& count) {
    constexpr size_t kBlocksPerSum = 255;  // a lane gains at most one per block
    size_t i = 0;
    while (i < s.size()) {
        // A run of ASCII blocks, up to kBlocksPerSum of them.
        Block opens_and_commas{}, colons{};
        size_t blocks = 0;
        for (; blocks < kBlocksPerSum && s.size() - i >= sizeof(Block); ++blocks, i += sizeof(Block)) {
            const Block b = load_block(s.data() + i);
            if (!all_ascii(b)) break;
            opens_and_commas += lanes_equal(b, '[') + lanes_equal(b, ',');
            colons += lanes_equal(b, ':');
        }
        count.opens_and_commas += lane_sum(opens_and_commas);
        count.colons += lane_sum(colons);
        if (blocks == kBlocksPerSum) continue;
        if (i == s.size()) break;
        // One character, ASCII or not.
        const char c = s[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            count.opens_and_commas += c == '[' || c == ',';
            count.colons += c == ':';
            ++i;
            continue;
        }
        const char* why = nullptr;
        size_t bad = 0;
        size_t len = utf8_seq(s, i, why, bad);
        if (len == 0) return Utf8Problem{i, i + bad, why};
        i += len;
    }
    return std::nullopt;
}

std::optional<Utf8Problem> find_utf8_problem(std::string_view s) {
    Punctuation unused;
    return scan_text(s, unused);
}

// The index of the first lane of `mask` (0xFF or 0 in each lane) that is
// set, or 16; lanes in memory order.
size_t first_lane(Block mask) {
    uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    if (halves[0] != 0) return static_cast<size_t>(std::countr_zero(halves[0])) / 8;
    if (halves[1] != 0) return 8 + static_cast<size_t>(std::countr_zero(halves[1])) / 8;
    return 16;
}

// The index of the first byte at or after `from` that ends a run of plain
// string characters (a quote, a backslash or a control character), or the
// size of `s`.
size_t plain_run_end(std::string_view s, size_t from) {
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; s.size() - i >= sizeof(Block); i += sizeof(Block)) {
            const Block b = load_block(s.data() + i);
            const Block ends = reinterpret_cast<Block>((b == '"') | (b == '\\') | (b < 0x20));
            if (const size_t lane = first_lane(ends); lane < sizeof(Block)) return i + lane;
        }
    }
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i;
    }
    return i;
}

std::string make_what(const std::string& msg, size_t pos, size_t lineno, size_t colno) {
    return msg + ": line " + std::to_string(lineno) + " column " + std::to_string(colno) + " (char " +
           std::to_string(pos) + ")";
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of a number literal that a double cannot hold: an infinity when
// its magnitude is too large, a zero when it is too small.
double out_of_range_value(std::string_view num) {
    bool negative = !num.empty() && num[0] == '-';
    size_t i = negative ? 1 : 0;
    long long magnitude = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    long long int_digits = 0;
    for (; i < num.size() && is_digit(num[i]); ++i) {
        if (!found && num[i] != '0') {
            found = true;
            magnitude = -int_digits;  // fixed up below
        }
        ++int_digits;
    }
    if (found) magnitude += int_digits - 1;
    if (i < num.size() && num[i] == '.') {
        ++i;
        long long frac = 0;
        for (; i < num.size() && is_digit(num[i]); ++i) {
            ++frac;
            if (!found && num[i] != '0') {
                found = true;
                magnitude = -frac;
            }
        }
    }
    if (!found) return negative ? -0.0 : 0.0;
    if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
        ++i;
        bool neg_exp = false;
        if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg_exp = num[i++] == '-';
        long long e = 0;
        for (; i < num.size() && is_digit(num[i]); ++i) {
            if (e < 1'000'000'000'000LL) e = e * 10 + (num[i] - '0');
        }
        magnitude += neg_exp ? -e : e;
    }
    if (magnitude > 0) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return negative ? -0.0 : 0.0;
}

}  // namespace

ParseError::ParseError(std::string msg, size_t pos, size_t lineno, size_t colno)
    : common::ValueError(make_what(msg, pos, lineno, colno)),
      msg_(std::move(msg)),
      pos_(pos),
      lineno_(lineno),
      colno_(colno) {}

DepthError::DepthError(size_t limit)
    : common::ValueError("arrays and objects nest more than " + std::to_string(limit) + " levels deep"),
      limit_(limit) {}

std::optional<size_t> first_invalid_utf8(std::string_view text) {
    auto p = find_utf8_problem(text);
    if (!p) return std::nullopt;
    return p->pos;
}

std::optional<size_t> find_lone_surrogate(std::string_view text, size_t from) {
    // 0xED only ever starts a sequence; in valid UTF-8 its second byte is
    // below 0xA0.
    for (size_t i = text.find('\xED', from); i != std::string_view::npos; i = text.find('\xED', i + 1)) {
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return i;
    }
    return std::nullopt;
}

// The parser: an explicit stack of open containers instead of recursion.
class Parser {
public:
    Parser(std::string_view text, Document& doc, size_t max_depth)
        : text_(text), doc_(doc), max_depth_(max_depth) {}

    void run() {
        // Decoded strings are never longer than their source text, so the
        // character store (reserved for the whole text) never moves and keys
        // can be viewed while parsing.
        if (text_.size() >= 3 && text_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        uint32_t v = 0;
        for (;;) {
            // Parse one value (or open a container) at pos_.
            skip_ws();
            bool produced = true;
            char c = peek();
            if (c == '{') {
                push(true);
                ++pos_;
                skip_ws();
                if (peek() == '}') {
                    ++pos_;
                    v = close();
                } else {
                    if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
                    read_key();
                    produced = false;
                }
            } else if (c == '[') {
                push(false);
                ++pos_;
                skip_ws();
                if (peek() == ']') {
                    ++pos_;
                    v = close();
                } else {
                    produced = false;
                }
            } else {
                v = scalar();
            }
            if (!produced) continue;

            // A value is complete: hand it to its container, closing every
            // container that ends right after it.
            for (;;) {
                if (depth_ == 0) {
                    doc_.root_ = v;
                    skip_ws();
                    if (pos_ != text_.size()) fail("Extra data", pos_);
                    return;
                }
                Frame& f = stack_[depth_ - 1];
                if (!f.object) {
                    f.items.push_back(v);
                    skip_ws();
                    char d = peek();
                    if (d == ',') {
                        size_t comma = pos_++;
                        skip_ws();
                        if (peek() == ']') fail("Illegal trailing comma before end of array", comma);
                        break;
                    }
                    if (d == ']') {
                        ++pos_;
                        v = close();
                        continue;
                    }
                    fail("Expecting ',' delimiter", pos_);
                }
                add_member(f, v);
                skip_ws();
                char d = peek();
                if (d == ',') {
                    size_t comma = pos_++;
                    skip_ws();
                    if (peek() == '}') fail("Illegal trailing comma before end of object", comma);
                    if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
                    read_key();
                    break;
                }
                if (d == '}') {
                    ++pos_;
                    v = close();
                    continue;
                }
                fail("Expecting ',' delimiter", pos_);
            }
        }
    }

private:
    struct Frame {
        bool object = false;
        std::vector<uint32_t> items;
        std::vector<Document::Member> members;
        common::PositionIndex index;  // of `members` by key, once there are enough
        uint32_t key_begin = 0;
        uint32_t key_size = 0;
    };
    static constexpr size_t kIndexFrom = 8;  // members before a hash index pays off

    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_ws() {
        while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    }

    // Positions are those of the text as read with universal newlines: a CR
    // LF pair counts as one character and a lone CR as a line feed.
    [[noreturn]] void fail(const std::string& msg, size_t byte_pos) const {
        size_t cp = 0, line = 1, col_start = 0;
        for (size_t i = 0; i < byte_pos && i < text_.size(); ++i) {
            auto b = static_cast<unsigned char>(text_[i]);
            if (is_cont(b)) continue;
            if (b == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') continue;
            ++cp;
            if (b == '\n' || b == '\r') {
                ++line;
                col_start = cp;
            }
        }
        throw ParseError(msg, cp, line, cp - col_start + 1);
    }

    void push(bool object) {
        if (max_depth_ != 0 && depth_ == max_depth_) throw DepthError(max_depth_);
        if (depth_ == stack_.size()) stack_.emplace_back();
        Frame& f = stack_[depth_++];
        f.object = object;
        f.items.clear();
        f.members.clear();
        f.index.clear();
    }

    uint32_t close() {
        Frame& f = stack_[--depth_];
        Document::Node n;
        if (f.object) {
            n.kind = Kind::Object;
            n.begin = doc_.members_.size();
            n.size = static_cast<uint32_t>(f.members.size());
            doc_.members_.insert(doc_.members_.end(), f.members.begin(), f.members.end());
        } else {
            n.kind = Kind::Array;
            n.begin = doc_.items_.size();
            n.size = static_cast<uint32_t>(f.items.size());
            doc_.items_.insert(doc_.items_.end(), f.items.begin(), f.items.end());
        }
        // Keep the capacity of small frames for reuse; give big ones back.
        if (f.items.capacity() > 4096) std::vector<uint32_t>().swap(f.items);
        if (f.members.capacity() > 4096) std::vector<Document::Member>().swap(f.members);
        if (f.index.size() > 4096) f.index = common::PositionIndex();
        return add_node(n);
    }

    uint32_t add_node(const Document::Node& n) {
        doc_.nodes_.push_back(n);
        return static_cast<uint32_t>(doc_.nodes_.size() - 1);
    }

    std::string_view chars(size_t begin, size_t size) const {
        return std::string_view(doc_.chars_).substr(begin, size);
    }

    void read_key() {
        Frame& f = stack_[depth_ - 1];
        bool in_source = false;
        auto [b, n] = string_body(false, in_source);
        f.key_begin = static_cast<uint32_t>(b);
        f.key_size = static_cast<uint32_t>(n);
        skip_ws();
        if (peek() != ':') fail("Expecting ':' delimiter", pos_);
        ++pos_;
    }

    void add_member(Frame& f, uint32_t value) {
        const std::string_view key = chars(f.key_begin, f.key_size);
        const auto key_of = [&](size_t i) { return chars(f.members[i].key_begin, f.members[i].key_size); };
        const std::hash<std::string_view> hash;
        if (f.index.empty() && f.members.size() >= kIndexFrom) {
            for (size_t i = 0; i < f.members.size(); ++i) f.index.insert(hash(key_of(i)), i);
        }
        if (!f.index.empty()) {
            const size_t h = hash(key);
            const size_t at = f.index.find(h, [&](size_t i) { return key_of(i) == key; });
            if (at != common::PositionIndex::npos) {
                f.members[at].value = value;
                doc_.plain_ = false;
                return;
            }
            f.index.insert(h, f.members.size());
        } else {
            for (auto& m : f.members) {
                if (chars(m.key_begin, m.key_size) == key) {
                    m.value = value;
                    doc_.plain_ = false;
                    return;
                }
            }
        }
        f.members.push_back({f.key_begin, f.key_size, value});
    }

    bool literal(std::string_view word) const { return text_.compare(pos_, word.size(), word) == 0; }

    uint32_t scalar() {
        char c = peek();
        Document::Node n;
        if (c == '"') {
            auto [b, len] = string_body(true, n.in_source);
            n.kind = Kind::String;
            n.begin = b;
            n.size = len;
        } else if (c == 'n' && literal("null")) {
            pos_ += 4;
        } else if (c == 't' && literal("true")) {
            pos_ += 4;
            n.kind = Kind::Boolean;
            n.boolean = true;
        } else if (c == 'f' && literal("false")) {
            pos_ += 5;
            n.kind = Kind::Boolean;
        } else if (c == 'N' && literal("NaN")) {
            pos_ += 3;
            n.kind = Kind::Number;
            n.number = std::numeric_limits<double>::quiet_NaN();
        } else if (c == 'I' && literal("Infinity")) {
            pos_ += 8;
            n.kind = Kind::Number;
            n.number = std::numeric_limits<double>::infinity();
        } else if (c == '-' && literal("-Infinity")) {
            pos_ += 9;
            n.kind = Kind::Number;
            n.number = -std::numeric_limits<double>::infinity();
        } else if (!number(n)) {
            fail("Expecting value", pos_);
        }
        if (n.kind == Kind::Number) doc_.plain_ = false;
        return add_node(n);
    }

    bool number(Document::Node& n) {
        size_t start = pos_, i = pos_, end = text_.size();
        if (i < end && text_[i] == '-') ++i;
        if (i < end && text_[i] >= '1' && text_[i] <= '9') {
            while (i < end && is_digit(text_[i])) ++i;
        } else if (i < end && text_[i] == '0') {
            ++i;
        } else {
            return false;
        }
        if (i + 1 < end && text_[i] == '.' && is_digit(text_[i + 1])) {
            i += 2;
            while (i < end && is_digit(text_[i])) ++i;
        }
        if (i < end && (text_[i] == 'e' || text_[i] == 'E')) {
            size_t e = i++;
            if (i < end && (text_[i] == '-' || text_[i] == '+')) ++i;
            size_t digits = i;
            while (i < end && is_digit(text_[i])) ++i;
            if (i == digits) i = e;
        }
        std::string_view lit = text_.substr(start, i - start);
        double value = 0.0;
        auto res = std::from_chars(lit.data(), lit.data() + lit.size(), value);
        if (res.ec == std::errc::result_out_of_range) value = out_of_range_value(lit);
        n.kind = Kind::Number;
        n.number = value;
        pos_ = i;
        return true;
    }

    // Reads a string starting at the opening quote at pos_; returns where its
    // decoded text lies: in the character store, or (when `may_view` and the
    // string holds no escape) in the text itself, as `in_source` then says.
    std::pair<size_t, size_t> string_body(bool may_view, bool& in_source) {
        size_t quote = pos_++;
        in_source = false;
        if (may_view) {
            const size_t end = plain_run_end(text_, pos_);
            if (end < text_.size() && text_[end] == '"') {
                in_source = true;
                const size_t begin = pos_;
                pos_ = end + 1;
                return {begin, end - begin};
            }
        }
        std::string& out = doc_.chars_;
        size_t begin = out.size();
        for (;;) {
            const size_t run = pos_;
            pos_ = plain_run_end(text_, pos_);
            out.append(text_.data() + run, pos_ - run);
            if (at_end()) fail("Unterminated string starting at", quote);
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return {begin, out.size() - begin};
            }
            if (c != '\\') fail("Invalid control character at", pos_);
            size_t backslash = pos_++;
            if (at_end()) fail("Unterminated string starting at", quote);
            char e = text_[pos_];
            if (e == 'u') {
                char32_t cp = hex4(pos_);
                pos_ += 5;
                if (cp >= 0xD800 && cp <= 0xDFFF) doc_.plain_ = false;
                // A high surrogate joins a low one escaped right after it.
                // Any other surrogate stays alone, encoded like a code point
                // (three bytes ED A0..BF xx): such a string is kept and
                // compared as read, but cannot be written out as UTF-8.
                if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 < text_.size() && text_[pos_] == '\\' &&
                    text_[pos_ + 1] == 'u') {
                    char32_t lo = hex4(pos_ + 1);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        pos_ += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) doc_.lone_surrogate_ = true;
                common::append_utf8(out, cp);
                continue;
            }
            char d;
            switch (e) {
                case '"': d = '"'; break;
                case '\\': d = '\\'; break;
                case '/': d = '/'; break;
                case 'b': d = '\b'; break;
                case 'f': d = '\f'; break;
                case 'n': d = '\n'; break;
                case 'r': d = '\r'; break;
                case 't': d = '\t'; break;
                default: fail("Invalid \\escape", backslash);
            }
            out.push_back(d);
            ++pos_;
        }
    }

    // The four hex digits after the "u" at `u`.
    char32_t hex4(size_t u) const {
        if (u + 5 >= text_.size()) fail("Invalid \\uXXXX escape", u);
        char32_t cp = 0;
        for (size_t k = 1; k <= 4; ++k) {
            int h = hex_value(text_[u + k]);
            if (h < 0) fail("Invalid \\uXXXX escape", u);
            cp = (cp << 4) | static_cast<char32_t>(h);
        }
        return cp;
    }

    std::string_view text_;
    Document& doc_;
    size_t pos_ = 0;
    size_t max_depth_;
    std::vector<Frame> stack_;
    size_t depth_ = 0;
};

void Document::reserve_for(size_t text_size, size_t opens_and_commas, size_t colons) {
    nodes_.reserve(1 + opens_and_commas + colons);
    items_.reserve(opens_and_commas);
    members_.reserve(colons);
    chars_.reserve(text_size + 1);
}

Document Document::parse(std::string text, size_t max_depth) {
    Punctuation punctuation;
    if (auto p = scan_text(text, punctuation)) {
        std::string what = "'utf-8' codec can't decode ";
        if (p->end == p->pos + 1) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[p->pos])));
            what += std::string("byte ") + byte + " in position " + std::to_string(p->pos);
        } else {
            what += "bytes in position " + std::to_string(p->pos) + "-" + std::to_string(p->end - 1);
        }
        throw common::UnicodeDecodeError(what + ": " + p->reason);
    }
    // Offsets into the text and counts of values are kept in 32 bits.
    if (text.size() >= UINT32_MAX) throw common::ValueError("a text of 4 GiB or more is too large to read");
    Document doc;
    doc.source_ = std::move(text);
    doc.reserve_for(doc.source_.size(), punctuation.opens_and_commas, punctuation.colons);
    Parser(doc.source_, doc, max_depth).run();
    return doc;
}

// --- Value ----------------------------------------------------------------

namespace {
const char* name_of(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Boolean: return "boolean";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "?";
}
}  // namespace

const char* Value::kind_name() const { return name_of(kind()); }

void Value::wrong_kind(const char* expected) const {
    throw common::TypeError(std::string("expected a JSON ") + expected + ", got " + kind_name());
}

bool Value::as_bool() const {
    if (!is_bool()) wrong_kind("boolean");
    return doc_->nodes_[index_].boolean;
}

double Value::as_number() const {
    if (!is_number()) wrong_kind("number");
    return doc_->nodes_[index_].number;
}

std::string_view Value::key(size_t i) const {
    if (!is_object()) wrong_kind("object");
    const auto& n = doc_->nodes_[index_];
    if (i >= n.size) throw std::out_of_range("member index out of range");
    const auto& m = doc_->members_[n.begin + i];
    return std::string_view(doc_->chars_).substr(m.key_begin, m.key_size);
}

Value Value::value(size_t i) const {
    if (!is_object()) wrong_kind("object");
    const auto& n = doc_->nodes_[index_];
    if (i >= n.size) throw std::out_of_range("member index out of range");
    return Value(doc_, doc_->members_[n.begin + i].value);
}

std::optional<Value> Value::find(std::string_view k) const {
    if (!is_object()) wrong_kind("object");
    const auto& n = doc_->nodes_[index_];
    for (size_t i = 0; i < n.size; ++i) {
        const auto& m = doc_->members_[n.begin + i];
        if (std::string_view(doc_->chars_).substr(m.key_begin, m.key_size) == k) return Value(doc_, m.value);
    }
    return std::nullopt;
}

}  // namespace lorewick::claimaudit::json
