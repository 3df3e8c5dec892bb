/*
 * Turns a requested module name into one path-safe page stem, then picks a variant of it that no
 * other module holds. sanitize_module_name reads the name one code point at a time and keeps a
 * count of what it writes. resolve_unique_name cleans both the bare name and the parent-joined
 * name, and only then falls back to numbered suffixes.
 */
#include "lorewick/src/be/module_naming_sanitize.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::module_naming {

namespace {

bool keep(char32_t c) {
    if (c == '_' || c == '-') return true;
    if (c == 0xFFFD) return false;
    return common::is_alnum(c);
}

}  // namespace

std::set<std::string> collect_module_tree_names(const common::ordered_json& tree) {
    return module_tree::all_names(tree);
}

std::string sanitize_module_name(std::string_view name) {
    std::string out;
    bool pending_sep = false;
    size_t count = 0;
    size_t i = 0;
    // The count includes inserted separators and is applied before the end trim, so a trimmed
    // result can be shorter than the cap.
    while (i < name.size() && count < MAX_MODULE_NAME_LENGTH) {
        size_t at = i;
        char32_t c = common::decode_at(name, i);
        bool valid = !(c == 0xFFFD && i - at != 3);
        if (valid && keep(c)) {
            if (pending_sep && !out.empty()) {
                out.push_back('_');
                ++count;
                if (count >= MAX_MODULE_NAME_LENGTH) break;
            }
            pending_sep = false;
            // Kept underscores also collapse, so "a__b" gives "a_b".
            if (c == '_' && !out.empty() && out.back() == '_') continue;
            out.append(name.substr(at, i - at));
            ++count;
        } else {
            pending_sep = true;
        }
    }
    // Drop leading and trailing separators.
    size_t b = 0;
    while (b < out.size() && (out[b] == '_' || out[b] == '-')) ++b;
    size_t e = out.size();
    while (e > b && (out[e - 1] == '_' || out[e - 1] == '-')) --e;
    out = out.substr(b, e - b);
    if (out.empty() || !common::paths::is_safe_component(out)) return "module";
    return out;
}

std::string resolve_unique_name(const std::string& name, const std::optional<std::string>& parent_name,
                                const std::set<std::string>& taken) {
    std::string base = sanitize_module_name(name);
    auto free = [&](const std::string& n) { return n != "overview" && taken.count(n) == 0; };
    if (free(base)) return base;
    if (parent_name) {
        std::string joined = sanitize_module_name(*parent_name + "_" + base);
        if (free(joined)) return joined;
    }
    // The loop always ends because `taken` is finite. For example, with "x" and "x_2" taken and no
    // parent, it returns "x_3".
    for (size_t n = 2;; ++n) {
        std::string candidate = base + "_" + std::to_string(n);
        if (free(candidate)) return candidate;
    }
}

}  // namespace lorewick::module_naming
