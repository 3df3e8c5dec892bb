// lorewick mcp: the MCP server for coding agents in an IDE, over stdin and
// stdout (protocol only: no banner, logs on stderr). It ends at the end of
// its input, removing the sessions' workspace folders.
#include <unistd.h>

#include <memory>

#include "apps/lorewick/command.hpp"
#include "lorewick/mcp/tools/stdio_server.hpp"

namespace lorewick::app {
namespace {

const Register mcp_command{Command{
    "mcp",
    "Serve the MCP tools analyze_repo, get_prompt, read_code_components and close_session over stdio",
    [](CLI::App& app) -> std::function<int()> {
        auto idle = std::make_shared<long>(3600);
        app.add_option("--session-idle", *idle,
                       "seconds after which an unused session expires; time the server spends on calls does not "
                       "count (default 3600)")
            ->check(CLI::Range(1L, 1L << 30));
        return [idle] {
            mcp::tools::stdio_server::ServeOptions options;
            options.session_idle_limit = std::chrono::seconds(*idle);
            return mcp::tools::stdio_server::serve(STDIN_FILENO, STDOUT_FILENO, options);
        };
    },
    false}};

}  // namespace
}  // namespace lorewick::app
