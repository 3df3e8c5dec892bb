#pragma once
// Records whose JSON form is simply their members, each under its own name,
// in the order the record lists them. Name the members once, beside the
// record's to_dict, instead of copying them into a map one line at a time:
//
//     COMMON_JSON_RECORD(PageVerdict, page, verdict, reason, leaf, on_disk)
//     ordered_json PageVerdict::to_dict() const { return *this; }
//
// The macro defines to_json for ordered_json in the record's namespace, so it
// goes in that namespace in the one source file that defines the record.
// A member is written as the library writes its type, with three additions
// that keep the output what the records have always written: an empty
// std::optional is null, a member with a to_dict() of its own is written by
// it, and so is every element of a list of such members, and a list of
// (name, value) pairs or a common::OrderedMap is a map with its members in
// their order (the library would write a list of two-element lists). A
// record whose form
// is anything else (a computed value, a cleaned text, a key that depends on
// the value) writes its map by hand.

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"

namespace common::json_record {

template <class T>
concept HasToDict = requires(const T& v) {
    { v.to_dict() } -> std::convertible_to<ordered_json>;
};

// Declared together, so that each form finds the others inside it.
template <class T>
ordered_json value_of(const T& v);
template <class T>
ordered_json value_of(const std::optional<T>& v);
template <HasToDict T>
ordered_json value_of(const std::vector<T>& list);
template <class V>
ordered_json value_of(const std::vector<std::pair<std::string, V>>& pairs);
template <class V>
ordered_json value_of(const OrderedMap<std::string, V>& map);

template <class T>
ordered_json value_of(const T& v) {
    if constexpr (HasToDict<T>) {
        return v.to_dict();
    } else {
        return ordered_json(v);
    }
}

template <class T>
ordered_json value_of(const std::optional<T>& v) {
    return v ? value_of(*v) : ordered_json(nullptr);
}

template <HasToDict T>
ordered_json value_of(const std::vector<T>& list) {
    ordered_json out = ordered_json::array();
    for (const auto& item : list) out.push_back(value_of(item));
    return out;
}

template <class V>
ordered_json value_of(const std::vector<std::pair<std::string, V>>& pairs) {
    ordered_json out = ordered_json::object();
    for (const auto& [name, value] : pairs) out[name] = value_of(value);
    return out;
}

template <class V>
ordered_json value_of(const OrderedMap<std::string, V>& map) {
    ordered_json out = ordered_json::object();
    for (const auto& [name, value] : map) out[name] = value_of(value);
    return out;
}

}  // namespace common::json_record

#define COMMON_JSON_RECORD_MEMBER(member) \
    common_json_record_out[#member] = ::common::json_record::value_of(common_json_record_in.member);

#define COMMON_JSON_RECORD(Type, ...)                                                                \
    [[maybe_unused]] inline void to_json(::common::ordered_json& common_json_record_out,            \
                                         const Type& common_json_record_in) {                        \
        common_json_record_out = ::common::ordered_json::object();                                   \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(COMMON_JSON_RECORD_MEMBER, __VA_ARGS__))            \
    }
