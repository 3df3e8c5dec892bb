#include "lorewick/src/be/backend.hpp"

#include "common/paths.hpp"

namespace lorewick::backend {

UsageLimitError::UsageLimitError(int64_t minutes)
    : common::Error("usage limit reached: retry in " + std::to_string(minutes) + " minute" + (minutes == 1 ? "" : "s")),
      minutes_(minutes) {}

common::ordered_json AgentReply::to_dict() const {
    common::ordered_json out = common::ordered_json::object();
    out["text"] = text;
    out["usage"] = usage_to_dict(usage);
    out["seconds"] = seconds;
    out["meta"] = meta;
    return out;
}

bool LoreWickDeps::may_write(const std::string& path) const {
    if (!allowed_write_paths) return true;
    return allowed_write_paths->count(common::paths::abspath(path)) != 0;
}

common::ordered_json usage_to_dict(const std::optional<Usage>& usage) {
    if (!usage) return nullptr;
    return *usage;
}

}  // namespace lorewick::backend
