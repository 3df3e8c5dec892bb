#include "lorewick/src/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/position_index.hpp"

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
// A graph file runs to tens of megabytes, so it is read in one pass into the
// typed records: the bytes are validated and indexed by a vectorised parser,
// then every node is built straight from that index. The general JSON value
// type is built only for the two members that hold arbitrary values.
//
// The records must come out exactly as the general reader (graph_from_json on
// common::loads) would make them, errors included. Whatever the fast parser
// refuses (bad syntax, invalid UTF-8, a byte-order mark, numbers beyond 64
// bits, nesting past its depth limit) goes to the general reader, which gives
// the usual message or, where only the fast parser is stricter, the records.

namespace {

namespace dom = simdjson::dom;

// The fast parser cannot say how the general reader would take this text.
struct NeedsGeneralReader {};

// The file's bytes with the zeroed padding the vectorised parser may read past
// their end.
struct PaddedBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

PaddedBytes read_padded(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) common::raise_os_error(errno, path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) common::raise_os_error(errno, path);
    if (S_ISDIR(st.st_mode)) common::raise_os_error(EISDIR, path);
    PaddedBytes out;
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    out.data.reset(new char[capacity + simdjson::SIMDJSON_PADDING]);
    for (;;) {
        if (out.size == capacity) {
            // The file grew, or its size is not known up front: read on.
            const size_t bigger = capacity < 65536 ? 65536 : capacity * 2;
            std::unique_ptr<char[]> grown(new char[bigger + simdjson::SIMDJSON_PADDING]);
            std::copy(out.data.get(), out.data.get() + out.size, grown.get());
            out.data = std::move(grown);
            capacity = bigger;
        }
        const ssize_t n = ::read(fd, out.data.get() + out.size, capacity - out.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            common::raise_os_error(errno, path);
        }
        if (n == 0) break;
        out.size += static_cast<size_t>(n);
    }
    std::fill(out.data.get() + out.size, out.data.get() + out.size + simdjson::SIMDJSON_PADDING, '\0');
    return out;
}

// A general JSON value with the number kinds the general reader gives: a
// non-negative integer is unsigned, a negative one signed.
ordered_json to_value(dom::element e) {
    switch (e.type()) {
        case dom::element_type::ARRAY: {
            ordered_json out = ordered_json::array();
            for (dom::element item : dom::array(e)) out.push_back(to_value(item));
            return out;
        }
        case dom::element_type::OBJECT: {
            ordered_json out = ordered_json::object();
            // Assigning keeps a repeated key's first place and last value.
            for (dom::key_value_pair member : dom::object(e)) out[std::string(member.key)] = to_value(member.value);
            return out;
        }
        case dom::element_type::INT64: {
            const int64_t v = int64_t(e);
            if (v < 0) return ordered_json(v);
            return ordered_json(static_cast<uint64_t>(v));
        }
        case dom::element_type::UINT64: return ordered_json(uint64_t(e));
        case dom::element_type::DOUBLE: return ordered_json(double(e));
        case dom::element_type::STRING: return ordered_json(std::string(std::string_view(e)));
        case dom::element_type::BOOL: return ordered_json(bool(e));
        case dom::element_type::NULL_VALUE: return ordered_json(nullptr);
    }
    throw NeedsGeneralReader{};
}

// The last value given for a member of a node, as a later one replaces an
// earlier one of the same key.
struct Member {
    bool present = false;
    dom::element value;

    bool absent() const { return !present || value.is_null(); }
};

std::optional<std::string> text_of(const std::string& id, const Member& m, const char* key) {
    if (m.absent()) return std::nullopt;
    if (!m.value.is_string()) throw common::ValueError("component " + id + ": member \"" + key + "\" must be text");
    return std::string(std::string_view(m.value));
}

std::optional<dom::array> list_of(const std::string& id, const Member& m, const char* key) {
    if (m.absent()) return std::nullopt;
    if (!m.value.is_array()) throw common::ValueError("component " + id + ": member \"" + key + "\" must be a list");
    return dom::array(m.value);
}

