#include "lorewick/templates/docs/claimaudit_replay.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>

#include "lorewick/src/module_tree.hpp"
#include "lorewick/templates/docs/claimaudit.hpp"
#include "lorewick/templates/docs/claimaudit_words.hpp"

namespace lorewick::claimaudit::detail {

// --- reading ------------------------------------------------------------------

uint64_t IdTable::hash(std::string_view id) {
    // Each step multiplies: every bit of the text reaches the high bits,
    // which are what the index looks at, and the last shift brings them down.
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    uint64_t h = id.size();
    size_t i = 0;
    for (; i + 8 <= id.size(); i += 8) h = (h ^ words::load(id.data() + i)) * kMul;
    if (i < id.size()) {
        uint64_t tail = 0;
        std::memcpy(&tail, id.data() + i, id.size() - i);
        h = (h ^ tail) * kMul;
    }
    return h ^ (h >> 32);
}

uint32_t IdTable::intern(std::string_view id, uint64_t hash) {
    const size_t at = index_.find(hash, [&](size_t i) { return texts_[i] == id; });
    if (at != common::PositionIndex::npos) return static_cast<uint32_t>(at);
    index_.insert(hash, texts_.size());
    texts_.push_back(id);
    return static_cast<uint32_t>(texts_.size() - 1);
}

namespace {

// Calls `visit(name, info, parent, depth, place)` for each module node under
// `tree` in walk order, where `info` is the node's object, `parent` what
// `visit` returned for the node's parent (kNone at the top), `depth` counts
// the prefix and `place` is the node's position among its siblings' keys.
// Throws NestingError past MAX_MODULE_DEPTH.
template <class Visit>
void walk_modules(const json::Value& tree, size_t prefix_depth, Visit&& visit) {
    // The open objects: the tree, then the "children" of each node on the way
    // down to the current one.
    struct Frame {
        json::Value object;
        size_t next;
        uint32_t parent;
    };
    std::vector<Frame> stack;
    stack.push_back({tree, 0, kNone});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.object.size()) {
            stack.pop_back();
            continue;
        }
        const size_t i = frame.next++;
        const json::Value info = frame.object.value(i);
        if (!info.is_object()) continue;
        const size_t depth = prefix_depth + stack.size();
        if (depth > MAX_MODULE_DEPTH) {
            throw NestingError("module_tree.json nests modules more than " + std::to_string(MAX_MODULE_DEPTH) +
                               " levels deep");
        }
        const uint32_t number =
            visit(frame.object.key(i), info, frame.parent, static_cast<uint32_t>(depth), static_cast<uint32_t>(i));
        auto children = info.find("children");
        if (children && children->is_object() && children->size() > 0)
            stack.push_back({*children, 0, number});  // `frame` is not used after this
    }
}

// The ids a node lists: the strings of its "components" list, if it has one.
template <class Each>
void for_each_id(const json::Value& info, Each&& each) {
    auto comps = info.find("components");
    if (!comps || !comps->is_array()) return;
    const size_t n = comps->size();
    for (size_t k = 0; k < n; ++k) {
        const json::Value c = comps->item(k);
        if (c.is_string()) each(c.as_string());
    }
}

// Interns ids a few places behind their arrival: the table's slot for each
// id is fetched from memory while the ids before it are placed, instead of
// each lookup waiting for its own. Ids are still numbered in arrival order.
class PipelinedInterning {
public:
    PipelinedInterning(IdTable& table, std::vector<uint32_t>& claims) : table_(table), claims_(claims) {}

    // Appends the id's number to the claims (filled in once it is interned).
    void add(std::string_view id) {
        if (count_ == kDepth) place_oldest();
        const uint64_t hash = IdTable::hash(id);
        table_.prefetch(hash);
        pending_[(first_ + count_) % kDepth] = {id, hash, claims_.size()};
        ++count_;
        claims_.push_back(kNone);
    }
    // Interns the ids still waiting; call once the last id is added.
    void finish() {
        while (count_ > 0) place_oldest();
    }

private:
    struct Pending {
        std::string_view id;
        uint64_t hash = 0;
        size_t claim = 0;
    };
    static constexpr size_t kDepth = 16;

    void place_oldest() {
        const Pending& p = pending_[first_];
        claims_[p.claim] = table_.intern(p.id, p.hash);
        first_ = (first_ + 1) % kDepth;
        --count_;
    }

    IdTable& table_;
    std::vector<uint32_t>& claims_;
    std::array<Pending, kDepth> pending_;
    size_t first_ = 0;
    size_t count_ = 0;
};

}  // namespace

