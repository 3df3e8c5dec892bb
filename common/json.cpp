/*
 * Writes JSON text with its own writer rather than the library's dump, and reads it back through
 * the library's parser with extra checks. dumps picks the separators once, then write recurses
 * level by level: it checks depth, lays out indentation, optionally sorts keys, and sends every
 * string and key through quote. quote and quoted_size share the single escaping walk, so the two
 * always agree. loads rejects a byte-order mark and over-deep text before parsing, and turns
 * library errors into ValueError. text_form, repr_form and is_set give the message form and the
 * truth test of a value.
 */
#include "common/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// Walks the quoted form of `raw` (invalid UTF-8 as its repair, U+FFFD),
// handing each piece of it to `emit`: the one rule of what a text becomes
// in JSON, for writing it and for knowing its size without writing it.
template <typename Emit>
void escaped(std::string_view raw, bool ensure_ascii, Emit&& emit) {
    emit(std::string_view("\""));
    size_t i = 0;
    char buf[16];
    while (i < raw.size()) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        // ASCII bytes are handled one at a time. i is advanced first, so the default case reaches
        // the current byte as raw[i - 1].
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': emit(std::string_view("\\\"")); break;
                case '\\': emit(std::string_view("\\\\")); break;
                case '\n': emit(std::string_view("\\n")); break;
                case '\r': emit(std::string_view("\\r")); break;
                case '\t': emit(std::string_view("\\t")); break;
                case '\b': emit(std::string_view("\\b")); break;
                case '\f': emit(std::string_view("\\f")); break;
                default:
                    // With ensure_ascii only space to tilde stay as they are.
                    if (c < 0x20 || (c == 0x7f && ensure_ascii)) {
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        emit(std::string_view(buf, 6));
                    } else {
                        emit(raw.substr(i - 1, 1));
                    }
            }
            continue;
        }
        size_t at = i;
        bool valid = true;
        // decode_at moves i past the whole sequence, so i - at is its byte length. valid is
        // cleared when the bytes are not well-formed UTF-8.
        char32_t cp = decode_at(raw, i, &valid);
        if (!ensure_ascii) {
            // A valid sequence is copied byte for byte. An invalid one is replaced by the three
            // UTF-8 bytes of U+FFFD.
            emit(valid ? raw.substr(at, i - at) : std::string_view("\xEF\xBF\xBD"));
        } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            emit(std::string_view(buf, 6));
        } else {
            char32_t v = cp - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                          static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            emit(std::string_view(buf, 12));
        }
    }
    emit(std::string_view("\""));
}

}  // namespace

std::string quote(std::string_view raw, bool ensure_ascii) {
    std::string out;
    // The reserve covers only the two quotes; escapes grow the string further.
    out.reserve(raw.size() + 2);
    escaped(raw, ensure_ascii, [&](std::string_view piece) { out += piece; });
    return out;
}

size_t quoted_size(std::string_view raw, bool ensure_ascii) {
    size_t size = 0;
    // Only sizes are summed here. For the 3-byte text a"b this gives 6: two quotes, a, \", and b.
    escaped(raw, ensure_ascii, [&](std::string_view piece) { size += piece.size(); });
    return size;
}

namespace {

std::string float_text(double d) {
    // NaN and the infinities become bare words instead of failing; every other float takes
    // repr_float's form.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return repr_float(d);
}

std::string nesting_message(size_t limit) {
    return "arrays and objects nest more than " + std::to_string(limit) + " levels deep";
}

template <typename J>
void write(std::string& out, const J& v, const DumpOptions& o, const std::string& item_sep,
           const std::string& key_sep, int level) {
    // level counts the containers around v, starting at 0, so containers at levels 0 to 3999 pass
    // and the 4001st nested one throws. Scalars are never checked.
    if (v.is_structured() && static_cast<size_t>(level) >= MAX_JSON_DEPTH)
        throw NestingError("cannot write JSON: " + nesting_message(MAX_JSON_DEPTH));
    auto newline = [&](int lvl) {
        out.push_back('\n');
        // Writes indent × lvl spaces; with indent 2 an item at level 1 starts on "\n  ". An indent
        // of 0 still breaks lines.
        out.append(static_cast<size_t>(o.indent * lvl), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
        case nlohmann::json::value_t::number_float: out += float_text(v.template get<double>()); break;
        case nlohmann::json::value_t::string: out += quote(v.template get_ref<const std::string&>(), o.ensure_ascii); break;
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                // The separator goes before the newline, so each comma ends the previous line.
                // [1,2] at indent 2 becomes "[\n  1,\n  2\n]".
                if (!first) out += item_sep;
                first = false;
                if (o.indent >= 0) newline(level + 1);
                write(out, item, o, item_sep, key_sep, level + 1);
            }
            if (o.indent >= 0) newline(level);
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            // Iterators are collected so that sort_keys can reorder the members without copying
            // values. The stable sort compares keys byte by byte.
            std::vector<typename J::const_iterator> items;
            for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
            if (o.sort_keys)
                std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
            bool first = true;
            for (const auto& it : items) {
                if (!first) out += item_sep;
                first = false;
                if (o.indent >= 0) newline(level + 1);
                out += quote(it.key(), o.ensure_ascii);
                out += key_sep;
                write(out, it.value(), o, item_sep, key_sep, level + 1);
            }
            if (o.indent >= 0) newline(level);
            out.push_back('}');
            break;
        }
        case nlohmann::json::value_t::binary:
        // Binary and discarded values have no JSON text and are written as null.
        case nlohmann::json::value_t::discarded: out += "null"; break;
    }
}

