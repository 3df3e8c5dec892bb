#pragma once
// The on-disk workspace of one MCP session: a folder under the analysed
// repository where bulky results (the component index, component sources)
// are left for the IDE agent to read with its own file access, instead of
// travelling through the MCP channel.
//
//   <repo>/.lorewick/sessions/<session_id>/            JSON files by name
//   <repo>/.lorewick/sessions/<session_id>/sources/    one ".src" file per component
//
// Nothing here follows a symbolic link: ".lorewick", "sessions", the session
// folder and "sources" must be real folders (a link in their place is an
// error), each file is written under a temporary name and renamed over its
// place (so a link planted there is replaced, never written through), and
// cleanup removes what lies below without entering links.

#include <memory>
#include <optional>
#include <string>

#include "common/json_fwd.hpp"

namespace lorewick::mcp::workspace {

// ".lorewick/sessions": where session folders live, relative to the repository.
extern const std::string WORKSPACE_REL;

namespace detail {
// The file name of a component's source: the id with every character other
// than a letter, a number, "_", "-" or "." replaced by "__", cut to 180 code
// points (fewer when the name would pass 255 bytes), then "_", the first 8
// hex digits of the id's SHA-1 and ".src".
std::string safe_filename(const std::string& component_id);
}  // namespace detail

class SessionWorkspace {
public:
    // Creates the session folder and its "sources" folder (and the shared
    // folders above them when missing); existing files stay. A session id
    // that is not one safe path component raises ValueError; a folder that
    // cannot be created, or a link or a file in a folder's place, OSError.
    SessionWorkspace(const std::string& repo_path, const std::string& session_id);

    // <repo>/.lorewick/sessions/<session_id>
    const std::string& root() const { return root_; }
    // root() + "/sources"
    std::string sources_dir() const;

    // Writes `data` as indented JSON (two spaces, non-ASCII characters kept,
    // no final newline) to root()/name and returns that path. `name` must be
    // one safe path component (ValueError).
    std::string write_json(const std::string& name, const common::ordered_json& data) const;
    // Writes "// Component: <id>\n// Language: <language>\n" and the source
    // as given to the component's file under sources/; returns its path.
    std::string write_component_source(const std::string& component_id, const std::string& source,
                                       const std::string& language = "") const;
    // The JSON value of root()/name; none when nothing is there. Bytes that
    // are not UTF-8 raise UnicodeDecodeError, text that is not JSON
    // ValueError.
    std::optional<common::ordered_json> read_json(const std::string& name) const;

    // Removes the session folder, going on past whatever cannot be removed,
    // then "sessions" and ".lorewick" when they are left empty. Never raises;
    // may be called again.
    void cleanup() const;

private:
    // The session folder and its sources folder, held open from the start:
    // every write lands in the real folders made then, whatever is put in
    // their place later, and fails once cleanup has removed them.
    struct Folders;

    std::string repo_path_;
    std::string session_id_;
    std::string root_;
    std::shared_ptr<Folders> folders_;
};

}  // namespace lorewick::mcp::workspace
