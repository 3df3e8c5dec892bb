#include "lorewick/src/module_tree_json.hpp"

#include <simdjson.h>

#include <string>

namespace lorewick::module_tree {

namespace {

// The fast road cannot say how the general reader would take this text.
struct NeedsGeneralReader {};

// Does a text literal of `text` hold a raw control character? The general
// reader refuses one; the fast road may not.
bool control_in_text(std::string_view text) {
    bool in_text = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!in_text) {
            in_text = c == '"';
        } else if (c == '\\') {
            ++i;
        } else if (c == '"') {
            in_text = false;
        } else if (c < 0x20) {
            return true;
        }
    }
    return false;
}

common::ordered_json build(simdjson::dom::element e) {
    switch (e.type()) {
        case simdjson::dom::element_type::OBJECT: {
            // Members are held with constant keys, so a table that grows
            // copies the members it holds (and all below them): it is made
            // as large as it will be.
            const simdjson::dom::object members(e);
            common::ordered_json out = common::ordered_json::object();
            out.get_ref<common::ordered_json::object_t&>().reserve(members.size());
            for (auto [key, value] : members) {
                std::string name(key);
                if (out.contains(name)) throw NeedsGeneralReader{};
                out[std::move(name)] = build(value);
            }
            return out;
        }
        case simdjson::dom::element_type::ARRAY: {
            const simdjson::dom::array values(e);
            common::ordered_json out = common::ordered_json::array();
            out.get_ref<common::ordered_json::array_t&>().reserve(values.size());
            for (simdjson::dom::element value : values) out.push_back(build(value));
            return out;
        }
        case simdjson::dom::element_type::STRING:
            return std::string(std::string_view(e));
        case simdjson::dom::element_type::BOOL:
            return bool(e);
        case simdjson::dom::element_type::NULL_VALUE:
            return nullptr;
        default:
            // Numbers: the two readers' kinds of number are not told apart
            // alike.
            throw NeedsGeneralReader{};
    }
}

}  // namespace

std::optional<common::ordered_json> read_tree_json(std::string_view text) {
    // Escaped surrogates are read by rules of each reader's own.
    if (control_in_text(text) || text.find("\\ud") != std::string_view::npos ||
        text.find("\\uD") != std::string_view::npos)
        return std::nullopt;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    const simdjson::padded_string padded(text);
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    try {
        return build(root);
    } catch (const NeedsGeneralReader&) {
        return std::nullopt;
    }
}

}  // namespace lorewick::module_tree
