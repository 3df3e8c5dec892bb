/*
 * Tests how tool declarations become callable MCP tools and how kits serve them. It checks that
 * tool() only attaches a declaration and that _make_tool_func reshapes a method's signature, name
 * and description. KitClass::derive passes settings to subclasses, and as_server builds ids and
 * tool lists. Calls bind and check their arguments, reach the instance through the Context, and
 * pass through the kit lock, which refuses reentry from the same thread and keeps concurrent HTTP
 * calls apart.
 */
#include "kro/toolkit/toolkit.hpp"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/errors.hpp"

namespace kro::toolkit {
namespace {

using json = nlohmann::json;
using ::testing::MatchesRegex;

using K = ParameterKind;

// Default body for the method helper. Tests that never run the body still get a valid Method.
ordered_json no_op(ToolKit&, const ordered_json&, Context*) { return "done"; }

Method method(std::string name, std::vector<Parameter> params, std::string doc = "", MethodBody body = no_op) {
    Method m;
    m.name = std::move(name);
    m.parameters = std::move(params);
    m.doc = std::move(doc);
    m.body = std::move(body);
    return m;
}

Method async_method(std::string name, std::vector<Parameter> params, std::string doc, MethodBody body) {
    Method m = method(std::move(name), std::move(params), std::move(doc), std::move(body));
    m.is_async = true;
    return m;
}

// Parameter names in order, for comparing whole signatures at once.
std::vector<std::string> names(const std::vector<Parameter>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.name);
    return out;
}

// One decorator applied to two methods gives both the same declaration. The method's own name and
// doc stay unchanged.
TEST(Tool, RecordsTheDeclarationAndLeavesTheMethodAlone) {
    auto decorate = tool("search", {.description = "Find", .title = "Search", .annotations = ordered_json{{"readOnlyHint", true}},
                                    .structured_output = false});
    Method a = decorate(method("a", {{"self"}}, "doc a"));
    Method b = decorate(method("b", {{"self"}}));
    ASSERT_TRUE(a._toolkit_tool_info);
    EXPECT_EQ(a._toolkit_tool_info->to_dict().dump(),
              R"({"name":"search","description":"Find","title":"Search","annotations":{"readOnlyHint":true},"structured_output":false})");
    EXPECT_EQ(*a._toolkit_tool_info, *b._toolkit_tool_info);
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.doc, "doc a");
    // With no arguments every declared field is null, and to_dict still emits all five keys.
    EXPECT_EQ(tool()(method("c", {})). _toolkit_tool_info->to_dict().dump(),
              R"({"name":null,"description":null,"title":null,"annotations":null,"structured_output":null})");
    // Both tools bear the explicit name.
    EXPECT_EQ(_make_tool_func(a, *a._toolkit_tool_info).name, "search");
    // An explicit tool name replaces the method name, so two methods can end up with the same tool
    // name.
    EXPECT_EQ(_make_tool_func(b, *b._toolkit_tool_info).name, "search");
}

// self is dropped, and ctx is always last, keyword-only, annotated Context and without a default.
// This holds even when the method has no ctx of its own.
TEST(MakeToolFunc, SignatureDropsSelfAndEndsWithKeywordOnlyCtx) {
    auto only_self = _make_tool_func(method("m", {{"self"}}), {});
    ASSERT_EQ(only_self.signature.size(), 1u);
    EXPECT_EQ(only_self.signature[0].name, "ctx");
    EXPECT_EQ(only_self.signature[0].kind, K::KEYWORD_ONLY);
    EXPECT_EQ(only_self.signature[0].annotation, "Context");
    EXPECT_FALSE(only_self.signature[0].default_value);
    EXPECT_EQ(only_self.annotations, (std::vector<std::pair<std::string, std::string>>{{"ctx", "Context"}}));

    Method m = method("m", {{"self"}, {"a", K::POSITIONAL_OR_KEYWORD, "integer"}, {"ctx"},
                            {"b", K::POSITIONAL_OR_KEYWORD, std::nullopt, ordered_json(2)}});
    m.return_annotation = "string";
    auto f = _make_tool_func(m, {});
    // ctx is moved from its declared place to the end. self, a, ctx, b therefore becomes a, b,
    // ctx.
    EXPECT_EQ(names(f.signature), (std::vector<std::string>{"a", "b", "ctx"}));
    EXPECT_TRUE(f.user_has_ctx);
    EXPECT_EQ(f.return_annotation, "string");
    // Only annotated parameters appear, so the unannotated b is absent. ctx and the return
    // annotation are always included.
    EXPECT_EQ(f.annotations, (std::vector<std::pair<std::string, std::string>>{
                                 {"a", "integer"}, {"ctx", "Context"}, {"return", "string"}}));

    // A ctx of the method's own, annotated and defaulted, still becomes the required one.
    auto own = _make_tool_func(method("m", {{"self"}, {"ctx", K::POSITIONAL_OR_KEYWORD, "object", ordered_json(1)}}), {});
    EXPECT_EQ(own.signature.back().annotation, "Context");
    EXPECT_FALSE(own.signature.back().default_value);
    EXPECT_EQ(own.signature.back().kind, K::KEYWORD_ONLY);

    // Only a first parameter named "self" is dropped. "this" is kept as an ordinary parameter.
    auto this_first = _make_tool_func(method("m", {{"this"}, {"x"}}), {});
    EXPECT_EQ(names(this_first.signature), (std::vector<std::string>{"this", "x", "ctx"}));

    // A method that takes **kwargs-style keywords cannot become a tool.
    EXPECT_THROW(_make_tool_func(method("m", {{"self"}, {"kw", K::VAR_KEYWORD}}), {}), common::ValueError);
}

