/*
 * Stages agents' credential files from a home folder into a private auth directory. setup resolves
 * and validates the providers, describes them, collects every file and checks each src and mode in
 * memory, and only then touches the disk. remove_auth_dir clears an earlier directory only when
 * listed_paths and first_unlisted show it holds exactly what a staging manifest lists. Then the
 * directory is made 0700, each file is written by write_private with its mode, the manifest and
 * setup-container.sh are added, and the folders below are set to 0755.
 */
#include "kro/auth/collector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace kro::auth::collector {

using console::escape;

namespace {

console::Console& out() { return providers::console(); }

// "0600" as a number; ValueError when the text is not octal.
unsigned parse_mode(const std::string& text) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("01234567") != std::string::npos)
        throw common::ValueError("invalid literal for int() with base 8: " + common::repr(text));
    return static_cast<unsigned>(std::stoul(text, nullptr, 8));
}

// A `src` is a relative path below the auth directory.
void check_relative(const std::string& src) {
    // Rejects empty and absolute text and any ".." component: "a/../b" fails, while "./a" passes.
    if (src.empty() || src.front() == '/') throw common::ValueError("not a relative path: " + src);
    for (const auto& part : common::split(src, "/"))
        if (part == "..") throw common::ValueError("path leaves the auth directory: " + src);
}

// Sets every directory below `dir`, not `dir` itself, to 0755, recursing; lstat means a link to a
// folder is neither changed nor followed, and any failure raises.
void chmod_folders_below(const std::string& dir) {
    for (const auto& name : common::files::list_dir(dir)) {
        const std::string path = common::paths::join(dir, name);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) common::raise_os_error(errno, path);
        if (!S_ISDIR(st.st_mode)) continue;
        if (::chmod(path.c_str(), 0755) != 0) common::raise_os_error(errno, path);
        chmod_folders_below(path);
    }
}

// Removes a tree without following links; every failure raises.
void remove_strict(const std::string& path) {
    // Depth first, contents before their folder; lstat makes a symbolic link be unlinked, never
    // entered.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) common::raise_os_error(errno, path);
    if (S_ISDIR(st.st_mode)) {
        for (const auto& name : common::files::list_dir(path)) remove_strict(common::paths::join(path, name));
        if (::rmdir(path.c_str()) != 0) common::raise_os_error(errno, path);
    } else if (::unlink(path.c_str()) != 0) {
        common::raise_os_error(errno, path);
    }
}

std::string join_missing(const std::vector<std::string>& missing) { return common::join(missing, ", "); }

// A manifest larger than this was not written by staging.
constexpr size_t MANIFEST_READ_LIMIT = 1 << 20;

// True only for an object with exactly these keys: equal size and every key present.
bool has_exactly(const common::ordered_json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const char* key : keys) {
        auto it = object.find(key);
        if (it == object.end()) return false;
    }
    return true;
}

// at() throws for a missing key, so callers check has_exactly first.
bool is_text(const common::ordered_json& object, const char* key) { return object.at(key).is_string(); }

