/*
 * Reads the process environment under one process-wide mutex and finds the home folder and
 * executables from it. get_env and set_env_default both take environment_mutex, so their reads and
 * writes never run at once; home_dir and which read variables only through get_env. which takes
 * its folder list from the caller, else $PATH, else the system's default path.
 */
#include "common/env_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "common/errors.hpp"

namespace common::env_paths {

// A function-local static is built on first use, so any caller gets a ready mutex whatever order
// other statics start in.
std::mutex& environment_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string> get_env(const std::string& name) {
    std::lock_guard hold(environment_mutex());
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

std::string set_env_default(const std::string& name, const std::string& value) {
    std::lock_guard hold(environment_mutex());
    // The check and the setenv sit under one lock, so a value set by another of our calls in
    // between cannot be missed; the value already held is what gets returned.
    if (const char* v = std::getenv(name.c_str())) return v;
    if (::setenv(name.c_str(), value.c_str(), 0) != 0) throw OSError("cannot set " + name);
    return value;
}

std::string home_dir() {
    if (auto home = get_env("HOME"); home && !home->empty()) return *home;
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    throw RuntimeError("Could not determine home directory.");
}

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
    // confstr counts the terminating NUL: for "/bin:/usr/bin" it returns 14, and the resize below
    // trims the string back to 13.
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
        std::string out(n, '\0');
        ::confstr(_CS_PATH, out.data(), n);
        out.resize(n - 1);
        if (!out.empty()) return out;
    }
    return "/bin:/usr/bin";
}

}  // namespace

std::optional<std::string> which(std::string_view name, const std::optional<std::string>& search_path) {
    if (name.empty()) return std::nullopt;
    std::string n(name);
    if (n.find('/') != std::string::npos) {
        if (is_executable_file(n)) return n;
        return std::nullopt;
    }
    std::string path;
    if (search_path) {
        path = *search_path;
    } else if (auto env = get_env("PATH")) {
        path = *env;
    } else {
        path = default_search_path();
    }
    std::set<std::string> seen;
    size_t start = 0;
    // The test uses <= so the text after the last colon is read. For "a:b" the loop reads "a",
    // then "b", then start becomes 4 and the loop stops. For "a:" the last entry is empty and is
    // skipped.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // The set keeps a folder that is listed twice from being checked twice.
        if (dir.empty() || !seen.insert(dir).second) continue;
        // This avoids a doubled slash, so "/usr/bin/" and "ls" give "/usr/bin/ls".
        std::string candidate = dir.back() == '/' ? dir + n : dir + "/" + n;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace common::env_paths
