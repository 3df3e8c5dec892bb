#pragma once
// Validate component ownership in LoreWick module_tree.json.
//
// Place the claimaudit program next to module_tree.json: the product's html
// step does so when it generates the GitHub Pages viewer, or copy it from
// lorewick/templates/docs/ into a docs output folder. Run it there with no
// arguments; it works on the folder that holds its own file, whatever the
// working directory.
//
// Writes: validation_results/module_tree_ownership.md
// Exit code 0 = no duplicate ownership; 1 = issues found; 2 = missing/invalid input.
//
// Rule: each component ID may appear under exactly one module node. The first
// top-level module in JSON key order establishes canonical ownership for its
// whole subtree; a later top-level module must not assign those IDs again,
// even mixed with new IDs in one sub-module. Link to the existing page
// instead of re-documenting.
//
// The library offers the steps of that check one by one; using it reads,
// writes and prints nothing until run() or main() is called. The steps hand
// back records of texts; run() itself works on the leaner forms of
// claimaudit_replay.hpp and claimaudit_report.hpp, which the steps are made
// of, and streams the report into its file.

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json_fwd.hpp"
#include "lorewick/templates/docs/claimaudit_json.hpp"

namespace lorewick::claimaudit {

inline constexpr std::string_view MODULE_TREE_FILENAME = "module_tree.json";
// Largest tree file read (lorewick's own tree reader takes no more): past
// it a file is no module tree and is refused unread.
inline constexpr size_t MAX_TREE_FILE_BYTES = size_t{256} << 20;
inline constexpr std::string_view REPORT_DIRNAME = "validation_results";
inline constexpr std::string_view REPORT_FILENAME = "module_tree_ownership.md";
// Joins the elements of node paths and the segments of file paths in every
// display form: two backslash characters.
inline constexpr std::string_view DISPLAY_SEGMENT_SEP = "\\\\";
// Deepest module nesting the check accepts (a top-level module is level 1).
inline constexpr size_t MAX_MODULE_DEPTH = 1000;
// Deepest nesting of JSON arrays and objects the reading accepts, anywhere in
// the file: room for MAX_MODULE_DEPTH modules (two levels each) and for the
// values they carry.
inline constexpr size_t MAX_JSON_DEPTH = 4 * MAX_MODULE_DEPTH;

// The text shown to users of the program (the comment at the top of this file).
extern const std::string_view DOCUMENTATION;

// A list of module names from a top-level module down to a node.
using Path = std::vector<std::string>;

// One accepted module node of the tree.
struct NodeEntry {
    Path path;                     // from the top-level module down to the node
    std::string name;              // the node's key, the last element of path
    std::vector<std::string> ids;  // string elements of "components", repeats kept
};

// Module nesting beyond MAX_MODULE_DEPTH.
class NestingError : public common::ValueError {
public:
    using common::ValueError::ValueError;
    const char* kind() const noexcept override { return "NestingError"; }
};

// Text that cannot be written as UTF-8 (it holds a lone surrogate).
class UnicodeEncodeError : public common::ValueError {
public:
    using common::ValueError::ValueError;
    const char* kind() const noexcept override { return "UnicodeEncodeError"; }
};

// --- reading and display forms ----------------------------------------------

// Node entries of every module node under `tree` (the root, or a "children"
// object) in pre-order, siblings in key order; each path starts with
// `path_prefix`. Values that do not fit the tree's shape are passed over.
// Throws TypeError when `tree` is not an object and NestingError when a path
// would be longer than MAX_MODULE_DEPTH.
std::vector<NodeEntry> walk_tree(const json::Value& tree, const Path& path_prefix = {});

std::string path_str(const Path& path);
std::string component_id_str(std::string_view component_id);
std::string doc_stem_from_path(const Path& path);  // last name, "unknown" when empty
std::string top_level_module(const Path& path);    // first name, "" when empty

namespace detail {
std::vector<std::string> _path_segments(std::string_view path);
std::string _file_path_for_display(std::string_view file_part);
}  // namespace detail

// Component id -> the paths of the nodes that claim it (one per claim, in
// node order); only ids with two or more claims, in order of first claim.
using GlobalDuplicates = std::vector<std::pair<std::string, std::vector<Path>>>;
GlobalDuplicates find_global_duplicates(const std::vector<NodeEntry>& nodes);

// --- replay of generation order ---------------------------------------------

// Component id -> path of the node that owns it (the first claimant).
using OwnerRegistry = std::unordered_map<std::string, Path>;

struct CrossTopLevelDuplicate {
    std::string component_id;
    std::string canonical_owner;  // display path of the owner
    std::string link;             // the owner's page name