bool every_command_places(const json::Value& tree) {
    static_assert(MAX_MODULE_DEPTH == module_tree::MAX_DEPTH);
    std::unordered_set<std::string_view> names;
    bool places = true;
    try {
        walk_modules(tree, 0, [&](std::string_view name, const json::Value& info, uint32_t, uint32_t depth, uint32_t) {
            if (module_tree::name_fault(name) || !names.insert(name).second) places = false;
            // lorewick's reader counts every member, not only modules: the
            // members of a deepest module's "children" sit one level too deep.
            if (depth == MAX_MODULE_DEPTH) {
                auto children = info.find("children");
                if (children && children->is_object() && children->size() > 0) places = false;
            }
            return kNone;
        });
    } catch (const NestingError&) {
        return false;
    }
    return places;
}

Forest read_forest(const json::Value& tree, size_t prefix_depth) {
    if (!tree.is_object())
        throw common::TypeError(std::string("walk_tree: tree must be a JSON object, not ") + tree.kind_name());
    Forest forest;
    forest.tops.reserve(tree.size());
    for (size_t i = 0; i < tree.size(); ++i) forest.tops.push_back(tree.key(i));
    // A first pass counts the nodes and the items of their lists (a bound on
    // the claims, which are the string items), so the tables are made at
    // their size instead of growing (and copying) as they fill.
    size_t modules = 0, claims = 0;
    walk_modules(tree, prefix_depth, [&](std::string_view, const json::Value& info, uint32_t, uint32_t, uint32_t) {
        ++modules;
        auto comps = info.find("components");
        if (comps && comps->is_array()) claims += comps->size();
        return kNone;
    });
    forest.modules.reserve(modules);
    forest.claims.reserve(claims);
    forest.ids.reserve(claims);
    PipelinedInterning interning(forest.ids, forest.claims);
    walk_modules(tree, prefix_depth,
                 [&](std::string_view name, const json::Value& info, uint32_t parent, uint32_t depth, uint32_t place) {
        Module m;
        m.name = name;
        m.parent = parent;
        m.top = parent == kNone ? place : forest.modules[parent].top;
        m.depth = depth;
        m.ids_begin = static_cast<uint32_t>(forest.claims.size());
        for_each_id(info, [&](std::string_view id) { interning.add(id); });
        m.ids_end = static_cast<uint32_t>(forest.claims.size());
        forest.modules.push_back(m);
        return static_cast<uint32_t>(forest.modules.size() - 1);
    });
    interning.finish();
    return forest;
}

std::vector<std::string_view> path_of(const Forest& forest, uint32_t module) {
    std::vector<std::string_view> out;
    for (uint32_t m = module; m != kNone; m = forest.modules[m].parent) out.push_back(forest.modules[m].name);
    std::reverse(out.begin(), out.end());
    return out;
}

DuplicateClaims find_duplicate_claims(const Forest& forest) {
    // Ids are numbered in order of first sight, which is the order of first
    // claim. One table serves twice: claims per id, then each duplicated
    // id's place in `out.ids`.
    std::vector<uint32_t> table(forest.ids.size(), 0);
    for (uint32_t n : forest.claims) ++table[n];
    DuplicateClaims out;
    out.begins.push_back(0);
    for (uint32_t n = 0; n < table.size(); ++n) {
        if (table[n] < 2) {
            table[n] = kNone;
            continue;
        }
        out.begins.push_back(out.begins.back() + table[n]);
        table[n] = static_cast<uint32_t>(out.ids.size());
        out.ids.push_back(n);
    }
    out.claimants.resize(out.begins.back());
    std::vector<uint32_t> filled(out.ids.size(), 0);
    for (uint32_t k = 0; k < forest.modules.size(); ++k) {
        for (uint32_t n : forest.ids_of(forest.modules[k])) {
            const uint32_t s = table[n];
            if (s != kNone) out.claimants[out.begins[s] + filled[s]++] = k;
        }
    }
    return out;
}

// --- one node -------------------------------------------------------------------

