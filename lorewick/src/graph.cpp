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
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"

namespace lorewick::graph {

namespace {

using common::ordered_json;

std::optional<Text> text_member(const std::string& id, const ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw common::ValueError("component " + id + ": member \"" + key + "\" must be text");
    return Text(it->get_ref<const std::string&>());
}

std::optional<JsonText> list_member(const std::string& id, const ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw common::ValueError("component " + id + ": member \"" + key + "\" must be a list");
    return JsonText(*it);
}

}  // namespace

JsonText::JsonText(const ordered_json& value) : text_(common::dumps(value)) {}

JsonText JsonText::borrowed(std::string_view json) {
    JsonText out;
    out.text_ = Text::borrowed(json);
    return out;
}

ordered_json JsonText::value() const { return common::loads(text_); }

bool operator==(const JsonText& a, const JsonText& b) { return a.text_ == b.text_ || a.value() == b.value(); }

const Node& ComponentGraph::at(std::string_view id) const {
    const Node* node = find(id);
    if (!node) throw std::out_of_range("no component " + std::string(id));
    return *node;
}

Node& ComponentGraph::operator[](std::string_view id) {
    const size_t at = position_of(id);
    if (at != no_position) return nodes_.begin()[static_cast<std::ptrdiff_t>(at)].second;
    nodes_.insert_or_assign(Text(id), Node{});
    return (nodes_.end() - 1)->second;
}

std::vector<std::string> ComponentGraph::keys() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (const auto& [id, node] : nodes_) out.emplace_back(id);
    return out;
}

ordered_json Node::to_json() const {
    ordered_json out = ordered_json::object();
    auto text = [&](const char* key, const std::optional<Text>& v) {
        if (v) out[key] = std::string(*v);
    };
    text("name", name);
    text("component_type", component_type);
    text("node_type", node_type);
    text("relative_path", relative_path);
    text("source_code", source_code);
    text("language", language);
    if (depends_on) {
        ordered_json ids = ordered_json::array();
        for (const auto& d : *depends_on) ids.push_back(std::string(d));
        out["depends_on"] = std::move(ids);
    }
    if (parameters) out["parameters"] = parameters->value();
    if (base_classes) out["base_classes"] = base_classes->value();
    return out;
}

Node Node::from_json(const std::string& id, const ordered_json& v) {
    if (!v.is_object()) throw common::ValueError("component " + id + ": node must be an object");
    Node n;
    n.id = id;
    n.name = text_member(id, v, "name");
    n.component_type = text_member(id, v, "component_type");
    n.node_type = text_member(id, v, "node_type");
    n.relative_path = text_member(id, v, "relative_path");
    n.source_code = text_member(id, v, "source_code");
    n.language = text_member(id, v, "language");
    if (auto deps = v.find("depends_on"); deps != v.end() && !deps->is_null()) {
        if (!deps->is_array())
            throw common::ValueError("component " + id + ": member \"depends_on\" must be a list");
        TextList ids;
        ids.reserve(deps->size());
        for (const auto& d : *deps) {
            if (!d.is_string())
                throw common::ValueError("component " + id + ": \"depends_on\" must hold component ids");
            ids.emplace_back(d.get_ref<const std::string&>());
        }
        n.depends_on = std::move(ids);
    }
    n.parameters = list_member(id, v, "parameters");
    n.base_classes = list_member(id, v, "base_classes");
    return n;
}

ComponentGraph graph_from_json(const ordered_json& value) {
    if (!value.is_object()) throw common::ValueError("a component graph must be a JSON object");
    ComponentGraph g;
    g.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) g.insert_or_assign(it.key(), Node::from_json(it.key(), it.value()));
    return g;
}

ordered_json graph_to_json(const ComponentGraph& graph) {
    ordered_json out = ordered_json::object();
    for (const auto& [id, node] : graph) out[std::string(id)] = node.to_json();
    return out;
}

