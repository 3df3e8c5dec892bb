/*
 * Turns option text into UpdateOptions values, and values back into JSON, all through one table of
 * fields. Each Field pairs an option name with two functions: a setter that parses and
 * range-checks the text, and a getter that reads the member. fields() builds the table once, in
 * the member order of UpdateOptions, and to_dict, option_names and set_option all walk it.
 * set_option parses into a copy and assigns that copy only after the setter returns, so a
 * ValueError leaves the caller's options as they were. apply_assignment splits NAME=VALUE at the
 * first '=' and hands the two halves to set_option.
 */
#include "lorewick/src/be/updater/options.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace lorewick::updater::options {

namespace {

// strtod must consume the whole text: an end pointer short of the end rejects trailing junk such
// as "0.5x". errno is reset first so that only this call's ERANGE counts. Texts like "inf" or
// "nan" parse but then fail isfinite.
double parse_number(std::string_view name, const std::string& text) {
    if (text.empty()) throw common::ValueError("option " + std::string(name) + ": empty value");
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || errno == ERANGE)
        throw common::ValueError("option " + std::string(name) + ": " + common::repr(text) + " is not a finite number");
    return v;
}

// A share: a finite number from 0 to 1.
double parse_share(std::string_view name, const std::string& text) {
    // Both bounds are inclusive: "0" and "1" pass, while "1.01" and "-0.1" raise.
    const double v = parse_number(name, text);
    if (v < 0.0 || v > 1.0)
        throw common::ValueError("option " + std::string(name) + ": must be from 0 to 1, got " + text);
    return v;
}

// A threshold on a ratio that may exceed 1: a finite number of 0 or more.
double parse_threshold(std::string_view name, const std::string& text) {
    const double v = parse_number(name, text);
    if (v < 0.0) throw common::ValueError("option " + std::string(name) + ": must be 0 or more, got " + text);
    return v;
}

// from_chars takes no leading '+', so one is skipped by hand and "+3" gives 3. Texts like "++3",
// "3.0" or " 3" fail, because the parse must reach the end. A value too large for int sets ec and
// raises too.
int parse_int(std::string_view name, const std::string& text) {
    int v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto res = std::from_chars(b, e, v);
    if (text.empty() || res.ec != std::errc() || res.ptr != e)
        throw common::ValueError("option " + std::string(name) + ": " + common::repr(text) + " is not a whole number");
    return v;
}

bool parse_bool(std::string_view name, const std::string& text) {
    // Case is folded first, so "YES" and "Off" are accepted.
    std::string t = common::ascii_lower(text);
    if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
    if (t == "false" || t == "0" || t == "no" || t == "off") return false;
    throw common::ValueError("option " + std::string(name) + ": " + common::repr(text) +
                             " is not a switch value (true/false, 1/0, yes/no, on/off)");
}

// One entry of the option table: set parses text into the member, and get reads the member back as
// JSON.
struct Field {
    std::string name;
    std::function<void(UpdateOptions&, const std::string&)> set;
    std::function<common::ordered_json(const UpdateOptions&)> get;
};

// Each macro stringifies the member, so the option name, the error prefix and the member access
// all come from one token.
#define SHARE_FIELD(member)                                                                          \
    Field{#member, [](UpdateOptions& o, const std::string& v) { o.member = parse_share(#member, v); }, \
          [](const UpdateOptions& o) { return common::ordered_json(o.member); }}
#define THRESHOLD_FIELD(member)                                                                          \
    Field{#member, [](UpdateOptions& o, const std::string& v) { o.member = parse_threshold(#member, v); }, \
          [](const UpdateOptions& o) { return common::ordered_json(o.member); }}
#define BOOL_FIELD(member)                                                                          \
    Field{#member, [](UpdateOptions& o, const std::string& v) { o.member = parse_bool(#member, v); }, \
          [](const UpdateOptions& o) { return common::ordered_json(o.member); }}

// Built once, as a function-local static, in the member order of UpdateOptions; option_names and
// to_dict inherit this order.
const std::vector<Field>& fields() {
    static const std::vector<Field> all = {
        SHARE_FIELD(tau_ren),
        Field{"max_diff_tokens",
              [](UpdateOptions& o, const std::string& v) {
                  // The two integer options have hand-written entries, which add the lower bound
                  // of 0; "-1" raises an error that names the option.
                  int n = parse_int("max_diff_tokens", v);
                  if (n < 0) throw common::ValueError("option max_diff_tokens: must be 0 or more, got " + v);
                  o.max_diff_tokens = n;
              },
              [](const UpdateOptions& o) { return common::ordered_json(o.max_diff_tokens); }},
        SHARE_FIELD(tau_nb),
        SHARE_FIELD(tau_grow),
        BOOL_FIELD(use_routing_agent),
        BOOL_FIELD(use_ownership_closure),
        BOOL_FIELD(use_up),
        Field{"k_hop",
              [](UpdateOptions& o, const std::string& v) {
                  int k = parse_int("k_hop", v);
                  if (k < 0) throw common::ValueError("option k_hop: must be 0 or more, got " + v);
                  o.k_hop = k;
              },
              [](const UpdateOptions& o) { return common::ordered_json(o.k_hop); }},
        BOOL_FIELD(agent_may_patch_leaf),
        BOOL_FIELD(agent_patches_related),
        THRESHOLD_FIELD(fallback_r_leaf),
        THRESHOLD_FIELD(fallback_r_tree),
    };
    return all;
}

#undef SHARE_FIELD
#undef BOOL_FIELD
#undef THRESHOLD_FIELD

}  // namespace

// One key per table entry, keyed by the option name.
common::ordered_json UpdateOptions::to_dict() const {
    common::ordered_json out = common::ordered_json::object();
    for (const auto& f : fields()) out[f.name] = f.get(*this);
    return out;
}

const std::vector<std::string>& option_names() {
    // Derived from the same table, once, so the names always match what set_option accepts.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& f : fields()) n.push_back(f.name);
        return n;
    }();
    return names;
}

void set_option(UpdateOptions& opts, std::string_view name, std::string_view value) {
    for (const auto& f : fields()) {
        if (f.name == name) {
            // The setter writes into a copy. If it throws, the assignment below never runs and
            // `opts` keeps its old values. The value is stripped before parsing, so " 0.5 " is
            // accepted.
            UpdateOptions copy = opts;
            f.set(copy, common::strip(value));
            opts = copy;
            return;
        }
    }
    // An unknown name gets an error that lists every valid name.
    throw common::ValueError("unknown update option " + common::repr(name) + " (valid: " +
                             common::join(option_names(), ", ") + ")");
}

void apply_assignment(UpdateOptions& opts, std::string_view assignment) {
    // Splits at the first '=': "tau_nb=0.5=x" gives the name tau_nb and the value "0.5=x", which
    // then fails to parse. The name is stripped here and the value in set_option.
    size_t eq = assignment.find('=');
    if (eq == std::string_view::npos)
        throw common::ValueError("expected NAME=VALUE, got " + common::repr(assignment));
    set_option(opts, common::strip(assignment.substr(0, eq)), assignment.substr(eq + 1));
}

}  // namespace lorewick::updater::options
