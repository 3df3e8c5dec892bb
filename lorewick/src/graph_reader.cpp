#include "lorewick/src/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"

namespace lorewick::graph {

// --- reading a graph file ----------------------------------------------------
//
// A graph file runs to tens of megabytes, and on the machines this runs on
// the first write to fresh memory costs more than the parse itself. So the
// file is read into one buffer, which the graph then keeps: every text of the
// records is a view of it. A text without escapes is viewed where it lies; a
// text with escapes is unescaped in place, over its own escaped form (the
// unescaped text is never longer), so reading makes no copy of any text and
// allocates only the records themselves. The members that may hold any JSON
// value are kept as their text, parsed when someone asks for them.
//
// The records must come out exactly as the general reader (graph_from_json on
// common::loads) would make them, errors included. The fast road takes only
// files it reads without doubt: well-formed, every node of the expected
// shape, keys without escapes where it compares them. Anything else (bad
// syntax, invalid UTF-8, a byte-order mark, numbers beyond 64 bits, deep
// nesting, a node or member of the wrong kind, even one a later duplicate
// replaces) goes to the general reader, which gives the usual message or,
// where only the fast road is stricter, the records.

namespace {

// The fast road cannot say how the general reader would take this text.
struct NeedsGeneralReader {};

// The file's first bytes, through the first that is not white space, when
// that byte cannot begin a graph: no byte after it can mend the file, so it
// is refused on these bytes alone, however large it is.
struct CannotBeGraph {
    std::string start;
};

// Zero bytes after the file's bytes: a scan reads whole blocks, and a zero
// byte stops every scan (no JSON token holds one), so no scan passes them.
constexpr size_t kPadding = 64;

[[noreturn]] void too_large(const std::string& path) {
    throw common::ValueError(path + ": the graph file is larger than " + std::to_string(MAX_GRAPH_FILE_BYTES >> 30) +
                             " GiB");
}

// The start of `bytes` through its first byte that is not white space, when
// that byte cannot open an object (a character of several bytes taken whole,
// as far as `bytes` holds it); none when it opens one or all is white space.
std::optional<std::string> refused_start(std::string_view bytes) {
    const size_t at = bytes.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos || bytes[at] == '{') return std::nullopt;
    size_t end = at + 1;
    while (end < bytes.size() && end < at + 4 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) ++end;
    return std::string(bytes.substr(0, end));
}

// When the file is refused early.
enum class Refusal {
    // On its start, before the rest is read (load_graph).
    on_start,
    // Only when it is parsed: its bytes are wanted whole all the same (for
    // a digest), and a file that cannot be a graph is only an error once
    // someone asks for the graph.
    on_parse,
};

// The file's bytes followed by kPadding zero bytes. Read, not mapped: a file
// another process truncates while we parse it must give an error, never a
// SIGBUS.
class FileBytes {
public:
    FileBytes(const std::string& path, Refusal refusal) : start_checked_(refusal == Refusal::on_parse) {
        // Opened without blocking and refused unless it is a regular file:
        // a FIFO would hang the reader and a device feed it without end.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) common::raise_os_error(errno, path);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st{};
        if (::fstat(fd, &st) != 0) common::raise_os_error(errno, path);
        if (S_ISDIR(st.st_mode)) common::raise_os_error(EISDIR, path);
        if (!S_ISREG(st.st_mode)) throw common::OSError("not a regular file: " + path);
        if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > MAX_GRAPH_FILE_BYTES) too_large(path);
        // A look at the start before room for the whole file is taken.
        if (!start_checked_) {
            char head[4096];
            const ssize_t n = ::pread(fd, head, sizeof head, 0);
            if (n > 0) check_start(head, static_cast<size_t>(n));
        }
        read_all(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    }

