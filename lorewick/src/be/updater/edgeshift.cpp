#include "lorewick/src/be/updater/edgeshift.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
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

ordered_json list_or_empty(const std::optional<graph::JsonText>& v) {
    if (!v) return empty_array();
    ordered_json list = v->value();
    return list.is_array() ? list : empty_array();
}

// The signatures of the nodes of one diff. Most nodes share a few list
// texts, so each distinct text is parsed once.
class Signatures {
public:
    Signature of(const Node& node) {
        Signature out = Signature::object();
        out.get_ref<Signature::object_t&>().reserve(3);
        out["name"] = node.name ? ordered_json(*node.name) : ordered_json(nullptr);
        out["parameters"] = list(node.parameters);
        out["base_classes"] = list(node.base_classes);
        return out;
    }

    bool differ(const Node& o, const Node& n) {
        return o.name != n.name || !same_list(o.parameters, n.parameters) || !same_list(o.base_classes, n.base_classes);
    }

private:
    // The list a member holds; an absent member, or one that is not a list,
    // holds none.
    const ordered_json& list(const std::optional<graph::JsonText>& v) {
        if (!v) return empty_array();
        auto [it, fresh] = lists_.try_emplace(v->text());
        if (fresh) it->second = list_or_empty(v);
        return it->second;
    }
    // Equal texts hold equal lists; other texts are compared as values.
    bool same_list(const std::optional<graph::JsonText>& a, const std::optional<graph::JsonText>& b) {
        if (a && b && a->text() == b->text()) return true;
        return list(a) == list(b);
    }

    std::unordered_map<std::string_view, ordered_json> lists_;
};

// A node's dependencies, sorted, each once.
std::vector<std::string_view> dep_set(const Node& node) {
    std::vector<std::string_view> out;
    if (!node.depends_on) return out;
    out.assign(node.depends_on->begin(), node.depends_on->end());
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

// What a character is to the token and whitespace walks.
enum class CharClass : uint8_t { other, space, word };

constexpr std::array<CharClass, 128> ascii_classes() {
    std::array<CharClass, 128> out{};
    for (char32_t c = 0; c < 128; ++c) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        const bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
        out[c] = word ? CharClass::word : space ? CharClass::space : CharClass::other;
    }
    return out;
}

CharClass class_of(char32_t c) {
    static constexpr std::array<CharClass, 128> ascii = ascii_classes();
    if (c < 0x80) return ascii[c];
    if (detail::is_ws(c)) return CharClass::space;
    return detail::is_word_char(c) ? CharClass::word : CharClass::other;
}

// The text stripped, every run of whitespace written as one blank.
std::string normalized(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for_each_cp(text, [&](char32_t c, size_t at, size_t end) {
        if (class_of(c) == CharClass::space) {
            pending = true;
            return;
        }
        if (pending && !out.empty()) out.push_back(' ');
        pending = false;
        out.append(text.substr(at, end - at));
    });
    return out;
}

// One walk over a body: calls `fn` with each token (a run of word
// characters, or one character that is neither a word character nor
// whitespace) and returns the length in characters of the normalised body.
template <typename Fn>
size_t scan_body(std::string_view text, Fn fn) {
    constexpr size_t none = std::string_view::npos;
    size_t word_start = none, count = 0;
    bool pending = false, any = false;
    for_each_cp(text, [&](char32_t c, size_t at, size_t end) {
        const CharClass cls = class_of(c);
        if (cls != CharClass::word && word_start != none) {
            fn(text.substr(word_start, at - word_start));
            word_start = none;
        }
        if (cls == CharClass::space) {
            pending = true;
            return;
        }
        count += (pending && any) ? 2 : 1;
        pending = false;
        any = true;
        if (cls == CharClass::word) {
            if (word_start == none) word_start = at;
            return;
        }
        fn(text.substr(at, end - at));
    });
    if (word_start != none) fn(text.substr(word_start));
    return count;
}

// ---- sequence matching ------------------------------------------------------

class Matcher {
public:
    Matcher(std::span<const int> a, std::span<const int> b, bool popular_rule) : a_(a), b_(b) {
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
    std::span<const int> a_;
    std::span<const int> b_;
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
    std::span<const int> tokens; // interned, in text order (held by a TokenStore)
    uint64_t tokens_hash = 0;    // of the token list, made while scanning
    std::vector<int> sorted;     // the same, sorted (multiset), once sort_tokens filled it
};

// Tokens are short: a multiply-and-fold hash of 8-byte words serves them
// better than the general one.
uint64_t token_hash(std::string_view s) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

// Token -> its number, in order of first sight. The tokens are views of the
// texts tokenised, which outlive the interner. An open table of (hash,
// view, number) slots: a lookup among a million tokens costs one or two
// cache misses rather than a node chase.
class Interner {
public:
    Interner() { single_.fill(-1); }

    int id(std::string_view token) {
        // One-byte tokens (mostly punctuation) are half of all tokens: a
        // direct table serves them.
        if (token.size() == 1) {
            int& number = single_[static_cast<unsigned char>(token[0])];
            if (number < 0) number = static_cast<int>(count_++);
            return number;
        }
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const uint64_t h = token_hash(token);
        // Most tokens are at most eight bytes: their first eight bytes,
        // kept in the slot, compare them without a call or a read of the
        // stored text.
        const uint64_t head = head_of(token);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.data) {
                s = {h, head, token.data(), static_cast<uint32_t>(token.size()), static_cast<int>(count_++)};
                return s.number;
            }
            if (s.hash == h && s.head == head && s.size == token.size() &&
                (token.size() <= 8 || std::memcmp(s.data + 8, token.data() + 8, token.size() - 8) == 0))
                return s.number;
        }
    }
    size_t size() const { return count_; }

