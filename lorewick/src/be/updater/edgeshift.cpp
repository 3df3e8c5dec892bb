#include "lorewick/src/be/updater/edgeshift.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace lorewick::updater::edgeshift {

namespace {

using common::ordered_json;

const common::log::Logger logger{"lorewick.src.be.updater.edgeshift"};

ordered_json opt_text(const std::optional<std::string>& v) {
    return v ? ordered_json(detail::safe_text(*v)) : ordered_json(nullptr);
}

ordered_json sorted_list(const IdSet& ids) {
    ordered_json out = ordered_json::array();
    for (const auto& id : ids) out.push_back(detail::safe_text(id));
    return out;
}

const ordered_json& empty_array() {
    static const ordered_json a = ordered_json::array();
    return a;
}

const ordered_json& list_or_empty(const std::optional<ordered_json>& v) {
    return (v && v->is_array()) ? *v : empty_array();
}

bool signatures_differ(const Node& o, const Node& n) {
    return o.name != n.name || list_or_empty(o.parameters) != list_or_empty(n.parameters) ||
           list_or_empty(o.base_classes) != list_or_empty(n.base_classes);
}

std::vector<std::string> dep_set(const Node& node) {
    std::vector<std::string> out;
    if (!node.depends_on) return out;
    out = *node.depends_on;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Code-point walk that keeps invalid bytes as one character each.
template <typename Fn>
void for_each_cp(std::string_view s, Fn fn) {
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            fn(static_cast<char32_t>(c), at, i);
            continue;
        }
        char32_t cp = common::decode_at(s, i);
        fn(cp, at, i);
    }
}

// Normalised body and its length in characters.
std::string normalize_counted(std::string_view text, size_t* length) {
    std::string out;
    out.reserve(text.size());
    size_t count = 0;
    bool pending = false;
    for_each_cp(text, [&](char32_t c, size_t at, size_t end) {
        if (detail::is_ws(c)) {
            pending = true;
            return;
        }
        if (pending && !out.empty()) {
            out.push_back(' ');
            ++count;
        }
        pending = false;
        out.append(text.substr(at, end - at));
        ++count;
    });
    if (length) *length = count;
    return out;
}

template <typename Fn>
void scan_tokens(std::string_view text, Fn fn) {
    size_t word_start = std::string_view::npos;
    for_each_cp(text, [&](char32_t c, size_t at, size_t end) {
        if (detail::is_word_char(c)) {
            if (word_start == std::string_view::npos) word_start = at;
            return;
        }
        if (word_start != std::string_view::npos) {
            fn(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        }
        if (!detail::is_ws(c)) fn(text.substr(at, end - at));
    });
    if (word_start != std::string_view::npos) fn(text.substr(word_start));
}

// ---- sequence matching ------------------------------------------------------

class Matcher {
public:
    Matcher(const std::vector<int>& a, const std::vector<int>& b, bool popular_rule) : a_(a), b_(b) {
        for (size_t j = 0; j < b.size(); ++j) b2j_[b[j]].push_back(static_cast<int>(j));
        if (popular_rule && b.size() >= 200) {
            size_t ntest = b.size() / 100 + 1;
            for (auto it = b2j_.begin(); it != b2j_.end();) {
                if (it->second.size() > ntest)
                    it = b2j_.erase(it);
                else
                    ++it;
            }
        }
        prev_.assign(b.size() + 1, 0);
        cur_.assign(b.size() + 1, 0);
    }

    detail::MatchBlock longest(size_t alo, size_t ahi, size_t blo, size_t bhi) {
        size_t besti = alo, bestj = blo, bestsize = 0;
        prev_touched_.clear();
        for (size_t i = alo; i < ahi; ++i) {
            cur_touched_.clear();
            auto it = b2j_.find(a_[i]);
            if (it != b2j_.end()) {
                const auto& js = it->second;
                auto start = std::lower_bound(js.begin(), js.end(), static_cast<int>(blo));
                for (auto jt = start; jt != js.end(); ++jt) {
                    size_t j = static_cast<size_t>(*jt);
                    if (j >= bhi) break;
                    int k = prev_[j] + 1;
                    cur_[j + 1] = k;
                    cur_touched_.push_back(j + 1);
                    if (static_cast<size_t>(k) > bestsize) {
                        besti = i + 1 - static_cast<size_t>(k);
                        bestj = j + 1 - static_cast<size_t>(k);
                        bestsize = static_cast<size_t>(k);
                    }
                }
            }
            for (size_t t : prev_touched_) prev_[t] = 0;
            std::swap(prev_, cur_);
            std::swap(prev_touched_, cur_touched_);
        }
        for (size_t t : prev_touched_) prev_[t] = 0;
        prev_touched_.clear();
        while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    std::vector<detail::MatchBlock> blocks() {
        std::vector<detail::MatchBlock> found;
        struct Range {
            size_t alo, ahi, blo, bhi;
        };
        std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
        while (!queue.empty()) {
            Range r = queue.back();
            queue.pop_back();
            auto m = longest(r.alo, r.ahi, r.blo, r.bhi);
            if (m.size == 0) continue;
            found.push_back(m);
            if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
            if (m.a + m.size < r.ahi && m.b + m.size < r.bhi)
                queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
        }
        std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
            return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
        });
        std::vector<detail::MatchBlock> out;
        size_t i1 = 0, j1 = 0, k1 = 0;
        for (const auto& m : found) {
            if (i1 + k1 == m.a && j1 + k1 == m.b) {
                k1 += m.size;
            } else {
                if (k1) out.push_back({i1, j1, k1});
                i1 = m.a;
                j1 = m.b;
                k1 = m.size;
            }
        }
        if (k1) out.push_back({i1, j1, k1});
        out.push_back({a_.size(), b_.size(), 0});
        return out;
    }

private:
    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::unordered_map<int, std::vector<int>> b2j_;
    std::vector<int> prev_, cur_;
    std::vector<size_t> prev_touched_, cur_touched_;
};

