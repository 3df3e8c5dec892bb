#pragma once
// Reads an update agent's reply: one verdict per page ("no-op", "patch",
// "rewrite") with a reason, and free notes.
//
// The reply format (the update prompts ask for it): the reply ends with a
// fenced JSON block
//
//   ```json
//   {"verdicts": {"<page stem>": {"verdict": "patch", "reason": "..."}},
//    "notes": "..."}
//   ```
//
// The parser also takes the same object without a fence, a list of
// {"page", "verdict", "reason"} objects under "verdicts", a bare verdict text
// in place of the inner object, and, when no JSON object is found, lines of
// the form "VERDICT <page stem>: <verdict> - <reason>" and "NOTES: <text>".
// Verdict texts are trimmed and lower-cased; a missing reason is "".
//
// parse_verdicts never throws: text it cannot read gives no verdicts.

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/ordered_map.hpp"

namespace lorewick::updater::verdicts {

struct Verdict {
    std::string verdict;
    std::string reason;

    bool operator==(const Verdict&) const = default;
    // {"verdict", "reason"}
    common::ordered_json to_dict() const;
};

// Page stem -> verdict, in the reply's order.
using VerdictMap = common::OrderedMap<std::string, Verdict>;

struct ParsedReply {
    VerdictMap verdicts;
    std::string notes;
};

ParsedReply parse_verdicts(std::string_view text) noexcept;

}  // namespace lorewick::updater::verdicts
