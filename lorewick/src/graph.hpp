#pragma once
// The component graph of a repository's dependency analysis: component id to
// node. A component id has the form "file path::symbol".
//
// Component graph file: one JSON object whose members map a component id to
// a node object. Every node member is optional:
//   "name"           text
//   "component_type" text ("function", "class", "file", "artifact", ...)
//   "node_type"      text ("artifact_file" keeps an artifact in link tables)
//   "relative_path"  text, the file path relative to the repository
//   "source_code"    text
//   "language"       text, the language of the source ("python", ...)
//   "depends_on"     list of component ids
//   "parameters"     list (usually of texts)
//   "base_classes"   list (usually of texts)
// A member given as JSON null counts as absent. Unknown members are ignored.
// A key given twice (a component id, or a member of a node) keeps its first
// place and its last value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"

namespace lorewick::graph {

// A text of a graph record. Read from a graph file, it is a view of the
// memory the graph keeps (the file's own bytes, unescaped where they lie), so
// reading a graph copies no text; made any other way, it holds its own copy.
// Either way it is a std::string_view, valid as long as its graph (or its
// own copy) lives.
class Text : public std::string_view {
public:
    Text() = default;
    Text(std::string_view text) { own(text); }
    Text(const std::string& text) { own(text); }
    Text(const char* text) { own(text); }
    // A view of memory that the caller keeps alive longer than the text.
    static Text borrowed(std::string_view text) {
        Text out;
        out.view() = text;
        return out;
    }

    Text(const Text& other) : std::string_view() { other.owned_ ? own(other) : void(view() = other); }
    Text(Text&& other) noexcept : std::string_view(other), owned_(std::move(other.owned_)) { other.view() = {}; }
    Text& operator=(const Text& other) {
        if (this != &other) *this = Text(other);
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        view() = other;
        owned_ = std::move(other.owned_);
        other.view() = {};
        return *this;
    }

    std::string str() const { return std::string(*this); }

private:
    std::string_view& view() { return *this; }
    void own(std::string_view text) {
        owned_.reset(new char[text.size() + 1]);
        std::copy(text.begin(), text.end(), owned_.get());
        view() = std::string_view(owned_.get(), text.size());
    }

    std::unique_ptr<char[]> owned_;
};

// A text member's text, or "" when absent.
inline std::string_view text_or_empty(const std::optional<Text>& text) { return text ? std::string_view(*text) : std::string_view(); }

struct TextHash {
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A JSON value kept as its text and parsed when asked for: the members that
// may hold any value are read from a file without building one.
class JsonText {
public:
    JsonText(const common::ordered_json& value);
    static JsonText borrowed(std::string_view json);
    std::string_view text() const { return text_; }
    common::ordered_json value() const;
    // Two texts are the same value when they are the same text, or when
    // they parse to equal values.
    friend bool operator==(const JsonText& a, const JsonText& b);

private:
    JsonText() = default;
    Text text_;
};

// A list of component ids. Read from a graph file, it is a view of a table
// the graph keeps (one table for all the lists of the graph, so reading a
// graph makes no allocation per node); made any other way, or changed, it
// holds its own copy. Either way it is valid as long as its graph (or its own
// copy) lives, as a Text is.
class TextList {
public:
    using value_type = Text;
    using const_iterator = const Text*;
    using iterator = const Text*;

    TextList() = default;
    TextList(std::initializer_list<Text> ids) : owned_(std::make_unique<std::vector<Text>>(ids)) { mirror(); }
    TextList(const std::vector<std::string>& ids)
        : owned_(std::make_unique<std::vector<Text>>(ids.begin(), ids.end())) {
        mirror();
    }
    // A view of `ids`, which the caller keeps alive longer than the list.
    static TextList borrowed(std::span<const Text> ids) {
        TextList out;
        out.data_ = ids.data();
        out.size_ = ids.size();
        return out;
    }

