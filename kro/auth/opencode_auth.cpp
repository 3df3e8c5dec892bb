// opencode keeps one login per model provider in
// ~/.local/share/opencode/auth.json and its settings in
// ~/.config/opencode/opencode.jsonc (or opencode.json).
#include <exception>

#include "common/files.hpp"
#include "common/text.hpp"
#include "kro/auth/json_text.hpp"
#include "kro/auth/providers.hpp"

namespace kro::auth::providers {

using common::ordered_json;

namespace {
// Relative to the source home; it matches the host path of the opencode credential row in
// MANAGED_FILES.
constexpr const char* OPENCODE_AUTH = ".local/share/opencode/auth.json";
// The first of these that exists is staged.
constexpr const char* SETTINGS_NAMES[] = {"opencode.jsonc", "opencode.json"};
}  // namespace

// Only the credential file counts as required; a missing settings file is never reported.
std::vector<std::string> OpencodeAuthProvider::validate(const std::string& src_home) const {
    std::string path = detail::home_path(src_home, OPENCODE_AUTH);
    if (common::files::exists(path)) return {};
    return {path};
}

std::string OpencodeAuthProvider::describe(const std::string& src_home) const {
    try {
        // The read is capped at MAX_CREDENTIAL_BYTES, so an oversized file ends up in the catch
        // below.
        const ordered_json data = detail::read_json(detail::home_path(src_home, OPENCODE_AUTH), detail::MAX_CREDENTIAL_BYTES);
        if (!data.is_object()) return "Could not read auth info";
        if (data.empty()) return "Auth file present (no providers configured)";
        std::vector<std::string> kinds;
        for (auto it = data.begin(); it != data.end(); ++it) {
            std::string kind = "unknown";
            if (common::is_set(*it)) {
                // An entry that is set must be a map; anything else spoils
                // the whole summary.
                if (!it->is_object()) return "Could not read auth info";
                // to_text lets a type that is not a string still show, for example 2 as "2" and
                // true as "True".
                if (auto type = it->find("type"); type != it->end()) kind = json_text::to_text(*type);
            }
            kinds.push_back(it.key() + "(" + kind + ")");
        }
        return "Providers: " + common::join(kinds, ", ");
    } catch (const std::exception&) {
        return "Could not read auth info";
    }
}

// The credential is read without an existence check, so a missing auth.json throws. Of the
// settings files only the first one found is taken; each src must match a MANAGED_FILES row for
// opencode, otherwise managed_file throws KeyError.
std::vector<CollectedFile> OpencodeAuthProvider::collect(const std::string& src_home) const {
    std::vector<CollectedFile> out;
    out.push_back(CollectedFile{detail::managed_file(name(), "opencode/auth.json"),
                                detail::read_file(detail::home_path(src_home, OPENCODE_AUTH), detail::MAX_CREDENTIAL_BYTES)});
    for (const char* fname : SETTINGS_NAMES) {
        const std::string path = detail::home_path(src_home, std::string(".config/opencode/") + fname);
        if (!common::files::exists(path)) continue;
        out.push_back(CollectedFile{detail::managed_file(name(), std::string("opencode/") + fname),
                                    detail::read_file(path)});
        break;
    }
    return out;
}

}  // namespace kro::auth::providers
