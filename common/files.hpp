#pragma once
// File helpers: strict UTF-8 reads, newline normalisation, atomic writes that
// only touch a file whose text changed, and the few directory operations the
// system needs. Failures raise the OSError kind matching errno.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace common::files {

std::string read_bytes(const std::string& path);
// Reads UTF-8 text; invalid bytes raise UnicodeDecodeError. With
// `normalize`, CR LF and lone CR become LF.
std::string read_text(const std::string& path, bool normalize = true);
std::string normalize_newlines(std::string_view text);
// The first `limit` bytes of a regular file (links followed). The file is
// opened without blocking and anything else (a FIFO, a device, a socket, a
// folder) is refused with OSError naming it, so that a planted FIFO cannot
// hang the reader and /dev/zero cannot fill its memory; no more than
// `limit` bytes are ever held (ask for one more to tell a larger file).
std::string read_regular(const std::string& path, size_t limit = SIZE_MAX);
// A regular file read whole, refused as read_regular refuses what is not
// one, and refused unread, by its size, when it holds more than
// `max_bytes` ("<path>: larger than N MiB; refused unread"): each of the
// files a program keeps has a size that fits its kind, and a file far past
// it is no such file.
std::string read_capped(const std::string& path, size_t max_bytes);

// read_capped, then read as read_text reads.
std::string read_text_capped(const std::string& path, size_t max_bytes, bool normalize = true);

// What read_regular and read_capped refuse, kinds kept (OSError and
// ValueError) so that callers who catch those still do. Both are also a
// RefusedUnread, for a caller that forgives a damaged file but not one no
// reader could take.
struct RefusedUnread {
    virtual ~RefusedUnread() = default;
};
class NotRegularFileError : public OSError, public RefusedUnread {
public:
    using OSError::OSError;
};
class FileTooLargeError : public ValueError, public RefusedUnread {
public:
    using ValueError::ValueError;
};

// Writes `data` to `path` through a temporary file in the same folder and a
// rename, keeping an existing file's mode. A file the process may not write
// is refused with PermissionError, as a plain write would be. A symbolic link
// is written through (its target is replaced, the link stays). The first
// write into a folder also removes the temporary files that writes of
// processes no longer running left there (see remove_stale_temp_files). A new
// file gets `new_file_mode` when given, else the default mode under the umask.
void write_atomic(const std::string& path, std::string_view data,
                  std::optional<unsigned> new_file_mode = std::nullopt);
// write_atomic for contents made piece by piece: `produce` gets the function
// that writes one piece to the temporary file. When `produce` throws, the
// temporary file is removed and the file stays as it was.
using PieceWriter = std::function<void(std::string_view)>;
void write_atomic(const std::string& path, const std::function<void(const PieceWriter&)>& produce,
                  std::optional<unsigned> new_file_mode = std::nullopt);
// The atomic write of a file at a place a user named on a command line
// (a run's saved trajectory, an update's record). The place is taken only
// where the user meant it. Its path is walked name by name, each folder
// held open from the one before, and the temporary file is made and renamed
// within the last one held: a folder renamed or swapped for a link once
// judged no longer moves the write. On the way:
// - a symbolic link, at any name of the path, is followed only where the
//   kernel's protection of links in sticky folders would follow it,
//   whatever the machine's setting: never a link in a folder everyone may
//   write to (a shared /tmp; with the sticky bit or without) when neither
//   this process's user nor the folder's owner owns it (PermissionError:
//   another user may have planted it to lead the write to a file or a
//   folder of the user running the command); a loop, or more links than
//   the kernel follows, is refused (ELOOP);
// - past a folder or a link of a user other than root and this process's
//   user, the way may lead only into that user's own folders, as safe
//   path resolution refuses an unsafe transition: a folder of anyone else
//   entered (".." included), a link that starts again at "/", a file
//   written in a folder not theirs, or a missing folder made there, is
//   refused (PermissionError); that user may have arranged the way to
//   lead the write to what someone else owns;
// - a link of /proc (where /dev/stdout, /dev/fd/N and /proc/PID/fd/N
//   lead) names an open file or a process's folder, not a place: refused
//   (OSError), whatever the file is open on;
// - at the end, nothing there, or a regular file: written through a
//   temporary file beside it and a rename, an existing file's mode (and,
//   for root, its owner) kept; but another user's file in a world-writable
//   folder (neither this process's user's nor the folder owner's, as the
//   kernel's protected_regular has it for sticky folders) is refused
//   (PermissionError), also when it appears there by the time of the
//   rename;
// - a folder (IsADirectoryError, also for a path ending in "/"), a device,
//   a FIFO or a socket (OSError): never replaced, nor written into;
// - a path the system cannot take whole, the last name included, is
//   refused (ENAMETOOLONG) before anything is made.
// Folders missing on the way are refused (FileNotFoundError) or, when
// `missing` says so, made as check_can_write makes them: the write after a
// long run makes again those removed meanwhile.
enum class MissingFolders {
    refused,  // FileNotFoundError
    made,     // made once the whole place passed, in the folders held
};
void write_named_file(const std::string& path, std::string_view data,
                      MissingFolders missing = MissingFolders::refused);