template <typename J>
std::string dumps_impl(const J& value, const DumpOptions& o) {
    // The separators are settled once here and passed unchanged to every level.
    std::string item_sep = o.item_separator.value_or(o.indent >= 0 ? "," : ", ");
    std::string key_sep = o.key_separator.value_or(": ");
    std::string out;
    write(out, value, o, item_sep, key_sep, 0);
    return out;
}

}  // namespace

std::string dumps(const ordered_json& value, const DumpOptions& options) { return dumps_impl(value, options); }
std::string dumps(const json& value, const DumpOptions& options) { return dumps_impl(value, options); }

std::string dumps_pretty(const ordered_json& value) {
    DumpOptions o;
    o.indent = 2;
    o.ensure_ascii = false;
    return dumps(value, o);
}

std::string repr_form(const ordered_json& value) {
    // Only a top-level text goes through repr. text_form quotes every text nested in a list or map
    // through repr_form, so ["a", 1] shows as ['a', 1].
    if (value.is_string()) return repr(value.get_ref<const std::string&>());
    return text_form(value);
}

std::string text_form(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::string: return value.get<std::string>();
        case ordered_json::value_t::null: return "None";
        case ordered_json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case ordered_json::value_t::number_float: return repr_float(value.get<double>());
        case ordered_json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < value.size(); ++i) {
                if (i) out += ", ";
                out += repr_form(value[i]);
            }
            return out + "]";
        }
        case ordered_json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += repr(key) + ": " + repr_form(member);
            }
            return out + "}";
        }
        // Integers and the remaining types take the library's own compact dump, which writes
        // integers as plain decimals.
        default: return value.dump();
    }
}

bool is_set(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return false;
        case ordered_json::value_t::boolean: return value.get<bool>();
        case ordered_json::value_t::number_integer: return value.get<int64_t>() != 0;
        case ordered_json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
        // -0.0 compares equal to 0.0 and counts as unset, while NaN differs from 0.0 and counts as
        // set.
        case ordered_json::value_t::number_float: return value.get<double>() != 0.0;
        case ordered_json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case ordered_json::value_t::array:
        case ordered_json::value_t::object: return !value.empty();
        // Binary and discarded values count as set.
        default: return true;
    }
}

bool has_bom(std::string_view bytes) { return bytes.substr(0, 3) == "\xEF\xBB\xBF"; }

bool nests_deeper_than(std::string_view text, size_t limit) {
    size_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // To the closing quote, past escaped ones.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            // Exactly limit levels pass. With limit 2, "[[[" returns true on the third opening
            // bracket.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

void require_nesting_within(std::string_view text, size_t limit) {
    if (nests_deeper_than(text, limit)) throw NestingError("invalid JSON: " + nesting_message(limit));
}

ordered_json loads(std::string_view text, size_t max_depth) {
    if (has_bom(text)) throw ValueError("invalid JSON: unexpected UTF-8 byte-order mark at the start");
    require_nesting_within(text, max_depth);
    try {
        // Only the library's exceptions are caught here. A NestingError from the check above
        // leaves unchanged.
        return ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(std::string("invalid JSON: ") + e.what());
    }
}

ordered_json loads_or_discarded(std::string_view text) {
    if (nests_deeper_than(text, MAX_JSON_DEPTH)) return ordered_json(ordered_json::value_t::discarded);
    // With exceptions turned off, the library returns a discarded value for text it cannot parse.
    return ordered_json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace common
