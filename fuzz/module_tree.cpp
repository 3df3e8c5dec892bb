// A module tree file's JSON on the fast road and by the general reader: when
// the fast road gives a value, the general reader gives the very same one.
#include <cstdint>
#include <optional>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "lorewick/src/module_tree_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz_support::bytes(data, size);
    const std::optional<common::ordered_json> fast = lorewick::module_tree::read_tree_json(text);
    if (!fast) return 0;
    std::optional<common::ordered_json> general;
    try {
        general = common::loads(text);
    } catch (const common::Error&) {
    }
    FUZZ_CHECK(general.has_value());
    // Equal values, members in the same order.
    FUZZ_CHECK(*fast == *general);
    FUZZ_CHECK(common::dumps(*fast) == common::dumps(*general));
    return 0;
}
