// A component graph file read on the fast road and by the general reader:
// the same records, or both refuse it.
#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "fuzz/fuzz_support.hpp"
#include "lorewick/src/graph.hpp"

namespace {

std::optional<std::string> general(const std::string& path) {
    try {
        return common::dumps(lorewick::graph::graph_to_json(
            lorewick::graph::graph_from_json(common::loads(common::files::read_text(path, false)))));
    } catch (const common::Error&) {
        return std::nullopt;
    }
}

std::optional<std::string> loaded(const std::string& path) {
    try {
        return common::dumps(lorewick::graph::graph_to_json(lorewick::graph::load_graph(path)));
    } catch (const common::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = common::paths::join(fuzz_support::scratch(), "graph.json");
    common::files::write_atomic(path, fuzz_support::bytes(data, size));
    FUZZ_CHECK(loaded(path) == general(path));
    return 0;
}
