/*
 * Turns kit methods that carry a tool declaration into server tools and runs calls made to them.
 * The tool decorator stamps a ToolDeclaration on a Method. as_server walks the kit class's
 * attributes, and for each stamped one that offers() admits, _make_tool_func builds a ToolFunc and
 * for_server wraps it for registration. A call binds the JSON arguments by name, checks their
 * types against the annotations, and runs the body holding the kit's lock. That lock exists only
 * for thread-safe classes, and KitLock refuses to be taken twice by the thread that holds it.
 */
#include "kro/toolkit/toolkit.hpp"

#include <random>
#include <set>

#include "common/errors.hpp"
#include "common/json_record.hpp"

namespace kro::toolkit {

namespace {

// Signed and unsigned integers both read as "integer" and floats as "number"; the names are shared
// by the annotation checks and the error messages.
std::string json_type_name(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::string: return "string";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: return "integer";
        case ordered_json::value_t::number_float: return "number";
        case ordered_json::value_t::boolean: return "boolean";
        case ordered_json::value_t::array: return "array";
        case ordered_json::value_t::object: return "object";
        case ordered_json::value_t::null: return "null";
        default: return "value";
    }
}

// "number" also accepts integers, so 3 passes a "number" annotation but 3.0 fails "integer"; an
// annotation word outside these names matches no value.
bool has_json_type(const ordered_json& v, const std::string& type) {
    if (type == "number") return v.is_number();
    if (type == "integer") return v.is_number_integer();
    return json_type_name(v) == type;
}

// Null stands for an absent value.
ordered_json optional_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

// The final "" is reached only for a value outside the enumeration.
const char* kind_name(ParameterKind kind) {
    switch (kind) {
        case ParameterKind::POSITIONAL_ONLY: return "positional-only";
        case ParameterKind::POSITIONAL_OR_KEYWORD: return "positional or keyword";
        case ParameterKind::VAR_POSITIONAL: return "variadic positional";
        case ParameterKind::KEYWORD_ONLY: return "keyword-only";
        case ParameterKind::VAR_KEYWORD: return "variadic keyword";
    }
    return "";
}

// The checks a signature makes of its parameter list.
void validate_signature(const std::vector<Parameter>& params) {
    std::set<std::string> seen;
    bool seen_default = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        if (!seen.insert(p.name).second) throw common::ValueError("duplicate parameter name: '" + p.name + "'");
        // Kinds compare by their declared order, so a parameter of a lower kind after a higher one
        // fails.
        if (i > 0 && p.kind < params[i - 1].kind) {
            throw common::ValueError(std::string("wrong parameter order: ") + kind_name(params[i - 1].kind) +
                                     " parameter before " + kind_name(p.kind) + " parameter");
        }
        // Since kinds cannot decrease, two variadic parameters of one kind must be neighbours, so
        // comparing with the previous one finds every repeat.
        if (i > 0 && p.kind == params[i - 1].kind &&
            (p.kind == ParameterKind::VAR_POSITIONAL || p.kind == ParameterKind::VAR_KEYWORD)) {
            throw common::ValueError(std::string("more than one ") + kind_name(p.kind) + " parameter");
        }
        // Only positional parameters follow the default rule: (a=1, *, b) passes, while (a=1, b)
        // fails.
        if (p.kind == ParameterKind::POSITIONAL_ONLY || p.kind == ParameterKind::POSITIONAL_OR_KEYWORD) {
            if (p.default_value) seen_default = true;
            else if (seen_default) throw common::ValueError("non-default argument follows default argument");
        }
    }
}

std::string tool_doc(const Method& method, const ToolDeclaration& info) {
    // An empty description counts as absent and falls back to the method's doc.
    if (info.description && !info.description->empty()) return *info.description;
    return method.doc;
}

// Releases the kit's lock on every way out of a call.
class LockHold {
public:
    // A null lock makes the hold do nothing, which is the case for a class that is not thread
    // safe.
    explicit LockHold(std::shared_ptr<KitLock> lock) : lock_(std::move(lock)) {
        if (lock_) lock_->lock();
    }
    ~LockHold() {
        if (lock_) lock_->unlock();
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    std::shared_ptr<KitLock> lock_;
};

// Six hex digits, for example "3fa09c", keep generated server ids apart.
std::string random_suffix() {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out;
    for (int i = 0; i < 6; ++i) out += "0123456789abcdef"[digit(device)];
    return out;
}

}  // namespace

// ---- declaration --------------------------------------------------------------

COMMON_JSON_RECORD(ToolDeclaration, name, description, title, annotations, structured_output)
ordered_json ToolDeclaration::to_dict() const { return *this; }

Method ToolDecorator::operator()(Method method) const {
    // The method is taken by value, so only the returned copy carries the declaration.
    method._toolkit_tool_info = declaration_;
    return method;
}

