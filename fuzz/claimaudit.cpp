// The ownership validator's reader and check: a module tree file read and
// judged two ways, the lean replay that the program runs and the record
// steps of the library, gives the same report.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "fuzz/fuzz_support.hpp"
#include "lorewick/templates/docs/claimaudit.hpp"
#include "lorewick/templates/docs/claimaudit_json.hpp"
#include "lorewick/templates/docs/claimaudit_replay.hpp"
#include "lorewick/templates/docs/claimaudit_report.hpp"

namespace ca = lorewick::claimaudit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ca::json::Document doc;
    try {
        doc = ca::json::Document::parse(std::string(fuzz_support::bytes(data, size)), ca::MAX_JSON_DEPTH);
    } catch (const common::Error&) {
        // Refused (a syntax, depth or encoding fault), with its message.
        return 0;
    }
    const ca::json::Value root = doc.root();
    if (!root.is_object()) return 0;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    const std::string tree_path = "docs/module_tree.json";

    std::string lean;
    bool lean_nesting = false;
    try {
        const auto forest = ca::detail::read_forest(root);
        const auto report = ca::detail::check_forest(forest);
        ca::detail::ReportSink sink;
        ca::detail::write_report(report, tree_path, now, sink);
        lean = sink.take();
    } catch (const ca::NestingError&) {
        lean_nesting = true;
    }

    std::string records;
    bool records_nesting = false;
    try {
        const auto nodes = ca::walk_tree(root);
        const auto incremental = ca::incremental_by_top_level(root);
        records = ca::render_markdown(tree_path, ca::find_global_duplicates(nodes), incremental,
                                      ca::collect_cross_module_violations(incremental), now);
    } catch (const ca::NestingError&) {
        records_nesting = true;
    }
    FUZZ_CHECK(lean_nesting == records_nesting);
    FUZZ_CHECK(lean == records);
    return 0;
}
