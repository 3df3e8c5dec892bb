#pragma once
// A hash table from keys to their positions in a sequence kept elsewhere: the
// index behind the insertion-ordered maps. It stores no keys, only a 32-bit
// tag of each key's hash and the entry's position; a lookup asks the caller
// whether the entry at a candidate position matches. So every key lives once,
// in the sequence, and growing or moving the sequence's storage never
// invalidates the table.
//
// Open addressing with linear probing, at most half full; removal shifts the
// following entries back, so no tombstones pile up.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/memory.hpp"

namespace common {

class PositionIndex {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Position of the entry under `hash` for which `matches(position)` holds,
    // or npos.
    template <typename Matches>
    size_t find(size_t hash, Matches&& matches) const {
        if (count_ == 0) return npos;
        const uint32_t tag = tag_of(hash);
        for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.pos == kEmpty) return npos;
            if (s.tag == tag && matches(static_cast<size_t>(s.pos))) return s.pos;
        }
    }

    // Starts loading the slot a lookup of `hash` begins at, so that a find or
    // insert issued a little later does not wait for memory. (An empty table
    // has a null slot array and a zero mask: prefetching null is harmless.)
    void prefetch(size_t hash) const { __builtin_prefetch(slots_.data() + (tag_of(hash) & mask_)); }

    // Records `pos` under `hash`; the caller has made sure no entry matches.
    void insert(size_t hash, size_t pos) {
        if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        place(tag_of(hash), static_cast<uint32_t>(pos));
        ++count_;
    }

    // Forgets the entry at `pos`, recorded under `hash`.
    void erase(size_t hash, size_t pos) {
        if (count_ == 0) return;
        const uint32_t tag = tag_of(hash);
        size_t i = tag & mask_;
        while (slots_[i].pos != pos) {
            if (slots_[i].pos == kEmpty) return;
            i = (i + 1) & mask_;
        }
        // Move back every later entry of the probe run whose home slot does
        // not lie between the hole and itself.
        for (size_t j = (i + 1) & mask_; slots_[j].pos != kEmpty; j = (j + 1) & mask_) {
            const size_t home = slots_[j].tag & mask_;
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i].pos = kEmpty;
        --count_;
    }

    // After `n` entries starting at position `from` left the sequence (and
    // the index): the positions behind them move down by `n`.
    void close_gap(size_t from, size_t n) {
        if (n == 0) return;
        for (auto& s : slots_)
            if (s.pos != kEmpty && s.pos >= from + n) s.pos -= static_cast<uint32_t>(n);
    }

    void reserve(size_t n) {
        size_t want = 16;
        while (want < 2 * n) want *= 2;
        if (want > slots_.size()) rehash(want);
    }

    void clear() {
        slots_.clear();
        mask_ = 0;
        count_ = 0;
    }

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t pos = kEmpty;
    };
    static constexpr uint32_t kEmpty = UINT32_MAX;

    // Mixed, so a weak hash (an identity on integers) still spreads.
    static uint32_t tag_of(size_t hash) {
        return static_cast<uint32_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> 32);
    }

    void place(uint32_t tag, uint32_t pos) {
        size_t i = tag & mask_;
        while (slots_[i].pos != kEmpty) i = (i + 1) & mask_;
        slots_[i] = {tag, pos};
    }

    void rehash(size_t capacity) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.reserve(capacity);
        memory::prefer_huge_pages(slots_.data(), capacity * sizeof(Slot));
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (const Slot& s : old)
            if (s.pos != kEmpty) place(s.tag, s.pos);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace common