// Raises the error write_named_file(path, ...) would raise for want of a
// place to write (the places above it refuses, a file there the process
// may not write, a folder it may not create a file in, a missing folder),
// by taking the same steps up to the first byte: for a caller about to do
// costly work whose result it must then store. Folders missing on the way
// that the user typed are made when `missing` says so, and only once the
// rest of the place has passed; a refused place is left as it was.
void check_can_write(const std::string& path, MissingFolders missing = MissingFolders::refused);
// Like write_atomic, but only when the bytes differ. Returns true when written.
bool write_if_changed(const std::string& path, std::string_view data);
// Like write_if_changed, but a symbolic link at `path` is replaced by a
// regular file, never written through: for the files a program keeps in a
// folder of its own, which a link planted there must not lead elsewhere.
bool replace_if_changed(const std::string& path, std::string_view data);

bool exists(const std::string& path);     // follows links
bool is_file(const std::string& path);    // regular file, links followed
bool is_dir(const std::string& path);     // directory, links followed
// The OSError of a path that is no folder this process may list and enter
// (links followed): missing, not a folder, or not readable or searchable.
void check_readable_dir(const std::string& path);
bool is_symlink(const std::string& path);
std::optional<int64_t> mtime_ns(const std::string& path);

// The absolute path with every symbolic link resolved; none when it cannot
// be resolved (missing, a loop of links, no permission).
std::optional<std::string> real_path(const std::string& path);

// Whether paths really lie in one folder, links followed. The folder is
// resolved once; a path lies in it when, resolved, it is the folder or below
// it. A path that does not exist yet is judged by its nearest existing
// ancestor, a link that cannot be resolved lies outside, and nothing lies in
// a folder that cannot be resolved.
class RealFolder {
public:
    explicit RealFolder(const std::string& folder);
    bool contains(const std::string& path) const;

private:
    std::optional<std::string> real_;
};

// Temporary files of atomic writes are named ".<name>.<pid>.<random>.lwtmp"
// after the file they replace and the process writing them. This is true for
// a name of that form whose process is no longer running: a write that was
// killed before its rename.
bool is_stale_temp_name(std::string_view name);
// Removes the stale temporary files from the folder `dir` (and, with
// `recursive`, from the folders below it, links to folders not followed).
// Returns their paths. A folder that cannot be listed is passed over.
std::vector<std::string> remove_stale_temp_files(const std::string& dir, bool recursive = false);

enum class ListOrder { sorted, as_listed };
// Entry names of a folder ("." and ".." left out), sorted by byte order or
// in the order the file system lists them. Raises the OSError of a folder
// that cannot be opened or read.
std::vector<std::string> list_dir(const std::string& path, ListOrder order = ListOrder::sorted);
// OSError (ENAMETOOLONG) unless the system can take `path` whole: shorter
// than PATH_MAX, no component longer than NAME_MAX.
void check_path_fits(const std::string& path);
// Creates a folder and its missing parents; an existing folder is no error.
// A path too long to fit (check_path_fits) creates nothing.
void make_dirs(const std::string& path);
void rename_path(const std::string& from, const std::string& to);
void remove_file(const std::string& path);
void remove_dir(const std::string& path);  // empty folders only
void remove_tree(const std::string& path);

// Top-down walk: `fn(dirpath, dirnames, filenames)` is called for each
// folder and may prune `dirnames`. Names are sorted; folders that cannot be
// listed are skipped; links to folders are listed among `dirnames` but not
// entered.
void walk(const std::string& top,
          const std::function<void(const std::string&, std::vector<std::string>&, std::vector<std::string>&)>& fn);

// A temporary folder removed with everything in it when the object dies.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "lorewick");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace common::files