    common::ordered_json to_dict() const;
};

// Owner display path -> the node's ids that it already owns; owners ascending.
using OverlapByOwner = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct NodeVerdict {
    std::string path;  // display form
    Path path_list;
    std::string top_level;
    size_t component_count = 0;
    bool valid_as_owner = true;
    size_t duplicate_count = 0;
    std::vector<std::string> novel_component_ids;
    bool mixed_redocumentation = false;
    bool cross_top_level_redocumentation = false;
    std::vector<CrossTopLevelDuplicate> cross_top_level_duplicates;
    OverlapByOwner overlap_by_owner_module;
    std::vector<std::string> suggested_doc_links;
    std::vector<std::string> recommended_fix;

    common::ordered_json to_dict() const;
};

struct TopLevelBlock {
    std::string top_level_module;
    size_t order_index = 0;
    bool is_baseline_module = false;
    std::string policy;
    std::vector<std::string> frozen_modules;  // earlier top-level names, ascending
    std::vector<NodeVerdict> nodes;           // in processing order
    bool any_invalid = false;

    common::ordered_json to_dict() const;
};

struct ViolationRecord {
    std::string violating_module;
    std::string top_level_module;
    bool baseline_module = false;
    bool mixed_with_novel_ids = false;
    size_t duplicate_count = 0;
    std::vector<std::string> novel_component_ids;
    OverlapByOwner overlap_by_owner_module;
    std::vector<std::string> suggested_doc_links;
    std::vector<std::string> recommended_fix;
    bool cross_top_level = false;

    common::ordered_json to_dict() const;
};

inline constexpr std::string_view BASELINE_POLICY =
    "baseline \u2014 establishes canonical ownership for this subtree (sub-modules such as sub_module_a1 / "
    "sub_module_a2)";
inline constexpr std::string_view LATER_POLICY =
    "must not re-assign component IDs owned under earlier top-level modules";

OwnerRegistry build_first_owner_registry(const std::vector<NodeEntry>& nodes);
// Judges one node against the owners registered so far (only read).
NodeVerdict analyze_node_against_registry(const Path& path, const std::vector<std::string>& comps,
                                          const OwnerRegistry& owner);
// Leaf-first: deeper paths before ancestors (matches LoreWick doc order).
std::pair<std::ptrdiff_t, Path> processing_order_key(const Path& path);
// Top-level modules are walked in JSON key order. The first is the baseline
// that defines subtree ownership; each later one is judged against all ids
// registered under earlier top-level modules. Throws TypeError when `tree`
// is not an object.
std::vector<TopLevelBlock> incremental_by_top_level(const json::Value& tree);
// Later modules reclaiming IDs from an earlier module's subtree (any top-level).
std::vector<ViolationRecord> collect_cross_module_violations(const std::vector<TopLevelBlock>& incremental);

// --- report -----------------------------------------------------------------

namespace detail {
// Ids in display form between backticks, cut after `limit` with a suffix
// " … (+N more)"; "_(none)_" for no ids. A limit of 0 shows only the suffix.
std::string _format_id_list(const std::vector<std::string>& ids, size_t limit = 20);
}  // namespace detail

// The Markdown ownership report. `now` defaults to the current time.
std::string render_markdown(std::string_view tree_path, const GlobalDuplicates& global_dupes,
                            const std::vector<TopLevelBlock>& incremental,
                            const std::vector<ViolationRecord>& cross_violations,
                            std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// --- program ----------------------------------------------------------------

// The parsed module tree file at `tree_path`. Throws FileNotFoundError when
// it is not a regular file, UnicodeDecodeError or OSError when it cannot be
// read (also when it turns into something else than a regular file as it is
// opened), FileTooLargeError past MAX_TREE_FILE_BYTES, json::ParseError when the reader rejects it and json::DepthError when
// it nests deeper than MAX_JSON_DEPTH.
json::Document load_module_tree(const std::string& tree_path);

// Whether every lorewick command takes the module tree `doc` just as this
// program read it: a plain text (json::Document::plain) whose root is an
// object and whose modules lorewick's reader places (every_command_places
// of claimaudit_replay.hpp). When not, lorewick's own reader is the one to
// ask; it words any refusal.
bool every_command_takes(const json::Document& doc);

// The folder that holds the running program's file, links resolved.
std::string script_docs_dir();

// The whole check on `docs_dir`: reads its module tree file, writes the
// report and prints to `out` / `err`. Returns 0 (no issues), 1 (issues found,
// or a failure reading the tree or writing the report) or 2 (missing or
// invalid input, a module included that cannot have a page of its own by
// the name check of every lorewick command: module_tree::name_fault, or a
// name another module has).
int run(const std::string& docs_dir, std::ostream& out, std::ostream& err);
// The same with the module tree file already read, as load_module_tree
// would read it: what follows the reading is run() itself.
int run(const std::string& docs_dir, json::Document tree, std::ostream& out, std::ostream& err);

// run() on script_docs_dir() with the standard streams.
int main();

}  // namespace lorewick::claimaudit