    TextList(const TextList& other) : data_(other.data_), size_(other.size_) {
        if (other.owned_) {
            owned_ = std::make_unique<std::vector<Text>>(*other.owned_);
            mirror();
        }
    }
    TextList(TextList&& other) noexcept : owned_(std::move(other.owned_)), data_(other.data_), size_(other.size_) {
        other.forget();
    }
    TextList& operator=(const TextList& other) {
        if (this != &other) *this = TextList(other);
        return *this;
    }
    TextList& operator=(TextList&& other) noexcept {
        if (this == &other) return *this;
        owned_ = std::move(other.owned_);
        data_ = other.data_;
        size_ = other.size_;
        other.forget();
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Text* data() const { return data_; }
    const Text* begin() const { return data_; }
    const Text* end() const { return data_ + size_; }
    const Text& operator[](size_t i) const { return data_[i]; }
    const Text& front() const { return data_[0]; }
    const Text& back() const { return data_[size_ - 1]; }

    void push_back(Text id) {
        own();
        owned_->push_back(std::move(id));
        mirror();
    }
    void reserve(size_t n) {
        own();
        owned_->reserve(n);
        mirror();
    }
    void clear() {
        owned_.reset();
        forget();
    }

    std::vector<std::string> strings() const { return {begin(), end()}; }
    friend bool operator==(const TextList& a, const TextList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

private:
    // Makes the list its own copy, to be changed.
    void own() {
        if (!owned_) owned_ = std::make_unique<std::vector<Text>>(begin(), end());
    }
    void mirror() {
        data_ = owned_->data();
        size_ = owned_->size();
    }
    void forget() {
        data_ = nullptr;
        size_ = 0;
    }

    // The ids when the list holds its own (null when it is a view): kept
    // apart, so that a list read from a file is no larger than a view.
    std::unique_ptr<std::vector<Text>> owned_;
    const Text* data_ = nullptr;
    size_t size_ = 0;
};

struct Node {
    Text id;
    std::optional<Text> name;
    std::optional<Text> component_type;
    std::optional<Text> node_type;
    std::optional<Text> relative_path;
    std::optional<Text> source_code;
    std::optional<Text> language;
    std::optional<TextList> depends_on;
    std::optional<JsonText> parameters;    // a JSON array when present
    std::optional<JsonText> base_classes;  // a JSON array when present

    common::ordered_json to_json() const;
    // Throws common::ValueError naming the id and member on a bad shape.
    static Node from_json(const std::string& id, const common::ordered_json& value);
};

// Component id to node, in file order. A graph read from a file keeps the
// file's bytes, which its texts view; copies of the graph share them.
class ComponentGraph {
public:
    using Map = common::OrderedMap<Text, Node, TextHash>;
    using value_type = Map::value_type;
    using const_iterator = Map::const_iterator;
    static constexpr size_t no_position = Map::no_position;

    size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    const_iterator begin() const { return nodes_.begin(); }
    const_iterator end() const { return nodes_.end(); }
    const value_type& item(size_t i) const { return nodes_.item(i); }

    const Node* find(std::string_view id) const { return nodes_.find(id); }
    bool contains(std::string_view id) const { return nodes_.position_of(id) != no_position; }
    // Throws std::out_of_range for an id the graph does not have.
    const Node& at(std::string_view id) const;
    // The place of `id` in the order (as item(i) takes it), or no_position.
    size_t position_of(std::string_view id) const { return nodes_.position_of(id); }
    std::vector<std::string> keys() const;

    // Starts loading what a lookup or insert of `id` reads first, so that
    // one issued a little later need not wait for memory.
    void prefetch(std::string_view id) const { nodes_.prefetch(id); }
    void reserve(size_t n) { nodes_.reserve(n); }
    // Room for about `n` nodes, which costs nothing until they come.
    void reserve_entries(size_t n) { nodes_.reserve_entries(n); }
    // Adds a node at the end, or replaces the node of an id the graph has in
    // its place. Returns true when new.
    bool insert_or_assign(Text id, Node node) { return nodes_.insert_or_assign(std::move(id), std::move(node)); }
    // Adds a node only when the graph has none of its id. Returns true when
    // added.
    bool insert(Text id, Node node) { return nodes_.insert(std::move(id), std::move(node)); }
    // The node of `id`, added at the end (with no members) if absent.
    Node& operator[](std::string_view id);
    // Keeps `bytes` alive as long as the graph (and its copies) lives.
    void keep(std::shared_ptr<const void> bytes) { bytes_ = std::move(bytes); }

private:
    Map nodes_;
    std::shared_ptr<const void> bytes_;
};

// The users of each component id: the components whose "depends_on" names
// it, once per naming, in graph order, as views of the graph's ids (the
// graph must outlive the index). Ids that no node has but some node depends
// on have their users too.
class UsersIndex {
public:
    explicit UsersIndex(const ComponentGraph& graph);
    // Empty when nothing depends on `cid`.
    std::span<const std::string_view> users_of(std::string_view cid) const;

private:
    // One entry per naming, ordered by the hash of the id named, then by the
    // id itself where two ids share a hash, then in graph order: the users of
    // an id lie side by side.
    std::vector<size_t> hashes_;
    std::vector<std::string_view> named_;  // the id the naming names
    std::vector<std::string_view> users_;  // the component whose naming it is
};

namespace detail {
// Within each run of equal hashes (the namings sorted by hash, graph order
// among equals), brings each id's namings together, keeping graph order: two
// ids that share a hash keep their users apart.
void group_shared_hashes(const std::vector<size_t>& hashes, std::vector<std::string_view>& named,
                         std::vector<std::string_view>& users);
}  // namespace detail

// A graph's UsersIndex, made on first use: the steps of one update share it.
class LazyUsersIndex {
public:
    explicit LazyUsersIndex(const ComponentGraph& graph) : graph_(&graph) {}
    const ComponentGraph& graph() const { return *graph_; }
    const UsersIndex& get() const {
        if (!index_) index_.emplace(*graph_);
        return *index_;
    }

private:
    const ComponentGraph* graph_;
    mutable std::optional<UsersIndex> index_;
};

ComponentGraph graph_from_json(const common::ordered_json& value);
common::ordered_json graph_to_json(const ComponentGraph& graph);
// Reads a component graph file (strict UTF-8 JSON object), in time linear in
// its size; gives the same records and errors as graph_from_json on the
// file's text. A byte-order mark at the start is refused, as in every JSON
// file the system reads. Errors raise common::OSError kinds,
// common::UnicodeDecodeError or common::ValueError with a one-line message
// naming the file. Only a regular file is read (links followed; a FIFO or
// a device is refused with OSError "not a regular file: <path>"), and one
// larger than MAX_GRAPH_FILE_BYTES is refused (ValueError). A file whose
// first byte after white space cannot open an object is refused on its start
// alone, however large it is: "a component graph must be a JSON object"
// when that byte begins another JSON value, else the error at that byte.
inline constexpr size_t MAX_GRAPH_FILE_BYTES = size_t(4) << 30;
ComponentGraph load_graph(const std::string& path);
// load_graph on two files, the old graph and the new one of an update.
std::pair<ComponentGraph, ComponentGraph> load_graph_pair(const std::string& old_path, const std::string& new_path);

// A component graph file as an update reads it: its bytes are read once, the
// digest that names the graph (SHA-1, lower-case hex) is taken from them, and
// the graph is parsed from those same bytes only when it is asked for, so docs
// that already document the graph never pay for the parse. Nothing is read
// before the first ask, and each ask raises what load_graph (or reading the
// file's bytes, for the digest) would raise at that point, so errors come in
// the order of the asks. A path converts to the file it names. Copies share
// what was read; not for use by two threads at once.
class GraphFile {
public:
    GraphFile(std::string path);  // NOLINT(google-explicit-constructor): a path names the file
    const std::string& path() const { return path_; }
    // The SHA-1 of the file's bytes. OSError kinds for a file that cannot be
    // read, ValueError for one larger than MAX_GRAPH_FILE_BYTES.
    const std::string& digest() const;
    // The graph, parsed on the first call; as load_graph.
    const ComponentGraph& graph() const;

private:
    struct State;
    std::string path_;
    std::shared_ptr<State> state_;
};

}  // namespace lorewick::graph
