#include "lorewick/src/file_manager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "common/files.hpp"

namespace lorewick::file_manager {

namespace {

// What identifies one version of a file: an atomic write renames a new
// inode into place, and any other write changes the time or the size.
struct Version {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const Version&) const = default;
};

// The last file read, parsed: generation reads the same module tree once per
// module, and parsing it again each time made the reads quadratic.
std::mutex cache_mutex;
std::optional<Version> cached_version;
common::ordered_json cached_value;

}  // namespace

std::optional<common::ordered_json> load_json(const std::string& path, size_t max_bytes) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
        // A dangling link or an unreadable path: reading says why.
        return common::loads(common::files::read_text_capped(path, max_bytes, false));
    }
    Version version{path, st.st_dev, st.st_ino, st.st_size,
                    static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    {
        std::lock_guard hold(cache_mutex);
        if (cached_version && *cached_version == version) return cached_value;
    }
    common::ordered_json value = common::loads(common::files::read_text_capped(path, max_bytes, false));
    std::lock_guard hold(cache_mutex);
    cached_version = version;
    cached_value = value;
    return value;
}

bool save_json(const common::ordered_json& value, const std::string& path) {
    return common::files::replace_if_changed(path, common::dumps_pretty(value) + "\n");
}

}  // namespace lorewick::file_manager
