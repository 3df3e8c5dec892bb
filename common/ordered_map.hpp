#pragma once
// A map that keeps its insertion order, with hashed lookup. Assigning to an
// existing key keeps its position. Each key is stored once, beside its value;
// the index holds positions only.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "common/position_index.hpp"

namespace common {

template <typename K, typename V, typename Hash = std::hash<K>>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
    }

    // Texts as keys: a text, or a kind of text view hashed as a view is.
    // Such a map is looked up by a view, without making a key of it (the
    // standard hashes of a text and of its view agree).
    static constexpr bool text_keyed =
        (std::is_same_v<K, std::string> && std::is_same_v<Hash, std::hash<std::string>>) ||
        (std::is_base_of_v<std::string_view, K> && std::is_invocable_r_v<size_t, const Hash&, std::string_view>);

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const value_type& item(size_t i) const { return items_[i]; }

    bool contains(const K& key) const { return position(key) != npos; }
    V* find(const K& key) {
        size_t pos = position(key);
        return pos == npos ? nullptr : &items_[pos].second;
    }
    const V* find(const K& key) const {
        size_t pos = position(key);
        return pos == npos ? nullptr : &items_[pos].second;
    }
    // Lookup by a view of a text key.
    template <typename Q>
        requires(text_keyed && std::is_same_v<Q, std::string_view>)
    const V* find(const Q& key) const {
        const size_t pos = position_of(key);
        return pos == npos ? nullptr : &items_[pos].second;
    }
    // The place of a text key in the order (as item(i) takes it), or
    // no_position.
    static constexpr size_t no_position = static_cast<size_t>(-1);
    template <typename Q>
        requires(text_keyed && std::is_same_v<Q, std::string_view>)
    size_t position_of(const Q& key) const {
        size_t hash;
        if constexpr (std::is_invocable_v<const Hash&, std::string_view>) hash = Hash{}(key);
        else hash = std::hash<std::string_view>{}(key);
        return index_.find(hash, [&](size_t i) { return std::string_view(items_[i].first) == key; });
    }
    // Starts loading the index entry a lookup of the text key `key` begins
    // at, so that a lookup or insert issued a little later need not wait for
    // memory.
    template <typename Q>
        requires(text_keyed && std::is_same_v<Q, std::string_view>)
    void prefetch(const Q& key) const {
        if constexpr (std::is_invocable_v<const Hash&, std::string_view>) index_.prefetch(Hash{}(key));
        else index_.prefetch(std::hash<std::string_view>{}(key));
    }
    const V& at(const K& key) const {
        const V* v = find(key);
        if (!v) throw std::out_of_range("key not found");
        return *v;
    }
    V& at(const K& key) {
        V* v = find(key);
        if (!v) throw std::out_of_range("key not found");
        return *v;
    }
    V& operator[](const K& key) {
        size_t pos = position(key);
        if (pos != npos) return items_[pos].second;
        return append(key, V{});
    }
    // Inserts at the end, or replaces the value in place. Returns true when new.
    bool insert_or_assign(const K& key, V value) {
        size_t pos = position(key);
        if (pos != npos) {
            items_[pos].second = std::move(value);
            return false;
        }
        append(key, std::move(value));
        return true;
    }
    // Inserts only when absent. Returns true when inserted.
    bool insert(const K& key, V value) {
        if (contains(key)) return false;
        append(key, std::move(value));
        return true;
    }
    // Removes a key, keeping the order of the others (linear time).
    bool erase(const K& key) {
        size_t pos = position(key);
        if (pos == npos) return false;
        index_.erase(Hash{}(key), pos);
        index_.close_gap(pos, 1);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
        return true;
    }
    void clear() {
        items_.clear();
        index_.clear();
    }
    void reserve(size_t n) {
        reserve_entries(n);
        index_.reserve(n);
    }
    // Room for `n` entries in the order only; the index grows as they come.
    // Memory reserved and never used is never touched.
    void reserve_entries(size_t n) {
        items_.reserve(n);
        memory::prefer_huge_pages(items_.data(), items_.capacity() * sizeof(value_type));
    }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(items_.size());
        for (const auto& kv : items_) out.push_back(kv.first);
        return out;
    }
    bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

private:
    static constexpr size_t npos = PositionIndex::npos;

    size_t position(const K& key) const {
        return index_.find(Hash{}(key), [&](size_t i) { return items_[i].first == key; });
    }
    V& append(const K& key, V value) {
        index_.insert(Hash{}(key), items_.size());
        items_.emplace_back(key, std::move(value));
        return items_.back().second;
    }

    std::vector<value_type> items_;
    PositionIndex index_;
};

}  // namespace common
