#pragma once
// Declarative MCP tool servers. A kit class declares its methods (name,
// parameters with kind, JSON type and default, documentation, body), marks
// some of them with `tool`, and `as_server` serves every marked method of an
// instance as a tool of a new MCP server.
//
//     class Notes : public ToolKit {
//     public:
//         static const KitClass& klass() {
//             static const KitClass k = KitClass::derive(
//                 "Notes", ToolKit::klass(), {.server_name = "notes", .display_name = "Notes"},
//                 {tool(std::nullopt, {.description = "Count the notes"})(
//                     Method{.name = "count", .parameters = {{"self"}}, .body = ...})});
//             return k;
//         }
//         const KitClass& kit_class() const override { return klass(); }
//     };
//     auto handle = Notes{}.as_server();
//     // or: AgentOptions::tool_servers = {std::make_shared<Notes>()}, and the
//     // agent serves the kit for each run.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "kro/mcp/mcp.hpp"

namespace kro::toolkit {

using ordered_json = common::ordered_json;
using mcp::Context;
using mcp::MCPServerHandle;

class ToolKit;

enum class ParameterKind { POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD };

struct Parameter {
    Parameter() = default;
    Parameter(std::string name_, ParameterKind kind_ = ParameterKind::POSITIONAL_OR_KEYWORD,
              std::optional<std::string> annotation_ = std::nullopt,
              std::optional<ordered_json> default_value_ = std::nullopt, std::string description_ = "")
        : name(std::move(name_)),
          kind(kind_),
          annotation(std::move(annotation_)),
          default_value(std::move(default_value_)),
          description(std::move(description_)) {}

    std::string name;
    ParameterKind kind = ParameterKind::POSITIONAL_OR_KEYWORD;
    // The JSON type a value must have ("string", "integer", "number",
    // "boolean", "array", "object", "null"); none: not annotated.
    std::optional<std::string> annotation;
    std::optional<ordered_json> default_value;
    std::string description;
};

// The method's body: the instance, the arguments bound by name (defaults
// filled in, "ctx" excluded) and the request context when the method
// declares "ctx" (else null).
using MethodBody = std::function<ordered_json(ToolKit& self, const ordered_json& kwargs, Context* ctx)>;

// `_toolkit_tool_info`: how a marked method is presented as a tool.
struct ToolDeclaration {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> title;
    std::optional<ordered_json> annotations;
    std::optional<bool> structured_output;

    // {"name", "description", "title", "annotations", "structured_output"}
    ordered_json to_dict() const;
    bool operator==(const ToolDeclaration&) const = default;
};

// A method as its class declares it, in place of reflection.
struct Method {
    std::string name = "";
    std::vector<Parameter> parameters = {};  // "self" first when the method has it
    std::optional<std::string> return_annotation = std::nullopt;
    std::string doc = "";
    // A coroutine method: its calls run on worker threads.
    bool is_async = false;
    MethodBody body = nullptr;
    std::optional<ToolDeclaration> _toolkit_tool_info = std::nullopt;
};

struct ToolOptions {
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    std::optional<ordered_json> annotations = std::nullopt;
    std::optional<bool> structured_output = std::nullopt;
};

// Declares a method an MCP tool: the method comes back with the
// declaration attached and its body untouched.
class ToolDecorator {
public:
    explicit ToolDecorator(ToolDeclaration declaration) : declaration_(std::move(declaration)) {}
    // The same method, with its declaration set.
    Method operator()(Method method) const;

private:
    ToolDeclaration declaration_;
};

ToolDecorator tool(std::optional<std::string> name = std::nullopt, ToolOptions options = {});

// A tool function: no `self`, a required keyword-only `ctx` last; each call
// finds its instance through the context.
struct ToolFunc {
    std::string name;
    std::string qualname;
    std::string doc;
    std::vector<Parameter> signature;
    std::optional<std::string> return_annotation;
    // Parameter name (then "return") to annotation, in signature order.
    std::vector<std::pair<std::string, std::string>> annotations;
    // {"name", "title", "description", "annotations", "structured_output"}
    ordered_json _mcp_tool_info;
    bool user_has_ctx = false;
    bool is_async = false;
    Method method;

    // Keyword arguments only; a null `ctx` is the missing keyword (KeyError).
    // Arguments are bound to the signature: unknown or missing ones and
    // values of another JSON type raise TypeError naming the parameter.
    ordered_json operator()(const ordered_json& kwargs, Context* ctx) const;

    // The function as an MCP server registers it.
    mcp::ToolFunction for_server() const;
};

// Makes the tool function of one method; ValueError when the method's
// parameters cannot take the appended keyword-only `ctx`.
ToolFunc _make_tool_func(const Method& method, const ToolDeclaration& info);

// The lock of a thread-safe kit: plain, not re-entrant. Taking it again on
// the thread holding it raises RuntimeError instead of deadlocking.
class KitLock {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

struct ClassKeywords {
    std::string server_name = "";
    std::string display_name = "";
    bool thread_safe = false;
};

// A kit class: its settings and the methods of it and its bases.
struct KitClass {
    std::string name;
    std::string _server_name;
    std::string _display_name;
    bool _thread_safe = false;
    // dir(cls): every method of the class and its bases by name; a
    // subclass's method of a name hides its base's.
    std::map<std::string, Method> attributes;

    // A subclass of `base`: empty names are inherited, a false thread_safe
    // never turns a thread-safe base off.
    static KitClass derive(std::string name, const KitClass& base, const ClassKeywords& keywords,
                           std::vector<Method> methods);
};

// "Base class for declarative MCP tool servers: subclass, mark methods with
// `tool`, call `as_server` to get an MCPServerHandle."
class ToolKit {
public:
    virtual ~ToolKit() = default;

    static const KitClass& klass();
    virtual const KitClass& kit_class() const = 0;

    // Whether this instance serves its marked method `name` as a tool: a
    // kit may leave tools out for some of its uses. Every one by default.
    virtual bool offers(const std::string& name) const;

    // Not a coroutine; the handle's server is listening when it returns.
    MCPServerHandle as_server(std::optional<std::string> server_id = std::nullopt,
                              mcp::ServerOptions options = {});

    // Made by the first as_server of a thread-safe kit, or set by the kit.
    std::shared_ptr<KitLock> _toolkit_lock;
    // The server of the latest as_server (kept after it stops), so a kit
    // can tell whether a client ever reached it.
    std::shared_ptr<mcp::Server> _last_server;

private:
    std::mutex lock_creation_;
};

}  // namespace kro::toolkit
