/*
 * Gives the out-of-line parts of the backend interface: the usage-limit message, the reply's JSON
 * form, the check of a write path and the usage map in record form.
 */
#include "lorewick/src/be/backend.hpp"

#include "common/json_record.hpp"
#include "common/paths.hpp"

namespace lorewick::backend {

UsageLimitError::UsageLimitError(int64_t minutes)
    : common::Error("usage limit reached: retry in " + std::to_string(minutes) + " minute" + (minutes == 1 ? "" : "s")),
      minutes_(minutes) {}

COMMON_JSON_RECORD(AgentReply, text, usage, seconds, meta)
common::ordered_json AgentReply::to_dict() const { return *this; }

bool LoreWickDeps::may_write(const std::string& path) const {
    // No set means no limit, so every path may be written.
    if (!allowed_write_paths) return true;
    return allowed_write_paths->count(common::paths::abspath(path)) != 0;
}

common::ordered_json usage_to_dict(const std::optional<Usage>& usage) {
    if (!usage) return nullptr;
    return *usage;
}

}  // namespace lorewick::backend