ToolDecorator tool(std::optional<std::string> name, ToolOptions options) {
    return ToolDecorator(ToolDeclaration{std::move(name), std::move(options.description), std::move(options.title),
                                         std::move(options.annotations), options.structured_output});
}

// ---- tool functions -------------------------------------------------------------

ToolFunc _make_tool_func(const Method& method, const ToolDeclaration& info) {
    std::vector<Parameter> params = method.parameters;
    // "self" is dropped only when it comes first; a "ctx" anywhere is removed and replaced by a
    // keyword-only ctx at the end, and user_has_ctx records whether the body wants it.
    if (!params.empty() && params.front().name == "self") params.erase(params.begin());
    bool user_has_ctx = false;
    std::vector<Parameter> signature;
    for (auto& p : params) {
        if (p.name == "ctx") user_has_ctx = true;
        else signature.push_back(p);
    }
    signature.push_back(Parameter{"ctx", ParameterKind::KEYWORD_ONLY, "Context", std::nullopt, ""});
    validate_signature(signature);

    ToolFunc f;
    // An empty declared name falls back to the method's name.
    f.name = info.name && !info.name->empty() ? *info.name : method.name;
    f.qualname = f.name;
    f.doc = tool_doc(method, info);
    f.signature = std::move(signature);
    f.return_annotation = method.return_annotation;
    for (const auto& p : f.signature) {
        if (p.annotation) f.annotations.emplace_back(p.name, *p.annotation);
    }
    if (f.return_annotation) f.annotations.emplace_back("return", *f.return_annotation);
    // Absent title, annotations and structured_output are stored as null, which for_server reads
    // as "not set".
    f._mcp_tool_info["name"] = f.name;
    f._mcp_tool_info["title"] = optional_json(info.title);
    f._mcp_tool_info["description"] = tool_doc(method, info);
    f._mcp_tool_info["annotations"] = info.annotations ? *info.annotations : ordered_json();
    f._mcp_tool_info["structured_output"] = info.structured_output ? ordered_json(*info.structured_output)
                                                                   : ordered_json();
    f.user_has_ctx = user_has_ctx;
    f.is_async = method.is_async;
    f.method = method;
    return f;
}

ordered_json ToolFunc::operator()(const ordered_json& kwargs, Context* ctx) const {
    // The kit instance is found through the context; without one no call can run.
    if (!ctx) throw common::KeyError("'ctx'");
    auto* self = static_cast<ToolKit*>(mcp::get_state_from_context(*ctx));
    if (!self) throw common::RuntimeError("the server of tool '" + name + "' has no kit instance");
    if (!kwargs.is_object()) {
        throw common::TypeError("Argument 'arguments' has incorrect type (expected object, got " +
                                json_type_name(kwargs) + ")");
    }

    // Bind the arguments by name, as a call by keyword would.
    ordered_json bound = ordered_json::object();
    // First pass: each parameter that can be named takes its argument or its default, or the call
    // fails; a positional-only name given by keyword is refused.
    bool takes_any = false;
    for (const auto& p : signature) {
        if (p.kind == ParameterKind::VAR_KEYWORD) takes_any = true;
        if (p.name == "ctx" || p.kind == ParameterKind::VAR_KEYWORD || p.kind == ParameterKind::VAR_POSITIONAL) {
            continue;
        }
        auto it = kwargs.find(p.name);
        if (it != kwargs.end() && p.kind == ParameterKind::POSITIONAL_ONLY) {
            throw common::TypeError(name + "() got a positional-only argument passed as keyword: '" + p.name + "'");
        }
        if (it == kwargs.end()) {
            if (!p.default_value) throw common::TypeError(name + "() missing required argument: '" + p.name + "'");
            bound[p.name] = *p.default_value;
            continue;
        }
        // Only supplied values are type-checked; defaults are bound unchecked.
        if (p.annotation && !has_json_type(*it, *p.annotation)) {
            throw common::TypeError("Argument '" + p.name + "' has incorrect type (expected " + *p.annotation +
                                    ", got " + json_type_name(*it) + ")");
        }
        bound[p.name] = *it;
    }
    // Second pass over the keys left over. A key naming a variadic parameter is dropped silently.
    // Any other key is kept only when a VAR_KEYWORD parameter exists, and "ctx" is always refused.
    // For example, with a **kw parameter {"x":1,"extra":2} binds both, and without one "extra"
    // raises TypeError.
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
        if (bound.contains(it.key())) continue;
        bool named = it.key() != "ctx" && std::any_of(signature.begin(), signature.end(), [&](const Parameter& p) {
                         return p.name == it.key();
                     });
        if (named) continue;
        if (!takes_any || it.key() == "ctx") {
            throw common::TypeError(name + "() got an unexpected keyword argument '" + it.key() + "'");
        }
        bound[it.key()] = it.value();
    }

    // The lock is held for the whole body and released on return or throw; the body gets ctx only
    // if the method declared one.
    LockHold hold(self->_toolkit_lock);
    return method.body(*self, bound, user_has_ctx ? ctx : nullptr);
}