// An empty name or description counts as unset, so both fall back to the method name and its doc.
// A given description replaces the doc, both in f.doc and in the MCP tool info.
TEST(MakeToolFunc, NameAndDescriptionRules) {
    struct Case {
        std::optional<std::string> name, description;
        std::string doc, want_name, want_doc;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, "Method doc", "m", "Method doc"},
                                           {"", "", "Method doc", "m", "Method doc"},
                                           {"t", "Given", "Method doc", "t", "Given"},
                                           {std::nullopt, std::nullopt, "", "m", ""}}) {
        auto f = _make_tool_func(method("m", {{"self"}}, c.doc), {c.name, c.description, {}, {}, {}});
        EXPECT_EQ(f.name, c.want_name);
        EXPECT_EQ(f.qualname, c.want_name);
        EXPECT_EQ(f.doc, c.want_doc);
        EXPECT_EQ(f._mcp_tool_info["description"], c.want_doc);
    }
    // An empty doc gives the description "", not null. A false structured_output is kept in the
    // tool info as false.
    auto f = _make_tool_func(method("m", {{"self"}}), {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false});
    EXPECT_EQ(f._mcp_tool_info.dump(),
              R"({"name":"m","title":null,"description":"","annotations":null,"structured_output":false})");
}

// ---- kits ----------------------------------------------------------------------

// Counts the calls it is in at once, to show whether the kit lock holds them apart.
class Counter : public ToolKit {
public:
    // A coroutine method: its calls run on workers, kept apart by the lock alone.
    static Method add() {
        // pause_ms defaults to 0 and is keyword-only. A long pause widens the window in which two
        // calls could overlap.
        return tool(std::nullopt, {.description = "Add to the total"})(async_method(
            "add",
            {{"self"}, {"n", K::POSITIONAL_OR_KEYWORD, "integer"}, {"pause_ms", K::KEYWORD_ONLY, "integer", ordered_json(0)}},
            "", [](ToolKit& self, const ordered_json& kw, Context*) -> ordered_json {
                auto& c = static_cast<Counter&>(self);
                // active counts the calls currently inside the body and most keeps the highest
                // count seen. most staying at 1 means no two calls overlapped.
                int inside = ++c.active;
                c.most = std::max(c.most.load(), inside);
                std::this_thread::sleep_for(std::chrono::milliseconds(kw["pause_ms"].get<int>()));
                c.total += kw["n"].get<int>();
                --c.active;
                return c.total.load();
            }));
    }
    static Method boom() {
        return tool()(method("boom", {{"self"}}, "", [](ToolKit&, const ordered_json&, Context*) -> ordered_json {
            throw common::KeyError("'missing'");
        }));
    }
    // Calls back into its own kit while holding the lock.
    static Method reenter() {
        return tool()(method("reenter", {{"self"}, {"ctx"}}, "", [](ToolKit&, const ordered_json&, Context* ctx) {
            // Calls add through a fresh tool function with the same context while this call still
            // holds the kit lock. That makes the lock refuse it (see
            // ReenteringTheKitLockOnItsThreadRaises).
            return _make_tool_func(add(), *add()._toolkit_tool_info)(ordered_json{{"n", 1}}, ctx);
        }));
    }
    static const KitClass& klass() {
        static const KitClass k = KitClass::derive("Counter", ToolKit::klass(), {.server_name = "counter", .thread_safe = true},
                                                   {add(), boom(), reenter(), method("helper", {{"self"}})});
        return k;
    }
    const KitClass& kit_class() const override { return klass(); }

    std::atomic<int> total{0}, active{0}, most{0};
};

