#pragma once
// What a docs folder's metadata file records about its pages: the layout
// they are written in and which component graph they document. `generate`
// and a successful `update` record both; `update` reads the graph back to
// tell docs that are already up to date, or that document another graph,
// from docs that need the update.

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace lorewick::docs_metadata {

// The member of "generation_info" that holds the documented graph's digest.
inline const std::string GRAPH_DIGEST_KEY = "graph_digest";
// The member of "generation_info" that lists the components of that graph
// which the last update left owned by no module (so no page documents
// them): a later update places them. Absent when there are none.
inline const std::string UNOWNED_KEY = "unowned";

// The SHA-1 (lower-case hex) of a graph file's bytes. The errors of reading
// the file pass through.
std::string graph_digest(const std::string& graph_path);

// The digest the docs folder's metadata records; none when there is no
// metadata file or it records no digest (or null). A metadata file that
// cannot be read or parsed counts as none; a digest that is not 40
// lower-case hex digits raises ValueError naming the file.
std::optional<std::string> documented_graph(const std::string& docs_dir);
// The docs folder's metadata file as read once. A file that cannot be read
// or parsed counts as no file for what it records (one that is not a
// regular file or is too large is refused unread: RefusedUnread);
// a run that would record into it finds out from `recordable` before its
// first agent run, so a damaged file is never silently replaced.
struct MetadataFile {
    std::string path;
    std::optional<common::ordered_json> value;  // none: no file, or a damaged one
    std::string error;                          // why reading it failed ("" when it did not)

    // As documented_graph above.
    std::optional<std::string> documented_graph() const;
    // The layout it records; none when it records none.
    std::optional<std::string> recorded_layout() const;
    // The component ids of UNOWNED_KEY (none listed: empty). ValueError
    // naming the file for a value that is not a list of ids.
    std::vector<std::string> left_unowned() const;
    // The value to record into: ValueError as check_recordable raises it.
    common::ordered_json recordable() const;
};
MetadataFile read_metadata(const std::string& docs_dir);

// Records `layout` and `digest` in the metadata file's "generation_info",
// keeping every other member (a missing file is created). ValueError when
// the file holds something other than a JSON object, which is left as it is.
// Raises what record_generation would raise for the metadata file as it is
// now (a file that cannot be read, is not JSON or holds no JSON object), so
// a run finds out before its first agent run, not after its last.
void check_recordable(const std::string& docs_dir);

// `unowned`: the components of that graph no page documents (recorded
// under UNOWNED_KEY; none: the member goes).
void record_generation(const std::string& docs_dir, const std::string& layout, const std::string& digest,
                       const std::vector<std::string>& unowned = {});

// Records `layout` alone, keeping every other member (the graph digest
// too: the pages do not document a new graph until the run is done). A
// run records the layout before it writes the first page, so that a run
// that does not finish still tells the next one where its pages are.
void record_layout(const std::string& docs_dir, const std::string& layout);

}  // namespace lorewick::docs_metadata