struct Opcode {
    char tag;  // 'e'qual, 'r'eplace, 'd'elete, 'i'nsert
    size_t i1, i2, j1, j2;
};

std::vector<Opcode> opcodes(const std::vector<detail::MatchBlock>& blocks) {
    std::vector<Opcode> out;
    size_t i = 0, j = 0;
    for (const auto& m : blocks) {
        char tag = 0;
        if (i < m.a && j < m.b)
            tag = 'r';
        else if (i < m.a)
            tag = 'd';
        else if (j < m.b)
            tag = 'i';
        if (tag) out.push_back({tag, i, m.a, j, m.b});
        i = m.a + m.size;
        j = m.b + m.size;
        if (m.size) out.push_back({'e', m.a, i, m.b, j});
    }
    return out;
}

std::vector<std::vector<Opcode>> grouped_opcodes(std::vector<Opcode> codes, size_t n) {
    if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
    if (codes.front().tag == 'e') {
        auto& c = codes.front();
        c.i1 = std::max(c.i1, c.i2 >= n ? c.i2 - n : 0);
        c.j1 = std::max(c.j1, c.j2 >= n ? c.j2 - n : 0);
    }
    if (codes.back().tag == 'e') {
        auto& c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    const size_t nn = n + n;
    std::vector<std::vector<Opcode>> groups;
    std::vector<Opcode> group;
    for (auto c : codes) {
        if (c.tag == 'e' && c.i2 - c.i1 > nn) {
            group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    if (!group.empty() && !(group.size() == 1 && group[0].tag == 'e')) groups.push_back(std::move(group));
    return groups;
}

std::string format_range(size_t start, size_t stop) {
    size_t beginning = start + 1;
    size_t length = stop - start;
    if (length == 1) return std::to_string(beginning);
    if (length == 0) beginning -= 1;
    return std::to_string(beginning) + "," + std::to_string(length);
}

// ---- rename pairing ---------------------------------------------------------

struct Body {
    const std::string* id = nullptr;
    size_t length = 0;           // characters of the normalised body
    std::vector<int> tokens;     // interned, in text order
    std::vector<int> sorted;     // the same, sorted (multiset)
};

class Interner {
public:
    int id(std::string_view token) {
        auto it = ids_.find(token);
        if (it != ids_.end()) return it->second;
        store_.emplace_back(token);
        int v = static_cast<int>(store_.size() - 1);
        ids_.emplace(std::string_view(store_.back()), v);
        return v;
    }
    size_t size() const { return store_.size(); }

private:
    std::deque<std::string> store_;
    std::unordered_map<std::string_view, int> ids_;
};

Body make_body(const std::string& id, const Node& node, Interner& interner) {
    Body b;
    b.id = &id;
    if (!node.source_code) return b;
    normalize_counted(*node.source_code, &b.length);
    scan_tokens(*node.source_code, [&](std::string_view t) { b.tokens.push_back(interner.id(t)); });
    b.sorted = b.tokens;
    std::sort(b.sorted.begin(), b.sorted.end());
    return b;
}

// Longest common subsequence of one fixed sequence and others, by
// bit-parallel dynamic programming (one bit per item of the fixed sequence).
// The tokens the gestalt ratio matches form a common subsequence, so this
// bounds them from above.
class SubsequenceBound {
public:
    // Items are ids in [0, alphabet).
    explicit SubsequenceBound(size_t alphabet) : slot_(alphabet, -1) {}

    void set(const std::vector<int>& a) {
        for (int t : used_) slot_[static_cast<size_t>(t)] = -1;
        used_.clear();
        masks_.clear();
        len_ = a.size();
        words_ = (len_ + 63) / 64;
        for (size_t i = 0; i < len_; ++i) {
            int& slot = slot_[static_cast<size_t>(a[i])];
            if (slot < 0) {
                slot = static_cast<int>(masks_.size() / words_);
                masks_.resize(masks_.size() + words_, 0);
                used_.push_back(a[i]);
            }
            masks_[static_cast<size_t>(slot) * words_ + i / 64] |= uint64_t{1} << (i % 64);
        }
    }

    size_t lcs(const std::vector<int>& b) {
        v_.assign(words_, ~uint64_t{0});
        for (int t : b) {
            const int slot = slot_[static_cast<size_t>(t)];
            if (slot < 0) continue;
            const uint64_t* m = &masks_[static_cast<size_t>(slot) * words_];
            uint64_t carry = 0;
            for (size_t w = 0; w < words_; ++w) {
                const uint64_t v = v_[w];
                const uint64_t u = v & m[w];
                const uint64_t s1 = v + u;
                const uint64_t s2 = s1 + carry;
                carry = (s1 < v || s2 < s1) ? 1 : 0;
                v_[w] = s2 | (v & ~m[w]);
            }
        }
        size_t zeros = 0;
        for (size_t w = 0; w < words_; ++w) {
            uint64_t valid = (w + 1 < words_ || len_ % 64 == 0) ? ~uint64_t{0} : (uint64_t{1} << (len_ % 64)) - 1;
            zeros += static_cast<size_t>(std::popcount(~v_[w] & valid));
        }
        return zeros;
    }

private:
    std::vector<int> slot_;
    std::vector<int> used_;
    std::vector<uint64_t> masks_;
    std::vector<uint64_t> v_;
    size_t len_ = 0;
    size_t words_ = 0;
};

size_t multiset_overlap(const std::vector<int>& x, const std::vector<int>& y) {
    size_t i = 0, j = 0, n = 0;
    while (i < x.size() && j < y.size()) {
        if (x[i] < y[j])
            ++i;
        else if (y[j] < x[i])
            ++j;
        else {
            ++n;
            ++i;
            ++j;
        }
    }
    return n;
}

bool length_ok(size_t lo, size_t ln, double bound) {
    double ratio = lo == ln ? 1.0
                            : static_cast<double>(std::min(lo, ln)) / static_cast<double>(std::max(lo, ln));
    return !(ratio < bound);
}

struct TypeKey {
    bool has;
    std::string value;
    bool operator<(const TypeKey& o) const { return std::tie(has, value) < std::tie(o.has, o.value); }
};

TypeKey type_key(const Node& n) { return {n.component_type.has_value(), n.component_type.value_or("")}; }

using VecHash = common::SeqHash<std::vector<int>>;

}  // namespace

// ---- records ------------------------------------------------------------------

ordered_json ChangeRecord::to_dict() const {
    ordered_json out = ordered_json::object();
    out["component_id"] = detail::safe_text(component_id);
    out["change_class"] = detail::safe_text(change_class);
    out["old_id"] = opt_text(old_id);
    out["new_id"] = opt_text(new_id);
    out["relative_path"] = opt_text(relative_path);
    out["component_type"] = opt_text(component_type);
    out["old_signature"] = old_signature ? detail::safe_json(*old_signature) : ordered_json(nullptr);
    out["new_signature"] = new_signature ? detail::safe_json(*new_signature) : ordered_json(nullptr);
    out["diff"] = detail::safe_text(diff);
    out["similarity"] = similarity ? ordered_json(*similarity) : ordered_json(nullptr);
    out["signature_changed"] = signature_changed;
    ordered_json added_list = ordered_json::array();
    for (const auto& e : edges_added) added_list.push_back(detail::safe_text(e));
    ordered_json removed_list = ordered_json::array();
    for (const auto& e : edges_removed) removed_list.push_back(detail::safe_text(e));
    out["edges_added"] = std::move(added_list);
    out["edges_removed"] = std::move(removed_list);
    return out;
}

IdSet EdgeShift::changed_ids() const {
    IdSet out;
    for (const auto* s : {&added, &deleted, &interface, &body, &edge}) out.insert(s->begin(), s->end());
    for (const auto& [o, n] : renamed) out.insert(n);
    return out;
}

bool EdgeShift::is_empty() const {
    return added.empty() && deleted.empty() && interface.empty() && body.empty() && edge.empty() && renamed.empty();
}

common::OrderedMap<std::string, size_t> EdgeShift::counts() const {
    common::OrderedMap<std::string, size_t> out;
    out.insert_or_assign(CLASS_ADDED, added.size());
    out.insert_or_assign(CLASS_DELETED, deleted.size());
    out.insert_or_assign(CLASS_IFACE, interface.size());
    out.insert_or_assign(CLASS_BODY, body.size());
    out.insert_or_assign(CLASS_EDGE, edge.size());
    out.insert_or_assign(CLASS_RENAMED, renamed.size());
    return out;
}

const ChangeRecord* EdgeShift::record_for(const std::string& cid) const { return records.find(cid); }

ordered_json EdgeShift::to_dict() const {
    ordered_json out = ordered_json::object();
    ordered_json c = ordered_json::object();
    for (const auto& [k, v] : counts()) c[k] = v;
    out["counts"] = std::move(c);
    out["added"] = sorted_list(added);
    out["deleted"] = sorted_list(deleted);
    out["interface"] = sorted_list(interface);
    out["body"] = sorted_list(body);
    out["edge"] = sorted_list(edge);
    std::vector<std::pair<std::string, std::string>> pairs(renamed.begin(), renamed.end());
    std::sort(pairs.begin(), pairs.end());
    ordered_json r = ordered_json::object();
    for (const auto& [o, n] : pairs) r[detail::safe_text(o)] = detail::safe_text(n);
    out["renamed"] = std::move(r);
    return out;
}

// ---- helpers --------------------------------------------------------------------

std::string normalize_body(const std::optional<std::string>& text) {
    if (!text) return {};
    return normalize_body(std::string_view(*text));
}

std::string normalize_body(std::string_view text) { return normalize_counted(text, nullptr); }

std::string body_hash(const Node& node) { return common::sha1_hex(normalize_body(node.source_code)); }

Signature signature(const Node& node) {
    Signature out = Signature::object();
    out["name"] = node.name ? ordered_json(*node.name) : ordered_json(nullptr);
    out["parameters"] = list_or_empty(node.parameters);
    out["base_classes"] = list_or_empty(node.base_classes);
    return out;
}

double body_similarity(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    Interner interner;
    std::vector<int> ta, tb;
    if (a) scan_tokens(*a, [&](std::string_view t) { ta.push_back(interner.id(t)); });
    if (b) scan_tokens(*b, [&](std::string_view t) { tb.push_back(interner.id(t)); });
    if (ta.empty() && tb.empty()) return 1.0;
    if (ta.empty() || tb.empty()) return 0.0;
    return detail::gestalt_ratio(ta, tb);
}

std::string truncate_to_tokens(std::string_view text, long long max_tokens) {
    if (max_tokens <= 0) return std::string(text);
    if (detail::approx_tokens(text) <= max_tokens) return std::string(text);
    const size_t half = static_cast<size_t>(max_tokens) * 2;
    const size_t total = common::cp_len(text);
    size_t head_end = common::cp_offset(text, half);
    size_t tail_start = common::cp_offset(text, total - half);
    std::string out;
    out.reserve(head_end + (text.size() - tail_start) + DIFF_TRUNCATED_MARKER.size() + 2);
    out.append(text.substr(0, head_end));
    out.push_back('\n');
    out += DIFF_TRUNCATED_MARKER;
    out.push_back('\n');
    out.append(text.substr(tail_start));
    return out;
}

std::string unified_body_diff(const Node* old_node, const Node* new_node, std::string_view label) {
    std::vector<std::string> a, b;
    if (old_node && old_node->source_code) a = common::splitlines(*old_node->source_code, true);
    if (new_node && new_node->source_code) b = common::splitlines(*new_node->source_code, true);
    if (a == b) return {};
    std::unordered_map<std::string_view, int> ids;
    auto intern = [&](const std::vector<std::string>& lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (const auto& l : lines) out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
        return out;
    };
    std::vector<int> ia = intern(a), ib = intern(b);
    auto blocks = detail::matching_blocks(ia, ib, true);
    auto groups = grouped_opcodes(opcodes(blocks), 2);
    if (groups.empty()) return {};
    std::string out;
    out += "--- a/";
    out += label;
    out += "\n+++ b/";
    out += label;
    out += "\n";
    for (const auto& group : groups) {
        out += "@@ -" + format_range(group.front().i1, group.back().i2) + " +" +
               format_range(group.front().j1, group.back().j2) + " @@\n";
        for (const auto& c : group) {
            if (c.tag == 'e') {
                for (size_t i = c.i1; i < c.i2; ++i) out += " " + a[i];
                continue;
            }
            if (c.tag == 'r' || c.tag == 'd')
                for (size_t i = c.i1; i < c.i2; ++i) out += "-" + a[i];
            if (c.tag == 'r' || c.tag == 'i')
                for (size_t j = c.j1; j < c.j2; ++j) out += "+" + b[j];
        }
    }
    return out;
}

namespace detail {

bool is_ws(char32_t c) { return common::is_space(c); }

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    auto uc = static_cast<UChar32>(c);
    if (U_GET_GC_MASK(uc) & U_GC_L_MASK) return true;
    return u_getIntPropertyValue(uc, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::vector<std::string> tokens(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    scan_tokens(*text, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

long long approx_tokens(std::string_view text) { return static_cast<long long>(common::cp_len(text) / 4) + 1; }

std::vector<MatchBlock> matching_blocks(const std::vector<int>& a, const std::vector<int>& b, bool popular_rule) {
    Matcher m(a, b, popular_rule);
    return m.blocks();
}

double gestalt_ratio(const std::vector<int>& a, const std::vector<int>& b) {
    size_t matches = 0;
    for (const auto& blk : matching_blocks(a, b, false)) matches += blk.size;
    const size_t length = a.size() + b.size();
    if (length == 0) return 1.0;
    return 2.0 * static_cast<double>(matches) / static_cast<double>(length);
}

size_t subsequence_length(const std::vector<int>& a, const std::vector<int>& b) {
    int top = -1;
    for (int t : a) top = std::max(top, t);
    for (int t : b) top = std::max(top, t);
    SubsequenceBound bound(static_cast<size_t>(top + 1));
    bound.set(a);
    return bound.lcs(b);
}

std::vector<RenamePair> pair_renames(const IdSet& deleted, const IdSet& added, const ComponentGraph& old_graph,
                                     const ComponentGraph& new_graph, double tau_ren) {
    std::vector<RenamePair> pairs;
    if (deleted.empty() || added.empty()) return pairs;
    for (const auto& id : added)
        if (!new_graph.contains(id)) throw common::KeyError(common::repr(id));
    for (const auto& id : deleted)
        if (!old_graph.contains(id)) throw common::KeyError(common::repr(id));
    // A similarity never exceeds 1.0 (and nothing compares to NaN).
    if (!(tau_ren <= 1.0)) return pairs;
    const double bound = 0.9 * tau_ren;

    Interner interner;
    struct Side {
        std::vector<Body> olds, news;
    };
    std::map<TypeKey, Side> by_type;
    for (const auto& id : added) {
        const Node& n = new_graph.at(id);
        Body b = make_body(id, n, interner);
        if (b.length == 0) continue;
        by_type[type_key(n)].news.push_back(std::move(b));
    }
    if (by_type.empty()) return pairs;
    for (const auto& id : deleted) {
        const Node& o = old_graph.at(id);
        auto it = by_type.find(type_key(o));
        if (it == by_type.end()) continue;
        Body b = make_body(id, o, interner);
        if (b.length == 0) continue;
        it->second.olds.push_back(std::move(b));
    }

    // Identical token lists have the similarity 1.0 and sort before every
    // other candidate: pair them first, greatest old id first, each taking
    // the greatest free new id that passes the length test.
    std::vector<RenamePair> exact;
    struct Candidate {
        double sim;
        const std::string* old_id;
        const std::string* new_id;
    };
    std::vector<Candidate> candidates;
    SubsequenceBound subsequence(interner.size());
    for (auto& [type, side] : by_type) {
        if (side.olds.empty() || side.news.empty()) continue;
        std::vector<char> used_old(side.olds.size(), 0), used_new(side.news.size(), 0);
        std::unordered_map<std::vector<int>, std::vector<size_t>, VecHash> news_by_tokens;
        for (size_t k = 0; k < side.news.size(); ++k) news_by_tokens[side.news[k].tokens].push_back(k);
        for (auto& [toks, list] : news_by_tokens)
            std::sort(list.begin(), list.end(),
                      [&](size_t x, size_t y) { return *side.news[x].id > *side.news[y].id; });
        std::vector<size_t> old_order(side.olds.size());
        for (size_t k = 0; k < old_order.size(); ++k) old_order[k] = k;
        std::sort(old_order.begin(), old_order.end(),
                  [&](size_t x, size_t y) { return *side.olds[x].id > *side.olds[y].id; });
        for (size_t k : old_order) {
            auto it = news_by_tokens.find(side.olds[k].tokens);
            if (it == news_by_tokens.end()) continue;
            for (size_t nk : it->second) {
                if (used_new[nk] || !length_ok(side.olds[k].length, side.news[nk].length, bound)) continue;
                used_new[nk] = 1;
                used_old[k] = 1;
                exact.emplace_back(*side.olds[k].id, *side.news[nk].id, 1.0);
                break;
            }
        }

        // The rest: free ids only, cheapest tests first. The matched tokens
        // are at most the shorter length, the shared tokens and the longest
        // common subsequence; `subsequence`, when given, is set to `o`.
        auto consider = [&](const Body& o, const Body& n, SubsequenceBound* subsequence) {
            if (!length_ok(o.length, n.length, bound)) return;
            const double total = static_cast<double>(o.tokens.size() + n.tokens.size());
            const double shorter = static_cast<double>(std::min(o.tokens.size(), n.tokens.size()));
            if (2.0 * shorter / total < tau_ren) return;
            if (2.0 * static_cast<double>(multiset_overlap(o.sorted, n.sorted)) / total < tau_ren) return;
            if (subsequence && 2.0 * static_cast<double>(subsequence->lcs(n.tokens)) / total < tau_ren) return;
            double sim = gestalt_ratio(o.tokens, n.tokens);
            if (sim >= tau_ren) candidates.push_back({sim, o.id, n.id});
        };
        std::vector<size_t> free_olds, free_news;
        for (size_t k = 0; k < side.olds.size(); ++k)
            if (!used_old[k]) free_olds.push_back(k);
        for (size_t k = 0; k < side.news.size(); ++k)
            if (!used_new[k]) free_news.push_back(k);
        if (free_olds.empty() || free_news.empty()) continue;
        if (!(tau_ren > 0)) {
            // Every pair with bodies is a candidate.
            for (size_t k : free_olds)
                for (size_t nk : free_news) consider(side.olds[k], side.news[nk], nullptr);
            continue;
        }
        // Only pairs that share a token occurrence can reach tau_ren > 0, and
        // more than that: the matched tokens M satisfy 2M >= tau (la + lb) and
        // M <= min(la, lb), so M >= tau la / (2 - tau) for each side's length
        // la. With every body's token occurrences (k-th "x" as its own
        // element) put in one global order, rarest token first, two bodies
        // sharing at least t elements share one among the first len - t + 1
        // of each side. Candidates come from an index of those prefixes; at
        // the first shared element (place i of x, j of y) nothing before it is
        // shared, so at most 1 + min(la - i - 1, lb - j - 1) are.
        std::unordered_map<int, uint32_t> freq;
        for (size_t k : free_olds)
            for (int t : side.olds[k].sorted) ++freq[t];
        for (size_t k : free_news)
            for (int t : side.news[k].sorted) ++freq[t];
        auto prefix = [&](const Body& b) {
            std::vector<std::pair<uint32_t, uint64_t>> elems;  // (frequency, token << 32 | occurrence)
            elems.reserve(b.sorted.size());
            uint32_t occurrence = 0;
            for (size_t i = 0; i < b.sorted.size(); ++i) {
                occurrence = (i > 0 && b.sorted[i] == b.sorted[i - 1]) ? occurrence + 1 : 0;
                const auto t = static_cast<uint32_t>(b.sorted[i]);
                elems.emplace_back(freq[b.sorted[i]], (static_cast<uint64_t>(t) << 32) | occurrence);
            }
            std::sort(elems.begin(), elems.end());
            const double least = tau_ren * static_cast<double>(b.tokens.size()) / (2.0 - tau_ren);
            // One below the bound, against rounding in the similarity.
            size_t shared = static_cast<size_t>(std::ceil(least));
            shared = shared > 1 ? shared - 1 : 1;
            elems.resize(b.tokens.size() - std::min(shared, b.tokens.size()) + 1);
            return elems;
        };
        // Element -> (free new, its place in that body's order).
        std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> postings;
        for (size_t w = 0; w < free_news.size(); ++w) {
            const auto elems = prefix(side.news[free_news[w]]);
            for (size_t j = 0; j < elems.size(); ++j)
                postings[elems[j].second].emplace_back(static_cast<uint32_t>(w), static_cast<uint32_t>(j));
        }
        std::vector<size_t> seen(free_news.size(), 0);
        size_t stamp = 0;
        for (size_t k : free_olds) {
            ++stamp;
            const Body& o = side.olds[k];
            bool subsequence_set = false;
            const size_t la = o.tokens.size();
            const auto elems = prefix(o);
            for (size_t i = 0; i < elems.size(); ++i) {
                auto it = postings.find(elems[i].second);
                if (it == postings.end()) continue;
                for (const auto& [w, j] : it->second) {
                    if (seen[w] == stamp) continue;
                    seen[w] = stamp;
                    const Body& n = side.news[free_news[w]];
                    const size_t lb = n.tokens.size();
                    // Matched tokens needed, one below the bound against rounding.
                    const double least = tau_ren * static_cast<double>(la + lb) / 2.0;
                    const size_t need = static_cast<size_t>(std::ceil(least));
                    const size_t most = 1 + std::min(la - i - 1, lb - j - 1);
                    if (most + 1 < need) continue;
                    if (!subsequence_set) {
                        subsequence.set(o.tokens);
                        subsequence_set = true;
                    }
                    consider(o, n, &subsequence);
                }
            }
        }
    }
    std::sort(exact.begin(), exact.end(),
              [](const RenamePair& x, const RenamePair& y) { return std::get<0>(x) > std::get<0>(y); });
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
        if (x.sim != y.sim) return x.sim > y.sim;
        if (*x.old_id != *y.old_id) return *x.old_id > *y.old_id;
        return *x.new_id > *y.new_id;
    });
    pairs = std::move(exact);
    std::unordered_set<std::string_view> used_old, used_new;
    for (const auto& c : candidates) {
        if (used_old.count(*c.old_id) || used_new.count(*c.new_id)) continue;
        used_old.insert(*c.old_id);
        used_new.insert(*c.new_id);
        pairs.emplace_back(*c.old_id, *c.new_id, c.sim);
    }
    return pairs;
}

std::string safe_text(std::string_view text) {
    if (common::valid_utf8(text)) return std::string(text);
    return common::sanitize_utf8(text);
}

ordered_json safe_json(const ordered_json& value) {
    if (value.is_string()) return safe_text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& v : value) out.push_back(safe_json(v));
        return out;
    }
    if (value.is_object()) {
        ordered_json out = ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[safe_text(it.key())] = safe_json(it.value());
        return out;
    }
    return value;
}

std::string counts_repr(const common::OrderedMap<std::string, size_t>& counts) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : counts) {
        if (!first) out += ", ";
        first = false;
        out += common::repr(k) + ": " + std::to_string(v);
    }
    return out + "}";
}

}  // namespace detail