class Plain : public ToolKit {
public:
    static const KitClass& klass() {
        // No settings, so the kit is not thread_safe and as_server gives it no lock.
        static const KitClass k = KitClass::derive("Plain", ToolKit::klass(), {}, {});
        return k;
    }
    const KitClass& kit_class() const override { return klass(); }
};

TEST(KitClass, SettingsAreInheritedAndThreadSafetySticks) {
    const KitClass& base = Counter::klass();
    auto child = KitClass::derive("Child", base, {}, {});
    EXPECT_EQ(child._server_name, "counter");
    EXPECT_TRUE(child._thread_safe);
    auto renamed = KitClass::derive("Renamed", base, {.server_name = "other", .thread_safe = false}, {});
    EXPECT_EQ(renamed._server_name, "other");
    // Setting thread_safe to false in a subclass does not undo the parent's true, while
    // server_name can be overridden.
    EXPECT_TRUE(renamed._thread_safe);
    auto shown = KitClass::derive("Shown", ToolKit::klass(), {.display_name = "Shown Kit"}, {});
    // Without a server_name the field stays empty. display_name is set on its own.
    EXPECT_EQ(shown._server_name, "");
    EXPECT_EQ(shown._display_name, "Shown Kit");
    // An unmarked override hides the tool; a marked one replaces it.
    auto hidden = KitClass::derive("Hidden", base, {}, {method("add", {{"self"}})});
    // Overriding add without tool() leaves it with no declaration, so the subclass no longer
    // serves it.
    EXPECT_FALSE(hidden.attributes.at("add")._toolkit_tool_info);
}

std::vector<std::string> listed(const MCPServerHandle& h) {
    std::vector<std::string> out;
    for (const auto& t : h.server->tools()) out.push_back(t.name);
    return out;
}

// Servers without HTTP, for tests that call the server's handle method directly or only inspect
// it.
mcp::ServerOptions no_http() {
    mcp::ServerOptions o;
    o.http = false;
    return o;
}

TEST(AsServer, IdsDisplayNamesAndToolsInAttributeOrder) {
    Plain plain;
    auto p = plain.as_server(std::nullopt, no_http());
    // Without a given id, the server_name, or the class name when that is empty, gets an
    // underscore and six hex digits. An empty string counts as no id.
    EXPECT_THAT(p.id(), MatchesRegex("Plain_[0-9a-f]{6}"));
    EXPECT_EQ(p.display_name(), "Plain");
    EXPECT_TRUE(p.server->tools().empty());
    EXPECT_FALSE(plain._toolkit_lock);
    EXPECT_THAT(plain.as_server("", no_http()).id(), MatchesRegex("Plain_[0-9a-f]{6}"));

    Counter counter;
    auto a = counter.as_server(std::nullopt, no_http());
    auto b = counter.as_server(std::nullopt, no_http());
    EXPECT_THAT(a.id(), MatchesRegex("counter_[0-9a-f]{6}"));
    // Each as_server call draws a new suffix, even on the same instance.
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.display_name(), "counter");
    EXPECT_EQ(counter.as_server("fixed", no_http()).id(), "fixed");
    // A thread_safe kit gets its lock on the first as_server call. Later calls keep the same lock,
    // so every server for one instance shares it.
    ASSERT_TRUE(counter._toolkit_lock);
    auto lock = counter._toolkit_lock;
    counter.as_server(std::nullopt, no_http());
    EXPECT_EQ(counter._toolkit_lock, lock);
    // Tools are listed in attribute order, and the undecorated helper is left out.
    EXPECT_EQ(listed(a), (std::vector<std::string>{"add", "boom", "reenter"}));
}

TEST(AsServer, UnsafeOrTooLongNamesAreRefused) {
    class Dotted : public ToolKit {
    public:
        const KitClass& kit_class() const override {
            static const KitClass k =
                KitClass::derive("Dotted", ToolKit::klass(), {}, {tool("read.file")(method("read", {{"self"}}))});
            return k;
        }
    } dotted;
    // A tool name containing a dot is refused when the server is built, not when the kit is
    // defined. Server ids are also checked for dots and for length.
    EXPECT_THROW(dotted.as_server(std::nullopt, no_http()), common::ValueError);
    Plain plain;
    EXPECT_THROW(plain.as_server("my.server", no_http()), common::ValueError);
    EXPECT_THROW(plain.as_server(std::string(60, 's'), no_http()), common::ValueError);
}