// Node::from_json on the parsed form: the same members, checks and messages.
Node node_from(std::string_view key, dom::element value) {
    std::string id(key);
    if (!value.is_object()) throw common::ValueError("component " + id + ": node must be an object");
    Member name, component_type, node_type, relative_path, source_code, depends_on, parameters, base_classes;
    for (dom::key_value_pair member : dom::object(value)) {
        const std::string_view k = member.key;
        Member* slot = nullptr;
        if (k == "name") slot = &name;
        else if (k == "component_type") slot = &component_type;
        else if (k == "node_type") slot = &node_type;
        else if (k == "relative_path") slot = &relative_path;
        else if (k == "source_code") slot = &source_code;
        else if (k == "depends_on") slot = &depends_on;
        else if (k == "parameters") slot = &parameters;
        else if (k == "base_classes") slot = &base_classes;
        if (slot) *slot = {true, member.value};
    }
    Node n;
    n.name = text_of(id, name, "name");
    n.component_type = text_of(id, component_type, "component_type");
    n.node_type = text_of(id, node_type, "node_type");
    n.relative_path = text_of(id, relative_path, "relative_path");
    n.source_code = text_of(id, source_code, "source_code");
    if (auto deps = list_of(id, depends_on, "depends_on")) {
        std::vector<std::string> ids;
        ids.reserve(deps->size());
        for (dom::element d : *deps) {
            if (!d.is_string()) throw common::ValueError("component " + id + ": \"depends_on\" must hold component ids");
            ids.emplace_back(std::string_view(d));
        }
        n.depends_on = std::move(ids);
    }
    if (list_of(id, parameters, "parameters")) n.parameters = to_value(parameters.value);
    if (list_of(id, base_classes, "base_classes")) n.base_classes = to_value(base_classes.value);
    n.id = std::move(id);
    return n;
}

ComponentGraph graph_from_parsed(dom::element root) {
    if (!root.is_object()) throw common::ValueError("a component graph must be a JSON object");
    const dom::object members(root);
    // A repeated component id keeps its first place and its last node; only
    // that node is read, as the general reader never sees the earlier ones.
    std::vector<std::pair<std::string_view, dom::element>> nodes;
    nodes.reserve(members.size());
    common::PositionIndex seen;
    seen.reserve(members.size());
    const std::hash<std::string_view> hash;
    for (dom::key_value_pair member : members) {
        const size_t h = hash(member.key);
        const size_t at = seen.find(h, [&](size_t i) { return nodes[i].first == member.key; });
        if (at != common::PositionIndex::npos) {
            nodes[at].second = member.value;
            continue;
        }
        seen.insert(h, nodes.size());
        nodes.emplace_back(member.key, member.value);
    }
    ComponentGraph g;
    g.reserve(nodes.size());
    for (const auto& [key, value] : nodes) {
        Node n = node_from(key, value);
        std::string id = n.id;
        g.insert_or_assign(id, std::move(n));
    }
    return g;
}

ComponentGraph load_graph_general(const std::string& path) {
    std::string text = common::files::read_text(path, false);
    try {
        return graph_from_json(common::loads(text));
    } catch (const common::ValueError& e) {
        throw common::ValueError(path + ": " + e.what());
    }
}

}  // namespace

namespace {

ComponentGraph load_with(dom::parser& parser, const std::string& path) {
    PaddedBytes bytes = read_padded(path);
    dom::element root;
    if (parser.parse(bytes.data.get(), bytes.size, false).get(root) != simdjson::SUCCESS) return load_graph_general(path);
    try {
        return graph_from_parsed(root);
    } catch (const NeedsGeneralReader&) {
        return load_graph_general(path);
    } catch (const common::ValueError& e) {
        throw common::ValueError(path + ": " + e.what());
    }
}

}  // namespace

ComponentGraph load_graph(const std::string& path) {
    dom::parser parser;
    return load_with(parser, path);
}

std::pair<ComponentGraph, ComponentGraph> load_graph_pair(const std::string& old_path, const std::string& new_path) {
    // One parser for both: the second file fills the memory the first one
    // already had, instead of new memory as large again.
    dom::parser parser;
    ComponentGraph old_graph = load_with(parser, old_path);
    return {std::move(old_graph), load_with(parser, new_path)};
}

}  // namespace lorewick::graph
