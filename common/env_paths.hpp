#pragma once
// Where the user lives and where programs are: the home folder and the
// search-path lookup, both read from the environment at call time.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace common::env_paths {

// The one lock around the process environment: setenv racing getenv (or a
// copy of environ) is undefined, so every read and write of ours takes it.
std::mutex& environment_mutex();

// The variable's value, read under the lock; none when it is not set.
std::optional<std::string> get_env(const std::string& name);

// Sets the variable under the lock unless it is present (an empty value
// counts as present). Returns the value it holds afterwards.
std::string set_env_default(const std::string& name, const std::string& value);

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
