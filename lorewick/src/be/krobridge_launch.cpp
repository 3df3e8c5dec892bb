// The two launch changes of the backend: a tool time-out per MCP server on
// the codex command line, and an allow-list of the MCP servers on a claude
// command line. Without the allow-list `claude -p` denies every MCP tool
// (and still exits 0); without the time-out codex gives up on a tool call
// (a delegated sub-module run) after a minute.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/paths.hpp"
#include "kro/providers/claude_code.hpp"
#include "kro/providers/codex.hpp"
#include "lorewick/src/be/krobridge.hpp"

namespace lorewick::krobridge {

namespace {

const common::log::Logger launch_logger{LOGGER_NAME};

std::atomic<bool> codex_applied{false};
std::atomic<bool> claude_applied{false};

bool is_plain_server_name(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Python's list form of texts: ['a', 'b'].
std::string list_form(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + common::repr(names[i]);
    return out + "]";
}

// The server names of an MCP configuration file, in file order.
std::vector<std::string> config_server_names(const std::string& path) {
    common::ordered_json config = common::loads(common::files::read_text(path));
    if (!config.is_object()) throw common::TypeError("the MCP configuration is not an object");
    auto it = config.find("mcpServers");
    if (it == config.end()) return {};
    if (!it->is_object()) throw common::TypeError("'mcpServers' is not an object");
    std::vector<std::string> names;
    for (auto s = it->begin(); s != it->end(); ++s)
        if (std::find(names.begin(), names.end(), s.key()) == names.end()) names.push_back(s.key());
    return names;
}

}  // namespace

namespace detail {

bool codex_patch_applied() { return codex_applied.load(); }
bool claude_allowed_patch_applied() { return claude_applied.load(); }

std::vector<std::string> _patched(const std::vector<std::string>& wrapped_args,
                                  const std::vector<kro::models::MCPServer>& servers) {
    std::vector<std::string> args = wrapped_args;
    for (const auto& server : servers) {
        if (!is_plain_server_name(server.name))
            throw common::ValueError("MCP server name " + common::repr(server.name) +
                                     " must consist of letters, digits, '_' and '-'");
        args.push_back("-c");
        args.push_back("mcp_servers." + server.name +
                       ".tool_timeout_sec=" + std::to_string(CODEX_TOOL_TIMEOUT_SEC.load()));
    }
    return args;
}

void _patch_codex_tool_timeout() {
    if (codex_applied.load()) return;
    namespace codex = kro::providers::codex;
    codex::McpConfigArgs wrapped = codex::mcp_config_args();
    codex::mcp_config_args() = [wrapped](const codex::CodexSession& session) {
        return _patched(wrapped(session), session._mcp_servers_list());
    };
    codex_applied.store(true);
}

std::vector<std::string> _with_allowed_tools(const std::vector<std::string>& cmd) {
    try {
        if (cmd.empty() || common::paths::basename(cmd.front()) != "claude") return cmd;
        // Options end at "--": what follows is the message.
        auto end = std::find(cmd.begin(), cmd.end(), std::string("--"));
        auto config_at = std::find(cmd.begin(), end, std::string("--mcp-config"));
        if (config_at == end) return cmd;
        for (auto it = cmd.begin(); it != end; ++it)
            if (*it == "--allowedTools" || *it == "--allowed-tools") return cmd;
        if (config_at + 1 == end) throw common::ValueError("--mcp-config is not followed by a file");
        std::vector<std::string> names = config_server_names(*(config_at + 1));
        if (names.empty()) return cmd;
        std::string allowed;
        for (std::size_t i = 0; i < names.size(); ++i) allowed += (i ? "," : "") + ("mcp__" + names[i]);
        launch_logger->info("Injected --allowedTools for MCP servers: {}", list_form(names));
        std::vector<std::string> out(cmd.begin(), end);
        out.push_back("--allowedTools");
        out.push_back(allowed);
        out.insert(out.end(), end, cmd.end());
        return out;
    } catch (const std::exception& e) {
        // The error's kind only: a parse error may quote the file, and the
        // value after --mcp-config may be the configuration itself; both
        // hold the server's token.
        launch_logger->warn("claude allowedTools patch skipped: {}", common::kind_of(e));
        return cmd;
    }
}

void _patch_claude_allowed_tools() {
    if (claude_applied.load()) return;
    namespace cc = kro::providers::claude_code;
    cc::ProcessStarter real = cc::process_starter();
    cc::process_starter() = [real](const kro::providers::child_process::LaunchSpec& spec) {
        kro::providers::child_process::LaunchSpec rewritten = spec;
        rewritten.argv = _with_allowed_tools(spec.argv);
        return real(rewritten);
    };
    claude_applied.store(true);
}

}  // namespace detail

void ensure_loaded() {
    static std::mutex load_mutex;
    std::lock_guard hold(load_mutex);
    detail::_patch_codex_tool_timeout();
    detail::_patch_claude_allowed_tools();
}

}  // namespace lorewick::krobridge