    char* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return size_ + kPadding; }
    // Whether the bytes are UTF-8 throughout.
    bool valid_utf8() const { return valid_utf8_; }

private:
    void read_all(int fd, const std::string& path, size_t expected) {
        // One byte more than the file holds, so that the read that finds
        // its end finds room and needs no larger buffer.
        size_t capacity = expected + 1;
        bytes_.reset(new char[capacity + kPadding]);
        common::memory::prefer_huge_pages(bytes_.get(), capacity + kPadding);
        for (;;) {
            if (size_ == capacity) {
                if (size_ > MAX_GRAPH_FILE_BYTES) too_large(path);
                // The file grew, or its size is not known up front: read on.
                const size_t bigger = capacity < 65536 ? 65536 : capacity * 2;
                std::unique_ptr<char[]> grown(new char[bigger + kPadding]);
                common::memory::prefer_huge_pages(grown.get(), bigger + kPadding);
                std::copy(bytes_.get(), bytes_.get() + size_, grown.get());
                bytes_ = std::move(grown);
                capacity = bigger;
            }
            const ssize_t n = ::read(fd, bytes_.get() + size_, std::min(capacity - size_, kPiece));
            if (n < 0) {
                if (errno == EINTR) continue;
                common::raise_os_error(errno, path);
            }
            if (n == 0) break;
            size_ += static_cast<size_t>(n);
            if (!start_checked_) check_start(bytes_.get(), size_);
            check_utf8(false);
        }
        check_utf8(true);
        std::fill(bytes_.get() + size_, bytes_.get() + size_ + kPadding, '\0');
    }

    // Checks the bytes read since the last check, up to the last that can
    // end a sequence (all of them at the end of the file). A sequence never
    // spans a cut made before a byte that is not a continuation byte, so the
    // pieces are valid together exactly when each is valid alone; and a
    // piece just read is checked while it is still in the cache.
    void check_utf8(bool at_end) {
        size_t cut = size_;
        if (!at_end) {
            for (int k = 0; k < 3 && cut > checked_ && (static_cast<unsigned char>(bytes_[cut - 1]) & 0xC0) == 0x80; ++k) --cut;
            if (cut > checked_ && static_cast<unsigned char>(bytes_[cut - 1]) >= 0xC0) --cut;
        }
        if (valid_utf8_ && cut > checked_) valid_utf8_ = simdjson::validate_utf8(bytes_.get() + checked_, cut - checked_);
        checked_ = cut;
    }

    // Throws CannotBeGraph once the first byte that is not white space is
    // in, unless it opens an object. A character of several bytes is taken
    // whole (as far as it was read), so that what the start is refused for
    // is what the whole file would be refused for.
    void check_start(const char* bytes, size_t size) {
        const std::string_view read(bytes, size);
        if (read.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
        start_checked_ = true;
        if (auto start = refused_start(read)) throw CannotBeGraph{std::move(*start)};
    }

    // Bytes read by one call: a piece the cache holds until it is checked.
    static constexpr size_t kPiece = size_t{256} << 10;

    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t checked_ = 0;  // the bytes before this are checked UTF-8
    bool valid_utf8_ = true;
    bool start_checked_;
};

// Bytes that end or escape a JSON string, or that a string may not hold as
// they are: '"', '\\' and control characters. A string always ends, and the
// buffer is padded, so scans may read whole blocks past a string's end.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;

// Bit k set when byte k of the block at `p` is a stop.
unsigned stops_in_block(const char* p) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(block, control), control));  // bytes <= 0x1F
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

const char* string_stop(const char* p) {
    for (;; p += kBlock)
        if (const unsigned mask = stops_in_block(p)) return p + __builtin_ctz(mask);
}

// Moves the bytes from `in` up to the next stop down to `out` (out < in),
// returning where the stop was read. A block without a stop is read whole
// before it is written, so writing it whole overwrites only bytes read; the
// block holding the stop is written whole only when that cannot reach the
// stop.
const char* copy_to_stop(const char*& in, char*& out) {
    for (;;) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const unsigned mask = stops_in_block(in);
        if (!mask) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
            in += kBlock;
            out += kBlock;
            continue;
        }
        const size_t run = static_cast<size_t>(__builtin_ctz(mask));
        if (static_cast<size_t>(in - out) >= kBlock) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
        } else {
            for (size_t k = 0; k < run; ++k) out[k] = in[k];
        }
        in += run;
        out += run;
        return in;
    }
}
#else
const char* string_stop(const char* p) {
    for (;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
}

const char* copy_to_stop(const char*& in, char*& out) {
    const char* stop = string_stop(in);
    std::memmove(out, in, static_cast<size_t>(stop - in));
    out += stop - in;
    in = stop;
    return in;
}
#endif

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape at `p`.
uint32_t hex4(const char* p) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = hex_digit(p[k]);
        if (d < 0) throw NeedsGeneralReader{};
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

char* put_utf8(char* out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | cp >> 6);
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | cp >> 12);
        *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | cp >> 18);
        *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The code point of the \u escape at `in` (a surrogate pair taken whole),