UsersIndex::UsersIndex(const ComponentGraph& graph) {
    // Every naming with the hash of the id it names, sorted by hash (graph
    // order kept among equal hashes). Hashing reads the graph in order; no id
    // is looked up, so no lookup waits on memory far away.
    struct Naming {
        size_t hash;
        uint32_t seq;
    };
    std::vector<Naming> order;
    size_t namings = 0;
    for (const auto& [id, node] : graph)
        if (node.depends_on) namings += node.depends_on->size();
    common::memory::reserve_huge(order, namings);
    for (const auto& [id, node] : graph) {
        if (!node.depends_on) continue;
        for (const auto& dep : *node.depends_on)
            order.push_back({TextHash{}(dep), static_cast<uint32_t>(order.size())});
    }
    // By hash, graph order kept among equal hashes: a stable sort on the
    // hash alone. Least significant digit first, 16 bits at a time: four
    // passes over the namings in place of a comparison sort's twenty-odd,
    // which cost more than all the rest of the index.
    {
        std::vector<Naming> other;
        common::memory::reserve_huge(other, order.size());
        other.resize(order.size());
        std::vector<uint32_t> count(size_t{1} << 16);
        for (unsigned shift = 0; shift < 64; shift += 16) {
            std::fill(count.begin(), count.end(), 0u);
            for (const Naming& n : order) ++count[(n.hash >> shift) & 0xffff];
            uint32_t at = 0;
            for (uint32_t& c : count) at += std::exchange(c, at);
            for (const Naming& n : order) other[count[(n.hash >> shift) & 0xffff]++] = n;
            order.swap(other);
        }
    }
    // Each naming's place in that order; a second walk of the graph then
    // puts every naming there. Fresh memory costs more than the work on it,
    // so no copy of the namings in graph order is made on the way.
    std::vector<uint32_t> place;
    common::memory::reserve_huge(place, order.size());
    place.resize(order.size());
    common::memory::reserve_huge(hashes_, order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        hashes_.push_back(order[k].hash);
        place[order[k].seq] = static_cast<uint32_t>(k);
    }
    std::vector<Naming>().swap(order);
    common::memory::reserve_huge(named_, place.size());
    common::memory::reserve_huge(users_, place.size());
    named_.resize(place.size());
    users_.resize(place.size());
    size_t seq = 0;
    for (const auto& [id, node] : graph) {
        if (!node.depends_on) continue;
        for (const auto& dep : *node.depends_on) {
            const uint32_t k = place[seq++];
            named_[k] = dep;
            users_[k] = id;
        }
    }
    detail::group_shared_hashes(hashes_, named_, users_);
}

namespace detail {

void group_shared_hashes(const std::vector<size_t>& hashes, std::vector<std::string_view>& named,
                         std::vector<std::string_view>& users) {
    for (size_t lo = 0; lo < hashes.size();) {
        size_t hi = lo + 1;
        bool mixed = false;
        for (; hi < hashes.size() && hashes[hi] == hashes[lo]; ++hi) mixed = mixed || named[hi] != named[lo];
        if (mixed) {
            std::vector<std::pair<std::string_view, std::string_view>> run;
            for (size_t k = lo; k < hi; ++k) run.emplace_back(named[k], users[k]);
            std::stable_sort(run.begin(), run.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (size_t k = lo; k < hi; ++k) std::tie(named[k], users[k]) = run[k - lo];
        }
        lo = hi;
    }
}

}  // namespace detail

std::span<const std::string_view> UsersIndex::users_of(std::string_view cid) const {
    const auto [first, last] = std::equal_range(hashes_.begin(), hashes_.end(), TextHash{}(cid));
    size_t lo = static_cast<size_t>(first - hashes_.begin());
    size_t hi = static_cast<size_t>(last - hashes_.begin());
    while (lo < hi && named_[lo] != cid) ++lo;
    if (lo == hi || named_[hi - 1] == cid) return {users_.data() + lo, users_.data() + hi};
    size_t end = lo;
    while (end < hi && named_[end] == cid) ++end;
    return {users_.data() + lo, users_.data() + end};
}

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

namespace od = simdjson::ondemand;

// The fast road cannot say how the general reader would take this text.
struct NeedsGeneralReader {};

template <typename T>
T take(simdjson::simdjson_result<T>&& r) {
    T out;
    if (std::move(r).get(out) != simdjson::SUCCESS) throw NeedsGeneralReader{};
    return out;
}

// The file's bytes followed by SIMDJSON_PADDING zero bytes, which the
// vectorised parser may read past their end. Read, not mapped: a file another
// process truncates while we parse it must give an error, never a SIGBUS.
[[noreturn]] void too_large(const std::string& path) {
    throw common::ValueError(path + ": the graph file is larger than " + std::to_string(MAX_GRAPH_FILE_BYTES >> 30) +
                             " GiB");
}

class FileBytes {
public:
    explicit FileBytes(const std::string& path) {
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
        read_all(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    }

    char* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return size_ + simdjson::SIMDJSON_PADDING; }

private:
    void read_all(int fd, const std::string& path, size_t expected) {
        // One byte more than the file holds, so that the read that finds
        // its end finds room and needs no larger buffer.
        size_t capacity = expected + 1;
        bytes_.reset(new char[capacity + simdjson::SIMDJSON_PADDING]);
        common::memory::prefer_huge_pages(bytes_.get(), capacity + simdjson::SIMDJSON_PADDING);
        for (;;) {
            if (size_ == capacity) {
                if (size_ > MAX_GRAPH_FILE_BYTES) too_large(path);
                // The file grew, or its size is not known up front: read on.
                const size_t bigger = capacity < 65536 ? 65536 : capacity * 2;
                std::unique_ptr<char[]> grown(new char[bigger + simdjson::SIMDJSON_PADDING]);
                common::memory::prefer_huge_pages(grown.get(), bigger + simdjson::SIMDJSON_PADDING);
                std::copy(bytes_.get(), bytes_.get() + size_, grown.get());
                bytes_ = std::move(grown);
                capacity = bigger;
            }
            const ssize_t n = ::read(fd, bytes_.get() + size_, capacity - size_);
            if (n < 0) {
                if (errno == EINTR) continue;
                common::raise_os_error(errno, path);
            }
            if (n == 0) break;
            size_ += static_cast<size_t>(n);
        }
        std::fill(bytes_.get() + size_, bytes_.get() + size_ + simdjson::SIMDJSON_PADDING, '\0');
    }

    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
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

// The text of the JSON string whose body starts at `body` (just past its
// opening quote), unescaped in place: the result is a view of the same
// memory, never longer than the escaped form, written only over bytes already
// read. A raw control character, an unknown escape or a lone surrogate is the
// general reader's to judge.
std::string_view unescape_in_place(char* body) {
    const char* in = string_stop(body);
    if (*in == '"') return std::string_view(body, static_cast<size_t>(in - body));
    char* out = body + (in - body);
    for (;;) {
        if (*in == '"') return std::string_view(body, static_cast<size_t>(out - body));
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
            case 'u': {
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
                out = put_utf8(out, cp);
                break;
            }
            default: throw NeedsGeneralReader{};
        }
        copy_to_stop(in, out);
    }
}

// Nesting the fast road follows; deeper goes to the general reader.
constexpr int MAX_DEPTH = 512;

// Fewer bytes than a usual graph file takes for a component (several
// hundred, with its source code).
constexpr size_t kMinNodeBytes = 256;

class Reader {
public:
    Reader(od::parser& parser, FileBytes& bytes) : parser_(parser), bytes_(bytes) {}