private:
    struct Slot {
        uint64_t hash = 0;
        uint64_t head = 0;           // the first eight bytes, zero-padded
        const char* data = nullptr;  // null: a free slot
        uint32_t size = 0;
        int number = 0;
    };
    static uint64_t head_of(std::string_view token) {
        uint64_t out = 0;
        std::memcpy(&out, token.data(), std::min<size_t>(token.size(), 8));
        return out;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        // A large table is fresh memory touched all over: in huge pages its
        // page faults are few.
        common::memory::reserve_huge(slots_, old.empty() ? 1024 : old.size() * 2);
        slots_.resize(slots_.capacity());
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.data) continue;
            size_t i = s.hash & mask;
            while (slots_[i].data) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::array<int, 256> single_;
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// The token lists of one rename search, end to end in one buffer reserved
// once for all of them: the lists never move, and the buffer's memory
// (touched once, in order) comes in huge pages rather than as many small
// allocations.
class TokenStore {
public:
    // Every token holds at least one byte of its text, so `most_bytes`, the
    // bytes of all the texts to be stored, bounds the tokens. Called once,
    // before the first push.
    void reserve(size_t most_bytes) { common::memory::reserve_huge(items_, most_bytes); }

    // The tokens appended since `from` (a size() taken before appending).
    std::span<const int> since(size_t from) const { return {items_.data() + from, items_.size() - from}; }
    size_t size() const { return items_.size(); }
    void push(int token) { items_.push_back(token); }

private:
    std::vector<int> items_;
};

Body make_body(const std::string& id, const Node& node, Interner& interner, TokenStore& store) {
    Body b;
    b.id = &id;
    if (!node.source_code) return b;
    const size_t from = store.size();
    b.length = scan_body(*node.source_code, [&](std::string_view t) {
        const int number = interner.id(t);
        store.push(number);
        b.tokens_hash = (b.tokens_hash ^ static_cast<uint64_t>(number)) * 0x100000001B3ull;
    });
    b.tokens = store.since(from);
    return b;
}

// Fills a body's sorted tokens, which only the search for alike bodies
// needs.
void sort_tokens(Body& b) {
    if (b.sorted.size() == b.tokens.size()) return;
    b.sorted.assign(b.tokens.begin(), b.tokens.end());
    std::sort(b.sorted.begin(), b.sorted.end());
}

// Longest common subsequence of one fixed sequence and others, by
// bit-parallel dynamic programming (one bit per item of the fixed sequence).
// The tokens the gestalt ratio matches form a common subsequence, so this
// bounds them from above.
class SubsequenceBound {
public:
    // Items are ids in [0, alphabet).
    explicit SubsequenceBound(size_t alphabet) : slot_(alphabet, -1) {}