TEST(ToolFunc, CallsBindArgumentsAndFindTheInstanceThroughTheContext) {
    Counter counter;
    auto h = counter.as_server(std::nullopt, no_http());
    // Built apart from any server, the function finds the Counter instance through the context's
    // server. With a null context it raises KeyError.
    auto f = _make_tool_func(Counter::add(), *Counter::add()._toolkit_tool_info);
    mcp::Context ctx(*h.server, 1, std::nullopt, {});
    EXPECT_THROW(f(ordered_json{{"n", 1}}, nullptr), common::KeyError);
    EXPECT_EQ(f(ordered_json{{"n", 5}}, &ctx), 5);
    EXPECT_EQ(counter.total, 5);
    struct Bad {
        ordered_json args;
        std::string message;
    };
    // Each bad argument set raises TypeError with the exact message. ctx counts as unexpected
    // because the caller may not supply it.
    for (const Bad& c : std::vector<Bad>{{ordered_json::object(), "add() missing required argument: 'n'"},
                                         {{{"n", "5"}}, "Argument 'n' has incorrect type (expected integer, got string)"},
                                         {{{"n", 1}, {"extra", 1}}, "add() got an unexpected keyword argument 'extra'"},
                                         {{{"n", 1}, {"ctx", 1}}, "add() got an unexpected keyword argument 'ctx'"}}) {
        try {
            f(c.args, &ctx);
            ADD_FAILURE() << c.message;
        } catch (const common::TypeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The lock is released after a call that raised.
    auto boom = _make_tool_func(Counter::boom(), {});
    EXPECT_THROW(boom(ordered_json::object(), &ctx), common::KeyError);
    // Returns 6, the earlier 5 plus 1. This shows the lock was released after boom threw.
    EXPECT_EQ(f(ordered_json{{"n", 1}}, &ctx), 6);
}

TEST(ToolFunc, ReenteringTheKitLockOnItsThreadRaises) {
    Counter counter;
    auto h = counter.as_server(std::nullopt, no_http());
    auto r = h.server->handle(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "reenter"}}}});
    EXPECT_EQ((*r)["result"]["isError"], true);
    // Reentry comes back as an error result naming the RuntimeError, not as a deadlock.
    EXPECT_EQ((*r)["result"]["content"][0]["text"], "RuntimeError: the kit's lock is already held by this thread");
    // And the lock is free again.
    auto ok = h.server->handle(
        json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "add"}, {"arguments", {{"n", 2}}}}}});
    EXPECT_EQ((*ok)["result"]["content"][0]["text"], "2");
}

TEST(ToolFunc, AKitThatIsNotThreadSafeUsesALockItSetItself) {
    Plain plain;
    auto h = plain.as_server(std::nullopt, no_http());
    EXPECT_FALSE(plain._toolkit_lock);
    auto probe = _make_tool_func(method("probe", {{"self"}}, "", [](ToolKit& self, const ordered_json&, Context*) {
                                     // Returns "unlocked" when the kit has no lock. Otherwise it
                                     // tries to take the lock, and a RuntimeError means the
                                     // calling tool function already holds it on this thread.
                                     if (!self._toolkit_lock) return ordered_json("unlocked");
                                     try {
                                         self._toolkit_lock->lock();
                                     } catch (const common::RuntimeError&) {
                                         return ordered_json("held");
                                     }
                                     self._toolkit_lock->unlock();
                                     return ordered_json("free");
                                 }),
                                 {});
    mcp::Context ctx(*h.server, 1, std::nullopt, {});
    EXPECT_EQ(probe(ordered_json::object(), &ctx), "unlocked");
    // A lock set by hand after as_server is picked up on the next call, so the tool function reads
    // the instance's lock at call time.
    plain._toolkit_lock = std::make_shared<KitLock>();
    EXPECT_EQ(probe(ordered_json::object(), &ctx), "held");
}

TEST(AsServer, EightHttpClientsNeverOverlapInAThreadSafeKit) {
    Counter counter;
    // Default options start HTTP. The handle's headers carry the authorization that each client
    // copies.
    auto h = counter.as_server();
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", h.server->port());
            httplib::Headers headers;
            for (const auto& [k, v] : h.headers()) headers.emplace(k, v);
            // Eight threads with three calls each make 24 calls. The 5 ms pause in each call gives
            // overlaps a chance to show up.
            for (int j = 0; j < 3; ++j) {
                json call{{"jsonrpc", "2.0"}, {"id", j}, {"method", "tools/call"},
                          {"params", {{"name", "add"}, {"arguments", {{"n", 1}, {"pause_ms", 5}}}}}};
                auto res = client.Post("/mcp", headers, call.dump(), "application/json");
                // Counted only when the request succeeded and the tool result was not an error.
                if (res && res->status == 200 && res->body.find("\"isError\":false") != std::string::npos) ++ok;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok, 24);
    EXPECT_EQ(counter.total, 24);
    // A peak of 1 inside add shows the kit lock kept every HTTP call apart.
    EXPECT_EQ(counter.most, 1);
}

}  // namespace
}  // namespace kro::toolkit
