#pragma once
// POSIX path text: joining, normalising and splitting paths as text, with
// no access to the file system except for the working directory.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace common::paths {

// Joins path parts with "/": a part starting with "/" discards what came
// before; no doubled "/" after a part that already ends in one; empty parts
// add nothing.
std::string join(std::string_view a, std::string_view b);
std::string join(std::initializer_list<std::string_view> parts);
std::string join_all(const std::vector<std::string>& parts);
// Resolves ".", ".." and repeated "/" textually; "" becomes ".", and a
// leading "//" (but not "///") is kept, as POSIX allows.
std::string normpath(std::string_view path);
// Absolute (against the working directory) and normalised; links not followed.
std::string abspath(std::string_view path);
// The relative path from the folder `start` to `path` (both made absolute).
std::string relpath(std::string_view path, std::string_view start = ".");
// The text before the last "/" (trailing "/" removed unless it is all
// slashes), and the text after it.
std::string dirname(std::string_view path);
std::string basename(std::string_view path);
// (root, ext) where ext is the last "." of the name and what follows it;
// leading dots of the name start no extension.
std::pair<std::string, std::string> splitext(std::string_view path);
bool is_abs(std::string_view path);
std::string cwd();
// A leading "~" (alone or before "/") replaced by $HOME.
std::string expanduser(std::string_view path);

// True when `name` is exactly one safe path component: not empty, not "." or
// "..", and free of "/", "\" and NUL.
bool is_safe_component(std::string_view name);
// True when `path` is `root` or lies below it, judged on the text of both
// made absolute and normalised (links are not followed: see
// files::RealFolder for where a path really leads).
bool is_within(std::string_view root, std::string_view path);

}  // namespace common::paths
