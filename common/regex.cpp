// Wraps PCRE2 for the system's pattern syntax. translate_pattern rewrites \s, \S and \Z, and the
// constructor compiles the result with UTF and UCP, JIT-compiles it, and records the capture count
// and the name table. Every search, match, fullmatch and for_each call goes through run, which
// uses a per-thread pooled match-data block and the thread's JIT stack. The anchored and
// whole-subject variants are compiled on first use under std::call_once. sub, split and finditer
// are built on for_each, which handles empty matches; expand reads replacement templates against
// one Match, whose spans are byte offsets into the caller's subject.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.hpp"

#include <pcre2.h>

#include <mutex>
#include <unordered_map>

#include "common/errors.hpp"

namespace common {

namespace {

// \s: the code points of common::is_space.
constexpr std::string_view kSpaceClass =
    "\\t\\n\\x0b\\f\\r\\x1c-\\x1f \\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// One JIT stack and match context per thread, shared by every pattern.
struct ThreadMatchContext {
    pcre2_match_context* ctx = nullptr;
    pcre2_jit_stack* stack = nullptr;
    // The JIT stack starts at 32 KiB and may grow to 8 MiB. If either create call fails, the stack
    // is not assigned; if the context itself is missing, pcre2_match receives a null context and
    // uses its defaults.
    ThreadMatchContext() {
        ctx = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        if (ctx && stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
    }
    ~ThreadMatchContext() {
        if (stack) pcre2_jit_stack_free(stack);
        if (ctx) pcre2_match_context_free(ctx);
    }
};

pcre2_match_context* thread_context() {
    // Because this is thread_local, it is built on the first match in each thread and freed when
    // that thread ends, so threads never share or lock it.
    thread_local ThreadMatchContext tc;
    return tc.ctx;
}

// Match data is reused: each thread keeps the blocks it has released, and a
// match takes one that holds enough pairs (nested matches, as in a callback of
// for_each, each take their own).
struct MatchDataPool {
    std::vector<pcre2_match_data*> free;
    ~MatchDataPool() {
        for (pcre2_match_data* md : free) pcre2_match_data_free(md);
    }
};

MatchDataPool& match_data_pool() {
    // Each thread has its own pool, so taking and returning blocks needs no locking.
    thread_local MatchDataPool pool;
    return pool;
}

struct MatchData {
    pcre2_match_data* md = nullptr;
    uint32_t pairs;  // the pairs the pattern fills: its groups and the whole match
    // Searches the pool from the back, so the most recently released block that is large enough is
    // reused first. A block with more pairs than needed still works, because run copies only
    // `pairs` of its offsets.
    explicit MatchData(uint32_t pairs_) : pairs(pairs_) {
        auto& free = match_data_pool().free;
        for (size_t i = free.size(); i-- > 0;) {
            if (pcre2_get_ovector_count(free[i]) >= pairs) {
                md = free[i];
                free.erase(free.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
        // New blocks get at least 16 pairs (the whole match plus 15 groups), so patterns with few
        // groups can later share them through the pool.
        md = pcre2_match_data_create(pairs < 16 ? 16 : pairs, nullptr);
        if (!md) throw std::bad_alloc();
    }
    // The block goes back to this thread's pool instead of being freed. If push_back throws, the
    // block is freed instead, so no exception leaves the destructor.
    ~MatchData() {
        try {
            match_data_pool().free.push_back(md);
        } catch (...) {
            pcre2_match_data_free(md);
        }
    }
    // Not copyable: two owners would release the same block into the pool twice.
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

// Copies the pattern and rewrites only \s, \S and \Z; every other escape pair is copied as it
// stands, so an escaped "[" never opens a class. \s becomes the class body (bracketed when outside
// a class), \S outside a class becomes the negated class, and \Z outside a class becomes \z. A
// lone trailing backslash falls through and is copied as an ordinary character.
std::string translate_pattern(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    // Tracks whether the scan is inside [...], so that \s is spliced in without extra brackets
    // there. A "[" inside a class is copied as a plain character.
    bool in_class = false;
    size_t class_start = 0;  // index in p of the first character of the class body
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            char n = p[i + 1];
            ++i;
            if (n == 's') {
                if (in_class) {
                    out += kSpaceClass;
                } else {
                    out += "[";
                    out += kSpaceClass;
                    out += "]";
                }
            } else if (n == 'S' && !in_class) {
                out += "[^";
                out += kSpaceClass;
                out += "]";
            } else if (n == 'Z' && !in_class) {
                out += "\\z";
            } else {
                out.push_back('\\');
                out.push_back(n);
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out.push_back(c);
            // Consumes the opening "[", an optional "^" and a leading literal "]" in one step, so
            // "[]a]" keeps its first "]" inside the class.
            size_t j = i + 1;
            if (j < p.size() && p[j] == '^') {
                out.push_back('^');
                ++j;
            }
            // A "]" right after "[" or "[^" is literal.
            if (j < p.size() && p[j] == ']') {
                // Written escaped, which PCRE2 reads as a literal "]" wherever it stands.
                out += "\\]";
                ++j;
            }
            class_start = j;
            // Set to j - 1 so that the loop's ++i lands on the first body character.
            i = j - 1;
            continue;
        }
        // A "]" in the body ends the class. An escaped "\]" never gets here, because the escape
        // branch has already consumed both characters.
        if (in_class && c == ']' && i >= class_start) {
            in_class = false;
        }
        out.push_back(c);
    }
    return out;
}

// Puts a backslash before every byte in the set. Whitespace and "#" are included so the result
// stays literal under VERBOSE, where unescaped whitespace is ignored and "#" starts a comment.
// Bytes of multi-byte UTF-8 characters are not in the set and pass through unchanged.
std::string regex_escape(std::string_view text) {
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

namespace {

// Compiles with LF as the only newline. On failure it throws ValueError with the untranslated
// pattern, PCRE2's message and the error offset. That offset counts in the translated text, which
// differs from the original when \s, \S or \Z were rewritten.
pcre2_code* compile_pattern(const std::string& translated, uint32_t options, const std::string& original) {
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    int errcode = 0;
    PCRE2_SIZE erroff = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                     &errcode, &erroff, cctx);
    pcre2_compile_context_free(cctx);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(errcode, buf, sizeof buf);
        throw ValueError("bad regular expression " + original + ": " + reinterpret_cast<char*>(buf) +
                         " at offset " + std::to_string(erroff));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
    return code;
}

}  // namespace

// The JIT matcher ignores anchoring asked for at match time, so anchored and
// whole-subject matches use variants compiled with those options, built on
// first use.
struct Regex::Impl {
    // Kept so that the anchored and whole-subject variants can be compiled later from the same
    // text and options.
    std::string translated;
    uint32_t options = 0;
    pcre2_code* code = nullptr;
    pcre2_code* anchored = nullptr;
    pcre2_code* whole = nullptr;
    std::once_flag anchored_once, whole_once;
    // Maps each group name to its group number; filled once from PCRE2's name table in the
    // constructor.
    std::unordered_map<std::string, int> names;
    uint32_t pairs = 1;  // capture groups + 1
    ~Impl() {
        for (pcre2_code* c : {code, anchored, whole})
            if (c) pcre2_code_free(c);
    }
};

// Throws ValueError when the translated pattern does not compile. pairs and names are taken from
// the compiled code, so every later match knows how many offsets to copy and how to resolve names.
Regex::Regex(std::string_view pattern, uint32_t flags) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    impl_->translated = translate_pattern(pattern);
    // PCRE2_MATCH_INVALID_UTF lets a subject holding ill-formed UTF-8 be searched rather than
    // rejected with an error.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & VERBOSE) options |= PCRE2_EXTENDED;
    impl_->options = options;
    impl_->code = compile_pattern(impl_->translated, options, pattern_);
    uint32_t captures = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    impl_->pairs = captures + 1;

    uint32_t count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    // Each name-table entry holds the group number in its first two bytes, high byte first,
    // followed by the NUL-terminated name; entries lie entry_size bytes apart.
    for (uint32_t k = 0; k < count; ++k) {
        const unsigned char* entry = table + k * entry_size;
        int index = (entry[0] << 8) | entry[1];
        impl_->names.emplace(reinterpret_cast<const char*>(entry + 2), index);
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

int Regex::group_index(std::string_view name) const {
    auto it = impl_->names.find(std::string(name));
    return it == impl_->names.end() ? -1 : it->second;
}

// Counts capture groups only, not group 0, so the result is impl_->pairs - 1.
int Regex::group_count() const {
    uint32_t n = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &n);
    return static_cast<int>(n);
}

namespace {

// Runs one match; fills `out` on success. Returns false when nothing matched.
static_assert(PCRE2_UNSET == std::string::npos, "an unset offset reads as npos");

// Copies 2 * pairs offsets out of the shared block into `spans`, so the Match owns its offsets and
// the block can go back to the pool. Groups that did not take part keep PCRE2_UNSET, which reads
// as npos. A partial result counts as no match, and any other negative code throws RuntimeError.
bool run(const pcre2_code* code, const MatchData& md, std::string_view subject, size_t pos, uint32_t options,
         std::vector<size_t>& spans) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, options, md.md,
                         thread_context());
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return false;
    if (rc < 0) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(rc, buf, sizeof buf);
        throw RuntimeError(std::string("regular expression match failed: ") + reinterpret_cast<char*>(buf));
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
    spans.assign(ov, ov + 2 * md.pairs);
    return true;
}

// Steps past the lead byte and any continuation bytes (10xxxxxx), so a scan never restarts inside
// a multi-byte character. For example, at the first byte of a three-byte character it returns pos
// + 3.
size_t next_char(std::string_view s, size_t pos) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

}  // namespace

// Only the two exact option values that match and fullmatch pass select a precompiled variant.
// Because that variant's compile options do the anchoring, the match-time options are reset to 0.
// `out` records this Regex for later lookups of named groups, so those lookups need the Regex
// object to still exist.
bool Regex::search_from(std::string_view subject, size_t pos, uint32_t options, Match& out) const {
    const pcre2_code* code = impl_->code;
    if (options == PCRE2_ANCHORED) {
        std::call_once(impl_->anchored_once, [&] {
            impl_->anchored = compile_pattern(impl_->translated, impl_->options | PCRE2_ANCHORED, pattern_);
        });
        code = impl_->anchored;
        options = 0;
    } else if (options == (PCRE2_ANCHORED | PCRE2_ENDANCHORED)) {
        std::call_once(impl_->whole_once, [&] {
            impl_->whole = compile_pattern(impl_->translated,
                                           impl_->options | PCRE2_ANCHORED | PCRE2_ENDANCHORED, pattern_);
        });
        code = impl_->whole;
        options = 0;
    }
    MatchData md(impl_->pairs);
    out.subject_ = subject;
    out.re_ = this;
    return run(code, md, subject, pos, options, out.spans_);
}

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const {
    // A start past the end yields no match, rather than reaching pcre2_match as an offset error.
    if (pos > subject.size()) return std::nullopt;
    Match m;
    if (!search_from(subject, pos, 0, m)) return std::nullopt;
    return m;
}

std::optional<Match> Regex::match(std::string_view subject, size_t pos) const {
    if (pos > subject.size()) return std::nullopt;
    Match m;
    if (!search_from(subject, pos, PCRE2_ANCHORED, m)) return std::nullopt;
    return m;
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
    Match m;
    if (!search_from(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, m)) return std::nullopt;
    return m;
}

// One match-data block and one Match are reused for the whole scan. fn sees the same Match object
// each time with new spans, so a caller that keeps matches must copy them, as finditer does.
void Regex::for_each(std::string_view subject, const std::function<bool(const Match&)>& fn) const {
    MatchData md(impl_->pairs);
    Match m;
    m.subject_ = subject;
    m.re_ = this;
    size_t pos = 0;
    bool last_empty = false;
    while (pos <= subject.size()) {
        // After an empty match, the scan retries at the same position, anchored and refusing an
        // empty result there. For example, "a*" over "baa" yields "" at 0; the retry at 0 fails,
        // so the scan steps to 1, finds "aa" at 1 to 3, and then yields "" at 3.
        uint32_t options = last_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
        if (!run(impl_->code, md, subject, pos, options, m.spans_)) {
            if (!last_empty) break;
            // No non-empty match at the place of the empty one: step one character.
            last_empty = false;
            if (pos >= subject.size()) break;
            pos = next_char(subject, pos);
            continue;
        }
        // When fn returns false, the scan ends at once and no further match is attempted.
        if (!fn(m)) return;
        size_t s = m.spans_[0];
        size_t e = m.spans_[1];
        last_empty = (s == e);
        pos = e;
    }
}

// Copies each Match, spans included, because for_each reuses one; the copies still view `subject`.
std::vector<Match> Regex::finditer(std::string_view subject) const {
    std::vector<Match> out;
    for_each(subject, [&](const Match& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

// Appends the text between matches, then fn's result for each match. With count 2, the callback
// returns false after the second replacement, so for_each stops and the rest of the subject is
// copied unchanged.
std::string Regex::sub(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                       size_t count) const {
    std::string out;
    out.reserve(subject.size());
    size_t last = 0;
    size_t done = 0;
    for_each(subject, [&](const Match& m) {
        out.append(subject.substr(last, m.start() - last));
        out += fn(m);
        last = m.end();
        ++done;
        return count == 0 || done < count;
    });
    // This is the tail after the last replaced match, or the whole subject when nothing matched.
    out.append(subject.substr(last));
    return out;
}

std::string Regex::sub(std::string_view subject, std::string_view repl, size_t count) const {
    return sub(subject, [&](const Match& m) { return expand(m, repl); }, count);
}

// Emits the piece before each match, then the text of every capture group of that match (empty for
// groups that did not take part), then the tail. For example, "(,)" over "a,b" gives "a", ",",
// "b", while "," gives "a", "b".
std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    size_t last = 0;
    for_each(subject, [&](const Match& m) {
        out.emplace_back(subject.substr(last, m.start() - last));
        for (int g = 1; g <= m.group_count(); ++g) out.emplace_back(m.group(g));
        last = m.end();
        return true;
    });
    out.emplace_back(subject.substr(last));
    return out;
}

// Walks the template once: a lone trailing backslash is kept, and \g<...> takes a number or a
// name. \d or \dd takes up to two digits, and the known letter escapes become control characters.
// Any other letter throws ValueError, and any other escaped character keeps its backslash. For
// example, "\10" means group 10, not group 1 followed by "0".
std::string Regex::expand(const Match& m, std::string_view repl) const {
    std::string out;
    for (size_t i = 0; i < repl.size(); ++i) {
        char c = repl[i];
        if (c != '\\' || i + 1 == repl.size()) {
            out.push_back(c);
            continue;
        }
        char n = repl[++i];
        if (n == 'g' && i + 1 < repl.size() && repl[i + 1] == '<') {
            size_t close = repl.find('>', i + 2);
            if (close == std::string_view::npos) throw ValueError("missing >, unterminated name");
            std::string name(repl.substr(i + 2, close - i - 2));
            int idx;
            // A name made only of digits is a group number, so \g<0> gives the whole match.
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
                idx = std::stoi(name);
            } else {
                idx = group_index(name);
                if (idx < 0) throw ValueError("unknown group name '" + name + "'");
            }
            // idx cannot be negative here, because an unknown name has already thrown, so only the
            // upper bound needs checking.
            if (idx > m.group_count()) throw ValueError("invalid group reference " + name);
            out += m.group(idx);
            i = close;
        } else if (n >= '0' && n <= '9') {
            int idx = n - '0';
            if (i + 1 < repl.size() && repl[i + 1] >= '0' && repl[i + 1] <= '9') {
                idx = idx * 10 + (repl[i + 1] - '0');
                ++i;
            }
            if (idx > m.group_count()) throw ValueError("invalid group reference " + std::to_string(idx));
            out += m.group(idx);
        } else {
            switch (n) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case 'f': out.push_back('\f'); break;
                case 'v': out.push_back('\v'); break;
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case '\\': out.push_back('\\'); break;
                default:
                    if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z'))
                        throw ValueError(std::string("bad escape \\") + n);
                    out.push_back('\\');
                    out.push_back(n);
            }
        }
    }
    return out;
}

// --- Match -----------------------------------------------------------------

bool Match::matched(int n) const {
    // Negative or out-of-range group numbers, and a Match with no spans, count as not matched.
    // This is also how an unknown name (index -1) becomes false.
    if (n < 0 || static_cast<size_t>(2 * n + 1) >= spans_.size()) return false;
    return spans_[2 * n] != std::string::npos;
}

bool Match::matched(std::string_view name) const { return re_ && matched(re_->group_index(name)); }

std::string_view Match::group(int n) const {
    if (!matched(n)) return {};
    return subject_.substr(spans_[2 * n], spans_[2 * n + 1] - spans_[2 * n]);
}

// Unlike matched, start and end, an unknown name throws KeyError here; a Match without a Regex
// returns an empty view.
std::string_view Match::group(std::string_view name) const {
    if (!re_) return {};
    int idx = re_->group_index(name);
    if (idx < 0) throw KeyError("no such group: " + std::string(name));
    return group(idx);
}

size_t Match::start(int n) const { return matched(n) ? spans_[2 * n] : std::string::npos; }
size_t Match::end(int n) const { return matched(n) ? spans_[2 * n + 1] : std::string::npos; }
// An unknown name gives index -1, and so npos, without throwing.
size_t Match::start(std::string_view name) const { return re_ ? start(re_->group_index(name)) : std::string::npos; }
size_t Match::end(std::string_view name) const { return re_ ? end(re_->group_index(name)) : std::string::npos; }

}  // namespace common
