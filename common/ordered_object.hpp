#pragma once
// The object type behind common::ordered_json: members in insertion order,
// looked up through a hash index once an object has more than a few members.
// A plain ordered vector would look every key up by a linear scan, so reading
// an object of n members would cost n²/2 comparisons.
//
// It behaves as the library's own ordered map does: a member assigned again
// keeps its first place (so a key repeated in a parsed text keeps the place
// of its first occurrence and the value of its last), removal keeps the order
// of the others, and two objects are equal when their members are equal in
// order. The interface is the one the JSON value type calls.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_fwd.hpp"
#include "common/position_index.hpp"

namespace common {

// Its default arguments are given where it is first declared.
template <class Key, class T, class IgnoredLess, class Allocator>
class OrderedObject {
public:
    using key_type = Key;
    using mapped_type = T;
    using Container = std::vector<std::pair<const Key, T>, Allocator>;
    using value_type = typename Container::value_type;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using reverse_iterator = typename Container::reverse_iterator;
    using const_reverse_iterator = typename Container::const_reverse_iterator;
    using size_type = typename Container::size_type;
    using difference_type = typename Container::difference_type;
    using reference = typename Container::reference;
    using const_reference = typename Container::const_reference;
    using allocator_type = Allocator;
    // Transparent: lookups by any text-like key without building a Key.
    using key_compare = std::equal_to<>;

    // Objects up to this size are searched by a scan; most are records of a
    // few members, for which a table costs more than it saves.
    static constexpr size_t kIndexFrom = 8;

    OrderedObject() = default;
    explicit OrderedObject(const Allocator& alloc) : items_(alloc) {}
    template <class It>
    OrderedObject(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
        insert(first, last);
    }
    OrderedObject(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
        insert(init.begin(), init.end());
    }
    OrderedObject(const OrderedObject& other)
        : items_(other.items_),
          index_(other.index_ ? std::make_unique<PositionIndex>(*other.index_) : nullptr) {}
    OrderedObject(OrderedObject&&) noexcept = default;
    OrderedObject& operator=(const OrderedObject& other) {
        if (this != &other) {
            OrderedObject copy(other);
            swap(copy);
        }
        return *this;
    }
    OrderedObject& operator=(OrderedObject&&) noexcept = default;
    ~OrderedObject() = default;

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return items_.cbegin(); }
    const_iterator cend() const noexcept { return items_.cend(); }
    reverse_iterator rbegin() noexcept { return items_.rbegin(); }
    reverse_iterator rend() noexcept { return items_.rend(); }
    const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
    const_reverse_iterator rend() const noexcept { return items_.rend(); }

    size_type size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    size_type max_size() const noexcept { return std::min<size_type>(items_.max_size(), UINT32_MAX - 1); }
    void reserve(size_type n) { items_.reserve(n); }
    void clear() noexcept {
        items_.clear();
        index_.reset();
    }
    void swap(OrderedObject& other) noexcept {
        items_.swap(other.items_);
        std::swap(index_, other.index_);
    }

    template <class K>
    iterator find(const K& key) {
        return begin() + static_cast<difference_type>(position(key));
    }
    template <class K>
    const_iterator find(const K& key) const {
        return begin() + static_cast<difference_type>(position(key));
    }
    template <class K>
    size_type count(const K& key) const {
        return position(key) == size() ? 0 : 1;
    }

    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        const size_t pos = position(key);
        if (pos != size()) return {begin() + static_cast<difference_type>(pos), false};
        items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
        indexed_append();
        return {std::prev(end()), true};
    }

    // Appends a member, as building a fresh object from another's members
    // does; a key already present keeps its place and value, like emplace.
    template <class K, class V>
    value_type& emplace_back(K&& key, V&& value) {
        return *emplace(std::forward<K>(key), std::forward<V>(value)).first;
    }

    std::pair<iterator, bool> insert(value_type&& item) {
        return emplace(item.first, std::move(item.second));
    }
    std::pair<iterator, bool> insert(const value_type& item) { return emplace(item.first, item.second); }
    template <class It, class = std::enable_if_t<std::is_convertible_v<
                            typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>>>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    T& operator[](const Key& key) { return emplace(key, T{}).first->second; }
    T& operator[](Key&& key) { return emplace(std::move(key), T{}).first->second; }
    template <class K, class = std::enable_if_t<!std::is_same_v<std::decay_t<K>, Key>>>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key), T{}).first->second;
    }
    template <class K>
    const T& operator[](const K& key) const {
        return at(key);
    }

    template <class K>
    T& at(const K& key) {
        const size_t pos = position(key);
        if (pos == size()) throw std::out_of_range("key not found");
        return items_[pos].second;
    }
    template <class K>
    const T& at(const K& key) const {
        const size_t pos = position(key);
        if (pos == size()) throw std::out_of_range("key not found");
        return items_[pos].second;
    }

    template <class K, class = std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>>>
    size_type erase(const K& key) {
        const size_t pos = position(key);
        if (pos == size()) return 0;
        erase(begin() + static_cast<difference_type>(pos));
        return 1;
    }
    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(const_iterator first, const_iterator last) {
        const auto from = static_cast<size_t>(first - cbegin());
        const auto n = static_cast<size_t>(last - first);
        if (n == 0) return begin() + static_cast<difference_type>(from);
        if (index_) {
            for (size_t i = from; i < from + n; ++i) index_->erase(hash_of(items_[i].first), i);
            index_->close_gap(from, n);
        }
        // Keys are const, so the members behind the gap are moved down by
        // building each anew in the place before it.
        for (size_t i = from; i + n < items_.size(); ++i) {
            std::destroy_at(&items_[i]);
            ::new (static_cast<void*>(std::addressof(items_[i]))) value_type(std::move(items_[i + n]));
        }
        items_.resize(items_.size() - n);
        return begin() + static_cast<difference_type>(from);
    }

    friend bool operator==(const OrderedObject& a, const OrderedObject& b) { return a.items_ == b.items_; }
    friend auto operator<=>(const OrderedObject& a, const OrderedObject& b) { return a.items_ <=> b.items_; }

private:
    template <class K>
    static std::string_view view_of(const K& key) {
        return std::string_view(key);
    }
    template <class K>
    static size_t hash_of(const K& key) {
        return std::hash<std::string_view>{}(view_of(key));
    }

    // Position of `key`, or size() when absent.
    template <class K>
    size_t position(const K& key) const {
        const std::string_view k = view_of(key);
        if (!index_) {
            for (size_t i = 0; i < items_.size(); ++i)
                if (std::string_view(items_[i].first) == k) return i;
            return items_.size();
        }
        const size_t pos =
            index_->find(hash_of(k), [&](size_t i) { return std::string_view(items_[i].first) == k; });
        return pos == PositionIndex::npos ? items_.size() : pos;
    }

    // Records the member just appended, building the index once the object
    // has grown past the size where a scan is cheaper.
    void indexed_append() {
        const size_t last = items_.size() - 1;
        if (index_) {
            index_->insert(hash_of(items_[last].first), last);
        } else if (items_.size() > kIndexFrom) {
            index_ = std::make_unique<PositionIndex>();
            index_->reserve(items_.size());
            for (size_t i = 0; i < items_.size(); ++i) index_->insert(hash_of(items_[i].first), i);
        }
    }

    Container items_;
    std::unique_ptr<PositionIndex> index_;  // null while the object is small
};

}  // namespace common