Verdict& analyze_node(Report& report, std::string_view display, std::string_view top_level,
                      std::span<const std::string_view> ids, const OwnerLookup& owner_of, Keep keep) {
    Verdict v;
    v.path = display;
    v.component_count = ids.size();

    struct Duplicated {
        std::string_view id;
        OwnerRef owner;
    };
    std::vector<Duplicated> duplicates;
    v.novel.begin = static_cast<uint32_t>(report.texts.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::optional<OwnerRef> owner = owner_of(i);
        if (!owner) {
            report.texts.push_back(ids[i]);
        } else if (!owner->is_node) {
            duplicates.push_back({ids[i], *owner});
        }
    }
    v.novel.size = static_cast<uint32_t>(report.texts.size() - v.novel.begin);
    if (duplicates.empty() && keep == Keep::Shown) {
        // A valid node shows none of its ids; the next node reuses the room.
        report.texts.resize(v.novel.begin);
        v.novel.size = 0;
    }

    // Crossings in listing order, before the claims are sorted.
    v.crossings.begin = static_cast<uint32_t>(report.crossings.size());
    if (!top_level.empty()) {
        for (const Duplicated& d : duplicates)
            if (d.owner.top_level != top_level) report.crossings.push_back({d.id, d.owner.display, d.owner.link});
    }
    v.crossings.size = static_cast<uint32_t>(report.crossings.size() - v.crossings.begin);

    // Owners ascending by display path, each one's ids ascending.
    std::sort(duplicates.begin(), duplicates.end(), [](const Duplicated& a, const Duplicated& b) {
        if (a.owner.display != b.owner.display) return a.owner.display < b.owner.display;
        return a.id < b.id;
    });
    v.overlap.begin = static_cast<uint32_t>(report.overlaps.size());
    for (size_t i = 0; i < duplicates.size();) {
        OwnedIds group{duplicates[i].owner.display, {static_cast<uint32_t>(report.texts.size()), 0}};
        for (; i < duplicates.size() && duplicates[i].owner.display == group.owner; ++i)
            report.texts.push_back(duplicates[i].id);
        group.ids.size = static_cast<uint32_t>(report.texts.size() - group.ids.begin);
        report.overlaps.push_back(group);
    }
    v.overlap.size = static_cast<uint32_t>(report.overlaps.size() - v.overlap.begin);

    std::vector<std::string_view> links;
    links.reserve(duplicates.size());
    for (const Duplicated& d : duplicates) links.push_back(d.owner.link);
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end()), links.end());
    v.links = report.add_texts(links);

    v.duplicate_count = duplicates.size();
    v.mixed = !duplicates.empty() && v.novel.size > 0;
    v.valid_as_owner = ids.empty() || duplicates.empty();
    if (!v.valid_as_owner) {
        std::vector<std::string_view> fixes;
        fixes.push_back(report.arena.keep("Remove " + std::to_string(duplicates.size()) +
                                          " component ID(s) already owned by an earlier module subtree."));
        if (v.novel.size > 0) {
            fixes.push_back(report.arena.keep("Keep only the " + std::to_string(v.novel.size) +
                                              " novel ID(s) in this node, or move them to a separate sub-module "
                                              "that does not repeat earlier symbols."));
        }
        if (!links.empty()) {
            std::string line = "Link to existing docs instead of re-generating: ";
            for (size_t i = 0; i < links.size(); ++i) {
                if (i) line += ", ";
                line += '`';
                line += links[i];
                line += '`';
            }
            fixes.push_back(report.arena.keep(line + "."));
        }
        v.fixes = report.add_texts(fixes);
    }
    report.verdicts.push_back(v);
    return report.verdicts.back();
}

// --- the whole tree ---------------------------------------------------------------