mcp::ToolFunction ToolFunc::for_server() const {
    mcp::ToolFunction t;
    t.name = name;
    if (!_mcp_tool_info["title"].is_null()) t.title = _mcp_tool_info["title"].get<std::string>();
    t.description = doc;
    if (!_mcp_tool_info["annotations"].is_null()) t.annotations = _mcp_tool_info["annotations"];
    if (!_mcp_tool_info["structured_output"].is_null()) t.structured_output = _mcp_tool_info["structured_output"].get<bool>();
    // Positional-only, variadic and ctx parameters cannot be given by name, so the server is not
    // told of them.
    for (const auto& p : signature) {
        if (p.name == "ctx" || p.kind == ParameterKind::VAR_KEYWORD || p.kind == ParameterKind::VAR_POSITIONAL ||
            p.kind == ParameterKind::POSITIONAL_ONLY) {
            continue;
        }
        t.parameters.push_back(mcp::ToolParameter{p.name, p.annotation, p.default_value, p.description});
    }
    // Async methods are marked to run on a worker.
    t.runs_on_worker = is_async;
    // The lambda holds its own copy of the ToolFunc, so the registered tool outlives this object.
    t.call = [fn = *this](const ordered_json& arguments, Context& ctx) { return fn(arguments, &ctx); };
    return t;
}

// ---- lock -----------------------------------------------------------------------

void KitLock::lock() {
    // A second lock by the owning thread throws rather than waiting on itself; owner_ is atomic
    // because other threads read it without the mutex.
    if (owner_.load() == std::this_thread::get_id()) {
        throw common::RuntimeError("the kit's lock is already held by this thread");
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
}

void KitLock::unlock() {
    // The owner is cleared before unlocking, so it cannot overwrite the id stored by the next
    // holder.
    owner_.store(std::thread::id());
    mutex_.unlock();
}

// ---- kit classes ------------------------------------------------------------------

KitClass KitClass::derive(std::string name, const KitClass& base, const ClassKeywords& keywords,
                          std::vector<Method> methods) {
    KitClass k;
    k.name = std::move(name);
    // Empty keywords inherit the base's names. Thread safety only accumulates: a derived class of
    // a thread-safe base is always thread safe.
    k._server_name = keywords.server_name.empty() ? base._server_name : keywords.server_name;
    k._display_name = keywords.display_name.empty() ? base._display_name : keywords.display_name;
    k._thread_safe = base._thread_safe || keywords.thread_safe;
    k.attributes = base.attributes;
    for (auto& m : methods) {
        std::string key = m.name;
        // A method replaces any base attribute of the same name.
        k.attributes.insert_or_assign(std::move(key), std::move(m));
    }
    return k;
}

const KitClass& ToolKit::klass() {
    // The root class has no server or display name, is not thread safe and has no attributes.
    static const KitClass k{"ToolKit", "", "", false, {}};
    return k;
}

// The base kit admits every tool name.
bool ToolKit::offers(const std::string&) const { return true; }

MCPServerHandle ToolKit::as_server(std::optional<std::string> server_id, mcp::ServerOptions options) {
    const KitClass& cls = kit_class();
    // The lock is made once, under lock_creation_, so concurrent as_server calls share one;
    // non-thread-safe classes leave it null and calls run unlocked.
    if (cls._thread_safe) {
        std::lock_guard guard(lock_creation_);
        if (!_toolkit_lock) _toolkit_lock = std::make_shared<KitLock>();
    }
    std::string sid;
    if (server_id && !server_id->empty()) {
        sid = *server_id;
    } else {
        // A class "Files" with no server name gets an id such as "Files_3fa09c".
        sid = (cls._server_name.empty() ? cls.name : cls._server_name) + "_" + random_suffix();
    }
    // Display name first, then server name, then class name.
    std::string display = !cls._display_name.empty() ? cls._display_name
                          : !cls._server_name.empty() ? cls._server_name
                                                      : cls.name;
    MCPServerHandle handle = mcp::create_mcp_http_server_bundle(sid, display, this, options);
    for (const auto& [attr_name, attr] : cls.attributes) {
        // Only declared methods that offers() admits are registered, each rebuilt from its
        // declaration on every call.
        if (!attr._toolkit_tool_info || !offers(attr.name)) continue;
        mcp::register_tool(*handle.server, _make_tool_func(attr, *attr._toolkit_tool_info).for_server());
    }
    // Remembers the newest server; earlier handles stay with their callers.
    _last_server = handle.server;
    return handle;
}

}  // namespace kro::toolkit
