#pragma once
// Where the user lives and where programs are: the home folder and the
// search-path lookup, both read from the environment at call time.

#include <optional>
#include <string>
#include <string_view>

namespace common::env_paths {

// $HOME when set and not empty, else the home folder of the user database
// entry of the process's user. RuntimeError when neither is known.
std::string home_dir();

// The path of the executable `name` as the search path finds it: a name
// holding "/" is checked as it is; otherwise each folder of `search_path`
// (by default $PATH, or the system's default path when PATH is unset) is
// tried in order, and the first executable non-folder wins. Empty entries
// of the search path are skipped, so the working directory is never
// searched by accident. None when nothing is found.
std::optional<std::string> which(std::string_view name,
                                 const std::optional<std::string>& search_path = std::nullopt);

}  // namespace common::env_paths
