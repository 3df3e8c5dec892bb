#include "lorewick/src/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <cmath>
#include <iterator>
#include <memory>
#include <string_view>

#include "common/errors.hpp"
#include "common/files.hpp"

namespace lorewick::graph {

namespace {

using common::ordered_json;

std::optional<std::string> text_member(const std::string& id, const ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw common::ValueError("component " + id + ": member \"" + key + "\" must be text");
    return it->get<std::string>();
}

std::optional<ordered_json> list_member(const std::string& id, const ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw common::ValueError("component " + id + ": member \"" + key + "\" must be a list");
    return *it;
}

}  // namespace

ordered_json Node::to_json() const {
    ordered_json out = ordered_json::object();
    if (name) out["name"] = *name;
    if (component_type) out["component_type"] = *component_type;
    if (node_type) out["node_type"] = *node_type;
    if (relative_path) out["relative_path"] = *relative_path;
    if (source_code) out["source_code"] = *source_code;
    if (language) out["language"] = *language;
    if (depends_on) out["depends_on"] = *depends_on;
    if (parameters) out["parameters"] = *parameters;
    if (base_classes) out["base_classes"] = *base_classes;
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
    if (auto deps = list_member(id, v, "depends_on")) {
        std::vector<std::string> ids;
        ids.reserve(deps->size());
        for (const auto& d : *deps) {
            if (!d.is_string())
                throw common::ValueError("component " + id + ": \"depends_on\" must hold component ids");
            ids.push_back(d.get<std::string>());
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
    for (const auto& [id, node] : graph) out[id] = node.to_json();
    return out;
}

// --- reading a graph file ----------------------------------------------------
//
// A graph file runs to tens of megabytes, and on the machines this runs on
// the first write to fresh memory costs more than the parse itself. So the
// file is mapped rather than copied, walked once by a forward-only parser
// that keeps no tree of its own, and each text is unescaped into one reused
// scratch buffer before it is copied into its record: the only new memory
// is the records'. The general JSON value type is built only for the two
// members that hold arbitrary values.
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
class FileBytes {
public:
    explicit FileBytes(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) common::raise_os_error(errno, path);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st{};
        if (::fstat(fd, &st) != 0) common::raise_os_error(errno, path);
        if (S_ISDIR(st.st_mode)) common::raise_os_error(EISDIR, path);
        read_all(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    }

    const char* data() const { return read_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return size_ + simdjson::SIMDJSON_PADDING; }

private:
    void read_all(int fd, const std::string& path, size_t expected) {
        size_t capacity = expected;
        read_.reset(new char[capacity + simdjson::SIMDJSON_PADDING]);
        for (;;) {
            if (size_ == capacity) {
                // The file grew, or its size is not known up front: read on.
                const size_t bigger = capacity < 65536 ? 65536 : capacity * 2;
                std::unique_ptr<char[]> grown(new char[bigger + simdjson::SIMDJSON_PADDING]);
                std::copy(read_.get(), read_.get() + size_, grown.get());
                read_ = std::move(grown);
                capacity = bigger;
            }
            const ssize_t n = ::read(fd, read_.get() + size_, capacity - size_);
            if (n < 0) {
                if (errno == EINTR) continue;
                common::raise_os_error(errno, path);
            }
            if (n == 0) break;
            size_ += static_cast<size_t>(n);
        }
        std::fill(read_.get() + size_, read_.get() + size_ + simdjson::SIMDJSON_PADDING, '\0');
    }

    std::unique_ptr<char[]> read_;
    size_t size_ = 0;
};

// Nesting the fast road follows; deeper goes to the general reader.
constexpr int MAX_DEPTH = 512;

class Reader {
public:
    explicit Reader(od::parser& parser) : parser_(parser) {}

    ComponentGraph graph(const FileBytes& bytes) {
        // A byte-order mark is the general reader's to refuse.
        if (bytes.size() >= 3 && std::string_view(bytes.data(), 3) == "\xEF\xBB\xBF") throw NeedsGeneralReader{};
        od::document doc = take(parser_.iterate(bytes.data(), bytes.size(), bytes.capacity()));
        // A first walk over the members, which skips their values, counts
        // them: the records are then built in place, never moved to a larger
        // table.
        size_t count = 0;
        for (auto field_result : take(doc.get_object())) {
            take(std::move(field_result));
            ++count;
        }
        doc.rewind();
        od::object members = take(doc.get_object());
        ComponentGraph g;
        g.reserve(count);
        for (auto field_result : members) {
            od::field field = take(std::move(field_result));
            std::string id(key_of(field));
            Node n = node(field.value());
            n.id = id;
            g.insert_or_assign(id, std::move(n));
        }
        // Nothing but white space may follow the graph.
        const char* rest = nullptr;
        if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) throw NeedsGeneralReader{};
        return g;
    }

private:
    // A key as written when it holds no escape; else its unescaped text.
    static std::string_view key_of(od::field& field) {
        const char* start = field.key().raw();
        const char* end = start;
        while (*end != '"' && *end != '\\') ++end;
        if (*end == '"') return std::string_view(start, static_cast<size_t>(end - start));
        return take(field.unescaped_key());
    }

    std::string text(od::value v) {
        const std::string_view token = v.raw_json_token();
        const od::raw_json_string raw = take(v.get_raw_json_string());
        if (scratch_.size() < token.size() + simdjson::SIMDJSON_PADDING)
            scratch_.resize(token.size() + simdjson::SIMDJSON_PADDING);
        uint8_t* dst = scratch_.data();
        return std::string(take(parser_.unescape(raw, dst)));
    }

    static bool is_null(od::value& v) {
        if (take(v.type()) != od::json_type::null) return false;
        if (!take(v.is_null())) throw NeedsGeneralReader{};
        return true;
    }

    std::optional<std::string> text_member(od::value v) {
        if (is_null(v)) return std::nullopt;
        if (take(v.type()) != od::json_type::string) throw NeedsGeneralReader{};
        return text(v);
    }

    std::optional<ordered_json> list_member(od::value v) {
        if (is_null(v)) return std::nullopt;
        if (take(v.type()) != od::json_type::array) throw NeedsGeneralReader{};
        return value_of(v, 1);
    }

    std::optional<std::vector<std::string>> ids_member(od::value v) {
        if (is_null(v)) return std::nullopt;
        od::array items = take(v.get_array());
        ids_.clear();
        for (auto item : items) {
            od::value d = take(std::move(item));
            if (take(d.type()) != od::json_type::string) throw NeedsGeneralReader{};
            ids_.push_back(text(d));
        }
        return std::vector<std::string>(std::make_move_iterator(ids_.begin()), std::make_move_iterator(ids_.end()));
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

    // A general JSON value with the number kinds the general reader gives: a
    // non-negative integer is unsigned, a negative one signed.
    ordered_json value_of(od::value v, int depth) {
        if (depth > MAX_DEPTH) throw NeedsGeneralReader{};
        switch (take(v.type())) {
            case od::json_type::array: {
                ordered_json out = ordered_json::array();
                for (auto item : take(v.get_array())) out.push_back(value_of(take(std::move(item)), depth + 1));
                return out;
            }
            case od::json_type::object: {
                ordered_json out = ordered_json::object();
                // Assigning keeps a repeated key's first place and last value.
                for (auto member_result : take(v.get_object())) {
                    od::field member = take(std::move(member_result));
                    const std::string key(key_of(member));
                    out[key] = value_of(member.value(), depth + 1);
                }
                return out;
            }
            case od::json_type::number: {
                od::number n = take(v.get_number());
                switch (n.get_number_type()) {
                    case od::number_type::signed_integer: {
                        const int64_t i = n.get_int64();
                        if (i < 0) return ordered_json(i);
                        return ordered_json(static_cast<uint64_t>(i));
                    }
                    case od::number_type::unsigned_integer: return ordered_json(n.get_uint64());
                    case od::number_type::floating_point_number: return ordered_json(n.get_double());
                }
                throw NeedsGeneralReader{};
            }
            case od::json_type::string: return ordered_json(text(v));
            case od::json_type::boolean: return ordered_json(take(v.get_bool()));
            case od::json_type::null:
                if (!is_null(v)) throw NeedsGeneralReader{};
                return ordered_json(nullptr);
        }
        throw NeedsGeneralReader{};
    }

    // Reads a value the records do not keep, so that whatever the general
    // reader would refuse in it is refused here too.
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
    std::vector<uint8_t> scratch_;      // unescaped text before it is copied
    std::vector<std::string> ids_;      // a list of ids before it is copied
};

ComponentGraph load_graph_general(const std::string& path) {
    std::string text = common::files::read_text(path, false);
    try {
        return graph_from_json(common::loads(text));
    } catch (const common::ValueError& e) {
        throw common::ValueError(path + ": " + e.what());
    }
}

ComponentGraph load_with(od::parser& parser, const std::string& path) {
    {
        const FileBytes bytes(path);
        try {
            return Reader(parser).graph(bytes);
        } catch (const NeedsGeneralReader&) {
        }
    }
    return load_graph_general(path);
}

}  // namespace

ComponentGraph load_graph(const std::string& path) {
    od::parser parser;
    return load_with(parser, path);
}

std::pair<ComponentGraph, ComponentGraph> load_graph_pair(const std::string& old_path, const std::string& new_path) {
    // One parser for both: the second file reuses the memory the first one
    // already had, instead of new memory as large again.
    od::parser parser;
    ComponentGraph old_graph = load_with(parser, old_path);
    return {std::move(old_graph), load_with(parser, new_path)};
}

}  // namespace lorewick::graph