// The paths (files and the folders above them) that the manifest at
// `manifest_path` lists, relative to its folder; none when it is not a
// manifest staging writes: exactly its keys, every value of its kind,
// every file a row of the managed-file table of a known agent.
std::optional<std::pair<std::set<std::string>, std::set<std::string>>> listed_paths(
    const std::string& manifest_path) {
    common::ordered_json data;
    try {
        // Reading one byte past the limit tells an oversize file from one exactly at it; any read
        // or parse failure means this is not a manifest.
        const std::string text = common::files::read_regular(manifest_path, MANIFEST_READ_LIMIT + 1);
        if (text.size() > MANIFEST_READ_LIMIT) return std::nullopt;
        data = common::loads(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!has_exactly(data, {"host_home", "mount_point", "agents"}) || !is_text(data, "host_home") ||
        !is_text(data, "mount_point") || !data["agents"].is_object())
        return std::nullopt;
    // The two files staging writes beside the agents' files are always allowed.
    std::set<std::string> file_set = {"manifest.json", "setup-container.sh"};
    std::set<std::string> dir_set;
    for (auto it = data["agents"].begin(); it != data["agents"].end(); ++it) {
        // Each agent must be a known provider, and each file must match a managed-file row on all
        // six fields, so a manifest naming any other src is refused.
        if (!providers::find_provider(it.key()) || !has_exactly(*it, {"files"}) || !(*it)["files"].is_array())
            return std::nullopt;
        for (const auto& f : (*it)["files"]) {
            if (!has_exactly(f, {"src", "container_target", "host_original", "type", "strategy", "mode"}))
                return std::nullopt;
            for (const auto& [key, value] : f.items())
                if (!value.is_string()) return std::nullopt;
            auto text = [&](const char* key) { return f.at(key).get<std::string>(); };
            const providers::ManifestFile mf{text("src"),  text("container_target"), text("host_original"),
                                             text("type"), text("strategy"),         text("mode")};
            const auto& table = providers::MANAGED_FILES();
            if (std::none_of(table.begin(), table.end(),
                             [&](const auto& row) { return row.agent == it.key() && row.file == mf; }))
                return std::nullopt;
            file_set.insert(mf.src);
            // Every ancestor of a src is a listed folder, e.g. "a/b/c.json" adds "a/b" and "a";
            // the loop ends at the empty dirname.
            for (std::string d = common::paths::dirname(mf.src); !d.empty(); d = common::paths::dirname(d))
                dir_set.insert(d);
        }
    }
    return std::make_pair(std::move(file_set), std::move(dir_set));
}

// The first entry below `dir` (as a path relative to it) that is neither a
// listed regular file nor a listed folder; none when there is no such entry.
std::optional<std::string> first_unlisted(const std::string& dir, const std::string& relative,
                                          const std::set<std::string>& file_set,
                                          const std::set<std::string>& dir_set) {
    // Depth first through listed folders only. An entry lstat cannot read, a listed name of the
    // wrong kind (a link where a file is listed) or any unlisted name is returned.
    for (const auto& name : common::files::list_dir(relative.empty() ? dir : common::paths::join(dir, relative))) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st{};
        if (::lstat(common::paths::join(dir, rel).c_str(), &st) != 0) return rel;
        if (S_ISREG(st.st_mode) && file_set.count(rel)) continue;
        if (S_ISDIR(st.st_mode) && dir_set.count(rel)) {
            if (auto inner = first_unlisted(dir, rel, file_set, dir_set)) return inner;
            continue;
        }
        return rel;
    }
    return std::nullopt;
}

}  // namespace

std::string default_auth_dir() {
    // A non-empty KRO_AUTH_DIR wins, with "~" or a leading "~/" expanded against the home folder
    // ("~user" stays as written); otherwise the result is home/.kro/auth.
    const char* env = std::getenv("KRO_AUTH_DIR");
    if (env && *env) {
        std::string value = env;
        if (value == "~" || value.starts_with("~/")) value = common::env_paths::home_dir() + value.substr(1);
        return value;
    }
    return common::paths::join({common::env_paths::home_dir(), ".kro", "auth"});
}

