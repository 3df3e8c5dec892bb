#include "lorewick/src/module_tree.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/memory.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/module_tree_json.hpp"

namespace lorewick::module_tree {

namespace {

using common::ordered_json;

ordered_json* components_list(ordered_json& node) {
    if (!node.is_object()) return nullptr;
    auto it = node.find("components");
    if (it == node.end() || !it->is_array()) return nullptr;
    return &*it;
}

// Calls `fn(list)` for every "components" list of the tree.
template <typename Fn>
void for_each_list(ordered_json& tree, Fn fn) {
    walk(tree, [&](const LeafPath&, ordered_json& node) {
        if (auto* list = components_list(node)) fn(*list);
    });
}

bool lists(const ordered_json& list, const std::string& cid) {
    for (const auto& v : list)
        if (v.is_string() && v.get_ref<const std::string&>() == cid) return true;
    return false;
}

// `old_id` becomes `new_id` in one list; returns true when it was listed.
bool rename_in(ordered_json& list, const std::string& old_id, const std::string& new_id) {
    if (!lists(list, old_id)) return false;
    ordered_json out = ordered_json::array();
    bool placed = false;
    for (auto& v : list) {
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            if (s == old_id || s == new_id) {
                if (!placed) out.push_back(new_id);
                placed = true;
                continue;
            }
        }
        out.push_back(std::move(v));
    }
    list = std::move(out);
    return true;
}

// ---- reading the file ----

std::string what_it_holds(const ordered_json& value) {
    if (value.is_array()) return "a list";
    if (value.is_string()) return "a text";
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_null()) return "null";
    return "a number";
}

// The parser's message without its exception tag ("[json.exception...] ").
std::string parse_fault(const std::string& message) {
    std::string_view m = message;
    if (size_t tag = m.find("[json.exception."); tag != std::string_view::npos) {
        size_t close = m.find("] ", tag);
        if (close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    return std::string(m);
}

[[noreturn]] void invalid(const std::string& source, const std::string& fault) {
    throw TreeFileError("invalid module tree file " + source + ": " + fault);
}

// True when some member sits deeper than `limit` modules.
bool nests_deeper_than(const ModuleTree& tree, size_t limit) {
    bool deeper = false;
    walk_members(tree, [&](const LeafPath& path, const ModuleTree&) {
        deeper = path.size() > limit;
        return !deeper;
    });
    return deeper;
}

// True when arrays and objects nest deeper than `limit` anywhere in `value`.
bool json_deeper_than(const ordered_json& value, size_t limit) {
    std::vector<std::pair<const ordered_json*, size_t>> todo{{&value, 1}};
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& item : *v)
            if (item.is_structured()) todo.emplace_back(&item, depth + 1);
    }
    return false;
}

}  // namespace

// ---- the file ----------------------------------------------------------------

ModuleTree load_module_tree(const std::string& docs_dir) {
    const std::string file = common::paths::join(docs_dir, config::MODULE_TREE_FILENAME);
    std::optional<std::string> bytes = read_tree_file(file);
    if (!bytes) return ModuleTree::object();
    return parse_module_tree(*bytes, file);
}

std::optional<std::string> read_tree_file(const std::string& file) {
    try {
        return common::files::read_capped(file, MAX_TREE_FILE_BYTES);
    } catch (const common::FileNotFoundError&) {
        return std::nullopt;
    } catch (const common::files::NotRegularFileError&) {
        invalid(file, common::files::is_dir(file) ? "it is a directory" : "it is not a regular file");
    } catch (const common::files::FileTooLargeError&) {
        invalid(file, "it is larger than " + std::to_string(MAX_TREE_FILE_BYTES >> 20) + " MiB; refused unread");
    } catch (const common::PermissionError&) {
        invalid(file, "permission denied");
    } catch (const common::OSError& e) {
        invalid(file, std::string("cannot be read (") + e.what() + ")");
    }
}

void check_tree_text(std::string_view text, const std::string& source) {
    if (common::has_bom(text)) invalid(source, "it starts with a byte-order mark");
    if (!common::valid_utf8(text)) invalid(source, "it is not valid UTF-8");
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) invalid(source, "it is empty");
}