    ComponentGraph graph() {
        // A byte-order mark is the general reader's to refuse.
        if (bytes_.size() >= 3 && std::string_view(bytes_.data(), 3) == "\xEF\xBB\xBF") throw NeedsGeneralReader{};
        doc_ = take(parser_.iterate(bytes_.data(), bytes_.size(), bytes_.capacity()));
        od::object members = take(doc_.get_object());
        ComponentGraph g;
        // Room for a node per kMinNodeBytes of the file, so that the records
        // of a usual graph are built in place, never moved to a larger table
        // (room never filled is never touched).
        g.reserve_entries(bytes_.size() / kMinNodeBytes);
        for (auto field_result : members) {
            od::field field = take(std::move(field_result));
            Text id = key_of(field);
            Node n = node(field.value());
            n.id = id;
            g.insert_or_assign(std::move(id), std::move(n));
        }
        // Nothing but white space may follow the graph.
        const char* rest = nullptr;
        if (doc_.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) throw NeedsGeneralReader{};
        return g;
    }

private:
    // The parser hands out read-only views of the bytes, which are ours and
    // writable: texts are unescaped where they lie.
    char* writable(const char* p) { return bytes_.data() + (p - bytes_.data()); }

    // A key as a view of the file's bytes. Member names the records compare
    // are read as written; a key with an escape is unescaped in place.
    Text key_of(od::field& field) { return Text::borrowed(unescape_in_place(writable(field.key().raw()))); }

    Text text(od::value v) { return Text::borrowed(unescape_in_place(writable(take(v.get_raw_json_string()).raw()))); }

    static bool is_null(od::value& v) {
        if (take(v.type()) != od::json_type::null) return false;
        if (!take(v.is_null())) throw NeedsGeneralReader{};
        return true;
    }

    std::optional<Text> text_member(od::value v) {
        if (is_null(v)) return std::nullopt;
        if (take(v.type()) != od::json_type::string) throw NeedsGeneralReader{};
        return text(v);
    }

