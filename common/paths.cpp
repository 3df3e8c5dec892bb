/*
 * These are text helpers for '/'-separated paths. Most work on the string alone: cwd asks the
 * system for the working directory, abspath and is_within use it for relative paths, and
 * expanduser reads HOME. relpath and is_within compare paths only after normpath has reduced them.
 */
#include "common/paths.hpp"

#include <unistd.h>

#include <cstdlib>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common::paths {

// An absolute second part replaces the first, and a slash is added only when the first part does
// not already end in one. So join("x", "y") and join("x/", "y") both give "x/y", while join("x",
// "/y") gives "/y".
std::string join(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    if (out.empty() || out.back() == '/') {
        out += b;
    } else {
        out += '/';
        out += b;
    }
    return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (auto p : parts) {
        out = first ? std::string(p) : join(out, p);
        first = false;
    }
    return out;
}

std::string join_all(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out = i == 0 ? parts[i] : join(out, parts[i]);
    return out;
}

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    size_t initial = 0;
    if (path.front() == '/') {
        initial = 1;
        // POSIX allows "//" as a distinct root; three or more collapse to one.
        if (path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) initial = 2;
    }
    std::vector<std::string_view> comps;
    size_t i = 0;
    // Running until i equals the size lets the last part be seen, even an empty one after a
    // trailing slash; i then passes the end and the loop stops.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        if (c.empty() || c == ".") {
            // skip
        } else if (c != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
            comps.push_back(c);
        } else if (!comps.empty()) {
            comps.pop_back();
        }
        i = j + 1;
    }
    std::string out(initial, '/');
    for (size_t k = 0; k < comps.size(); ++k) {
        if (k) out += '/';
        out += comps[k];
    }
    return out.empty() ? "." : out;
}

std::string cwd() {
    std::string buf(4096, '\0');
    // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE; any other error is
    // raised.
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) raise_os_error(errno, "");
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

std::string abspath(std::string_view path) {
    if (is_abs(path)) return normpath(path);
    return normpath(join(cwd(), path));
}

std::string relpath(std::string_view path, std::string_view start) {
    if (path.empty()) throw ValueError("no path specified");
    auto split_abs = [](std::string_view p) {
        std::vector<std::string> out;
        for (auto& c : split(abspath(p), "/"))
            if (!c.empty()) out.push_back(c);
        return out;
    };
    auto s = split_abs(start.empty() ? "." : start);
    auto p = split_abs(path);
    size_t common_len = 0;
    while (common_len < s.size() && common_len < p.size() && s[common_len] == p[common_len]) ++common_len;
    // Each part of start past the shared prefix becomes "..". For example, path "/a/b/c" from
    // "/a/d" shares one part and gives "../b/c". Parts are compared whole, so "/ab" shares nothing
    // with "/a".
    std::vector<std::string> parts(s.size() - common_len, "..");
    parts.insert(parts.end(), p.begin() + static_cast<long>(common_len), p.end());
    if (parts.empty()) return ".";
    return common::join(parts, "/");
}

std::string dirname(std::string_view path) {
    size_t i = path.rfind('/');
    std::string head(i == std::string_view::npos ? std::string_view{} : path.substr(0, i + 1));
    // Trailing slashes are removed unless the head is made of slashes only: "a//b" gives "a", "/a"
    // gives "/", and "a" gives "".
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

std::string basename(std::string_view path) {
    size_t i = path.rfind('/');
    return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::pair<std::string, std::string> splitext(std::string_view path) {
    size_t sep = path.rfind('/');
    size_t dot = path.rfind('.');
    size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
    if (dot == std::string_view::npos || dot < name_start) return {std::string(path), ""};
    // Leading dots of the name do not start an extension.
    size_t k = name_start;
    while (k < dot && path[k] == '.') ++k;
    // A name made of leading dots and then text has no extension, so ".bashrc" stays whole, while
    // "a.tar.gz" splits into "a.tar" and ".gz".
    if (k == dot) return {std::string(path), ""};
    return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

bool is_abs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string expanduser(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    size_t slash = path.find('/');
    // Only "~" and "~/..." are expanded; when HOME is unset the path comes back unchanged.
    if (slash != 1 && !(path.size() == 1)) return std::string(path);  // ~user is not supported
    const char* home = std::getenv("HOME");
    if (!home) return std::string(path);
    std::string h(home);
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h + std::string(path.substr(1));
}

bool is_safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The view is given a length of 3 so that the NUL counts as a character to refuse.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_within(std::string_view root, std::string_view path) {
    // Two absolute paths, or two relative to the same working directory,
    // compare as they are once normalised.
    const bool same_kind = is_abs(root) == is_abs(path);
    // When one path is absolute and the other relative, both are made absolute against the working
    // directory.
    const std::string r = same_kind ? normpath(root) : abspath(root);
    const std::string p = same_kind ? normpath(path) : abspath(path);
    if (p == r || r == "/") return true;
    std::string_view rest = p;
    if (r != ".") {
        // The character after the root must be a slash, so root "a" holds "a/b" but not "ab". With
        // root "." every relative path goes on to the final test, where "../x" fails.
        if (p.size() <= r.size() || !p.starts_with(r) || p[r.size()] != '/') return false;
        rest.remove_prefix(r.size() + 1);
    }
    // Only a root made of ".." segments can be followed by one more.
    return rest != ".." && !rest.starts_with("../");
}

}  // namespace common::paths