// ---- graph diff -------------------------------------------------------------------

EdgeShift diff_graphs(const ComponentGraph& old_graph, const ComponentGraph& new_graph,
                      const std::optional<UpdateOptions>& opts_in) {
    const UpdateOptions opts = opts_in.value_or(UpdateOptions{});
    EdgeShift out;
    std::vector<const std::string*> both;
    for (const auto& [id, node] : new_graph) {
        if (old_graph.contains(id))
            both.push_back(&id);
        else
            out.added.insert(id);
    }
    for (const auto& [id, node] : old_graph)
        if (!new_graph.contains(id)) out.deleted.insert(id);
    std::sort(both.begin(), both.end(), [](const std::string* x, const std::string* y) { return *x < *y; });

    auto bounded_diff = [&](const Node* o, const Node* n, const std::string& label) {
        return truncate_to_tokens(unified_body_diff(o, n, label), opts.max_diff_tokens);
    };
    auto hashes_differ = [](const Node& o, const Node& n) {
        // Identical sources have identical digests.
        if (o.source_code == n.source_code) return false;
        return body_hash(o) != body_hash(n);
    };

    for (const std::string* idp : both) {
        const std::string& id = *idp;
        const Node& o = old_graph.at(id);
        const Node& n = new_graph.at(id);
        const bool sig_changed = signatures_differ(o, n);
        const bool hash_changed = hashes_differ(o, n);
        std::vector<std::string> od, nd;
        bool edges_changed = false;
        if (o.depends_on != n.depends_on) {
            od = dep_set(o);
            nd = dep_set(n);
            edges_changed = od != nd;
        }
        if (!sig_changed && !hash_changed && !edges_changed) continue;
        ChangeRecord rec;
        rec.component_id = id;
        if (sig_changed) {
            rec.change_class = CLASS_IFACE;
            out.interface.insert(id);
        } else if (hash_changed) {
            rec.change_class = CLASS_BODY;
            out.body.insert(id);
        } else {
            rec.change_class = CLASS_EDGE;
            out.edge.insert(id);
        }
        rec.old_id = id;
        rec.new_id = id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.old_signature = signature(o);
        rec.new_signature = signature(n);
        rec.signature_changed = sig_changed;
        if (edges_changed) {
            std::set_difference(nd.begin(), nd.end(), od.begin(), od.end(), std::back_inserter(rec.edges_added));
            std::set_difference(od.begin(), od.end(), nd.begin(), nd.end(), std::back_inserter(rec.edges_removed));
        }
        if (hash_changed) rec.diff = bounded_diff(&o, &n, id);
        out.records.insert_or_assign(id, std::move(rec));
    }

    for (const auto& [old_id, new_id, sim] : detail::pair_renames(out.deleted, out.added, old_graph, new_graph, opts.tau_ren)) {
        out.deleted.erase(old_id);
        out.added.erase(new_id);
        out.renamed.insert_or_assign(old_id, new_id);
        const Node& o = old_graph.at(old_id);
        const Node& n = new_graph.at(new_id);
        const bool sig_changed = signatures_differ(o, n);
        ChangeRecord rec;
        rec.component_id = new_id;
        rec.change_class = CLASS_RENAMED;
        rec.old_id = old_id;
        rec.new_id = new_id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.old_signature = signature(o);
        rec.new_signature = signature(n);
        rec.similarity = common::round_half_even(sim, 4);
        rec.signature_changed = sig_changed;
        if (hashes_differ(o, n)) rec.diff = bounded_diff(&o, &n, new_id);
        out.records.insert_or_assign(new_id, std::move(rec));
        if (sig_changed) out.interface.insert(new_id);
    }

    for (const auto& id : out.added) {
        const Node& n = new_graph.at(id);
        ChangeRecord rec;
        rec.component_id = id;
        rec.change_class = CLASS_ADDED;
        rec.new_id = id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.new_signature = signature(n);
        rec.diff = bounded_diff(nullptr, &n, id);
        out.records.insert_or_assign(id, std::move(rec));
    }
    for (const auto& id : out.deleted) {
        const Node& o = old_graph.at(id);
        ChangeRecord rec;
        rec.component_id = id;
        rec.change_class = CLASS_DELETED;
        rec.old_id = id;
        rec.relative_path = o.relative_path;
        rec.component_type = o.component_type;
        rec.old_signature = signature(o);
        rec.diff = bounded_diff(&o, nullptr, id);
        out.records.insert_or_assign(id, std::move(rec));
    }
    logger->info("Graph diff: {}", detail::counts_repr(out.counts()));
    return out;
}

}  // namespace lorewick::updater::edgeshift
