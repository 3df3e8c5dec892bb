/*
 * Answers read_code_components by writing component sources to disk rather than into the reply.
 * The handler finds the session, requires its workspace, and checks that component_ids is a list.
 * It then looks up each id in the session's components and writes every one found through the
 * workspace's write_component_source, gathering file names and unknown ids for the reply.
 */
#include "lorewick/mcp/tools/sourceglance.hpp"

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/mcp/tools/arguments.hpp"

namespace lorewick::mcp::tools::sourceglance {

using common::ordered_json;

std::string handle_read_code_components(const ordered_json& args, session::SessionStore& store) {
    arguments::require_map(args, "arguments");
    const ordered_json& session_id = arguments::member(args, "session_id");
    // Held until the reply is made, so the session is not expired meanwhile.
    std::shared_ptr<session::Session> session =
        session_id.is_string() ? store.get(session_id.get<std::string>()) : nullptr;
    if (!session)
        return arguments::error_reply(
            {{"error", "Session " + common::text_form(session_id) + " not found or expired."}});
    if (!session->workspace) return arguments::error_reply({{"error", "Session workspace not initialized."}});

    const ordered_json& ids = arguments::member(args, "component_ids");
    if (!ids.is_array())
        throw common::TypeError("component_ids must be a list, not " + arguments::kind_name(ids));
    const auto& workspace = *session->workspace;
    ordered_json files = ordered_json::object();
    ordered_json not_found = ordered_json::array();
    for (const ordered_json& id : ids) {
        // A null id is allowed and lands in not_found as null; any other non-text id throws
        // partway through, after earlier files were written.
        if (!id.is_string() && !id.is_null())
            throw common::TypeError("component ids must be str, not " + arguments::kind_name(id));
        const graph::Node* node = id.is_string() ? session->components.find(id.get_ref<const std::string&>()) : nullptr;
        if (!node) {
            not_found.push_back(id);
            continue;
        }
        const std::string& cid = id.get_ref<const std::string&>();
        // Source text is stripped, and a missing source or language is written as empty text.
        const std::string path = workspace.write_component_source(cid, common::strip(graph::text_or_empty(node->source_code)),
                                                                  std::string(graph::text_or_empty(node->language)));
        // A repeated id gives the same file name, so it is written again over itself and counted
        // once in written.
        files[common::paths::basename(path)] = cid;
    }
    ordered_json reply;
    reply["written"] = files.size();
    reply["not_found_count"] = not_found.size();
    reply["not_found"] = std::move(not_found);
    reply["source_dir"] = workspace.sources_dir();
    reply["files"] = std::move(files);
    return arguments::success_reply(reply);
}

}  // namespace lorewick::mcp::tools::sourceglance
