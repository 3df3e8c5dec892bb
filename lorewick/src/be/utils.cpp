/*
 * Gives a token estimate, the larger of a quarter of the byte count and the number of runs of
 * bytes above space, and a test of whether a module's components lie in more than one file.
 */
#include "lorewick/src/be/utils.hpp"

#include <set>

namespace lorewick::be_utils {

long count_tokens(std::string_view text) {
    long words = 0;
    bool in_word = false;
    for (unsigned char c : text) {
        bool word_char = c > ' ';
        if (word_char && !in_word) ++words;
        in_word = word_char;
    }
    // Rounds up: 10 bytes give (10 + 3) / 4 = 3.
    long by_bytes = static_cast<long>((text.size() + 3) / 4);
    return by_bytes > words ? by_bytes : words;
}

bool is_complex_module(const graph::ComponentGraph& components, const std::vector<std::string>& core_component_ids) {
    std::set<std::string> files;
    for (const auto& id : core_component_ids) {
        const graph::Node* node = components.find(id);
        if (!node) continue;
        files.emplace(graph::text_or_empty(node->relative_path));
        if (files.size() > 1) return true;
    }
    return false;
}

}  // namespace lorewick::be_utils
