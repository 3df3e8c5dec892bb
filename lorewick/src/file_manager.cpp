#include "lorewick/src/file_manager.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "common/files.hpp"

namespace lorewick::file_manager {

std::optional<common::ordered_json> load_json(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    return common::loads(common::files::read_text(path, false));
}

bool save_json(const common::ordered_json& value, const std::string& path) {
    return common::files::write_if_changed(path, common::dumps_pretty(value) + "\n");
}

}  // namespace lorewick::file_manager