namespace {

// Texts of each module that the report shows, made once.
class ModuleTexts {
public:
    ModuleTexts(const Forest& forest, Report& report) : forest_(forest), report_(report) {
        // Parents come before their children, so each path extends its parent's.
        display_.reserve(forest.modules.size());
        std::string path;
        for (const Module& m : forest.modules) {
            path.clear();
            if (m.parent != kNone) {
                path.append(display_[m.parent]);
                path.append(DISPLAY_SEGMENT_SEP);
            }
            path.append(m.name);
            display_.push_back(report.arena.keep(path));
        }
        link_.resize(forest.modules.size());
    }
    std::string_view display(uint32_t m) const { return display_[m]; }
    std::string_view stem(uint32_t m) const { return forest_.modules[m].name; }
    std::string_view top_level(uint32_t m) const { return forest_.tops[forest_.modules[m].top]; }
    // The page stem followed by ".md"; made on first use, as only owners need one.
    std::string_view link(uint32_t m) {
        if (link_[m].empty()) link_[m] = report_.arena.keep(std::string(stem(m)) + ".md");
        return link_[m];
    }

private:
    const Forest& forest_;
    Report& report_;
    std::vector<std::string_view> display_;
    std::vector<std::string_view> link_;
};

void add_global_duplicates(const Forest& forest, ModuleTexts& texts, Report& report) {
    const DuplicateClaims d = find_duplicate_claims(forest);
    report.duplicates.reserve(d.ids.size());
    report.claims.reserve(d.claimants.size());
    for (size_t i = 0; i < d.ids.size(); ++i) {
        Duplicate dup{forest.ids.text(d.ids[i]), {static_cast<uint32_t>(report.claims.size()), 0}};
        for (uint32_t k = d.begins[i]; k < d.begins[i + 1]; ++k)
            report.claims.push_back({texts.display(d.claimants[k]), texts.stem(d.claimants[k])});
        dup.claims.size = static_cast<uint32_t>(report.claims.size() - dup.claims.begin);
        report.duplicates.push_back(dup);
    }
}

// Deeper nodes first; nodes of equal depth by their paths, name by name. Two
// distinct paths of equal length first differ right below the node where
// they meet, at two sibling keys, which are never equal.
bool processed_before(const Forest& forest, uint32_t a, uint32_t b) {
    const auto& mods = forest.modules;
    if (mods[a].depth != mods[b].depth) return mods[a].depth > mods[b].depth;
    while (mods[a].parent != mods[b].parent) {
        a = mods[a].parent;
        b = mods[b].parent;
    }
    return mods[a].name < mods[b].name;
}

constexpr std::string_view kBaselinePolicy = BASELINE_POLICY;
constexpr std::string_view kLaterPolicy = LATER_POLICY;

// One block per top-level key. The owners of module i's replay are the first
// claimants among modules 0..i-1 in walk order (`frozen`, grown after each
// module, never rebuilt) and then the claimants of module i's own replay
// (`local`, reset through the ids it touched).
void replay(const Forest& forest, ModuleTexts& texts, Report& report, Keep keep) {
    const size_t top_count = forest.tops.size();
    std::vector<std::vector<uint32_t>> groups(top_count);
    for (uint32_t k = 0; k < forest.modules.size(); ++k) groups[forest.modules[k].top].push_back(k);

    std::vector<uint32_t> frozen(forest.ids.size(), kNone), local(forest.ids.size(), kNone);
    std::vector<uint32_t> touched;
    std::vector<std::string_view> ids;      // the ids of the node being judged
    uint32_t node = kNone;
    const OwnerLookup owner_of = [&](size_t i) -> std::optional<OwnerRef> {
        const uint32_t n = forest.claims[forest.modules[node].ids_begin + i];
        const uint32_t o = frozen[n] != kNone ? frozen[n] : local[n];
        if (o == kNone) return std::nullopt;
        return OwnerRef{o == node, texts.display(o), texts.link(o), texts.top_level(o)};
    };

    report.blocks.reserve(top_count);
    for (size_t i = 0; i < top_count; ++i) {
        std::vector<uint32_t> order = groups[i];
        std::sort(order.begin(), order.end(),
                  [&](uint32_t a, uint32_t b) { return processed_before(forest, a, b); });

        Block block;
        block.name = forest.tops[i];
        block.policy = i == 0 ? kBaselinePolicy : kLaterPolicy;
        block.order_index = i;
        block.verdicts.begin = static_cast<uint32_t>(report.verdicts.size());
        for (uint32_t k : order) {
            node = k;
            const auto node_ids = forest.ids_of(forest.modules[k]);
            ids.clear();
            // A node none of whose ids has an owner yet is valid, and the
            // report shows none of its ids: judging it on no ids gives that
            // verdict without looking each one up.
            const bool none_owned = std::none_of(node_ids.begin(), node_ids.end(),
                                                 [&](uint32_t n) { return frozen[n] != kNone || local[n] != kNone; });
            if (!none_owned || keep == Keep::All)
                for (uint32_t n : node_ids) ids.push_back(forest.ids.text(n));
            Verdict& v = analyze_node(report, texts.display(k), texts.top_level(k), ids, owner_of, keep);
            v.component_count = node_ids.size();
            v.module = k;
            if (!v.valid_as_owner) block.any_invalid = true;
            for (uint32_t n : forest.ids_of(forest.modules[k])) {
                if (frozen[n] == kNone && local[n] == kNone) {
                    local[n] = k;
                    touched.push_back(n);
                }
            }
        }
        block.verdicts.size = static_cast<uint32_t>(report.verdicts.size() - block.verdicts.begin);
        report.blocks.push_back(block);

        for (uint32_t n : touched) local[n] = kNone;
        touched.clear();
        for (uint32_t k : groups[i])
            for (uint32_t n : forest.ids_of(forest.modules[k]))
                if (frozen[n] == kNone) frozen[n] = k;
    }
}

}  // namespace

Report check_forest(const Forest& forest, Keep keep) {
    Report report;
    // Room enough for every verdict and id shown (reserving address space
    // only), so the pools never grow by copying.
    report.verdicts.reserve(forest.modules.size());
    report.texts.reserve(forest.claims.size() + 3 * forest.modules.size());
    ModuleTexts texts(forest, report);
    add_global_duplicates(forest, texts, report);
    replay(forest, texts, report, keep);
    report.add_violations();
    return report;
}

}  // namespace lorewick::claimaudit::detail
