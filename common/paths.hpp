#pragma once
// POSIX path helpers with the host language's posixpath semantics.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace common::paths {

// posixpath.join: a part starting with "/" discards what came before; no
// doubled "/" after a part that already ends in one; empty parts add nothing.
std::string join(std::string_view a, std::string_view b);
std::string join(std::initializer_list<std::string_view> parts);
std::string join_all(const std::vector<std::string>& parts);
// posixpath.normpath: resolves ".", ".." and repeated "/" textually.
std::string normpath(std::string_view path);
// Absolute (against the working directory) and normalised; links not followed.
std::string abspath(std::string_view path);
// posixpath.relpath(path, start).
std::string relpath(std::string_view path, std::string_view start = ".");
std::string dirname(std::string_view path);
std::string basename(std::string_view path);
// posixpath.splitext: (root, ext) where ext includes the dot.
std::pair<std::string, std::string> splitext(std::string_view path);
bool is_abs(std::string_view path);
std::string cwd();
std::string expanduser(std::string_view path);

// True when `name` is exactly one safe path component: not empty, not "." or
// "..", and free of "/", "\" and NUL.
bool is_safe_component(std::string_view name);
// True when `path` (made absolute and normalised) is `root` or lies below it.
bool is_within(std::string_view root, std::string_view path);

}  // namespace common::paths