ModuleTree parse_module_tree(std::string_view text, const std::string& source) {
    check_tree_text(text, source);
    ordered_json value;
    if (auto fast = read_tree_json(text)) {
        value = std::move(*fast);
    } else {
        try {
            // Read however deep: the checks below walk the value without
            // recursion, and name the module nesting before the JSON's.
            value = common::loads(text, std::numeric_limits<size_t>::max());
        } catch (const common::ValueError& e) {
            invalid(source, "malformed JSON (" + parse_fault(e.what()) + ")");
        }
    }
    // The ownership validator's command reads the tree with a reader of its
    // own and makes the checks below of that reading
    // (claimaudit::every_command_takes): a check added here belongs there.
    if (!value.is_object()) invalid(source, "it holds " + what_it_holds(value) + ", not a JSON object");
    if (nests_deeper_than(value, MAX_DEPTH))
        throw NestingError("module tree file " + source + " nests modules more than " + std::to_string(MAX_DEPTH) +
                           " levels deep");
    if (json_deeper_than(value, MAX_JSON_DEPTH))
        invalid(source, "JSON values nest more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
    check_placeable(value, "module tree file " + source);
    return value;
}

const std::string& overview_stem() {
    static const std::string stem =
        config::OVERVIEW_FILENAME.substr(0, config::OVERVIEW_FILENAME.size() - std::string_view(".md").size());
    return stem;
}

namespace {

// Why `name` cannot be shown as it is or name a file, whatever its length.
std::optional<std::string> plain_name_fault(std::string_view name) {
    if (!common::paths::is_safe_component(name)) return "is not one safe path component";
    if (!common::valid_utf8(name)) return "is not UTF-8 text";
    // A line feed or an escape sequence in a name would end or redraw the
    // progress line it is shown in, and so could forge the lines after it;
    // so would a C1 control (U+009B starts one on many terminals). A
    // bidirectional override or isolate would show the rest of its line
    // reversed, and so could make one name or count read as another.
    bool visible = false;
    for (size_t at = 0; at < name.size();) {
        const char32_t c = common::decode_at(name, at);
        if (common::is_control(c)) return "holds a control character";
        if (common::is_bidi_control(c)) return "holds a bidirectional control";
        visible = visible || common::is_visible(c);
    }
    if (common::strip(name).empty()) return "is only white space";
    // A name that shows as nothing cannot be told from another in a line
    // or a page title, nor found by a reader.
    if (!visible) return "has no visible character";
    // The page store's own files are hidden ones.
    if (name.front() == '.') return "would make a hidden page file";
    return std::nullopt;
}

// Names are quoted whole up to this many code points, far more than any
// file name has; one a model or an edit made megabytes long is cut.
constexpr size_t kShownCodePoints = 4 * MAX_FILE_NAME_BYTES;

// The quoted name, where a character that shows as nothing but that the
// quoting keeps as it is (a Hangul filler, a variation selector) is
// escaped too: a name refused for showing nothing must show something.
std::string shown_name(std::string_view name) {
    const std::string quoted = common::repr_prefix(name, kShownCodePoints);
    std::string out;
    out.reserve(quoted.size());
    for (size_t at = 0; at < quoted.size();) {
        const size_t from = at;
        const char32_t c = common::decode_at(quoted, at);
        if (c < 0x80 || common::is_visible(c)) {
            out.append(quoted, from, at - from);
            continue;
        }
        char escape[12];
        std::snprintf(escape, sizeof escape, c <= 0xFF ? "\\x%02x" : c <= 0xFFFF ? "\\u%04x" : "\\U%08x",
                      static_cast<unsigned>(c));
        out += escape;
    }
    return out;
}

}  // namespace

bool is_page_name(std::string_view name) { return !plain_name_fault(name); }

std::optional<std::string> page_name_too_long(std::string_view name) {
    const size_t bytes = name.size() + std::string_view(".md").size();
    if (bytes <= MAX_FILE_NAME_BYTES) return std::nullopt;
    return "would make a page file name of " + std::to_string(bytes) + " bytes, more than the " +
           std::to_string(MAX_FILE_NAME_BYTES) + " a file name may have";
}

std::optional<std::string> name_fault(std::string_view name) {
    std::optional<std::string> why = plain_name_fault(name);
    if (!why) why = page_name_too_long(name);
    if (!why && name == overview_stem()) why = "is the overview page's";
    if (!why) return std::nullopt;
    return "the name " + shown_name(name) + " " + *why;
}

std::string taken_fault(std::string_view name, const LeafPath& first) {
    return "the name " + shown_name(name) + " is taken by " + path_display(first);
}

std::string path_display(const LeafPath& path) {
    std::string out;
    for (const auto& name : path) {
        if (!out.empty()) out += "/";
        out += is_page_name(name) && name.size() <= kShownCodePoints ? name : shown_name(name);
    }
    return out;
}

std::string PlacementFault::line() const { return path_display(path) + ": " + reason; }

std::vector<PlacementFault> placement_faults(const ModuleTree& tree) {
    std::vector<PlacementFault> faults;
    std::unordered_map<std::string, LeafPath> first_use;
    // Modules only: a member that is not a node (a number, a list) is no
    // module anywhere else in the product, so it has no page to collide.
    walk(tree, [&](const LeafPath& path, const ModuleTree&) {
        const std::string& name = path.back();
        if (auto fault = name_fault(name)) {
            faults.push_back({path, std::move(*fault)});
        } else if (auto [at, fresh] = first_use.try_emplace(name, path); !fresh) {
            faults.push_back({path, taken_fault(name, at->second)});
        }
    });
    return faults;
}

std::string placement_message(const std::string& source, const std::vector<PlacementFault>& faults) {
    std::string message = source + ": " + std::to_string(faults.size()) +
                          (faults.size() == 1 ? " module cannot have a page of its own"
                                              : " modules cannot have a page of their own") +
                          " (a module needs a name that no other module uses, that is "
                          "one safe path component with a visible character and no control character "
                          "(bidirectional ones included), short enough for a file name, and that is not \"" +
                          overview_stem() + "\")";
    for (const auto& fault : faults) message += "\n  " + fault.line();
    return message;
}

void check_placeable(const ModuleTree& tree, const std::string& source) {
    const std::vector<PlacementFault> faults = placement_faults(tree);
    if (!faults.empty()) throw UnplaceableTreeError(placement_message(source, faults));
}

size_t module_depth(const ModuleTree& tree) {
    size_t deepest = 0;
    walk(tree, [&](const LeafPath& path, const ModuleTree&) { deepest = std::max(deepest, path.size()); });
    return deepest;
}

// ---- the page layout's walk ---------------------------------------------------

LevelWalk::LevelWalk(const ModuleTree& tree) {
    if (tree.is_object()) waiting_.push_back({-1, &tree});
}

void LevelWalk::enter(std::ptrdiff_t record) {
    // From the current prefix to the record's path: up to the nearest
    // ancestor both share, then down. Levels come in a depth-first order, so
    // these steps add up to a few per member over the whole walk.
    std::vector<std::ptrdiff_t> down;
    std::ptrdiff_t r = record;
    while (r >= 0) {
        const size_t depth = records_[static_cast<size_t>(r)].depth;
        if (depth <= prefix_records_.size() && prefix_records_[depth - 1] == r) break;
        down.push_back(r);
        r = records_[static_cast<size_t>(r)].parent;
    }
    const size_t keep = r < 0 ? 0 : records_[static_cast<size_t>(r)].depth;
    prefix_records_.resize(keep);
    path_.resize(keep);
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
        prefix_records_.push_back(*it);
        path_.push_back(*records_[static_cast<size_t>(*it)].name);
    }
    current_record_ = record;
}

