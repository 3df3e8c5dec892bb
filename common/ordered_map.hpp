#pragma once
// A map that keeps its insertion order, with hashed lookup. Assigning to an
// existing key keeps its position, as the host language's dict does.

#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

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

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const value_type& item(size_t i) const { return items_[i]; }

    bool contains(const K& key) const { return index_.count(key) != 0; }
    V* find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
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
        auto it = index_.find(key);
        if (it != index_.end()) return items_[it->second].second;
        index_.emplace(key, items_.size());
        items_.emplace_back(key, V{});
        return items_.back().second;
    }
    // Inserts at the end, or replaces the value in place. Returns true when new.
    bool insert_or_assign(const K& key, V value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            items_[it->second].second = std::move(value);
            return false;
        }
        index_.emplace(key, items_.size());
        items_.emplace_back(key, std::move(value));
        return true;
    }
    // Inserts only when absent. Returns true when inserted.
    bool insert(const K& key, V value) {
        if (contains(key)) return false;
        index_.emplace(key, items_.size());
        items_.emplace_back(key, std::move(value));
        return true;
    }
    // Removes a key, keeping the order of the others (linear time).
    bool erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        size_t pos = it->second;
        index_.erase(it);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
        for (size_t i = pos; i < items_.size(); ++i) index_[items_[i].first] = i;
        return true;
    }
    void clear() {
        items_.clear();
        index_.clear();
    }
    void reserve(size_t n) {
        items_.reserve(n);
        index_.reserve(n);
    }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(items_.size());
        for (const auto& kv : items_) out.push_back(kv.first);
        return out;
    }
    bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

private:
    std::vector<value_type> items_;
    std::unordered_map<K, size_t, Hash> index_;
};

}  // namespace common
