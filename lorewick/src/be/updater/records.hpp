#pragma once
// The update record: what the leaf update runs write, member by member
// (pages removed and written, one verdict per decided page, one cost per
// backend call, the agents' notes and the writes outside a write set).

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"

namespace lorewick::updater::records {

// One decision on one page.
struct PageVerdict {
    std::string page;     // page stem
    std::string verdict;  // "delete", "create", "rewrite", "no-op", "patch"
    std::string reason;
    std::string leaf;     // the leaf whose run decided it
    bool on_disk = false; // whether the page changed on disk

    bool operator==(const PageVerdict&) const = default;
    common::ordered_json to_dict() const;
};

// One backend agent call.
struct CallCost {
    std::string kind;  // "create", "rewrite", "pagescribe"
    std::string leaf;
    double seconds = 0.0;
    std::optional<common::ordered_json> usage;  // none when the call reported nothing
    std::optional<std::string> error;           // "Kind: message" when it failed

    bool operator==(const CallCost&) const = default;
    common::ordered_json to_dict() const;
};

struct UpdateRecord {
    // Leaf page stem -> sorted stems of its write set.
    common::OrderedMap<std::string, std::vector<std::string>> write_sets;
    std::vector<std::string> pages_removed;
    std::vector<std::string> pages_written;
    std::vector<std::string> detector_notes;
    std::vector<common::ordered_json> write_set_violations;  // {"leaf", "page", "note"}
    std::vector<PageVerdict> verdicts;
    std::vector<CallCost> calls;
    // The new components no module owns, which no page documents: what an
    // update that finished without placing them left undocumented.
    std::vector<std::string> unowned;

    void add_verdict(PageVerdict verdict);
    void add_call(CallCost call);

    // Sum of the numeric members of the calls' usage maps, in first-seen order.
    common::ordered_json total_usage() const;
    double total_seconds() const;
    common::ordered_json to_dict() const;
};

}  // namespace lorewick::updater::records
