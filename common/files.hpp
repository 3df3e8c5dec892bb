#pragma once
// File helpers: strict UTF-8 reads, newline normalisation, atomic writes that
// only touch a file whose text changed, and the few directory operations the
// system needs. Failures raise the OSError kind matching errno.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::files {

std::string read_bytes(const std::string& path);
// Reads UTF-8 text; invalid bytes raise UnicodeDecodeError. With
// `normalize`, CR LF and lone CR become LF.
std::string read_text(const std::string& path, bool normalize = true);
std::string normalize_newlines(std::string_view text);

// Writes `data` to `path` through a temporary file in the same folder and a
// rename, keeping an existing file's mode. A file the process may not write
// is refused with PermissionError, as a plain write would be. A symbolic link
// is written through (its target is replaced, the link stays). A new file
// gets `new_file_mode` when given, else the default mode under the umask.
void write_atomic(const std::string& path, std::string_view data,
                  std::optional<unsigned> new_file_mode = std::nullopt);
// write_atomic for contents made piece by piece: `produce` gets the function
// that writes one piece to the temporary file. When `produce` throws, the
// temporary file is removed and the file stays as it was.
using PieceWriter = std::function<void(std::string_view)>;
void write_atomic(const std::string& path, const std::function<void(const PieceWriter&)>& produce,
                  std::optional<unsigned> new_file_mode = std::nullopt);
// Like write_atomic, but only when the bytes differ. Returns true when written.
bool write_if_changed(const std::string& path, std::string_view data);

bool exists(const std::string& path);     // follows links
bool is_file(const std::string& path);    // regular file, links followed
bool is_dir(const std::string& path);     // directory, links followed
bool is_symlink(const std::string& path);
std::optional<int64_t> mtime_ns(const std::string& path);

// Entry names of a folder, sorted by byte order.
std::vector<std::string> list_dir(const std::string& path);
// Creates a folder and its missing parents; an existing folder is no error.
void make_dirs(const std::string& path);
void rename_path(const std::string& from, const std::string& to);
void remove_file(const std::string& path);
void remove_dir(const std::string& path);  // empty folders only
void remove_tree(const std::string& path);

// Top-down walk like os.walk: `fn(dirpath, dirnames, filenames)` may prune
// `dirnames`. Names are sorted; folders that cannot be listed are skipped;
// symbolic links to folders are listed as files' siblings but not entered.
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
