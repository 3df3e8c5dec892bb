#pragma once
// How the change set compares two components' sources: bodies normalised
// for whitespace and hashed, token similarity, and the unified diff (cut to
// a token budget) that a change record carries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorewick/src/graph.hpp"

namespace lorewick::updater::edgeshift {

using graph::Node;

inline const std::string DIFF_TRUNCATED_MARKER = "... [diff truncated] ...";

// Strips the text and writes every run of whitespace as one blank.
std::string normalize_body(const std::optional<graph::Text>& text);
std::string normalize_body(std::string_view text);
// SHA-1 (lower-case hex) of the normalised source.
std::string body_hash(const Node& node);
// Token similarity of two texts (1.0 when both have no tokens, 0.0 when
// exactly one has none).
double body_similarity(const std::optional<graph::Text>& a, const std::optional<graph::Text>& b);
// Cuts a long text to a head and a tail around the truncation marker.
std::string truncate_to_tokens(std::string_view text, long long max_tokens);
// Unified diff (two lines of context) of the two nodes' sources, headed
// "--- a/<label>" and "+++ b/<label>"; empty when the line lists are equal.
// A null node has no lines.
std::string unified_body_diff(const Node* old_node, const Node* new_node, std::string_view label);

namespace detail {

bool is_ws(char32_t c);
bool is_word_char(char32_t c);
// Two nodes' sources the same after normalisation (their body hashes are
// equal).
bool same_body(const Node& a, const Node& b);
// Tokens: runs of word characters, or single characters that are neither
// word characters nor whitespace.
std::vector<std::string> tokens(const std::optional<graph::Text>& text);
// Character count / 4, rounded down, plus 1.
long long approx_tokens(std::string_view text);

}  // namespace detail

}  // namespace lorewick::updater::edgeshift