// moving `in` past it.
uint32_t unicode_escape(const char*& in) {
    uint32_t cp = hex4(in + 2);
    in += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw NeedsGeneralReader{};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (in[0] != '\\' || in[1] != 'u') throw NeedsGeneralReader{};
        const uint32_t low = hex4(in + 2);
        if (low < 0xDC00 || low > 0xDFFF) throw NeedsGeneralReader{};
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        in += 6;
    }
    return cp;
}

// The text of the JSON string whose body starts at `body` (just past its
// opening quote), unescaped in place: the result is a view of the same
// memory, never longer than the escaped form, written only over bytes already
// read. A raw control character, an unknown escape or a lone surrogate is the
// general reader's to judge. `after` is set just past the closing quote.
std::string_view unescape_in_place(char* body, const char*& after) {
    const char* in = string_stop(body);
    if (*in == '"') {
        after = in + 1;
        return std::string_view(body, static_cast<size_t>(in - body));
    }
    char* out = body + (in - body);
    for (;;) {
        if (*in == '"') {
            after = in + 1;
            return std::string_view(body, static_cast<size_t>(out - body));
        }
        if (*in != '\\') throw NeedsGeneralReader{};  // a raw control character
        switch (in[1]) {
            case '"': *out++ = '"'; in += 2; break;
            case '\\': *out++ = '\\'; in += 2; break;
            case '/': *out++ = '/'; in += 2; break;
            case 'b': *out++ = '\b'; in += 2; break;
            case 'f': *out++ = '\f'; in += 2; break;
            case 'n': *out++ = '\n'; in += 2; break;
            case 'r': *out++ = '\r'; in += 2; break;
            case 't': *out++ = '\t'; in += 2; break;
            case 'u': out = put_utf8(out, unicode_escape(in)); break;
            default: throw NeedsGeneralReader{};
        }
        copy_to_stop(in, out);
    }
}

