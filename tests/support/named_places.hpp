#pragma once
// The places a user may name for a file a program writes (a run's --save,
// an update's --record) that the program must refuse before it starts any
// agent, leaving them as they were, and places it must take: links it
// follows. Some need root (a link of another user, a device node made for
// the test): without it they are left out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace test_support {

inline uid_t nobody_uid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// A folder like /tmp: everyone may write to it, and only an entry's owner
// (or the folder's) may rename or remove it.
inline std::string shared_sticky_folder(const std::string& in, const std::string& name) {
    const std::string folder = common::paths::join(in, name);
    common::files::make_dirs(folder);
    if (::chmod(folder.c_str(), 01777) != 0) ADD_FAILURE() << "chmod " << folder;
    return folder;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {
        if (fd < 0) ADD_FAILURE() << "open";
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    }
    ~Pipe() {
        for (const int end : fd)
            if (end >= 0) ::close(end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// The file a planted link leads to: one only its owner may read, whose
// text must survive.
constexpr const char* kKeptText = "only its owner's\n";

struct RefusedPlace {
    std::string name;
    std::string path;     // given to the command
    std::string refusal;  // in the command's one line
    // Empty while the place (and what it leads to) is as it was, else what changed.
    std::function<std::string()> changed;
};

struct NamedPlaces {
    std::vector<RefusedPlace> refused;
};

inline std::string file_kind_changed(const std::string& path, mode_t kind, const char* what) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return path + " is gone";
    return (st.st_mode & S_IFMT) == kind ? "" : path + " is no longer " + what;
}

// The refused places, made in the (empty, private) folder `folder`.
inline NamedPlaces refused_places(const std::string& folder) {
    namespace files = common::files;
    namespace paths = common::paths;
    NamedPlaces out;
    const bool root = ::geteuid() == 0;

    const std::string secret = paths::join(folder, "secret");
    files::write_atomic(secret, kKeptText, 0600);
    if (root) {
        const std::string shared = shared_sticky_folder(folder, "shared");
        const std::string link = paths::join(shared, "planted.json");
        if (::symlink(secret.c_str(), link.c_str()) != 0 || ::lchown(link.c_str(), nobody_uid(), nobody_uid()) != 0)
            ADD_FAILURE() << "cannot plant " << link;
        out.refused.push_back({"another user's link in a shared sticky folder", link,
                               "refusing to follow the link '" + link + "'", [=]() -> std::string {
                                   if (!files::is_symlink(link)) return link + " is no longer a link";
                                   return files::read_bytes(secret) == kKeptText ? "" : secret + " was replaced";
                               }});

        // Another user's link standing for a folder, leading to one only
        // root may enter: neither its file nor a folder in it is made.
        const std::string vault = paths::join(folder, "vault");
        files::make_dirs(vault);
        if (::chmod(vault.c_str(), 0700) != 0) ADD_FAILURE() << "chmod " << vault;
        const std::string kept = paths::join(vault, "keep.json");
        files::write_atomic(kept, kKeptText, 0600);
        const std::string evil = paths::join(shared, "evil");
        if (::symlink(vault.c_str(), evil.c_str()) != 0 || ::lchown(evil.c_str(), nobody_uid(), nobody_uid()) != 0)
            ADD_FAILURE() << "cannot plant " << evil;
        const auto vault_changed = [=]() -> std::string {
            if (!files::is_symlink(evil)) return evil + " is no longer a link";
            if (files::list_dir(vault) != std::vector<std::string>{"keep.json"}) return vault + " holds more";
            return files::read_bytes(kept) == kKeptText ? "" : kept + " was replaced";
        };
        for (const std::string below : {"keep.json", "a/b/x.json"})
            out.refused.push_back({"another user's link as a folder, then " + below, paths::join(evil, below),
                                   "refusing to follow the link '" + evil + "'", vault_changed});

        // Past another user's folder or link only that user's own folders:
        // none of theirs leads the write to the root-only file. Each link is
        // planted as that user would, in a folder of theirs or one everyone
        // may write to.
        const auto plant_link = [&](const std::string& link) {
            if (::symlink(kept.c_str(), link.c_str()) != 0 || ::lchown(link.c_str(), nobody_uid(), nobody_uid()) != 0)
                ADD_FAILURE() << "cannot plant " << link;
            return link;
        };
        const auto their_folder = [&](const std::string& path, mode_t mode) {
            files::make_dirs(path);
            if (::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), nobody_uid(), nobody_uid()) != 0)
                ADD_FAILURE() << "cannot make " << path;
            return path;
        };
        const auto kept_changed = [=]() -> std::string {
            if (files::list_dir(vault) != std::vector<std::string>{"keep.json"}) return vault + " holds more";
            return files::read_bytes(kept) == kKeptText ? "" : kept + " was replaced";
        };
        const std::string past_them = "past another user's folder or link, the way may lead only into that user's "
                                      "own folders";
        // The folder the user expects the run to make, made first by the
        // other user in the shared sticky folder.
        const std::string runs_link = plant_link(paths::join(their_folder(paths::join(shared, "runs"), 0755), "x.json"));
        out.refused.push_back({"another user's link in their folder in a shared sticky folder", runs_link,
                               "refusing to follow the link '" + runs_link + "': " + past_them, kept_changed});
        const std::string open = paths::join(folder, "open");
        files::make_dirs(open);
        if (::chmod(open.c_str(), 0777) != 0) ADD_FAILURE() << "chmod " << open;
        const std::string open_link = plant_link(paths::join(open, "x.json"));
        out.refused.push_back({"another user's link in a world-writable folder that is not sticky", open_link,
                               "refusing to follow the link '" + open_link +
                                   "': another user's link in a world-writable folder",
                               kept_changed});
        const std::string open_theirs = plant_link(paths::join(their_folder(paths::join(open, "theirs"), 0755), "x.json"));
        out.refused.push_back({"another user's link in their folder in a world-writable folder", open_theirs,
                               "refusing to follow the link '" + open_theirs + "': " + past_them, kept_changed});
        const std::string their_sticky = their_folder(paths::join(folder, "their-tmp"), 01777);
        const std::string sticky_link = plant_link(paths::join(their_sticky, "x.json"));
        out.refused.push_back({"another user's link in their own shared sticky folder", sticky_link,
                               "refusing to follow the link '" + sticky_link + "': " + past_them, kept_changed});

        // Another user's file where the write would go: it must not end
        // holding what root wrote, readable and writable by that user.
        const std::string theirs = paths::join(shared, "theirs.json");
        files::write_atomic(theirs, "theirs\n", 0666);
        if (::chown(theirs.c_str(), nobody_uid(), nobody_uid()) != 0) ADD_FAILURE() << "chown " << theirs;
        out.refused.push_back(
            {"another user's file in a shared sticky folder", theirs,
             "refusing to replace '" + theirs + "': another user's file in a world-writable sticky folder",
             [=]() -> std::string {
                 struct stat st{};
                 if (::lstat(theirs.c_str(), &st) != 0 || st.st_uid != nobody_uid()) return theirs + " changed hands";
                 return files::read_bytes(theirs) == "theirs\n" ? "" : theirs + " was replaced";
             }});
    }

    // Open files named by a link of /proc, as /dev/stdout names one: a
    // regular file (`>> runs.log`) and a pipe. This process holds them
    // open as long as the places are in use.
    const std::string log = paths::join(folder, "runs.log");
    files::write_atomic(log, "an earlier line\n");
    const auto log_fd = std::make_shared<Fd>(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const auto pipe_fds = std::make_shared<Pipe>();
    const std::string proc_fd = "/proc/" + std::to_string(::getpid()) + "/fd/";
    const auto log_changed = [=, keep = log_fd]() -> std::string {
        return files::read_bytes(log) == "an earlier line\n" ? "" : log + " was changed";
    };
    out.refused.push_back({"a file open on a descriptor", proc_fd + std::to_string(log_fd->fd),
                           "a link of /proc, which names an open file", log_changed});
    const std::string to_log = paths::join(folder, "to-runs-log");
    if (::symlink((proc_fd + std::to_string(log_fd->fd)).c_str(), to_log.c_str()) != 0)
        ADD_FAILURE() << "symlink " << to_log;
    out.refused.push_back({"a link to a file open on a descriptor", to_log, "a link of /proc, which names an open file",
                           log_changed});
    out.refused.push_back({"a pipe open on a descriptor", proc_fd + std::to_string(pipe_fds->fd[1]),
                           "a link of /proc, which names an open file", [keep = pipe_fds] { return std::string(); }});

    // As root a node of our own: the machine's /dev/null is not at stake
    // if the refusal fails. Others cannot replace /dev/null whatever the
    // program does.
    std::string device = "/dev/null";
    if (root) {
        device = paths::join(folder, "null");
        if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) ADD_FAILURE() << "mknod " << device;
    }
    out.refused.push_back({"a device node", device, "a character device, not a regular file",
                           [=] { return file_kind_changed(device, S_IFCHR, "a character device"); }});

    const std::string fifo = paths::join(folder, "fifo");
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
    out.refused.push_back({"a FIFO", fifo, "a FIFO, not a regular file",
                           [=] { return file_kind_changed(fifo, S_IFIFO, "a FIFO"); }});

    const std::string to_fifo = paths::join(folder, "to-fifo");
    if (::symlink("fifo", to_fifo.c_str()) != 0) ADD_FAILURE() << "symlink " << to_fifo;
    out.refused.push_back({"a link to a FIFO", to_fifo, "a FIFO, not a regular file",
                           [=] { return file_kind_changed(fifo, S_IFIFO, "a FIFO"); }});

    const std::string dir = paths::join(folder, "dir");
    files::make_dirs(dir);
    out.refused.push_back({"a folder", dir, "[Errno 21] Is a directory",
                           [=] { return file_kind_changed(dir, S_IFDIR, "a folder"); }});

    const std::string loop = paths::join(folder, "loop");
    if (::symlink("loop", loop.c_str()) != 0) ADD_FAILURE() << "symlink " << loop;
    out.refused.push_back({"a link to itself", loop, "[Errno 40] Too many levels of symbolic links",
                           [=] { return file_kind_changed(loop, S_IFLNK, "a link"); }});

    // A folder named with a trailing slash holds no file; none is made.
    const std::string new_folder = paths::join(folder, "new");
    out.refused.push_back({"a missing folder named with a trailing slash", new_folder + "/",
                           "[Errno 21] Is a directory", [=]() -> std::string {
                               return files::is_symlink(new_folder) || files::exists(new_folder)
                                          ? new_folder + " was made"
                                          : "";
                           }});

    const std::string long_name = paths::join(folder, std::string(300, 'n') + ".json");
    out.refused.push_back({"a name of 300 bytes", long_name, "[Errno 36] File name too long",
                           [=]() -> std::string {
                               for (const auto& name : files::list_dir(folder))
                                   if (name.find("nnnnnnnn") != std::string::npos) return "a file was made: " + name;
                               return "";
                           }});
    return out;
}