const LeafPath* LevelWalk::next(const ModuleTree** value) {
    if (has_member_) {
        path_.pop_back();
        has_member_ = false;
    }
    if (pending_) {
        waiting_.push_back(*pending_);
        pending_.reset();
    }
    for (;;) {
        if (in_level_ && at_ != end_) {
            const std::string& name = at_.key();
            const ModuleTree& node = at_.value();
            ++at_;
            path_.push_back(name);
            has_member_ = true;
            if (node.is_object()) {
                auto children = node.find("children");
                if (children != node.end() && children->is_object()) {
                    records_.push_back({&name, current_record_, path_.size()});
                    pending_ = Waiting{static_cast<std::ptrdiff_t>(records_.size()) - 1, &*children};
                }
            }
            if (value) *value = &node;
            return &path_;
        }
        in_level_ = false;
        if (waiting_.empty()) return nullptr;
        const Waiting w = waiting_.back();
        waiting_.pop_back();
        enter(w.record);
        at_ = w.level->begin();
        end_ = w.level->end();
        in_level_ = true;
    }
}

// ---- nodes ------------------------------------------------------------------------

const ModuleTree* node_at(const ModuleTree& tree, const LeafPath& path) {
    if (path.empty()) return nullptr;
    const ordered_json* level = &tree;
    const ordered_json* node = nullptr;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!level || !level->is_object()) return nullptr;
        auto it = level->find(path[i]);
        if (it == level->end() || !it->is_object()) return nullptr;
        node = &*it;
        level = (i + 1 < path.size()) ? detail::children_of(*node) : nullptr;
    }
    return node;
}

