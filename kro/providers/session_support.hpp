#pragma once
// Pieces that every print-mode provider session shares: the creation time
// stamp, the check of tool-server names, the fan-out of one block to the
// display, the agent log and the step callback, and the reading of one
// event line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/regex.hpp"
#include "kro/display.hpp"
#include "kro/logger.hpp"
#include "kro/models.hpp"
#include "kro/provider.hpp"

namespace kro::providers::session_support {

// The current time as ISO 8601 in UTC with microseconds ("2026-12-14T18:20:01.123456+00:00").
std::string iso_now();

// A random (version 4) UUID in its canonical text form.
std::string uuid4();

// The form of the resume keys a program issues, and its name in an error.
struct ResumeKeyForm {
    const common::Regex& pattern;
    std::string_view description;
};
// A UUID (claude, codex).
const ResumeKeyForm& UUID_RESUME_KEY();

// Resume keys come back from stored files and go onto a command line right
// after an option, so each must have the form its program issues before it
// is used: a stored "--last" would otherwise resume another conversation.
// ValueError naming the program and the key otherwise.
void check_resume_key(std::string_view program, std::string_view key, const ResumeKeyForm& form);

// Writes `text` to a new file of mode 0600; FileExistsError when it exists.
void write_private_file(const std::string& path, std::string_view text);

// Tool-server names reach command lines and configuration keys: only
// [A-Za-z0-9_-] is safe there (other characters are renamed by one program
// and open another setting in the other). ValueError naming the server
// otherwise, and for a name given twice.
void check_server_names(const std::vector<models::MCPServer>& servers);

// Shows and logs one block as it arrives.
void show_block(const models::ContentBlock& block, display::Display* display, logger::AgentLogger* log);
// Shows and logs the result of a tool call.
void show_tool_result(const models::ToolUse& block, display::Display* display, logger::AgentLogger* log);

// One line of a JSON event stream as an object; none for a blank line or
// one that is not a JSON object (programs print notices among events).
std::optional<common::ordered_json> parse_event(std::string_view line);

// The member as text ("" when absent or not text) and as a count (0 when
// absent, null or not a number; fractions dropped, a count past 64 bits the
// nearest end of the type).
std::string text_of(const common::ordered_json& object, std::string_view key);
int64_t count_of(const common::ordered_json& object, std::string_view key);

// An option holding a list of texts: none when absent or null; TypeError
// naming the option for anything but a list of texts.
std::optional<std::vector<std::string>> text_list_option(const provider::Options& options, std::string_view name);

}  // namespace kro::providers::session_support
