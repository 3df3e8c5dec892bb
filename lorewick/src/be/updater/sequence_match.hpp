#pragma once
// Sequence matching for the change set: the longest-block matcher that both
// the body similarity of rename pairing and the unified source diff rest on,
// and the edit operations a diff reads from its blocks. Sequences are lists
// of interned ids (tokens or lines), so only their equality matters.

#include <cstddef>
#include <span>
#include <vector>

namespace lorewick::updater::edgeshift::detail {

// Gestalt (Ratcliff/Obershelp) matching of two sequences of integers. With
// `popular_rule`, items that occur more than len(b)/100+1 times in a `b` of
// 200 items or more do not seed blocks (they still extend them).
struct MatchBlock {
    size_t a;
    size_t b;
    size_t size;
};
std::vector<MatchBlock> matching_blocks(std::span<const int> a, std::span<const int> b, bool popular_rule);
// 2*M / (len(a)+len(b)) over the matching blocks (no popular rule); callers
// handle empty sequences.
double gestalt_ratio(std::span<const int> a, std::span<const int> b);

// One edit step from a[i1:i2] to b[j1:j2].
struct Opcode {
    char tag;  // 'e'qual, 'r'eplace, 'd'elete, 'i'nsert
    size_t i1, i2, j1, j2;
};
// The steps that turn `a` into `b`, read from their matching blocks.
std::vector<Opcode> opcodes(const std::vector<MatchBlock>& blocks);
// The steps in hunks, each with `n` items of context around its changes.
std::vector<std::vector<Opcode>> grouped_opcodes(std::vector<Opcode> codes, size_t n);

}  // namespace lorewick::updater::edgeshift::detail
