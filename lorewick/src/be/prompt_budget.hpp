#pragma once
// How a prompt is held to its budget: what each of several texts may keep
// when together they are too long, and how a text is cut so that the agent
// learns what was left out and how to read it.
//
// Component code is the bulk of a module's prompt. Above the budget every
// component is still named with its file, and the code fills the room the
// rest of the prompt leaves: components keep their whole code smallest
// first, the next ones a head of theirs, each cut saying how many bytes are
// missing and which tool (read_components, read_file) reads them, and the
// rest are listed by name with a line saying how to read their code.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lorewick/src/graph.hpp"

namespace lorewick::prompt_budget {

// Bytes a prompt token is taken for, when a budget in tokens is turned into
// one in bytes.
inline constexpr std::size_t BYTES_PER_TOKEN = 4;

// The budget a command line gives: a whole number of tokens from 1 to
// INT_MAX. ValueError otherwise: "a whole number of tokens, 1 or more, is
// needed, not 'abc'".
int parse_budget_tokens(std::string_view text);

// What each of texts of these sizes may keep of `total` bytes: every text
// whole when they fit; else the smaller ones whole and the larger ones an
// equal share of what those leave ("water filling"). Their sum never
// exceeds `total`.
std::vector<std::size_t> fair_shares(const std::vector<std::size_t>& sizes, std::size_t total);

// The first `keep` bytes of `text` or fewer: at a line's end when one lies
// in the last quarter of them, and never inside a UTF-8 character.
std::string_view head_of(std::string_view text, std::size_t keep);

// The core components' code as a module prompt shows it, in at most
// `budget_bytes` where possible: per component its file, id and source in a
// fence, in the order of `ids`. Too long, the smallest components keep their
// whole code as far as the budget goes, the next ones (smallest first) a
// head of it ended by the cut marker while what is left is worth one, and
// the others follow as a list of id and file with a line saying how to read
// their code; when even that list does not fit, it is all there is. Ids the
// graph lacks are left out. No budget (npos): everything whole.
std::string component_codes(const std::vector<std::string>& ids, const graph::ComponentGraph& components,
                            std::size_t budget_bytes = std::string::npos);

// The line a cut component's code ends with.
std::string code_cut_marker(const std::string& id, std::string_view path, std::size_t left_out, std::size_t whole);

}  // namespace lorewick::prompt_budget