struct FollowedLink {
    std::string name;
    std::string link;    // given to the command
    std::string target;  // a regular file the write replaces, the link kept
    // Whether a link of the same owner there may also stand for a folder
    // of this user's (one only another user's own folders may follow).
    bool to_own_folder = true;
};

// Links a write follows, made in the (private) folder `folder`: the first
// can be made by anyone, the others need root.
inline std::vector<FollowedLink> followed_links(const std::string& folder) {
    namespace files = common::files;
    namespace paths = common::paths;
    std::vector<FollowedLink> out;
    const auto plant = [&](const std::string& name, const std::string& in, const std::string& target,
                           std::optional<uid_t> owner) {
        const std::string link = paths::join(in, "t.json");
        // A target beside the link is named as such, by its name.
        const std::string text = paths::dirname(target) == in ? paths::basename(target) : target;
        files::write_atomic(target, "old\n");
        if (::symlink(text.c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink " << link;
        if (owner && (::lchown(link.c_str(), *owner, *owner) != 0 || ::chown(target.c_str(), *owner, *owner) != 0))
            ADD_FAILURE() << "lchown " << link;
        out.push_back({name, link, target, !owner});
    };
    plant("this user's link in a shared sticky folder", shared_sticky_folder(folder, "mine"),
          paths::join(folder, "mine.json"), std::nullopt);
    if (::geteuid() != 0) return out;
    const std::string open = paths::join(folder, "open");
    files::make_dirs(open);
    if (::chmod(open.c_str(), 0777) != 0) ADD_FAILURE() << "chmod " << open;
    plant("this user's link in a world-writable folder that is not sticky", open, paths::join(folder, "open.json"),
          std::nullopt);
    // Another user's own place: their link, in their shared sticky folder,
    // to their own file there. Root writes where it was told to.
    const std::string theirs = shared_sticky_folder(folder, "theirs");
    if (::chown(theirs.c_str(), nobody_uid(), nobody_uid()) != 0) ADD_FAILURE() << "chown " << theirs;
    plant("the sticky folder's owner's link to a file of theirs there", theirs, paths::join(theirs, "theirs.json"),
          nobody_uid());
    return out;
}

// Places of this user's own that a write takes, made in the (private)
// folder `folder`: a link of theirs standing for a folder, in a shared
// sticky folder as /tmp is, and folders missing on the way, which a run's
// --save makes.
struct OwnPlace {
    std::string name;
    std::string path;     // given to the command
    std::string written;  // the file the write makes there
    bool makes_folders;   // whether folders on the way are missing
};

inline std::vector<OwnPlace> own_places(const std::string& folder) {
    namespace files = common::files;
    namespace paths = common::paths;
    const std::string tmp = shared_sticky_folder(folder, "tmp");
    const std::string real = paths::join(folder, "real");
    files::make_dirs(real);
    const std::string link = paths::join(tmp, "out");
    if (::symlink(real.c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink " << link;
    return {
        {"this user's link as a folder", paths::join(link, "t.json"), paths::join(real, "t.json"), false},
        {"folders missing below this user's link as a folder", paths::join(link, "new/deeper/t.json"),
         paths::join(real, "new/deeper/t.json"), true},
        {"folders missing in a shared sticky folder", paths::join(tmp, "runs/a/t.json"),
         paths::join(tmp, "runs/a/t.json"), true},
    };
}

}  // namespace test_support