namespace detail {

std::vector<const AgentAuthProvider*> _resolve_providers(const std::vector<std::string>& agent_names) {
    std::vector<const AgentAuthProvider*> out;
    // "all" anywhere yields every provider in PROVIDERS order and ignores the other names, unknown
    // ones included. Otherwise names resolve in order, with duplicates kept, and the first unknown
    // name raises ValueError listing the known keys.
    for (const auto& name : agent_names)
        if (name == "all") {
            for (const auto& [key, provider] : providers::PROVIDERS()) out.push_back(provider);
            return out;
        }
    for (const auto& name : agent_names) {
        const AgentAuthProvider* provider = providers::find_provider(name);
        if (!provider) {
            std::vector<std::string> keys;
            for (const auto& [key, p] : providers::PROVIDERS()) keys.push_back(key);
            throw common::ValueError("Unknown agent '" + name + "'. Available: " + common::join(keys, ", "));
        }
        out.push_back(provider);
    }
    return out;
}

std::pair<std::vector<const AgentAuthProvider*>, std::vector<Skipped>> _validate_providers(
    const std::vector<const AgentAuthProvider*>& providers, const std::string& src_home) {
    std::vector<const AgentAuthProvider*> valid;
    std::vector<Skipped> skipped;
    // Splits by validate, keeping input order in both lists; each skipped provider keeps the paths
    // it lacks for the messages.
    for (const AgentAuthProvider* p : providers) {
        std::vector<std::string> missing = p->validate(src_home);
        if (missing.empty())
            valid.push_back(p);
        else
            skipped.push_back(Skipped{p, std::move(missing)});
    }
    return {std::move(valid), std::move(skipped)};
}

void remove_auth_dir(const std::string& path) {
    struct stat st{};
    // A missing path is fine and an empty folder is simply removed; a link or a non-folder is
    // refused whatever it holds.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        common::raise_os_error(errno, path);
    }
    const std::string refusal = "Refusing to replace " + path + ": ";
    if (S_ISLNK(st.st_mode))
        throw common::OSError(refusal + "it is a symbolic link; name the auth directory itself");
    if (!S_ISDIR(st.st_mode)) throw common::NotADirectoryError(refusal + "it is not a directory");
    if (!common::files::list_dir(path).empty()) {
        // Only a folder that staging made, and that still holds nothing
        // else, is ours to remove: a project of the user's may well have a
        // manifest.json of its own.
        struct stat mst{};
        const std::string manifest_path = common::paths::join(path, "manifest.json");
        // lstat with S_ISREG: a link named manifest.json does not count.
        if (::lstat(manifest_path.c_str(), &mst) != 0 || !S_ISREG(mst.st_mode))
            throw common::FileExistsError(refusal +
                                          "it is not an auth directory (no manifest.json at its top level); "
                                          "choose an empty or new folder");
        const auto listed = listed_paths(manifest_path);
        if (!listed)
            throw common::FileExistsError(refusal +
                                          "its manifest.json is not one that kro auth setup writes; "
                                          "choose an empty or new folder");
        if (const auto extra = first_unlisted(path, "", listed->first, listed->second))
            throw common::FileExistsError(refusal + "it holds " + common::repr(*extra) +
                                          ", which its manifest.json does not list; choose an empty or new folder");
    }
    // Reached only for an empty folder or one that passed all three checks.
    remove_strict(path);
}

void write_private(const std::string& path, std::string_view content, unsigned mode) {
    // O_NOFOLLOW refuses a link at the target and O_TRUNC empties an existing file; bits above
    // 07777 are dropped from the mode.
    common::Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777)};
    if (f.fd < 0) common::raise_os_error(errno, path);
    // The creation mode passes through the umask and an existing file keeps
    // its own: set the final mode before a single byte is written.
    if (::fchmod(f.fd, mode & 07777) != 0) common::raise_os_error(errno, path);
    // Short writes continue from where they stopped, and EINTR retries the call.
    while (!content.empty()) {
        ssize_t n = ::write(f.fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            common::raise_os_error(errno, path);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    // Detached from the Fd before closing, so the close's own error can raise without a second
    // close.
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) common::raise_os_error(errno, path);
}

}  // namespace detail