    // A list kept as its text: its values are checked as the general reader
    // would, and its text runs from its '[' to its ']'.
    std::optional<JsonText> list_member(od::value v) {
        if (is_null(v)) return std::nullopt;
        if (take(v.type()) != od::json_type::array) throw NeedsGeneralReader{};
        const char* start = v.raw_json_token().data();
        check(v, 1);
        const char* end = nullptr;
        if (doc_.current_location().get(end) != simdjson::SUCCESS) throw NeedsGeneralReader{};
        while (end > start && end[-1] != ']') --end;
        if (end == start) throw NeedsGeneralReader{};
        return JsonText::borrowed(std::string_view(start, static_cast<size_t>(end - start)));
    }

    std::optional<TextList> ids_member(od::value v) {
        if (is_null(v)) return std::nullopt;
        od::array items = take(v.get_array());
        // Gathered in a list the reader keeps, then moved to one of the
        // right size: one allocation a node, not one per doubling.
        scratch_ids_.clear();
        for (auto item : items) {
            od::value d = take(std::move(item));
            if (take(d.type()) != od::json_type::string) throw NeedsGeneralReader{};
            scratch_ids_.push_back(text(d));
        }
        TextList ids;
        ids.reserve(scratch_ids_.size());
        for (Text& id : scratch_ids_) ids.push_back(std::move(id));
        return ids;
    }

    // Node::from_json on the parsed form. A repeated member keeps its last
    // value.
    Node node(od::value v) {
        od::object members = take(v.get_object());
        Node n;
        for (auto member_result : members) {
            od::field member = take(std::move(member_result));
            const std::string_view key = key_of(member);
            od::value value = member.value();
            if (key == "name") n.name = text_member(value);
            else if (key == "component_type") n.component_type = text_member(value);
            else if (key == "node_type") n.node_type = text_member(value);
            else if (key == "relative_path") n.relative_path = text_member(value);
            else if (key == "source_code") n.source_code = text_member(value);
            else if (key == "language") n.language = text_member(value);
            else if (key == "depends_on") n.depends_on = ids_member(value);
            else if (key == "parameters") n.parameters = list_member(value);
            else if (key == "base_classes") n.base_classes = list_member(value);
            else check(value, 1);  // ignored, but it must be JSON all the same
        }
        return n;
    }

    // Reads a value the records do not keep as values, so that whatever the
    // general reader would refuse in it is refused here too. Numbers beyond
    // 64 bits, which the general reader takes as floating point, are the
    // general reader's to read.
    void check(od::value v, int depth) {
        if (depth > MAX_DEPTH) throw NeedsGeneralReader{};
        switch (take(v.type())) {
            case od::json_type::array:
                for (auto item : take(v.get_array())) check(take(std::move(item)), depth + 1);
                return;
            case od::json_type::object:
                for (auto member_result : take(v.get_object())) {
                    od::field member = take(std::move(member_result));
                    take(member.unescaped_key());
                    check(member.value(), depth + 1);
                }
                return;
            case od::json_type::number: take(v.get_number()); return;
            case od::json_type::string: take(v.get_string()); return;
            case od::json_type::boolean: take(v.get_bool()); return;
            case od::json_type::null:
                if (!is_null(v)) throw NeedsGeneralReader{};
                return;
        }
        throw NeedsGeneralReader{};
    }

    od::parser& parser_;
    FileBytes& bytes_;
    od::document doc_;
    std::vector<Text> scratch_ids_;
};

ComponentGraph load_graph_general(const std::string& path) {
    std::string text = common::files::read_regular(path, MAX_GRAPH_FILE_BYTES + 1);
    if (text.size() > MAX_GRAPH_FILE_BYTES) too_large(path);
    if (!common::valid_utf8(text)) throw common::UnicodeDecodeError("'utf-8' codec can't decode " + common::repr(path));
    try {
        return graph_from_json(common::loads(text));
    } catch (const common::ValueError& e) {
        throw common::ValueError(path + ": " + e.what());
    }
}

ComponentGraph load_with(od::parser& parser, const std::string& path) {
    auto bytes = std::make_shared<FileBytes>(path);
    try {
        ComponentGraph g = Reader(parser, *bytes).graph();
        g.keep(std::move(bytes));
        return g;
    } catch (const NeedsGeneralReader&) {
    }
    return load_graph_general(path);
}

}  // namespace

ComponentGraph load_graph(const std::string& path) {
    od::parser parser;
    return load_with(parser, path);
}

std::pair<ComponentGraph, ComponentGraph> load_graph_pair(const std::string& old_path, const std::string& new_path) {
    od::parser parser;
    ComponentGraph old_graph = load_with(parser, old_path);
    return {std::move(old_graph), load_with(parser, new_path)};
}

}  // namespace lorewick::graph