// Just past the closing quote of the JSON string whose body starts at `body`:
// the string is checked as unescape_in_place checks it, and left as it is.
const char* skip_string_body(const char* in) {
    for (;;) {
        in = string_stop(in);
        if (*in == '"') return in + 1;
        if (*in != '\\') throw NeedsGeneralReader{};  // a raw control character
        switch (in[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': in += 2; break;
            case 'u': unicode_escape(in); break;
            default: throw NeedsGeneralReader{};
        }
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Nesting the fast road follows; deeper goes to the general reader.
constexpr int MAX_DEPTH = 512;

// Fewer bytes than a usual graph file takes for a component (several
// hundred, with its source code).
constexpr size_t kMinNodeBytes = 256;
// What a usual graph file takes for a component, with its source code.
constexpr size_t kUsualNodeBytes = 1024;

// The lists of ids of a graph read from a file, in blocks that never move (a
// list is a view of its block) and are large enough to hold the lists of a
// usual graph in one: one allocation for the graph, not one per node, in huge
// pages (room never filled is never touched).
class IdTable {
public:
    explicit IdTable(size_t file_bytes) : block_size_(std::max<size_t>(1024, file_bytes / kBytesPerId)) {}
    IdTable(const IdTable&) = delete;
    IdTable& operator=(const IdTable&) = delete;
    ~IdTable() {
        settle();
        for (Block& b : blocks_) {
            std::destroy_n(b.texts, b.made);
            ::operator delete(b.texts);
        }
    }

    // A list of `ids` (moved from), as a view of the table.
    TextList keep(std::vector<Text>& ids) {
        if (ids.empty()) return {};
        if (free_ < ids.size()) grow(ids.size());
        Text* first = next_;
        for (Text& id : ids) new (next_++) Text(std::move(id));
        free_ -= ids.size();
        return TextList::borrowed({first, ids.size()});
    }

private:
    // Bytes of a file per id the first block has room for: a usual graph
    // file has one id of a list in every hundred bytes or more.
    static constexpr size_t kBytesPerId = 64;

    struct Block {
        Text* texts;
        size_t made;  // how many were made (and are to be destroyed)
    };

    void grow(size_t at_least) {
        settle();
        const size_t n = std::max(block_size_, at_least);
        // Raw memory: a Text is made only when it is filled.
        auto* texts = static_cast<Text*>(::operator new(n * sizeof(Text)));
        common::memory::prefer_huge_pages(texts, n * sizeof(Text));
        blocks_.push_back({texts, 0});
        next_ = texts;
        free_ = n;
    }
    // Records how many texts the current block holds.
    void settle() {
        if (!blocks_.empty()) blocks_.back().made = static_cast<size_t>(next_ - blocks_.back().texts);
    }

    size_t block_size_;
    std::vector<Block> blocks_;
    Text* next_ = nullptr;
    size_t free_ = 0;
};

// What a graph read from a file keeps: the file's bytes, which its texts
// view, and the table its lists view.
struct ReadGraph {
    explicit ReadGraph(FileBytes read) : bytes(std::move(read)), ids(bytes.size()) {}
    FileBytes bytes;
    IdTable ids;
};

// A strict JSON reader for the shape of a graph file, in one pass over the
// bytes: it builds the records as it goes and keeps no index of the document,
// so the only memory it writes is the records' own. Anything it does not read
// without doubt is thrown to the general reader (see above).
class Reader {
public:
    explicit Reader(ReadGraph& read) : read_(read), p_(read.bytes.data()), end_(read.bytes.data() + read.bytes.size()) {}

    // Whether a text was unescaped over the file's bytes: they then no longer
    // hold the file's text.
    bool rewritten() const { return rewritten_; }

    ComponentGraph graph() {
        // A byte-order mark is the general reader's to refuse, as is text
        // that is not UTF-8 (checked as the file was read, so the scans
        // below need only look for JSON's own bytes).
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") throw NeedsGeneralReader{};
        if (!read_.bytes.valid_utf8()) throw NeedsGeneralReader{};
        ComponentGraph g;
        // An index sized for a node per kUsualNodeBytes, which a graph of
        // smaller nodes outgrows (the index is filled when made, so room to
        // spare is memory spent); and room for a node per kMinNodeBytes, so
        // that the records of a usual graph are built in place, never moved
        // to a larger table (room never filled is never touched).
        g.reserve(read_.bytes.size() / kUsualNodeBytes);
        g.reserve_entries(read_.bytes.size() / kMinNodeBytes);
        skip_ws();
        open('{');
        if (!closes('}')) {
            do {
                Text id = Text::borrowed(key());
                // The index entry of a graph this large is rarely in the
                // cache: it loads while the node is read.
                g.prefetch(id);
                Node n = node();
                n.id = id;
                g.insert_or_assign(std::move(id), std::move(n));
            } while (next('}'));
        }
        // Nothing but white space may follow the graph (a NUL byte in the
        // file stops the scan short of its end).
        skip_ws();
        if (p_ != end_) throw NeedsGeneralReader{};
        return g;
    }

private:
    void skip_ws() {
        while (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') ++p_;
    }
    // Past `c` and the white space after it.
    void open(char c) {
        if (*p_ != c) throw NeedsGeneralReader{};
        ++p_;
        skip_ws();
    }
    // Past the closing `c` of an empty object or array, if it is one.
    bool closes(char c) {
        if (*p_ != c) return false;
        ++p_;
        return true;
    }
    // After a member or item: true past a ',' (another follows), false past
    // the closing `c`.
    bool next(char c) {
        skip_ws();
        if (*p_ == ',') {
            ++p_;
            skip_ws();
            return true;
        }
        if (*p_ != c) throw NeedsGeneralReader{};
        ++p_;
        return false;
    }
    void literal(std::string_view word) {
        if (std::string_view(p_, word.size()) != word) throw NeedsGeneralReader{};
        p_ += word.size();
    }

    // The text of the string at p_, unescaped where it lies. The bytes are
    // ours and writable.
    std::string_view string() {
        if (*p_ != '"') throw NeedsGeneralReader{};
        char* body = read_.bytes.data() + (p_ + 1 - read_.bytes.data());
        const char* quote = p_;
        // Counted as rewritten until it is seen to hold no escape: a string
        // refused half-way may have been written over already.
        const bool rewritten = rewritten_;
        rewritten_ = true;
        const std::string_view text = unescape_in_place(body, p_);
        if (text.size() + 2 == static_cast<size_t>(p_ - quote)) rewritten_ = rewritten;
        return text;
    }
    // A member's key, then past the ':' and the white space after it.
    std::string_view key() {
        const std::string_view k = string();
        skip_ws();
        open(':');
        return k;
    }

    std::optional<Text> text_member() {
        if (*p_ == 'n') {
            literal("null");
            return std::nullopt;
        }
        return Text::borrowed(string());
    }

    std::optional<TextList> ids_member() {
        if (*p_ == 'n') {
            literal("null");
            return std::nullopt;
        }
        open('[');
        // Gathered in a list the reader keeps, then moved to the graph's
        // table.
        scratch_ids_.clear();
        if (!closes(']')) {
            do scratch_ids_.push_back(Text::borrowed(string()));
            while (next(']'));
        }
        return read_.ids.keep(scratch_ids_);
    }

    // A list kept as its text, from its '[' to its ']': its values are
    // checked as the general reader would check them, and left as they are.
    std::optional<JsonText> list_member() {
        if (*p_ == 'n') {
            literal("null");
            return std::nullopt;
        }
        if (*p_ != '[') throw NeedsGeneralReader{};
        const char* start = p_;
        skip_value(1);
        return JsonText::borrowed(std::string_view(start, static_cast<size_t>(p_ - start)));
    }

    // Node::from_json on the file's text. A repeated member keeps its last
    // value.
    Node node() {
        open('{');
        Node n;
        if (closes('}')) return n;
        do {
            const std::string_view k = key();
            if (k == "name") n.name = text_member();
            else if (k == "component_type") n.component_type = text_member();
            else if (k == "node_type") n.node_type = text_member();
            else if (k == "relative_path") n.relative_path = text_member();
            else if (k == "source_code") n.source_code = text_member();
            else if (k == "language") n.language = text_member();
            else if (k == "depends_on") n.depends_on = ids_member();
            else if (k == "parameters") n.parameters = list_member();
            else if (k == "base_classes") n.base_classes = list_member();
            else skip_value(1);  // ignored, but it must be JSON all the same
        } while (next('}'));
        return n;
    }

    // Reads past a value the records do not keep as values, refusing
    // whatever the general reader would refuse in it; its bytes stay as they
    // are.
    void skip_value(int depth) {
        if (depth > MAX_DEPTH) throw NeedsGeneralReader{};
        switch (*p_) {
            case '"': p_ = skip_string_body(p_ + 1); return;
            case '[':
                open('[');
                if (closes(']')) return;
                do skip_value(depth + 1);
                while (next(']'));
                return;
            case '{':
                open('{');
                if (closes('}')) return;
                do {
                    if (*p_ != '"') throw NeedsGeneralReader{};
                    p_ = skip_string_body(p_ + 1);
                    skip_ws();
                    open(':');
                    skip_value(depth + 1);
                } while (next('}'));
                return;
            case 't': literal("true"); return;
            case 'f': literal("false"); return;
            case 'n': literal("null"); return;
            default: skip_number(); return;
        }
    }

    // A JSON number. Long ones (an integer beyond 64 bits, more digits than
    // a double holds, an exponent that may leave its range) are the general
    // reader's to read.
    void skip_number() {
        const char* q = p_;
        if (*q == '-') ++q;
        const char* digits = q;
        if (*q == '0') ++q;
        else if (is_digit(*q)) while (is_digit(*q)) ++q;
        else throw NeedsGeneralReader{};
        size_t count = static_cast<size_t>(q - digits);
        if (*q == '.') {
            const char* fraction = ++q;
            while (is_digit(*q)) ++q;
            if (q == fraction) throw NeedsGeneralReader{};
            count += static_cast<size_t>(q - fraction);
        }
        if (*q == 'e' || *q == 'E') {
            ++q;
            if (*q == '+' || *q == '-') ++q;
            const char* exponent = q;
            while (is_digit(*q)) ++q;
            if (q == exponent || q - exponent > 2) throw NeedsGeneralReader{};
        }
        if (count > 18) throw NeedsGeneralReader{};
        p_ = q;
    }

    ReadGraph& read_;
    const char* p_;
    const char* end_;
    std::vector<Text> scratch_ids_;
    bool rewritten_ = false;
};

// The general reader on a file's text.
ComponentGraph graph_from_text(const std::string& path, std::string_view text) {
    if (!common::valid_utf8(text)) throw common::UnicodeDecodeError("'utf-8' codec can't decode " + common::repr(path));
    try {
        return graph_from_json(common::loads(text));
    } catch (const common::ValueError& e) {
        throw common::ValueError(path + ": " + e.what());
    }
}

ComponentGraph load_graph_general(const std::string& path) {
    std::string text = common::files::read_regular(path, MAX_GRAPH_FILE_BYTES + 1);
    if (text.size() > MAX_GRAPH_FILE_BYTES) too_large(path);
    return graph_from_text(path, text);
}

// A file that starts another JSON value is no object, whatever follows; a
// byte that starts none is the error where it stands.
[[noreturn]] void refuse_start(const std::string& path, const std::string& start) {
    const char first = start[start.find_first_not_of(" \t\r\n")];
    if (std::string_view("[\"-0123456789tfn").find(first) == std::string_view::npos) graph_from_text(path, start);
    throw common::ValueError(path + ": a component graph must be a JSON object");
}

// The graph of a file read whole: the fast road, else the general reader,
// on the same bytes while they still hold the file's text (else the file is
// read anew).
ComponentGraph parse_read(const std::string& path, std::shared_ptr<ReadGraph> read) {
    Reader reader(*read);
    try {
        ComponentGraph g = reader.graph();
        g.keep(std::move(read));
        return g;
    } catch (const NeedsGeneralReader&) {
    }
    if (reader.rewritten()) return load_graph_general(path);
    return graph_from_text(path, std::string_view(read->bytes.data(), read->bytes.size()));
}

ComponentGraph load_with_fallback(const std::string& path) {
    std::shared_ptr<ReadGraph> read;
    try {
        read = std::make_shared<ReadGraph>(FileBytes(path, Refusal::on_start));
    } catch (const CannotBeGraph& refused) {
        refuse_start(path, refused.start);
    }
    return parse_read(path, std::move(read));
}

}  // namespace

ComponentGraph load_graph(const std::string& path) { return load_with_fallback(path); }

// What a graph file has given so far: its bytes and their digest until the
// graph is parsed from them, then the graph.
struct GraphFile::State {
    std::shared_ptr<ReadGraph> read;
    std::string digest;
    std::optional<ComponentGraph> graph;
};

GraphFile::GraphFile(std::string path) : path_(std::move(path)), state_(std::make_shared<State>()) {}

const std::string& GraphFile::digest() const {
    if (state_->digest.empty()) {
        auto read = std::make_shared<ReadGraph>(FileBytes(path_, Refusal::on_parse));
        // Taken before a parse unescapes texts over the bytes.
        state_->digest = common::sha1_hex(std::string_view(read->bytes.data(), read->bytes.size()));
        if (!state_->graph) state_->read = std::move(read);
    }
    return state_->digest;
}

const ComponentGraph& GraphFile::graph() const {
    if (state_->graph) return *state_->graph;
    // Never read: load_graph refuses a file that cannot be a graph on its
    // start, before the rest is read.
    if (!state_->read) return state_->graph.emplace(load_graph(path_));
    std::shared_ptr<ReadGraph> read = std::move(state_->read);
    state_->read.reset();
    if (auto start = refused_start(std::string_view(read->bytes.data(), read->bytes.size())))
        refuse_start(path_, *start);
    return state_->graph.emplace(parse_read(path_, std::move(read)));
}

std::pair<ComponentGraph, ComponentGraph> load_graph_pair(const std::string& old_path, const std::string& new_path) {
    ComponentGraph old_graph = load_graph(old_path);
    return {std::move(old_graph), load_graph(new_path)};
}

}  // namespace lorewick::graph