    void set(std::span<const int> a) {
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

    size_t lcs(std::span<const int> b) {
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

size_t multiset_overlap(std::span<const int> x, std::span<const int> y) {
    // A merge without branches on the items: which side steps is data.
    size_t i = 0, j = 0, n = 0;
    while (i < x.size() && j < y.size()) {
        const int a = x[i], b = y[j];
        n += a == b;
        i += a <= b;
        j += b <= a;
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
    std::string_view value;
    bool operator<(const TypeKey& o) const { return std::tie(has, value) < std::tie(o.has, o.value); }
};

TypeKey type_key(const Node& n) { return {n.component_type.has_value(), graph::text_or_empty(n.component_type)}; }


// ---- rename pairing: the phases --------------------------------------------------

// Deleted and added components of one component type that have a body.
struct TypeGroup {
    std::vector<Body> olds, news;
    std::vector<char> used_old, used_new;
};

// Similarity as the Part computes it: 2M / (la + lb) over the matched tokens.
double similarity_of(size_t matched, size_t total) {
    return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

// The node of an id the caller named; raises common::KeyError when the
// graph has none.
const Node& node_of(const ComponentGraph& graph, const std::string& id) {
    const Node* node = graph.find(id);
    if (!node) throw common::KeyError(common::repr(id));
    return *node;
}

// Groups the bodies by component type. Only types with added bodies keep
// their deleted ones; a component without a body never pairs. Raises
// common::KeyError for an id missing from its graph, the added ones looked
// at first.
std::map<TypeKey, TypeGroup> bodies_by_type(const IdSet& deleted, const IdSet& added, const ComponentGraph& old_graph,
                                            const ComponentGraph& new_graph, Interner& interner, TokenStore& store) {
    std::vector<const Node*> added_nodes, deleted_nodes;
    added_nodes.reserve(added.size());
    deleted_nodes.reserve(deleted.size());
    size_t text_bytes = 0;
    for (const auto& id : added) {
        added_nodes.push_back(&node_of(new_graph, id));
        text_bytes += graph::text_or_empty(added_nodes.back()->source_code).size();
    }
    for (const auto& id : deleted) {
        deleted_nodes.push_back(&node_of(old_graph, id));
        text_bytes += graph::text_or_empty(deleted_nodes.back()->source_code).size();
    }
    store.reserve(text_bytes);

    std::map<TypeKey, TypeGroup> by_type;
    // An added body by its source text: a deleted body with the same text
    // (a component moved unchanged) shares its tokens instead of scanning
    // the text again. The second scan would intern no new token, so the
    // numbering is the same either way.
    std::unordered_map<std::string_view, std::pair<const std::vector<Body>*, size_t>> added_by_text;
    added_by_text.reserve(added.size());
    size_t at = 0;
    for (const auto& id : added) {
        const Node& n = *added_nodes[at++];
        Body b = make_body(id, n, interner, store);
        if (b.length == 0) continue;
        std::vector<Body>& news = by_type[type_key(n)].news;
        added_by_text.try_emplace(std::string_view(*n.source_code), &news, news.size());
        news.push_back(std::move(b));
    }
    at = 0;
    for (const auto& id : deleted) {
        const Node& o = *deleted_nodes[at++];
        auto it = by_type.find(type_key(o));
        if (it == by_type.end()) continue;
        Body b;
        auto same = o.source_code ? added_by_text.find(std::string_view(*o.source_code)) : added_by_text.end();
        if (same != added_by_text.end()) {
            const Body& twin = (*same->second.first)[same->second.second];
            b.id = &id;
            b.length = twin.length;
            b.tokens = twin.tokens;
            b.tokens_hash = twin.tokens_hash;
        } else {
            b = make_body(id, o, interner, store);
        }
        if (b.length == 0) continue;
        it->second.olds.push_back(std::move(b));
    }
    for (auto& [type, g] : by_type) {
        g.used_old.assign(g.olds.size(), 0);
        g.used_new.assign(g.news.size(), 0);
    }
    return by_type;
}

// Identical token lists have the similarity 1.0 and sort before every other
// candidate: pair them first, greatest old id first, each taking the
// greatest free new id that passes the length test.
void pair_identical_bodies(TypeGroup& g, double length_bound, std::vector<RenamePair>& exact) {
    // The added bodies in classes of equal token lists, each class greatest
    // id first (both lists of bodies are in ascending id order). Built as
    // flat arrays rather than a table of lists: with many moved components
    // there are as many classes as bodies, and a node and a list apiece cost
    // more in fresh memory than the search does.
    struct Keyed {
        uint64_t hash;
        uint32_t k;
    };
    std::vector<Keyed> order;
    order.reserve(g.news.size());
    for (size_t k = 0; k < g.news.size(); ++k) order.push_back({g.news[k].tokens_hash, static_cast<uint32_t>(k)});
    std::sort(order.begin(), order.end(),
              [](const Keyed& x, const Keyed& y) { return x.hash != y.hash ? x.hash < y.hash : x.k > y.k; });
    auto same_tokens = [](const Body& x, const Body& y) { return std::ranges::equal(x.tokens, y.tokens); };
    // Within a run of equal hashes the classes are made contiguous, each
    // keeping its order; `class_end[p]` is the end of the class at place p
    // (set at the class's first place), `first_free[p]` the first of its
    // places that may still be free: the places before it were taken, so
    // many alike bodies cost no rescans.
    std::vector<uint32_t> class_end(order.size()), first_free(order.size());
    for (size_t run = 0; run < order.size();) {
        size_t run_end = run + 1;
        while (run_end < order.size() && order[run_end].hash == order[run].hash) ++run_end;
        for (size_t p = run; p < run_end;) {
            const Body& first = g.news[order[p].k];
            auto rest = std::stable_partition(order.begin() + static_cast<ptrdiff_t>(p) + 1,
                                              order.begin() + static_cast<ptrdiff_t>(run_end),
                                              [&](const Keyed& x) { return same_tokens(g.news[x.k], first); });
            class_end[p] = static_cast<uint32_t>(rest - order.begin());
            first_free[p] = static_cast<uint32_t>(p);
            p = class_end[p];
        }
        run = run_end;
    }
    for (size_t k = g.olds.size(); k-- > 0;) {
        const Body& o = g.olds[k];
        auto run = std::lower_bound(order.begin(), order.end(), o.tokens_hash,
                                    [](const Keyed& x, uint64_t h) { return x.hash < h; });
        size_t p = static_cast<size_t>(run - order.begin());
        while (p < order.size() && order[p].hash == o.tokens_hash && !same_tokens(g.news[order[p].k], o))
            p = class_end[p];
        if (p == order.size() || order[p].hash != o.tokens_hash) continue;
        uint32_t& start = first_free[p];
        while (start < class_end[p] && g.used_new[order[start].k]) ++start;
        for (size_t at = start; at < class_end[p]; ++at) {
            const size_t nk = order[at].k;
            if (g.used_new[nk] || !length_ok(o.length, g.news[nk].length, length_bound)) continue;
            g.used_new[nk] = 1;
            g.used_old[k] = 1;
            exact.emplace_back(*o.id, *g.news[nk].id, 1.0);
            break;
        }
    }
}

// A set of numbers, as an open table. The greatest number of the type
// marks a free slot and is never stored.
template <typename Number>
class NumberSet {
public:
    // True when `n` was not in the set.
    bool insert(Number n) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Number& slot = slots_[place(n)];
        if (slot == n) return false;
        slot = n;
        ++count_;
        return true;
    }
    bool contains(Number n) const { return !slots_.empty() && slots_[place(n)] == n; }

private:
    static constexpr Number kFree = std::numeric_limits<Number>::max();
    // The slot holding `n`, else the free slot where it would go.
    size_t place(Number n) const {
        const size_t mask = slots_.size() - 1;
        for (size_t i = static_cast<size_t>((n * 0x9E3779B97F4A7C15ull) >> 32) & mask;; i = (i + 1) & mask)
            if (slots_[i] == n || slots_[i] == kFree) return i;
    }
    void grow() {
        std::vector<Number> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, kFree);
        count_ = 0;
        for (Number n : old)
            if (n != kFree) insert(n);
    }
    std::vector<Number> slots_;
    size_t count_ = 0;
};

// The added bodies a walk has met: one bit per added body while all the
// walks' bits together stay small (a few cache lines per walk, as in the
// usual update), else an open table.
class MetSet {
public:
    static constexpr size_t kDenseLimitBits = size_t{1} << 29;  // 64 MB for all walks

    MetSet() = default;
    MetSet(size_t universe, bool dense) {
        if (dense) bits_.assign((universe + 63) / 64, 0);
        dense_ = dense;
    }
    // True when `n` was not in the set.
    bool insert(uint32_t n) {
        if (!dense_) return sparse_.insert(n);
        uint64_t& word = bits_[n / 64];
        const uint64_t bit = uint64_t{1} << (n % 64);
        if (word & bit) return false;
        word |= bit;
        return true;
    }

private:
    bool dense_ = false;
    std::vector<uint64_t> bits_;
    NumberSet<uint32_t> sparse_;
};

// A pair that passed every test, as the greedy pass sees it.
struct Candidate {
    double sim;
    const std::string* old_id;
    const std::string* new_id;
};

bool before(const Candidate& x, const Candidate& y) {
    if (x.sim != y.sim) return x.sim > y.sim;
    if (*x.old_id != *y.old_id) return *x.old_id > *y.old_id;
    return *x.new_id > *y.new_id;
}

// With a threshold of 0 or below every pair with bodies is a candidate.
void pair_every_body(TypeGroup& g, double tau_ren, double length_bound, std::vector<Candidate>& accepted) {
    std::vector<Candidate> candidates;
    for (size_t k = 0; k < g.olds.size(); ++k) {
        if (g.used_old[k]) continue;
        for (size_t nk = 0; nk < g.news.size(); ++nk) {
            if (g.used_new[nk]) continue;
            const Body& o = g.olds[k];
            const Body& n = g.news[nk];
            if (!length_ok(o.length, n.length, length_bound)) continue;
            const double sim = detail::gestalt_ratio(o.tokens, n.tokens);
            if (sim >= tau_ren) candidates.push_back({sim, o.id, n.id});
        }
    }
    std::sort(candidates.begin(), candidates.end(), before);
    std::unordered_set<std::string_view> used_old, used_new;
    for (const auto& c : candidates) {
        if (used_old.count(*c.old_id) || used_new.count(*c.new_id)) continue;
        used_old.insert(*c.old_id);
        used_new.insert(*c.new_id);
        accepted.push_back(c);
    }
}

// The search for alike bodies (threshold above 0), one type at a time.
//
// Only pairs that share a token occurrence can reach the threshold, and more
// than that: the matched tokens M satisfy 2M >= tau (la + lb) and
// M <= min(la, lb), so M >= tau la / (2 - tau) for each side's length la.
// With every body's token occurrences (k-th "x" as its own element) put in
// one global order, rarest token first, two bodies sharing at least t
// elements share one among the first len - t + 1 of each side (its
// prefix). Candidates come from an index of the added bodies' prefixes; at
// the first shared element (place i of x, j of y) nothing before it is
// shared, so at most 1 + min(la - i - 1, lb - j - 1) are.
//
// The greedy pass wants the best candidate whose ids are both free, again
// and again. Each deleted body walks its prefix lazily, rarest element
// first: a body not met before place i shares only elements from place i
// on, and only those some added body holds, p of them, so its similarity is
// at most 2p / (la + p). Once the best candidate found beats that bound it
// is the deleted body's best, and the greedy pass may take it; the walk goes
// on only when its candidates are taken by others. Bodies told apart by a
// few rare tokens (the usual rename) thus never look at the many bodies
// that share only common ones. A walk that meets more than its budget of
// bodies stops where it is: with that many near-equal candidates, the
// pairing chooses among the ones found, rarest shared tokens first.
class AlikeSearch {
public:
    static constexpr size_t VISIT_BUDGET = 4096;  // added bodies met per deleted body
    static constexpr size_t SCORE_BUDGET = 256;   // similarities computed per deleted body

    // Token numbers are below `alphabet`.
    AlikeSearch(TypeGroup& g, double tau_ren, double length_bound, SubsequenceBound& subsequence, size_t alphabet)
        : g_(g), tau_(tau_ren), length_bound_(length_bound), subsequence_(subsequence), freq_(alphabet, 0) {}

    void run(std::vector<Candidate>& accepted) {
        index_added_prefixes();
        start_walks();
        choose_greedily(accepted);
    }

private:
    using Element = std::pair<uint32_t, uint64_t>;  // (frequency, token << 32 | occurrence)
    // An element in the prefix of a free added body: the body (an index into
    // free_news_) and the element's place in it.
    struct Posting {
        uint64_t element;
        uint32_t added;
        uint32_t place;
    };
    struct Found {
        double sim;
        uint32_t added;  // index into the free added bodies
    };
    struct Walk {
        size_t old;                        // index into g_.olds
        // Only the prefix is walked: its elements, rarest first, and for each
        // place i of it (and the place after it) the elements from place i on
        // that some added body holds.
        std::vector<uint64_t> elements;
        std::vector<uint32_t> held_after;
        size_t prefix = 0;                 // places that can hold a first shared element
        size_t next = 0;                   // next place to look at
        size_t visits = 0, scores = 0;    // added bodies met, similarities computed
        std::vector<Found> found;          // a heap, best on top
        // The added bodies met at earlier places. Both sides' elements are
        // in the one global order, so a body found again at place i shares
        // an element with the walk's places before i exactly when it was met
        // there: it is scored at its first shared element only.
        MetSet met;
        bool done = false;
    };
    // The best free candidate of a walk, or the bound of what it has not met.
    struct Head {
        double value;
        bool certain;  // a candidate, not a bound
        size_t walk;
        uint32_t added;
    };

    // Better first: higher value; at equal value a bound before a candidate
    // (it may hide an equal one with a greater id); then the order of the
    // candidates, greater ids first. The walks follow the deleted bodies and the free
    // added bodies are numbered in ascending id order, so their places
    // order them as their ids do, without comparing texts.
    bool head_before(const Head& x, const Head& y) const {
        if (x.value != y.value) return x.value > y.value;
        if (x.certain != y.certain) return !x.certain;
        if (x.walk != y.walk) return x.walk > y.walk;
        return x.added > y.added;
    }
    static bool found_before(const Found& x, const Found& y) {
        if (x.sim != y.sim) return x.sim > y.sim;
        return x.added > y.added;
    }
    const std::string* added_id(uint32_t w) const { return g_.news[free_news_[w]].id; }

    // The body's elements, rarest first, in a buffer the next call reuses.
    const std::vector<Element>& elements_of(const Body& b) {
        std::vector<Element>& elems = elements_scratch_;
        elems.clear();
        uint32_t occurrence = 0;
        for (size_t i = 0; i < b.sorted.size(); ++i) {
            occurrence = (i > 0 && b.sorted[i] == b.sorted[i - 1]) ? occurrence + 1 : 0;
            const auto t = static_cast<uint32_t>(b.sorted[i]);
            elems.emplace_back(freq_[static_cast<size_t>(b.sorted[i])], (static_cast<uint64_t>(t) << 32) | occurrence);
        }
        std::sort(elems.begin(), elems.end());
        return elems;
    }
    size_t prefix_length(const Body& b) const {
        const double least = tau_ * static_cast<double>(b.tokens.size()) / (2.0 - tau_);
        // One below the bound, against rounding in the similarity.
        size_t shared = static_cast<size_t>(std::ceil(least));
        shared = shared > 1 ? shared - 1 : 1;
        return b.tokens.size() - std::min(shared, b.tokens.size()) + 1;
    }

    void index_added_prefixes() {
        for (size_t k = 0; k < g_.olds.size(); ++k)
            if (!g_.used_old[k]) free_olds_.push_back(k);
        for (size_t k = 0; k < g_.news.size(); ++k)
            if (!g_.used_new[k]) free_news_.push_back(k);
        for (size_t k : free_olds_) {
            sort_tokens(g_.olds[k]);
            for (int t : g_.olds[k].sorted) ++freq_[static_cast<size_t>(t)];
        }
        for (size_t k : free_news_) {
            sort_tokens(g_.news[k]);
            for (int t : g_.news[k].sorted) ++freq_[static_cast<size_t>(t)];
        }
        // Greatest added id first, so that a walk cut short by its budget
        // has met the bodies that win ties: the free added bodies are in
        // ascending id order, so they are indexed from the last.
        for (size_t w = free_news_.size(); w-- > 0;) {
            const Body& n = g_.news[free_news_[w]];
            const auto& elems = elements_of(n);
            for (const auto& e : elems) held_.insert(e.second);
            const size_t prefix = prefix_length(n);
            for (size_t j = 0; j < prefix; ++j)
                postings_.push_back({elems[j].second, static_cast<uint32_t>(w), static_cast<uint32_t>(j)});
        }
        // One array ordered by element; each element's run keeps the order
        // above (greatest added id first).
        std::stable_sort(postings_.begin(), postings_.end(),
                         [](const Posting& x, const Posting& y) { return x.element < y.element; });
    }

    // The postings of an element, greatest added id first.
    std::span<const Posting> postings_of(uint64_t element) const {
        auto [from, to] = std::equal_range(postings_.begin(), postings_.end(), Posting{element, 0, 0},
                                           [](const Posting& x, const Posting& y) { return x.element < y.element; });
        return {from, to};
    }

    void start_walks() {
        walks_.reserve(free_olds_.size());
        const bool dense = free_olds_.size() * free_news_.size() <= MetSet::kDenseLimitBits;
        for (size_t k : free_olds_) {
            Walk walk;
            walk.old = k;
            walk.met = MetSet(free_news_.size(), dense);
            const auto& elems = elements_of(g_.olds[k]);
            walk.prefix = prefix_length(g_.olds[k]);
            walk.elements.reserve(walk.prefix);
            for (size_t i = 0; i < walk.prefix; ++i) walk.elements.push_back(elems[i].second);
            walk.held_after.resize(walk.prefix + 1);
            uint32_t held = 0;
            for (size_t i = elems.size(); i > 0; --i) {
                held += held_.contains(elems[i - 1].second) ? 1 : 0;
                if (i - 1 <= walk.prefix) walk.held_after[i - 1] = held;
            }
            if (walk.prefix == elems.size()) walk.held_after[walk.prefix] = 0;
            walks_.push_back(std::move(walk));
        }
    }

    // Upper bound of the similarity of the bodies a walk has not met.
    double unmet_bound(const Walk& walk) const {
        if (walk.done || walk.next >= walk.prefix) return -1.0;
        const size_t la = g_.olds[walk.old].tokens.size();
        const size_t p = walk.held_after[walk.next];
        return similarity_of(p, la + p);
    }

    // Scores the added bodies first met at the walk's next place.
    void step(Walk& walk) {
        const size_t i = walk.next++;
        // A walk that has met every added body finds nothing new on any list.
        if (walk.visits == free_news_.size()) return;
        const Body& o = g_.olds[walk.old];
        const size_t la = o.tokens.size();
        bool subsequence_set = false;
        for (const auto& [element, w, j] : postings_of(walk.elements[i])) {
            if (!walk.met.insert(w)) continue;
            if (++walk.visits > VISIT_BUDGET) {
                walk.done = true;
                return;
            }
            const size_t nk = free_news_[w];
            if (g_.used_new[nk]) continue;
            const Body& n = g_.news[nk];
            const size_t lb = n.tokens.size();
            // Matched tokens needed, one below the bound against rounding.
            const size_t need = static_cast<size_t>(std::ceil(tau_ * static_cast<double>(la + lb) / 2.0));
            const size_t most = 1 + std::min(la - i - 1, lb - j - 1);
            if (most + 1 < need) continue;
            // The cheapest tests first: the length test, then what the
            // matched tokens cannot exceed (the shorter body, the shared
            // tokens, the longest common subsequence).
            if (!length_ok(o.length, n.length, length_bound_)) continue;
            const size_t total = la + lb;
            if (similarity_of(std::min(la, lb), total) < tau_) continue;
            if (similarity_of(multiset_overlap(o.sorted, n.sorted), total) < tau_) continue;
            if (!subsequence_set) {
                subsequence_.set(o.tokens);
                subsequence_set = true;
            }
            if (similarity_of(subsequence_.lcs(n.tokens), total) < tau_) continue;
            if (++walk.scores > SCORE_BUDGET) {
                walk.done = true;
                return;
            }
            const double sim = detail::gestalt_ratio(o.tokens, n.tokens);
            if (sim < tau_) continue;
            walk.found.push_back({sim, w});
            std::push_heap(walk.found.begin(), walk.found.end(),
                           [](const Found& x, const Found& y) { return found_before(y, x); });
        }
    }

    // The walk's head: its best candidate with a free added body when that
    // beats everything unmet, else the bound of the unmet; none when the
    // walk has nothing left.
    std::optional<Head> head_of(size_t index) {
        Walk& walk = walks_[index];
        auto worse = [](const Found& x, const Found& y) { return found_before(y, x); };
        while (!walk.found.empty() && g_.used_new[free_news_[walk.found.front().added]]) {
            std::pop_heap(walk.found.begin(), walk.found.end(), worse);
            walk.found.pop_back();
        }
        const double bound = unmet_bound(walk);
        if (!walk.found.empty() && walk.found.front().sim > bound)
            return Head{walk.found.front().sim, true, index, walk.found.front().added};
        if (bound >= tau_) return Head{bound, false, index, 0};
        if (!walk.found.empty()) return Head{walk.found.front().sim, true, index, walk.found.front().added};
        return std::nullopt;
    }

    void choose_greedily(std::vector<Candidate>& accepted) {
        auto later = [&](const Head& x, const Head& y) { return head_before(y, x); };
        std::vector<Head> heads;
        for (size_t k = 0; k < walks_.size(); ++k)
            if (auto h = head_of(k)) heads.push_back(*h);
        std::make_heap(heads.begin(), heads.end(), later);
        while (!heads.empty()) {
            std::pop_heap(heads.begin(), heads.end(), later);
            Head top = heads.back();
            heads.pop_back();
            Walk& walk = walks_[top.walk];
            if (!top.certain) {
                step(walk);
            } else if (!g_.used_new[free_news_[top.added]]) {
                g_.used_new[free_news_[top.added]] = 1;
                g_.used_old[walk.old] = 1;
                accepted.push_back({top.value, g_.olds[walk.old].id, added_id(top.added)});
                walk = Walk{};  // its memory is not needed any more
                continue;
            }
            if (auto h = head_of(top.walk)) {
                heads.push_back(*h);
                std::push_heap(heads.begin(), heads.end(), later);
            }
        }
    }

    TypeGroup& g_;
    const double tau_;
    const double length_bound_;
    SubsequenceBound& subsequence_;
    std::vector<size_t> free_olds_, free_news_;
    std::vector<uint32_t> freq_;  // token number -> occurrences in the free bodies
    // Elements (token << 32 | occurrence) some free added body holds; token
    // numbers stay below 2^31, so none is the free mark.
    NumberSet<uint64_t> held_;
    std::vector<Posting> postings_;  // by element
    std::vector<Element> elements_scratch_;
    std::vector<Walk> walks_;
};

// The pairs in the order the greedy pass accepts them: identical bodies
// (similarity 1.0) by descending old id, then the others best first.
std::vector<RenamePair> in_acceptance_order(std::vector<RenamePair> exact, std::vector<Candidate> accepted) {
    // With one component type the pairs come in that order already.
    auto greater_old = [](const RenamePair& x, const RenamePair& y) { return std::get<0>(x) > std::get<0>(y); };
    if (!std::is_sorted(exact.begin(), exact.end(), greater_old)) std::sort(exact.begin(), exact.end(), greater_old);
    std::sort(accepted.begin(), accepted.end(), before);
    std::vector<RenamePair> pairs = std::move(exact);
    pairs.reserve(pairs.size() + accepted.size());
    for (const auto& c : accepted) pairs.emplace_back(*c.old_id, *c.new_id, c.sim);
    return pairs;
}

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

std::string normalize_body(const std::optional<graph::Text>& text) {
    if (!text) return {};
    return normalize_body(std::string_view(*text));
}

std::string normalize_body(std::string_view text) { return normalized(text); }

std::string body_hash(const Node& node) { return common::sha1_hex(normalize_body(node.source_code)); }

Signature signature(const Node& node) { return Signatures().of(node); }

double body_similarity(const std::optional<graph::Text>& a, const std::optional<graph::Text>& b) {
    Interner interner;
    std::vector<int> ta, tb;
    if (a) scan_body(*a, [&](std::string_view t) { ta.push_back(interner.id(t)); });
    if (b) scan_body(*b, [&](std::string_view t) { tb.push_back(interner.id(t)); });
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

bool same_body(const Node& a, const Node& b) {
    // Equal bytes normalise alike; only differing ones are normalised.
    if (a.source_code == b.source_code) return true;
    return normalize_body(a.source_code) == normalize_body(b.source_code);
}

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    auto uc = static_cast<UChar32>(c);
    if (U_GET_GC_MASK(uc) & U_GC_L_MASK) return true;
    return u_getIntPropertyValue(uc, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::vector<std::string> tokens(const std::optional<graph::Text>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    scan_body(*text, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

long long approx_tokens(std::string_view text) { return static_cast<long long>(common::cp_len(text) / 4) + 1; }

std::vector<MatchBlock> matching_blocks(std::span<const int> a, std::span<const int> b, bool popular_rule) {
    Matcher m(a, b, popular_rule);
    return m.blocks();
}

double gestalt_ratio(std::span<const int> a, std::span<const int> b) {
    size_t matches = 0;
    for (const auto& blk : matching_blocks(a, b, false)) matches += blk.size;
    const size_t length = a.size() + b.size();
    if (length == 0) return 1.0;
    return 2.0 * static_cast<double>(matches) / static_cast<double>(length);
}

size_t subsequence_length(std::span<const int> a, std::span<const int> b) {
    int top = -1;
    for (int t : a) top = std::max(top, t);
    for (int t : b) top = std::max(top, t);
    SubsequenceBound bound(static_cast<size_t>(top + 1));
    bound.set(a);
    return bound.lcs(b);
}

std::vector<RenamePair> pair_renames(const IdSet& deleted, const IdSet& added, const ComponentGraph& old_graph,
                                     const ComponentGraph& new_graph, double tau_ren) {
    if (deleted.empty() || added.empty()) return {};
    // A similarity never exceeds 1.0 (and nothing compares to NaN).
    if (!(tau_ren <= 1.0)) {
        for (const auto& id : added) node_of(new_graph, id);
        for (const auto& id : deleted) node_of(old_graph, id);
        return {};
    }
    const double length_bound = 0.9 * tau_ren;

    Interner interner;
    TokenStore store;
    std::map<TypeKey, TypeGroup> by_type = bodies_by_type(deleted, added, old_graph, new_graph, interner, store);
    std::vector<RenamePair> exact;
    std::vector<Candidate> accepted;
    SubsequenceBound subsequence(interner.size());
    for (auto& [type, group] : by_type) {
        if (group.olds.empty() || group.news.empty()) continue;
        pair_identical_bodies(group, length_bound, exact);
        if (tau_ren > 0)
            AlikeSearch(group, tau_ren, length_bound, subsequence, interner.size()).run(accepted);
        else
            pair_every_body(group, tau_ren, length_bound, accepted);
    }
    return in_acceptance_order(std::move(exact), std::move(accepted));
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

namespace {

// The unified diff of two bodies, cut to the option's token budget.
std::string bounded_diff(const Node* o, const Node* n, const std::string& label, const UpdateOptions& opts) {
    return truncate_to_tokens(unified_body_diff(o, n, label), opts.max_diff_tokens);
}

// An id both graphs hold, with its two nodes.
struct KeptId {
    std::string_view id;
    const Node* old_node;
    const Node* new_node;
};

// Eight bytes of an id from `from` on, big-endian, zero-padded: as numbers
// they order as the bytes do.
uint64_t word_at(std::string_view id, size_t from) {
    uint64_t out = 0;
    for (size_t i = from; i < from + 8; ++i)
        out = (out << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
    return out;
}

// The places of `ids` in byte order of the ids. The first sixteen bytes,
// as two numbers, decide most comparisons.
std::vector<uint32_t> byte_order(const std::vector<std::string_view>& ids) {
    struct Key {
        uint64_t first, second;
        uint32_t place;
    };
    std::vector<Key> keys;
    keys.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        keys.push_back({word_at(ids[i], 0), word_at(ids[i], 8), static_cast<uint32_t>(i)});
    std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
        if (x.first != y.first) return x.first < y.first;
        if (x.second != y.second) return x.second < y.second;
        return ids[x.place] < ids[y.place];
    });
    std::vector<uint32_t> out;
    out.reserve(keys.size());
    for (const Key& k : keys) out.push_back(k.place);
    return out;
}

// Fills an empty id set from unsorted ids: sorted first, each insertion
// then lands at the end.
void fill_sorted(IdSet& set, std::vector<std::string_view> ids) {
    std::sort(ids.begin(), ids.end());
    for (const std::string_view id : ids) set.emplace_hint(set.end(), id);
}

// Joins the graphs on their ids: fills `added` and `deleted` and hands each
// id both hold to `on_kept`, in the new graph's order. The ids both hold are
// not kept in a list of their own: fresh memory costs more than the join.
template <typename OnKept>
void join_ids(const ComponentGraph& old_graph, const ComponentGraph& new_graph, EdgeShift& out, OnKept on_kept) {
    std::vector<std::string_view> added;
    std::vector<char> kept(old_graph.size(), 0);
    // Successive graph files mostly list their ids in the same order: the
    // old graph's id after the one last found is tried before its index,
    // one comparison in memory read in order instead of a hash lookup.
    size_t next = 0;
    for (const auto& [id, node] : new_graph) {
        const bool in_order = next < old_graph.size() && old_graph.item(next).first == id;
        const size_t at = in_order ? next : old_graph.position_of(id);
        if (at == ComponentGraph::no_position) {
            added.push_back(id);
            continue;
        }
        next = at + 1;
        kept[at] = 1;
        on_kept(KeptId{id, &old_graph.item(at).second, &node});
    }
    std::vector<std::string_view> deleted;
    for (size_t i = 0; i < old_graph.size(); ++i)
        if (!kept[i]) deleted.push_back(old_graph.item(i).first);
    fill_sorted(out.added, std::move(added));
    fill_sorted(out.deleted, std::move(deleted));
}

// The dependencies a node gained and lost, when its set of them changed.
struct EdgeChange {
    bool changed = false;
    std::vector<std::string_view> added, removed;  // views of the graphs' ids
};

EdgeChange edge_change(const Node& o, const Node& n) {
    EdgeChange out;
    // The same list in the same order is the same set.
    if (o.depends_on == n.depends_on) return out;
    const std::vector<std::string_view> od = dep_set(o), nd = dep_set(n);
    if (od == nd) return out;
    out.changed = true;
    std::set_difference(nd.begin(), nd.end(), od.begin(), od.end(), std::back_inserter(out.added));
    std::set_difference(od.begin(), od.end(), nd.begin(), nd.end(), std::back_inserter(out.removed));
    return out;
}

// What changed of an id both graphs hold.
struct InPlaceChange {
    KeptId kept;
    bool signature = false;
    bool body = false;
    EdgeChange edges;
};

// The records of one diff: made only when the diff is to carry them (they
// hold the signatures and source diffs, the costly part).
class Recorder {
public:
    Recorder(const UpdateOptions& opts, bool enabled) : opts_(opts), enabled_(enabled) {}

    bool enabled() const { return enabled_; }
    bool signatures_differ(const Node& o, const Node& n) { return signatures_.differ(o, n); }

    ChangeRecord in_place(const InPlaceChange& change, const std::string& id, const std::string& change_class) {
        const Node& o = *change.kept.old_node;
        const Node& n = *change.kept.new_node;
        ChangeRecord rec(id, change_class);
        rec.old_id = id;
        rec.new_id = id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.old_signature = signatures_.of(o);
        rec.new_signature = signatures_.of(n);
        rec.signature_changed = change.signature;
        rec.edges_added.assign(change.edges.added.begin(), change.edges.added.end());
        rec.edges_removed.assign(change.edges.removed.begin(), change.edges.removed.end());
        if (change.body) rec.diff = bounded_diff(&o, &n, id, opts_);
        return rec;
    }

    ChangeRecord rename(const std::string& old_id, const Node& o, const std::string& new_id, const Node& n,
                        double sim, bool sig_changed) {
        ChangeRecord rec(new_id, CLASS_RENAMED);
        rec.old_id = old_id;
        rec.new_id = new_id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.old_signature = signatures_.of(o);
        rec.new_signature = signatures_.of(n);
        rec.similarity = common::round_half_even(sim, 4);
        rec.signature_changed = sig_changed;
        if (!detail::same_body(o, n)) rec.diff = bounded_diff(&o, &n, new_id, opts_);
        return rec;
    }

    ChangeRecord added(const std::string& id, const Node& n) {
        ChangeRecord rec(id, CLASS_ADDED);
        rec.new_id = id;
        rec.relative_path = n.relative_path;
        rec.component_type = n.component_type;
        rec.new_signature = signatures_.of(n);
        rec.diff = bounded_diff(nullptr, &n, id, opts_);
        return rec;
    }

    ChangeRecord deleted(const std::string& id, const Node& o) {
        ChangeRecord rec(id, CLASS_DELETED);
        rec.old_id = id;
        rec.relative_path = o.relative_path;
        rec.component_type = o.component_type;
        rec.old_signature = signatures_.of(o);
        rec.diff = bounded_diff(&o, nullptr, id, opts_);
        return rec;
    }

private:
    const UpdateOptions& opts_;
    const bool enabled_;
    Signatures signatures_;
};

// Joins the graphs (filling `added` and `deleted`) and returns the ids both
// graphs hold that changed, ascending.
std::vector<InPlaceChange> changes_in_place(const ComponentGraph& old_graph, const ComponentGraph& new_graph,
                                            Recorder& recorder, EdgeShift& out_sets) {
    std::vector<InPlaceChange> found;
    std::vector<std::string_view> ids;
    join_ids(old_graph, new_graph, out_sets, [&](const KeptId& kept) {
        const Node& o = *kept.old_node;
        const Node& n = *kept.new_node;
        const bool sig_changed = recorder.signatures_differ(o, n);
        const bool body_changed = !detail::same_body(o, n);
        EdgeChange edges = edge_change(o, n);
        if (!sig_changed && !body_changed && !edges.changed) return;
        found.push_back({kept, sig_changed, body_changed, std::move(edges)});
        ids.push_back(kept.id);
    });
    std::vector<InPlaceChange> out;
    out.reserve(found.size());
    for (const uint32_t place : byte_order(ids)) out.push_back(std::move(found[place]));
    return out;
}

// An id both graphs hold changed its interface, else its body, else only
// its dependencies; the record carries what changed.
void record_changes_in_place(std::vector<InPlaceChange> changes, Recorder& recorder, EdgeShift& out) {
    for (InPlaceChange& change : changes) {
        const std::string id(change.kept.id);
        // The ids come in ascending order, so each set grows at its end.
        IdSet& set = change.signature ? out.interface : change.body ? out.body : out.edge;
        set.emplace_hint(set.end(), id);
        if (!recorder.enabled()) continue;
        const std::string& change_class = change.signature ? CLASS_IFACE : change.body ? CLASS_BODY : CLASS_EDGE;
        out.records.insert_or_assign(id, recorder.in_place(change, id, change_class));
    }
}

// A deleted and an added id whose bodies pair become one rename, filed
// under the new id (an interface change too when the signature changed).
void record_renames(const ComponentGraph& old_graph, const ComponentGraph& new_graph, double tau_ren,
                    Recorder& recorder, EdgeShift& out) {
    const std::vector<RenamePair> pairs = detail::pair_renames(out.deleted, out.added, old_graph, new_graph, tau_ren);
    std::unordered_set<std::string_view> paired_old, paired_new;
    paired_old.reserve(pairs.size());
    paired_new.reserve(pairs.size());
    for (const auto& [old_id, new_id, sim] : pairs) {
        paired_old.insert(old_id);
        paired_new.insert(new_id);
        out.renamed.insert_or_assign(old_id, new_id);
        const Node& o = old_graph.at(old_id);
        const Node& n = new_graph.at(new_id);
        const bool sig_changed = recorder.signatures_differ(o, n);
        if (recorder.enabled())
            out.records.insert_or_assign(new_id, recorder.rename(old_id, o, new_id, n, sim, sig_changed));
        if (sig_changed) out.interface.insert(new_id);
    }
    // The paired ids leave the added and deleted sets in one pass each.
    std::erase_if(out.deleted, [&](const std::string& id) { return paired_old.count(id) > 0; });
    std::erase_if(out.added, [&](const std::string& id) { return paired_new.count(id) > 0; });
}

// The ids left added or deleted after the renames, each with its body as
// the diff.
void record_added_and_deleted(const ComponentGraph& old_graph, const ComponentGraph& new_graph, Recorder& recorder,
                              EdgeShift& out) {
    if (!recorder.enabled()) return;
    for (const auto& id : out.added) out.records.insert_or_assign(id, recorder.added(id, new_graph.at(id)));
    for (const auto& id : out.deleted) out.records.insert_or_assign(id, recorder.deleted(id, old_graph.at(id)));
}

}  // namespace

EdgeShift diff_graphs(const ComponentGraph& old_graph, const ComponentGraph& new_graph,
                      const std::optional<UpdateOptions>& opts_in, DiffScope scope) {
    const UpdateOptions opts = opts_in.value_or(UpdateOptions{});
    EdgeShift out;
    Recorder recorder(opts, scope == DiffScope::with_records);
    std::vector<InPlaceChange> changes = changes_in_place(old_graph, new_graph, recorder, out);
    // Every change has one record; reserved, the records are never moved.
    if (recorder.enabled()) out.records.reserve(changes.size() + out.added.size() + out.deleted.size());
    record_changes_in_place(std::move(changes), recorder, out);
    record_renames(old_graph, new_graph, opts.tau_ren, recorder, out);
    record_added_and_deleted(old_graph, new_graph, recorder, out);
    logger->info("Graph diff: {}", detail::counts_repr(out.counts()));
    return out;
}

}  // namespace lorewick::updater::edgeshift