ModuleTree* node_at(ModuleTree& tree, const LeafPath& path) {
    return const_cast<ModuleTree*>(node_at(static_cast<const ModuleTree&>(tree), path));
}

std::vector<std::string> components_of(const ModuleTree& node) {
    std::vector<std::string> out;
    if (!node.is_object()) return out;
    auto it = node.find("components");
    if (it == node.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

bool is_leaf(const ModuleTree& node) {
    const auto* kids = detail::children_of(node);
    return kids == nullptr || kids->empty();
}

std::vector<std::string> child_names(const ModuleTree& node) {
    std::vector<std::string> out;
    if (const auto* kids = detail::children_of(node))
        for (auto it = kids->begin(); it != kids->end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<std::string> top_level_names(const ModuleTree& tree) {
    std::vector<std::string> out;
    if (tree.is_object())
        for (auto it = tree.begin(); it != tree.end(); ++it) out.push_back(it.key());
    return out;
}

std::set<std::string> all_names(const ModuleTree& tree) {
    std::set<std::string> out;
    walk_members(tree, [&](const LeafPath& path, const ModuleTree&) { out.insert(path.back()); });
    return out;
}

std::vector<LeafPath> unit_paths(const ModuleTree& tree) {
    std::vector<LeafPath> out;
    walk(tree, [&](const LeafPath& path, const ModuleTree& node) {
        if (is_leaf(node)) out.push_back(path);
    });
    return out;
}

size_t unit_count(const ModuleTree& tree) {
    size_t n = 0;
    walk(tree, [&](const LeafPath&, const ModuleTree& node) { n += is_leaf(node) ? 1 : 0; });
    return n;
}

std::unordered_map<const ModuleTree*, size_t> preorder_positions(const ModuleTree& tree) {
    std::unordered_map<const ModuleTree*, size_t> out;
    walk(tree, [&](const LeafPath&, const ModuleTree& node) { out.emplace(&node, out.size()); });
    return out;
}

std::string page_stem(const LeafPath& leaf_path) {
    if (leaf_path.empty()) return overview_stem();
    return leaf_path.back();
}

// ---- owners -----------------------------------------------------------------------

namespace {

// Gathers the owner of every listed id that `keep` accepts, and keeps the
// owner rule in one place: `owner` maps an id to its entry, made by `make`
// from a path, whose depth `depth_of` reads; a deeper listing makes it anew.
template <typename Map, typename Make, typename DepthOf, typename Keep>
void gather_owners(const ModuleTree& tree, Map& owner, Make make, DepthOf depth_of, Keep keep) {
    walk(tree, [&](const LeafPath& path, const ordered_json& node) {
        auto it = node.find("components");
        if (it == node.end() || !it->is_array()) return;
        for (const auto& v : *it) {
            if (!v.is_string()) continue;
            const auto& cid = v.get_ref<const std::string&>();
            if (!keep(cid)) continue;
            // One lookup: a new id gets an empty entry at the end, filled
            // here; a deeper listing wins, and the entry keeps its position.
            const size_t known = owner.size();
            auto& have = owner[cid];
            if (owner.size() != known || path.size() > depth_of(have)) have = make(path);
        }
    });
}

// How many ids the tree's nodes list, repeats counted: room enough for an
// owner map, which then never grows by steps.
size_t listing_count(const ModuleTree& tree) {
    size_t listings = 0;
    walk(tree, [&](const LeafPath&, const ordered_json& node) {
        auto it = node.find("components");
        if (it != node.end() && it->is_array()) listings += it->size();
    });
    return listings;
}

LeafPath path_copy(const LeafPath& path) { return path; }
size_t path_depth(const LeafPath& have) { return have.size(); }
bool every_id(const std::string&) { return true; }

}  // namespace

OwnerMap owner_map(const ModuleTree& tree) {
    OwnerMap owner;
    owner.reserve(listing_count(tree));
    gather_owners(tree, owner, path_copy, path_depth, every_id);
    return owner;
}

OwnerMap owner_map_among(const ModuleTree& tree, const std::unordered_set<std::string_view>& ids) {
    OwnerMap owner;
    if (ids.empty()) return owner;
    owner.reserve(ids.size());
    gather_owners(tree, owner, path_copy, path_depth, [&](const std::string& cid) { return ids.count(cid) != 0; });
    return owner;
}

common::OrderedMap<std::string, std::string> owner_names(const ModuleTree& tree) {
    common::OrderedMap<std::string, std::pair<size_t, std::string>> owner;
    owner.reserve(listing_count(tree));
    gather_owners(
        tree, owner, [](const LeafPath& path) { return std::make_pair(path.size(), path.back()); },
        [](const std::pair<size_t, std::string>& have) { return have.first; }, every_id);
    common::OrderedMap<std::string, std::string> out;
    out.reserve(owner.size());
    for (auto& [cid, entry] : owner) out.insert(cid, std::move(entry.second));
    return out;
}

const OwnerMap& owner_map_of(const ModuleTree& tree, const LazyOwnerMap* shared, std::optional<OwnerMap>& own) {
    if (shared && &shared->tree() == &tree) return shared->get();
    return own.emplace(owner_map(tree));
}

namespace {

// The owner rule's search for `cid`, with `position` giving the entry of an
// exact id (or OwnerMap::no_position).
template <typename Position>
size_t owner_position_by(std::string_view cid, const Position& position) {
    if (size_t pos = position(cid); pos != OwnerMap::no_position) return pos;
    size_t sep = cid.find("::");
    if (sep == std::string_view::npos) return OwnerMap::no_position;
    size_t symbol_start = sep + 2;
    std::string_view key = cid;
    while (true) {
        size_t dot = key.rfind('.');
        if (dot == std::string_view::npos || dot < symbol_start) return OwnerMap::no_position;
        key = key.substr(0, dot);
        if (size_t pos = position(key); pos != OwnerMap::no_position) return pos;
    }
}

}  // namespace

size_t find_owner_position(const OwnerMap& owner, std::string_view cid) {
    return owner_position_by(cid, [&](std::string_view key) { return owner.position_of(key); });
}

const LeafPath* find_owner(const OwnerMap& owner, std::string_view cid) {
    const size_t pos = find_owner_position(owner, cid);
    return pos == OwnerMap::no_position ? nullptr : &owner.item(pos).second;
}

std::optional<LeafPath> resolve_owner(const OwnerMap& owner, std::string_view cid) {
    if (const LeafPath* p = find_owner(owner, cid)) return *p;
    return std::nullopt;
}

ReverseEdges reverse_edges(const graph::ComponentGraph& graph) {
    ReverseEdges rev;
    for (const auto& [id, node] : graph) {
        if (!node.depends_on) continue;
        for (const auto& dep : *node.depends_on) rev[std::string(dep)].emplace_back(id);
    }
    for (auto& [dep, users] : rev) {
        std::sort(users.begin(), users.end());
        users.erase(std::unique(users.begin(), users.end()), users.end());
    }
    return rev;
}

const std::vector<std::string>& users_of(const ReverseEdges& rev, const std::string& cid) {
    static const std::vector<std::string> none;
    auto it = rev.find(cid);
    return it == rev.end() ? none : it->second;
}

namespace {

constexpr uint32_t no_leaf = static_cast<uint32_t>(-1);

// A group number for each entry of `owner`: entries with equal paths share
// one; an entry with the empty path (no leaf) has no_leaf. Entries of one
// node lie side by side, so most are told by their neighbour without
// hashing the path.
std::vector<uint32_t> path_groups(const OwnerMap& owner, uint32_t& group_count) {
    std::vector<uint32_t> group(owner.size());
    std::unordered_map<LeafPath, uint32_t, LeafPathHash> group_of;
    for (size_t i = 0; i < owner.size(); ++i) {
        const LeafPath& path = owner.item(i).second;
        if (path.empty()) {
            group[i] = no_leaf;
        } else if (i > 0 && path == owner.item(i - 1).second) {
            group[i] = group[i - 1];
        } else {
            group[i] = group_of.try_emplace(path, static_cast<uint32_t>(group_of.size())).first->second;
        }
    }
    group_count = static_cast<uint32_t>(group_of.size());
    return group;
}

}  // namespace

namespace {

// Sorts the keys ascending, least significant 16 bits first. A graph gives
// a pair per dependency across leaves, hundreds of thousands; a comparison
// sort of them cost as much as finding them. A pass is skipped where every
// key has the same digit: leaf numbers are small, so the high digits of both
// halves of a pair mostly are.
void sort_keys(std::vector<uint64_t>& keys) {
    std::vector<uint64_t> other(keys.size());
    std::vector<uint32_t> count(size_t{1} << 16);
    for (unsigned shift = 0; shift < 64 && !keys.empty(); shift += 16) {
        std::fill(count.begin(), count.end(), 0u);
        for (uint64_t k : keys) ++count[(k >> shift) & 0xffff];
        if (count[(keys.front() >> shift) & 0xffff] == keys.size()) continue;
        uint32_t at = 0;
        for (uint32_t& c : count) at += std::exchange(c, at);
        for (uint64_t k : keys) other[count[(k >> shift) & 0xffff]++] = k;
        keys.swap(other);
    }
}

}  // namespace

// ---- OwnerIndex -------------------------------------------------------------------

OwnerIndex::OwnerIndex(const OwnerMap& owner) : owner_(owner) {
    size_t capacity = 16;
    while (capacity < owner.size() + owner.size() / 4) capacity *= 2;
    // Megabytes of slots for a large tree: in huge pages, each filled with
    // one trap instead of 512.
    common::memory::reserve_huge(slots_, capacity);
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (size_t i = 0; i < owner.size(); ++i) {
        const std::string& id = owner.item(i).first;
        if (id.size() > kText) {
            has_long_ = true;
            continue;
        }
        size_t at = hash(id) & mask_;
        while (slots_[at].entry != kEmpty) at = (at + 1) & mask_;
        Slot& slot = slots_[at];
        slot.entry = static_cast<uint32_t>(i);
        slot.size = static_cast<uint8_t>(id.size());
        std::memcpy(slot.text, id.data(), id.size());
    }
}

size_t OwnerIndex::position(std::string_view cid) const {
    if (cid.size() > kText) return has_long_ ? owner_.position_of(cid) : OwnerMap::no_position;
    for (size_t at = hash(cid) & mask_;; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        if (slot.entry == kEmpty) return OwnerMap::no_position;
        if (slot.size == cid.size() && std::memcmp(slot.text, cid.data(), cid.size()) == 0) return slot.entry;
    }
}

size_t OwnerIndex::find(std::string_view cid) const {
    return owner_position_by(cid, [&](std::string_view key) { return position(key); });
}

const LeafPath* OwnerIndex::owner_of(std::string_view cid) const {
    const size_t pos = find(cid);
    return pos == OwnerMap::no_position ? nullptr : &owner_.item(pos).second;
}

LeafEdges leaf_dependency_edges(const ModuleTree& tree, const graph::ComponentGraph& graph) {
    return leaf_dependency_edges(owner_map(tree), graph);
}

LeafEdges leaf_dependency_edges(const OwnerMap& owner, const graph::ComponentGraph& graph,
                                const OwnerIndex* index) {
    LeafEdges out;
    // Leaves by number, in the order they are met, and the (used, user)
    // pairs as numbers: a graph has far more edges than the tree has leaves.
    uint32_t group_count = 0;
    const std::vector<uint32_t> group = path_groups(owner, group_count);
    std::optional<OwnerIndex> own_index;
    const OwnerIndex& lookup = index && &index->owner_map() == &owner ? *index : own_index.emplace(owner);
    constexpr uint32_t unnumbered = static_cast<uint32_t>(-1);
    std::vector<uint32_t> number_of_group(group_count, unnumbered);
    auto leaf_number = [&](size_t entry) {
        uint32_t& n = number_of_group[group[entry]];
        if (n == unnumbered) {
            n = static_cast<uint32_t>(out.leaves.size());
            out.leaves.push_back(owner.item(entry).second);
        }
        return n;
    };
    constexpr size_t none = OwnerMap::no_position;
    std::vector<uint64_t> pairs;
    for (const auto& [id, node] : graph) {
        if (!node.depends_on || node.depends_on->empty()) continue;
        const size_t user_entry = lookup.find(id);
        if (user_entry == none || group[user_entry] == no_leaf) continue;
        const uint32_t user = leaf_number(user_entry);
        for (const auto& dep : *node.depends_on) {
            const size_t used = lookup.find(dep);
            if (used == none || used == user_entry || group[used] == no_leaf) continue;
            const uint32_t u = leaf_number(used);
            if (u != user) pairs.push_back((static_cast<uint64_t>(u) << 32) | user);
        }
    }
    sort_keys(pairs);
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    out.edges.reserve(pairs.size());
    for (uint64_t pair : pairs)
        out.edges.emplace_back(static_cast<uint32_t>(pair >> 32), static_cast<uint32_t>(pair & 0xffffffffu));
    return out;
}

LeafDependents leaf_dependents(const ModuleTree& tree, const graph::ComponentGraph& graph) {
    const LeafEdges edges = leaf_dependency_edges(tree, graph);
    LeafDependents out;
    for (const auto& [used, user] : edges.edges) out[edges.leaves[used]].insert(edges.leaves[user]);
    return out;
}

// ---- editing -------------------------------------------------------------------------

ModuleTree copy_tree(const ModuleTree& tree) { return tree; }

bool rename_component(ModuleTree& tree, const std::string& old_id, const std::string& new_id) {
    bool found = false;
    if (old_id == new_id) {
        for_each_list(tree, [&](ordered_json& list) { found = found || lists(list, old_id); });
        return found;
    }
    for_each_list(tree, [&](ordered_json& list) {
        if (rename_in(list, old_id, new_id)) found = true;
    });
    return found;
}

std::unordered_set<std::string> rename_components(ModuleTree& tree,
                                                  const common::OrderedMap<std::string, std::string>& renames) {
    std::unordered_set<std::string> found;
    // One walk is only equivalent to the pairs in order when the pairs share
    // no id (no id is both an old and a new id, no new id is given twice);
    // otherwise go pair by pair.
    std::unordered_map<std::string, const std::string*> old_of;  // new id -> its old id
    bool overlap = false;
    for (const auto& [o, n] : renames)
        if (!old_of.emplace(n, &o).second) overlap = true;
    for (const auto& [o, n] : renames)
        if (old_of.count(o)) overlap = true;
    if (overlap) {
        for (const auto& [o, n] : renames)
            if (rename_component(tree, o, n)) found.insert(o);
        return found;
    }
    for_each_list(tree, [&](ordered_json& list) {
        // The pairs whose old id this list holds; the others leave it as is.
        std::unordered_set<std::string_view> touched;
        for (const auto& v : list)
            if (v.is_string() && renames.contains(v.get_ref<const std::string&>()))
                touched.insert(v.get_ref<const std::string&>());
        if (touched.empty()) return;
        for (const auto& o : touched) found.emplace(o);
        // The first listing of a touched pair's old or new id becomes the new
        // id; later listings of either go.
        std::unordered_set<std::string_view> placed;
        ordered_json out = ordered_json::array();
        for (auto& v : list) {
            if (v.is_string()) {
                const auto& s = v.get_ref<const std::string&>();
                const std::string* new_id = nullptr;
                if (touched.count(s)) {
                    new_id = renames.find(s);
                } else if (auto it = old_of.find(s); it != old_of.end() && touched.count(*it->second)) {
                    new_id = &it->first;
                }
                if (new_id) {
                    if (placed.insert(*new_id).second) out.push_back(*new_id);
                    continue;
                }
            }
            out.push_back(std::move(v));
        }
        list = std::move(out);
    });
    return found;
}

void remove_component(ModuleTree& tree, const std::string& cid) {
    remove_components(tree, std::unordered_set<std::string>{cid});
}

void remove_components(ModuleTree& tree, const std::unordered_set<std::string>& ids) {
    if (ids.empty()) return;
    for_each_list(tree, [&](ordered_json& list) {
        bool any = false;
        for (const auto& v : list)
            if (v.is_string() && ids.count(v.get_ref<const std::string&>())) any = true;
        if (!any) return;
        ordered_json out = ordered_json::array();
        for (auto& v : list)
            if (!(v.is_string() && ids.count(v.get_ref<const std::string&>()))) out.push_back(std::move(v));
        list = std::move(out);
    });
}

std::vector<LeafPath> prune_empty(ModuleTree& tree) {
    std::vector<LeafPath> removed;
    if (!tree.is_object()) return removed;
    // A node is judged after the levels below it are pruned; a level is
    // rebuilt once when it is done (erasing member by member would move the
    // members behind each gone one).
    struct Level {
        ordered_json* level;
        size_t next = 0;
        bool below_done = false;  // the member at `next` had its children pruned
        std::vector<size_t> gone;
    };
    std::vector<Level> levels;
    levels.push_back({&tree, 0, false, {}});
    LeafPath path;
    auto judge = [&](Level& at, ordered_json& node) {
        if (is_leaf(node) && components_of(node).empty()) {
            removed.push_back(path);
            at.gone.push_back(at.next);
        }
        ++at.next;
        path.pop_back();
    };
    while (!levels.empty()) {
        Level& at = levels.back();
        auto& members = at.level->get_ref<ordered_json::object_t&>();
        if (at.below_done) {
            at.below_done = false;
            judge(at, (members.begin() + static_cast<std::ptrdiff_t>(at.next))->second);
            continue;
        }
        if (at.next == members.size()) {
            if (!at.gone.empty()) {
                ordered_json::object_t kept;
                kept.reserve(members.size() - at.gone.size());
                size_t g = 0;
                size_t i = 0;
                for (auto& [key, value] : members) {
                    if (g < at.gone.size() && at.gone[g] == i++) {
                        ++g;
                        continue;
                    }
                    kept.emplace_back(key, std::move(value));
                }
                members = std::move(kept);
            }
            levels.pop_back();
            continue;
        }
        auto& [key, node] = *(members.begin() + static_cast<std::ptrdiff_t>(at.next));
        if (!node.is_object()) {
            ++at.next;
            continue;
        }
        path.push_back(key);
        if (auto* kids = detail::children_of(node)) {
            at.below_done = true;
            levels.push_back({kids, 0, false, {}});  // `at` is not used after this
            continue;
        }
        judge(at, node);
    }
    return removed;
}

void add_component(ModuleTree& tree, const LeafPath& path, const std::string& cid) {
    ModuleTree* node = node_at(tree, path);
    if (!node) throw common::KeyError("no module node at " + path_repr(path));
    add_component_to(*node, cid);
}

void add_component_to(ModuleTree& node, const std::string& cid, bool unlisted) {
    auto it = node.find("components");
    if (it == node.end() || !it->is_array()) {
        node["components"] = ordered_json::array();
        it = node.find("components");
    }
    if (unlisted || !lists(*it, cid)) it->push_back(cid);
}

LeafPath insert_leaf(ModuleTree& tree, const LeafPath& parent, const std::string& name,
                     std::vector<std::string> components, const std::string& path_hint) {
    if (auto why = plain_name_fault(name)) throw common::ValueError("module name " + shown_name(name) + " " + *why);
    ordered_json* level = nullptr;
    if (parent.empty()) {
        if (!tree.is_object()) tree = ordered_json::object();
        level = &tree;
    } else {
        ModuleTree* pnode = node_at(tree, parent);
        if (!pnode) throw common::KeyError("no module node at " + path_repr(parent));
        auto it = pnode->find("children");
        if (it == pnode->end() || !it->is_object()) {
            (*pnode)["children"] = ordered_json::object();
            it = pnode->find("children");
        }
        level = &*it;
    }
    if (level->contains(name))
        throw common::ValueError("module " + common::repr(name) + " already exists under " + path_repr(parent));
    ordered_json node = ordered_json::object();
    node["components"] = components;
    node["children"] = ordered_json::object();
    node["path"] = path_hint;
    (*level)[name] = std::move(node);
    LeafPath out = parent;
    out.push_back(name);
    return out;
}

// ---- text forms -------------------------------------------------------------------

std::string path_repr(const LeafPath& path) {
    std::string out = "(";
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) out += ", ";
        out += common::repr(path[i]);
    }
    if (path.size() == 1) out += ",";
    out += ")";
    return out;
}

std::string path_key(const LeafPath& path) { return common::join(path, "/"); }

common::ordered_json path_json(const LeafPath& path) {
    ordered_json out = ordered_json::array();
    for (const auto& name : path) out.push_back(common::valid_utf8(name) ? name : common::sanitize_utf8(name));
    return out;
}

}  // namespace lorewick::module_tree
