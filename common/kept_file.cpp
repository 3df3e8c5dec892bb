#include "common/kept_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include "common/env_paths.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace common::kept_file {

namespace {

// 64 random bits: a name no other user can guess, so none can plant it.
std::string random_hex() {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        raise_os_error(errno, "getrandom");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// The time in a name, so that a user finds the file of a given run.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char out[32];
    if (!::gmtime_r(&now, &tm) || std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm) == 0) return "time";
    return out;
}

struct stat stat_of(int fd, const std::string& shown) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) raise_os_error(errno, shown);
    return st;
}

// Only its owner may add a name to a folder (root may anyway): the runner,
// or root where `root_may_own`.
void judge_private(int fd, const std::string& shown, bool root_may_own) {
    const struct stat st = stat_of(fd, shown);
    if (st.st_uid != ::geteuid() && !(root_may_own && st.st_uid == 0))
        throw PermissionError("refusing " + repr_prefix(shown, 1024) + ": another user's folder");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw PermissionError("refusing " + repr_prefix(shown, 1024) + ": other users may write to it");
}

// The folder `name` in `parent`, made 0700 (whatever the umask) when
// missing, never taken through a link.
Fd own_folder_at(int parent, const std::string& name, const std::string& shown) {
    bool made = false;
    for (;;) {
        Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd >= 0) {
            if (made && ::fchmod(fd.fd, 0700) != 0) raise_os_error(errno, shown);
            return fd;
        }
        if (errno != ENOENT || made) raise_os_error(errno, shown);
        if (::mkdirat(parent, name.c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            raise_os_error(errno, shown);
    }
}

void write_all(int fd, std::string_view data, const std::string& shown) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error(errno, shown);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// `name` split before its first dot (one that begins it aside): the
// kind, and every extension after it. The time and the random bits go
// between, so a reader that finds files by how their names end (kro stats
// takes "*.traj.json") finds a kept one as it finds the named one.
std::pair<std::string, std::string> kind_and_extensions(std::string_view name) {
    const size_t dot = name.find('.', 1);
    if (dot == std::string_view::npos) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// The path, with no link on the way, that leads to the folder held now:
// the name a kept file is given to its user. A path through a link
// ($TMPDIR, the home) is left to whoever owns that link, who could lead it
// elsewhere once the name is shown. Asked of the descriptor itself, else
// resolved from `shown`; either must lead to the very folder held.
std::string real_folder_path(int folder, const std::string& shown) {
    const struct stat held = stat_of(folder, shown);
    std::vector<std::string> candidates;
    std::string link(PATH_MAX + 1, '\0');
    const std::string proc = "/proc/self/fd/" + std::to_string(folder);
    const ssize_t n = ::readlink(proc.c_str(), link.data(), link.size());
    if (n > 0 && static_cast<size_t>(n) < link.size()) candidates.push_back(link.substr(0, static_cast<size_t>(n)));
    if (auto resolved = files::real_path(shown)) candidates.push_back(*resolved);
    for (const std::string& path : candidates) {
        struct stat st{};
        if (paths::is_abs(path) && ::stat(path.c_str(), &st) == 0 && st.st_dev == held.st_dev &&
            st.st_ino == held.st_ino)
            return path;
    }
    throw OSError("refusing " + repr_prefix(shown, 1024) + ": no path without a link leads to it");
}

// A new file in the folder held, written whole and synced, or removed
// again; returns its path, with no link on the way.
std::string write_new_file(int folder, const std::string& folder_shown, std::string_view name,
                           std::string_view data) {
    const auto [stem, ext] = kind_and_extensions(name);
    const std::string folder_path = real_folder_path(folder, folder_shown);
    for (int tries = 0;; ++tries) {
        const std::string file = stem + "-" + utc_stamp() + "-" + random_hex() + ext;
        const std::string shown = paths::join(folder_path, file);
        Fd fd(::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.fd < 0) {
            if (errno == EEXIST && tries < 10) continue;
            raise_os_error(errno, shown);
        }
        try {
            if (::fchmod(fd.fd, 0600) != 0) raise_os_error(errno, shown);
            write_all(fd.fd, data, shown);
            if (::fsync(fd.fd) != 0) raise_os_error(errno, shown);
            if (::close(std::exchange(fd.fd, -1)) != 0) raise_os_error(errno, shown);
        } catch (...) {
            ::unlinkat(folder, file.c_str(), 0);
            throw;
        }
        return shown;
    }
}

// ~/.<program>/unsaved/
std::string keep_at_home(std::string_view program, std::string_view name, std::string_view data) {
    const std::string home = env_paths::home_dir();
    if (!paths::is_abs(home))
        throw OSError("refusing the home folder " + repr_prefix(home, 1024) + ": not an absolute path");
    Fd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home_fd.fd < 0) raise_os_error(errno, home);
    judge_private(home_fd.fd, home, true);
    const std::string own_name = "." + std::string(program);
    const std::string own_shown = paths::join(home, own_name);
    const Fd own = own_folder_at(home_fd.fd, own_name, own_shown);
    judge_private(own.fd, own_shown, false);
    const std::string unsaved_shown = paths::join(own_shown, "unsaved");
    const Fd unsaved = own_folder_at(own.fd, "unsaved", unsaved_shown);
    judge_private(unsaved.fd, unsaved_shown, false);
    return write_new_file(unsaved.fd, unsaved_shown, name, data);
}

// The temporary folders, in the order tried: $TMPDIR when it is an
// absolute path, then /tmp. A $TMPDIR that fails (another user's, as
// `sudo -E` hands it to root) leaves /tmp, which is not tried twice.
std::vector<std::string> temporary_folders() {
    std::vector<std::string> out;
    const std::string tmpdir = env_paths::get_env("TMPDIR").value_or("");
    if (paths::is_abs(tmpdir) && paths::normpath(tmpdir) != "/tmp") out.push_back(tmpdir);
    out.emplace_back("/tmp");
    return out;
}

// A new private folder in the temporary folder `base`, for a home that is
// not the runner's alone or has no room.
std::string keep_in_temp(const std::string& base, std::string_view program, std::string_view name,
                         std::string_view data) {
    const Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) raise_os_error(errno, base);
    const struct stat st = stat_of(parent.fd, base);
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw PermissionError("refusing " + repr_prefix(base, 1024) + ": another user's folder");
    // Where others may add names, only the sticky bit keeps them from
    // renaming ours away and putting theirs at its name.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        throw PermissionError("refusing " + repr_prefix(base, 1024) +
                              ": other users may write to it and it has no sticky bit");
    for (int tries = 0;; ++tries) {
        const std::string folder = std::string(program) + "-unsaved-" + random_hex();
        const std::string shown = paths::join(base, folder);
        if (::mkdirat(parent.fd, folder.c_str(), 0700) != 0) {
            if (errno == EEXIST && tries < 10) continue;
            raise_os_error(errno, shown);
        }
        try {
            const Fd made(::openat(parent.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.fd < 0) raise_os_error(errno, shown);
            if (stat_of(made.fd, shown).st_uid != ::geteuid())
                throw PermissionError("refusing " + repr_prefix(shown, 1024) + ": another user's folder");
            if (::fchmod(made.fd, 0700) != 0) raise_os_error(errno, shown);
            return write_new_file(made.fd, shown, name, data);
        } catch (...) {
            ::unlinkat(parent.fd, folder.c_str(), AT_REMOVEDIR);
            throw;
        }
    }
}

}  // namespace

std::string keep(std::string_view program, std::string_view name, std::string_view data) {
    std::vector<std::string> failures;
    try {
        return keep_at_home(program, name, data);
    } catch (const Error& e) {
        failures.emplace_back(e.what());
    }
    for (const std::string& base : temporary_folders()) {
        try {
            return keep_in_temp(base, program, name, data);
        } catch (const Error& e) {
            failures.emplace_back(e.what());
        }
    }
    throw OSError(join(failures, "; "));
}

std::string NotWrittenError::kept_line(std::string_view what) const {
    if (kept_in_) return std::string(what) + " is kept in " + *kept_in_ + " instead";
    return std::string(what) + " could not be kept elsewhere either (" + why_not_kept_ + ")";
}

void write_named_or_keep(const std::string& path, std::string_view data, std::string_view program,
                         std::string_view name, files::MissingFolders missing) {
    std::string failure;
    try {
        files::write_named_file(path, data, missing);
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::optional<std::string> kept;
    std::string why_not;
    try {
        kept = keep(program, name, data);
    } catch (const Error& e) {
        why_not = e.what();
    }
    throw NotWrittenError(failure, std::move(kept), std::move(why_not));
}

}  // namespace common::kept_file