std::string setup(const std::optional<std::vector<std::string>>& agents, const std::optional<std::string>& source_home,
                  const std::optional<std::string>& dest_dir) {
    // An empty or absent source home means the user's home; an empty or absent agent list means
    // "all".
    const std::string home =
        source_home && !source_home->empty() ? *source_home : common::env_paths::home_dir();
    // The normalised text serves both for printing and for every file
    // operation: "dir/" names the link itself, never the folder behind it.
    const std::string auth_dir =
        providers::detail::path_text(dest_dir && !dest_dir->empty() ? *dest_dir : default_auth_dir());
    const std::string home_text = providers::detail::path_text(home);

    out().print_markup("[bold]Collecting credentials into " + escape(auth_dir) + "/[/bold]\n");

    const std::vector<std::string> names =
        agents && !agents->empty() ? *agents : std::vector<std::string>{"all"};
    const auto resolved = detail::_resolve_providers(names);
    const auto [valid, skipped] = detail::_validate_providers(resolved, home);

    // With nothing valid, each skipped agent's missing paths are printed and SystemExit(1) leaves
    // before the disk is touched.
    if (valid.empty()) {
        out().print_markup("[red]Error: No valid agent credentials found.[/red]");
        for (const auto& s : skipped)
            out().print_markup("  [dim]" + escape(s.provider->name()) + ":[/dim] missing " +
                               escape(join_missing(s.missing)));
        throw common::SystemExit(1);
    }
    // Missing agents only warn here; the run goes on with the rest.
    if (!skipped.empty()) {
        for (const auto& s : skipped)
            out().print_markup("[yellow]Warning: " + escape(s.provider->name()) + " credentials not found:[/yellow] " +
                               escape(join_missing(s.missing)));
        out().print();
    }
    std::vector<std::string> valid_names;
    for (const auto* p : valid) valid_names.push_back(p->name());
    out().print_markup("[dim]Agents:[/dim] " + escape(common::join(valid_names, ", ")) + "\n");
    for (const auto* p : valid)
        out().print_markup("[bold]" + escape(p->name()) + ":[/bold] " + escape(p->describe(home)));
    out().print();

    // The manifest records the normalised home text; collect may still raise here, leaving the old
    // directory intact.
    manifest::Manifest manifest = manifest::Manifest::create(home_text);
    std::vector<providers::CollectedFile> collected;
    for (const auto* p : valid) {
        out().print_markup("[bold]Collecting " + escape(p->name()) + " files...[/bold]");
        std::vector<providers::CollectedFile> files = p->collect(home);
        manifest::AgentManifest entry;
        for (auto& f : files) {
            entry.files.push_back(f.manifest_file);
            collected.push_back(std::move(f));
        }
        manifest.set_agent(p->name(), std::move(entry));
    }
    // A bad src or mode stops the run here, before the old directory is removed; parse_mode's
    // value is computed again at write time.
    for (const auto& f : collected) {
        check_relative(f.manifest_file.src);
        parse_mode(f.manifest_file.mode);
    }

    // Everything is in memory: only now does the disk change.
    detail::remove_auth_dir(auth_dir);
    // The parent may be missing; mkdir raises if anything exists at the path after the removal.
    if (const std::string parent = common::paths::dirname(auth_dir); !parent.empty()) common::files::make_dirs(parent);
    if (::mkdir(auth_dir.c_str(), 0700) != 0) common::raise_os_error(errno, auth_dir);
    // Credentials live below it: no other user may enter, whatever the umask.
    if (::chmod(auth_dir.c_str(), 0700) != 0) common::raise_os_error(errno, auth_dir);

    // Subfolders are made on demand, and each file gets the mode its manifest row gives, set
    // before its bytes.
    for (const auto& f : collected) {
        const std::string target = common::paths::join(auth_dir, f.manifest_file.src);
        common::files::make_dirs(common::paths::dirname(target));
        detail::write_private(target, f.content, parse_mode(f.manifest_file.mode));
    }
    // The manifest is saved after the files it lists, and the setup script after it, executable at
    // 0755.
    manifest.save(common::paths::join(auth_dir, "manifest.json"));
    detail::write_private(common::paths::join(auth_dir, "setup-container.sh"),
                          detail::_generate_setup_container_sh(manifest), 0755);
    // Only folders below the auth directory become 0755; the directory itself stays 0700.
    chmod_folders_below(auth_dir);

    out().print_markup("\n[bold green]Done![/bold green]");
    out().print_markup("Auth files written to: " + escape(auth_dir));
    out().print_markup("\n[dim]Contents:[/dim]");
    // Lists what was staged, in collection order.
    for (const auto& f : collected)
        out().print_markup("  [dim]" + escape(f.manifest_file.src) + "[/dim]  (" + escape(f.manifest_file.type) + ", " +
                           escape(f.manifest_file.strategy) + ")");
    out().print_markup("  [dim]manifest.json[/dim]");
    out().print_markup("  [dim]setup-container.sh[/dim]");
    out().print_markup(
        "\n[dim]Host credential files are untouched; they will be bind-mounted into the container at run time. "
        "Use `kro auth docker-flags` to get the full -v flag list.[/dim]");
    // Returns the normalised path that every operation used.
    return auth_dir;
}

}  // namespace kro::auth::collector
