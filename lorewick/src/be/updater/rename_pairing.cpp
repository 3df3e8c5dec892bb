#include "lorewick/src/be/updater/rename_pairing.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/updater/body_scan.hpp"
#include "lorewick/src/be/updater/sequence_match.hpp"

namespace lorewick::updater::edgeshift {

namespace {

using graph::Node;

// ---- the bodies and their tokens ----------------------------------------------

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
    b.length = detail::scan_body(*node.source_code, [&](std::string_view t) {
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


// ---- the phases ----------------------------------------------------------------

// Deleted and added components of one component type that have a body.
struct TypeGroup {
    std::vector<Body> olds, news;
    std::vector<char> used_old, used_new;
};

// Similarity of two token sequences: 2M / (la + lb), M being the matched tokens.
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

namespace detail {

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

}  // namespace detail

}  // namespace lorewick::updater::edgeshift
