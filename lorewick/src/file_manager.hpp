#pragma once
// Reading and writing the JSON files of a docs folder (the module tree
// above all). A missing file reads as none; a file that exists but cannot
// be read or parsed raises, so a damaged tree is never taken for an empty
// one and overwritten. Writes are atomic and only happen when the text
// changed.

#include <cstddef>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace lorewick::file_manager {

// The file's JSON value; none only when no file is there. OSError or
// ValueError for a file that cannot be read or is not JSON, and for one
// that is not a regular file or holds more than `max_bytes`
// (common::files::read_capped): a docs folder may come with a repository,
// and a FIFO or a link to a device planted there must neither hang a run
// nor fill its memory.
std::optional<common::ordered_json> load_json(const std::string& path, size_t max_bytes);

// Writes `value` pretty-printed (indent 2, non-ASCII kept) through a
// temporary file and a rename; nothing is written when the file already
// holds that text. A link planted at `path` is replaced by the file, never
// written through: the docs folder's own files never lead outside it.
// Returns true when the file was written.
bool save_json(const common::ordered_json& value, const std::string& path);

}  // namespace lorewick::file_manager
