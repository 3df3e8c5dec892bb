#include "kro/auth/json_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace kro::auth::json_text {

namespace {

// Binary values never come out of JSON text, so one with this subtype can
// only be an integer kept as its digits.
constexpr std::uint64_t BIG_INT_SUBTYPE = 0x49;

bool is_integer_literal(const std::string& raw) {
    if (raw.empty()) return false;
    return raw.find_first_of(".eE") == std::string::npos;
}

// Builds the value like the library's own parser, except that integers
// beyond 64 bits keep their digits instead of becoming doubles.
class ExactSax {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<ordered_json>;
    using string_t = ordered_json::string_t;
    using binary_t = ordered_json::binary_t;

    explicit ExactSax(ordered_json& root) : dom_(root, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(ordered_json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(ordered_json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(ordered_json::number_float_t v, const string_t& raw) {
        if (!is_integer_literal(raw)) return dom_.number_float(v, raw);
        binary_t digits(std::vector<std::uint8_t>(raw.begin(), raw.end()), BIG_INT_SUBTYPE);
        return dom_.binary(digits);
    }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(string_t& v) { return dom_.key(v); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    // The library's message quotes the text it last read, which in a
    // credential file is the token itself: only the place is kept.
    template <class Exception>
    bool parse_error(std::size_t pos, const std::string&, const Exception&) {
        error_at = pos;
        return false;
    }

    std::optional<std::size_t> error_at;

private:
    Dom dom_;
};

std::string big_int_digits(const ordered_json& value) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

void write(std::string& out, const ordered_json& v, int indent, int level) {
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * lvl), ' ');
    };
    const char* item_sep = indent >= 0 ? "," : ", ";
    if (is_big_int(v)) {
        out += big_int_digits(v);
    } else if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += item_sep;
            first = false;
            if (indent >= 0) newline(level + 1);
            write(out, item, indent, level + 1);
        }
        if (indent >= 0) newline(level);
        out.push_back(']');
    } else if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += item_sep;
            first = false;
            if (indent >= 0) newline(level + 1);
            out += common::quote(it.key(), true);
            out += ": ";
            write(out, it.value(), indent, level + 1);
        }
        if (indent >= 0) newline(level);
        out.push_back('}');
    } else {
        out += common::dumps(v);
    }
}

}  // namespace

ordered_json parse(std::string_view text) {
    // Copying and writing a value recurse: a file nested without limit is
    // refused before it is read, as every JSON reader refuses it.
    common::require_nesting_within(text);
    ordered_json root;
    ExactSax sax(root);
    bool ok = false;
    try {
        ok = ordered_json::sax_parse(text.begin(), text.end(), &sax);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (ok) return root;
    // The position counts the bytes read, the failing one included (the
    // end of the text counts as one past its last byte); the line and
    // column are those of the failing byte.
    const size_t failing =
        std::clamp<size_t>(sax.error_at.value_or(text.size() + 1), 1, text.size() + 1) - 1;
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < failing; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if (i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    throw common::ValueError("invalid JSON at line " + std::to_string(line) + ", column " +
                             std::to_string(column));
}

bool is_big_int(const ordered_json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == BIG_INT_SUBTYPE;
}

std::string dump(const ordered_json& value, int indent) {
    std::string out;
    write(out, value, indent, 0);
    return out;
}

std::string to_text(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_float()) return common::repr_float(value.get<double>());
    return dump(value);
}

double to_double(const ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (is_big_int(value)) {
        std::string digits = big_int_digits(value);
        errno = 0;
        double d = std::strtod(digits.c_str(), nullptr);
        if (errno == ERANGE || !std::isfinite(d)) throw common::ValueError("integer too large to convert to float");
        return d;
    }
    throw common::TypeError("expected a number, got " + std::string(value.type_name()));
}

}  // namespace kro::auth::json_text
