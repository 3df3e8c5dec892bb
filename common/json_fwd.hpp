#pragma once
// The JSON value types by name only: enough for a header that declares
// functions taking or returning values. A source file that builds, reads or
// writes values includes common/json.hpp.

#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace common {

// Defined in common/ordered_object.hpp.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class OrderedObject;

using json = nlohmann::json;
using ordered_json = nlohmann::basic_json<OrderedObject>;

}  // namespace common
