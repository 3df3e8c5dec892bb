/*
 * Finds matching blocks between two integer sequences and turns them into edit steps. Matcher
 * indexes where each value of `b` occurs, then repeatedly takes the longest common run inside a
 * range and recurses into the parts on its left and right. The blocks are sorted, adjacent ones
 * are merged and a zero-size sentinel is appended. gestalt_ratio scores the blocks, opcodes turns
 * them into equal, replace, delete and insert steps, and grouped_opcodes cuts those steps into
 * hunks with context.
 */
#include "lorewick/src/be/updater/sequence_match.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace lorewick::updater::edgeshift::detail {

namespace {

class Matcher {
public:
    Matcher(std::span<const int> a, std::span<const int> b, bool popular_rule) : a_(a), b_(b) {
        // Indices are pushed in increasing order, so each list in b2j_ is sorted, which the
        // lower_bound in longest depends on.
        for (size_t j = 0; j < b.size(); ++j) b2j_[b[j]].push_back(static_cast<int>(j));
        if (popular_rule && b.size() >= 200) {
            // For a `b` of 500 items, ntest is 6, so a value occurring 7 or more times is dropped
            // from the index and never seeds a block.
            size_t ntest = b.size() / 100 + 1;
            for (auto it = b2j_.begin(); it != b2j_.end();) {
                if (it->second.size() > ntest)
                    it = b2j_.erase(it);
                else
                    ++it;
            }
        }
        // prev_ and cur_ are dynamic-programming rows indexed by j+1 that hold the length of the
        // run ending at b[j]. Only the entries listed in the touched vectors are ever nonzero.
        prev_.assign(b.size() + 1, 0);
        cur_.assign(b.size() + 1, 0);
    }

    MatchBlock longest(size_t alo, size_t ahi, size_t blo, size_t bhi) {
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
                    // prev_[j] is the run length ending at a[i-1] and b[j-1], so a match at a[i]
                    // and b[j] extends it by one.
                    int k = prev_[j] + 1;
                    cur_[j + 1] = k;
                    cur_touched_.push_back(j + 1);
                    // The strict comparison keeps the earliest block among runs of equal length:
                    // lowest i first, then lowest j.
                    if (static_cast<size_t>(k) > bestsize) {
                        besti = i + 1 - static_cast<size_t>(k);
                        bestj = j + 1 - static_cast<size_t>(k);
                        bestsize = static_cast<size_t>(k);
                    }
                }
            }
            // Zeroing only the written entries of the outgoing row keeps each row's cost
            // proportional to its matches rather than to len(b). After the swap, that zeroed row
            // becomes the next cur_.
            for (size_t t : prev_touched_) prev_[t] = 0;
            std::swap(prev_, cur_);
            std::swap(prev_touched_, cur_touched_);
        }
        // Clears the last row so the next call to longest starts from all-zero rows.
        for (size_t t : prev_touched_) prev_[t] = 0;
        prev_touched_.clear();
        // Extension uses direct equality, so values dropped by the popular rule still grow a block
        // at both ends. When no block was seeded, an equal pair at a[alo] and b[blo] still grows
        // one from size zero.
        while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    std::vector<MatchBlock> blocks() {
        std::vector<MatchBlock> found;
        struct Range {
            size_t alo, ahi, blo, bhi;
        };
        // A stack of ranges still to search. A found block splits its range, and a side is
        // searched only if it is non-empty in both sequences.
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
        // Blocks come off the stack in no positional order, so they are sorted before merging.
        std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
            return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
        });
        std::vector<MatchBlock> out;
        size_t i1 = 0, j1 = 0, k1 = 0;
        for (const auto& m : found) {
            // A block that starts exactly where the pending one ends, in both sequences, is folded
            // into it.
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
        // The sentinel at the ends of both sequences lets opcodes emit any trailing delete or
        // insert.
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

}  // namespace

std::vector<MatchBlock> matching_blocks(std::span<const int> a, std::span<const int> b, bool popular_rule) {
    Matcher m(a, b, popular_rule);
    return m.blocks();
}

double gestalt_ratio(std::span<const int> a, std::span<const int> b) {
    size_t matches = 0;
    for (const auto& blk : matching_blocks(a, b, false)) matches += blk.size;
    const size_t length = a.size() + b.size();
    // Two empty sequences count as identical. Example: [1,2,3,4] and [1,2,4] give blocks of sizes
    // 2 and 1, so the ratio is 2×3/7 ≈ 0.857.
    if (length == 0) return 1.0;
    return 2.0 * static_cast<double>(matches) / static_cast<double>(length);
}

std::vector<Opcode> opcodes(const std::vector<MatchBlock>& blocks) {
    std::vector<Opcode> out;
    size_t i = 0, j = 0;
    for (const auto& m : blocks) {
        char tag = 0;
        // The gap before each block is a replace when both sides have items, a delete when only
        // `a` does and an insert when only `b` does. For blocks (0,0,2), (3,2,1) and the sentinel
        // (4,3,0), the steps are e[0:2], d a[2:3] and e a[3:4]/b[2:3].
        if (i < m.a && j < m.b)
            tag = 'r';
        else if (i < m.a)
            tag = 'd';
        else if (j < m.b)
            tag = 'i';
        if (tag) out.push_back({tag, i, m.a, j, m.b});
        i = m.a + m.size;
        j = m.b + m.size;
        // The zero-size sentinel gives no equal step.
        if (m.size) out.push_back({'e', m.a, i, m.b, j});
    }
    return out;
}

std::vector<std::vector<Opcode>> grouped_opcodes(std::vector<Opcode> codes, size_t n) {
    // With no steps, the placeholder equal becomes a lone equal group, which is dropped below, so
    // no hunks are returned.
    if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
    if (codes.front().tag == 'e') {
        auto& c = codes.front();
        // The >= n test keeps the unsigned subtraction from wrapping; the leading equal keeps only
        // its last n items as context.
        c.i1 = std::max(c.i1, c.i2 >= n ? c.i2 - n : 0);
        c.j1 = std::max(c.j1, c.j2 >= n ? c.j2 - n : 0);
    }
    if (codes.back().tag == 'e') {
        auto& c = codes.back();
        // The trailing equal keeps only its first n items.
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    const size_t nn = n + n;
    std::vector<std::vector<Opcode>> groups;
    std::vector<Opcode> group;
    for (auto c : codes) {
        // An equal run longer than 2n closes the current hunk with its first n items and starts
        // the next hunk with its last n. With n=3 and an equal run over a[5:15], the hunk ends
        // with 5..8 and the next starts at 12..15.
        if (c.tag == 'e' && c.i2 - c.i1 > nn) {
            group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    // A final group made of one equal step holds no change, so it is not a hunk.
    if (!group.empty() && !(group.size() == 1 && group[0].tag == 'e')) groups.push_back(std::move(group));
    return groups;
}

}  // namespace lorewick::updater::edgeshift::detail
