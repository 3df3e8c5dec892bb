#pragma once
// Component-level change set of two component graphs: the ids added,
// deleted, renamed and changed in place (interface, body or dependencies
// only), each with its change record. The records, the source comparison,
// the sequence matcher and the rename pairing each have a file of their
// own; this header is the entry and brings them in.

#include <optional>

#include "lorewick/src/be/updater/body_compare.hpp"
#include "lorewick/src/be/updater/change_records.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/rename_pairing.hpp"
#include "lorewick/src/be/updater/sequence_match.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::edgeshift {

using graph::ComponentGraph;
using graph::Node;
using options::UpdateOptions;

// What a diff fills: the change records too, or only the id sets and the
// renames (for a caller that shows no record).
enum class DiffScope { with_records, sets_only };

// The change set of `old_graph` -> `new_graph`. Logs one info line.
EdgeShift diff_graphs(const ComponentGraph& old_graph, const ComponentGraph& new_graph,
                      const std::optional<UpdateOptions>& opts = std::nullopt,
                      DiffScope scope = DiffScope::with_records);

}  // namespace lorewick::updater::edgeshift
