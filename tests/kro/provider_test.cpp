/*
 * Tests the shared provider base: default operations and their error messages, unknown-option
 * warnings, working-directory checks, program lookup, the usage-limit probe, the health check and
 * the provider registry. FakeProvider and FakeSession write each action into a Script that the
 * test owns and sets up beforehand, so a test can compare the exact order of start, send, detect
 * and end. MinimalProvider and PlainSession override only the pure virtuals, so they exercise the
 * defaults. The ProviderTest fixture installs a known global display for each test, so a test can
 * check that check_limit put it back.
 */
#include "kro/provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <type_traits>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "kro/display.hpp"
#include "kro/logger.hpp"
#include "tests/support/scoped_env.hpp"

using common::ordered_json;
using namespace kro::models;
using kro::provider::Options;
using kro::provider::Provider;
using kro::provider::ProviderSession;
namespace display = kro::display;
namespace health = kro::auth::health;

namespace {

// What a fake provider and its sessions did, and what they are told to do.
struct Script {
    // Each fake action appends one entry: "start N json", "send msg", "detect text" or "end". A
    // hook runs only after its entry is pushed, so a failing step still shows in the list.
    std::vector<std::string> calls;
    std::function<void()> on_start;  // may throw
    std::function<void()> on_send;
    std::function<void()> on_end;
    // Returned unchanged by detect_usage_limit for every turn; left empty, the probe finds no
    // limit.
    std::optional<int64_t> limit;
    // Handed back by the fake's _limit_probe_kwargs; tests put keys here that clash with the
    // options check_limit sets itself.
    Options probe_kwargs = Options::object();
    // Reported by find_binary; resetting it makes the health check see the provider as not
    // installed.
    std::optional<std::string> binary = "/usr/bin/fake";
    std::function<void()> on_check_auth;
    // Starts as a fresh non-null display so a test can tell that send overwrote it; send stores
    // whatever global display is set at that moment.
    std::shared_ptr<display::Display> display_during_send = std::make_shared<display::Display>();
};

class FakeSession : public ProviderSession {
public:
    // A distinct creation time lets the restore test see whether a stored created_at replaced it.
    explicit FakeSession(Script& s) : s_(s) { _created_at = "own-creation-time"; }

    // Returns a turn whose output is one "ok" block, which is why the probe's detect entry reads
    // "detect ok". The turn is not added to the session's stored turns.
    Turn send(const std::string& message) override {
        s_.calls.push_back("send " + message);
        s_.display_during_send = display::get_global_display();
        if (s_.on_send) s_.on_send();
        Turn t;
        t.input = message;
        t.output = {TextBlock{"ok"}};
        return t;
    }
    Trajectory end() override {
        s_.calls.push_back("end");
        if (s_.on_end) s_.on_end();
        return trajectory();
    }
    // Built from the base class's protected fields, which _restore_from_trajectory fills, so this
    // shows exactly what restoring kept.
    Trajectory trajectory() const override {
        Trajectory t;
        t.turns = _turns;
        t.usage = _total_usage;
        t.duration_ms = _total_duration_ms;
        t.created_at = _created_at;
        return t;
    }
    std::optional<int64_t> detect_usage_limit(const Turn& turn) override {
        s_.calls.push_back("detect " + turn.result());
        return s_.limit;
    }
    // Exposes the base's flag so tests can check that restoring marks the session as already used.
    bool has_sent() const { return _has_sent; }

private:
    // A reference, so the Script must outlive every session made from it.
    Script& s_;
};

// A session that keeps every default.
class PlainSession : public ProviderSession {
public:
    Turn send(const std::string&) override { return {}; }
    Trajectory end() override { return {}; }
    Trajectory trajectory() const override { return {}; }
};

class FakeProvider : public Provider {
public:
    // The default name "fake" matches the provider name in the expected health records.
    explicit FakeProvider(Script& s, std::string name = "fake") : s_(s), name_(std::move(name)) {}
    std::string name() const override { return name_; }
    // The entry records the server count and the options dumped as JSON in their insertion order.
    // It is pushed before on_start runs, so even a failed start leaves a "start" entry.
    std::unique_ptr<ProviderSession> start_session(const std::vector<MCPServer>& servers,
                                                   const Options& kwargs) override {
        s_.calls.push_back("start " + std::to_string(servers.size()) + " " + kwargs.dump());
        if (s_.on_start) s_.on_start();
        return std::make_unique<FakeSession>(s_);
    }
    Options _limit_probe_kwargs() const override { return s_.probe_kwargs; }
    std::optional<std::string> find_binary() const override { return s_.binary; }
    // The hook runs first so it can throw; otherwise the signal equals the auth value the health
    // test expects.
    std::optional<health::AuthSignal> check_auth() const override {
        if (s_.on_check_auth) s_.on_check_auth();
        return health::AuthSignal{true, "token file present", std::nullopt, std::nullopt, std::nullopt};
    }

private:
    Script& s_;
    std::string name_;
};

// Only the two operations every provider must supply.
class MinimalProvider : public Provider {
public:
    // The default name "codex" is also what binary_name, the search-path lookup and every default
    // error message use.
    explicit MinimalProvider(std::string name = "codex") : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::unique_ptr<ProviderSession> start_session(const std::vector<MCPServer>&, const Options&) override {
        return std::make_unique<PlainSession>();
    }

private:
    std::string name_;
};

// Keeps the "codex" name, so its warnings share MinimalProvider's prefix; only the accepted option
// set differs.
class WithExtras : public MinimalProvider {
public:
    const std::set<std::string>& extra_session_options() const override {
        // A function-local static, so the returned reference stays valid after the call.
        static const std::set<std::string> extra = {"disabled_tools"};
        return extra;
    }
};

// Returns what() of any std::exception thrown by f, or "<no error>" when f returns normally.
// Throws that are not std::exception pass through.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The process-wide display is settled to a known one for each test.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The display is OFF and held in before_, so tests compare by pointer to prove it was
        // restored.
        before_ = std::make_shared<display::Display>(display::DisplayMode::OFF);
        display::set_global_display(before_);
    }
    // Resets the process-wide display so no test inherits another's.
    void TearDown() override { display::detail::reset_global_display(); }
    std::shared_ptr<display::Display> before_;
};

}  // namespace

// Fails the build if the bases stop being abstract, or if a new pure virtual leaves the minimal
// subclasses unable to compile.
static_assert(std::is_abstract_v<Provider>);
static_assert(std::is_abstract_v<ProviderSession>);
static_assert(!std::is_abstract_v<MinimalProvider>);
static_assert(!std::is_abstract_v<PlainSession>);

TEST_F(ProviderTest, SessionDefaultsKnowNothing) {
    PlainSession s;
    EXPECT_EQ(s.detect_usage_limit(Turn{}), std::nullopt);
    EXPECT_EQ(s.session_id(), std::nullopt);
    EXPECT_EQ(s.resume_key(), std::nullopt);
    EXPECT_EQ(s.last_raw_output(), std::nullopt);
    // The callback fails the test if the default session ever calls it; set_logger must accept
    // null.
    s.set_step_callback([](const std::vector<ContentBlock>&) { FAIL() << "never called"; });
    s.set_logger(std::make_shared<kro::logger::AgentLogger>());
    s.set_logger(nullptr);
}

TEST_F(ProviderTest, RestoringCarriesHistoryUsageAndCreationTimeForward) {
    Script script;
    Trajectory stored;
    stored.turns = {Turn{"one", {TextBlock{"a"}}, UsageStats{1, 2, 0, 0, 0.5, {}}, 10}};
    stored.usage = UsageStats{7, 8, 9, 10, 1.5, {}};
    stored.duration_ms = 1234;
    // Runs twice: a non-empty stored created_at replaces the session's own, while an empty one
    // keeps "own-creation-time".
    for (const char* created : {"2025-01-01T00:00:00+00:00", ""}) {
        stored.created_at = created;
        // A fresh session each pass, so the second pass cannot see the first one's restored state.
        FakeSession s(script);
        s._restore_from_trajectory(stored);
        Trajectory t = s.trajectory();
        EXPECT_EQ(t.turns, stored.turns);
        EXPECT_EQ(t.usage, stored.usage);
        EXPECT_EQ(t.duration_ms, 1234);
        EXPECT_EQ(t.created_at, std::string(created).empty() ? "own-creation-time" : created);
        EXPECT_TRUE(s.has_sent());
    }
    // Even an empty trajectory marks the session as having sent.
    FakeSession empty(script);
    empty._restore_from_trajectory(Trajectory{});
    EXPECT_TRUE(empty.trajectory().turns.empty());
    EXPECT_TRUE(empty.has_sent());
}

TEST_F(ProviderTest, DefaultOperationsAndTheirMessages) {
    MinimalProvider codex;
    // The message names the provider and spells the tier as "ModelTier.STRONGEST".
    EXPECT_EQ(error_text([&] { codex.resolve_model(ModelTier::STRONGEST); }),
              "codex provider does not implement resolve_model(); pass an explicit model string instead of "
              "ModelTier.STRONGEST");
    EXPECT_THROW(codex.resolve_model(ModelTier::FASTEST), common::NotImplementedError);
    EXPECT_EQ(error_text([&] { codex.start_interactive("hello", {}); }),
              "codex provider does not support interactive mode.");
    // Extra arguments do not change the outcome; the default still throws NotImplementedError.
    EXPECT_THROW(codex.start_interactive("hello", {}, 10, {{"model", "m"}}), common::NotImplementedError);
    EXPECT_EQ(error_text([&] { codex.resume_session({}, "sid", "key"); }),
              "codex provider does not support resuming sessions.");
    EXPECT_THROW(codex.resume_session({}, "sid", "key", Trajectory{}), common::NotImplementedError);

    Options restrictions = codex.resolve_tool_restrictions(ToolGroup::READER);
    EXPECT_EQ(restrictions, Options::object());
    // Writing into a returned object must not leak into later calls; the same check is made for
    // _limit_probe_kwargs below.
    restrictions["x"] = 1;
    EXPECT_EQ(codex.resolve_tool_restrictions(ToolGroup::ALL), Options::object());
    Options probe = codex._limit_probe_kwargs();
    probe["x"] = 1;
    EXPECT_EQ(codex._limit_probe_kwargs(), Options::object());

    EXPECT_EQ(codex.binary_name(), "codex");
    EXPECT_EQ(codex.check_auth(), std::nullopt);
    EXPECT_EQ(codex.resume_key_from_trajectory(Trajectory{}), std::nullopt);
    // Five built-in option names are always accepted; a subclass adds more only through
    // extra_session_options.
    EXPECT_EQ(codex.session_options(),
              (std::set<std::string>{"model", "system_prompt", "session_id", "reasoning", "cwd"}));
    EXPECT_TRUE(codex.extra_session_options().empty());
}

// Each call logs at most one warning under "kro.provider". It lists every unknown name, sorted and
// joined by ", ", and logs nothing when every name is known.
TEST_F(ProviderTest, UnknownSessionOptionsGiveOneWarning) {
    const std::string head = "codex: ignoring unsupported session option(s): ";
    const std::string tail = " \u2014 this backend does not implement them, so they will have no effect.";
    MinimalProvider plain;
    WithExtras extras;  // also accepts "disabled_tools"
    struct Case {
        const Provider* provider;
        Options options;
        std::vector<std::string> warnings;
    };
    // Only names are checked, so "cwd" with a null value is accepted. For the plain provider,
    // {"timeout_sec", "disabled_tools"} yields "disabled_tools, timeout_sec" in sorted order.
    const Case cases[] = {
        {&plain, Options::object(), {}},
        {&plain, {{"model", "m"}, {"cwd", nullptr}}, {}},
        {&extras, {{"disabled_tools", ordered_json::array()}}, {}},
        {&plain, {{"timeout_sec", 1}, {"disabled_tools", ordered_json::array()}},
         {head + "disabled_tools, timeout_sec" + tail}},
        {&extras, {{"timeout_sec", 1}, {"disabled_tools", ordered_json::array()}}, {head + "timeout_sec" + tail}},
        // Names only count, letter case included; upper case sorts first.
        {&plain, {{"zeta", nullptr}, {"Model", "x"}, {"timeout_sec", 1}}, {head + "Model, timeout_sec, zeta" + tail}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps warnings from piling up across cases.
        kro::logger::LogCapture capture;
        // A copy is kept so the final check proves that warn_unknown_options left its argument
        // unchanged.
        const Options given = c.options;
        c.provider->warn_unknown_options(given);
        EXPECT_EQ(capture.messages("kro.provider"), c.warnings) << c.options.dump();
        for (const auto& r : capture.records()) EXPECT_EQ(r.level, spdlog::level::warn);
        EXPECT_EQ(given, c.options);
    }
}

// resolve_cwd passes nullopt through and returns any path naming a directory, through symlinks
// too, exactly as given. Anything else throws NotADirectoryError and puts the path in the message.
TEST_F(ProviderTest, WorkingDirectoryIsCheckedButNotRewritten) {
    common::files::TempDir dir;
    const std::string file = common::paths::join(dir.path(), "file.txt");
    const std::string link_dir = common::paths::join(dir.path(), "to-dir");
    const std::string link_file = common::paths::join(dir.path(), "to-file");
    const std::string dangling = common::paths::join(dir.path(), "dangling");
    common::files::write_atomic(file, "x");
    // The three links point to a directory, to a file and to a target that does not exist.
    ASSERT_EQ(::symlink(dir.path().c_str(), link_dir.c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), link_file.c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere/at/all", dangling.c_str()), 0);
    MinimalProvider p;
    EXPECT_EQ(p.resolve_cwd(std::nullopt), std::nullopt);
    for (const std::string& ok : {std::string("."), dir.path(), link_dir, dir.path() + "/./"})
        EXPECT_EQ(p.resolve_cwd(ok), ok);  // neither made absolute nor normalised
    // Neither "~" nor an empty string is expanded, so both fail like a plain file or a missing
    // path.
    for (const std::string& bad : {std::string(""), file, link_file, dangling, std::string("~"),
                                  common::paths::join(dir.path(), "missing")}) {
        EXPECT_EQ(error_text([&] { p.resolve_cwd(bad); }), "cwd is not a directory: " + bad);
        EXPECT_THROW(p.resolve_cwd(bad), common::NotADirectoryError);
    }
}

TEST_F(ProviderTest, ProgramIsLookedUpOnTheSearchPathUnderItsBinaryName) {
    common::files::TempDir dir;
    const std::string exe = common::paths::join(dir.path(), "codex");
    // The file must be executable to be found, hence the chmod after writing it.
    common::files::write_atomic(exe, "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    // PATH holds only the temp dir for this scope, so "opencode" cannot be found anywhere.
    test_support::ScopedEnv path("PATH", dir.path());
    MinimalProvider codex;
    MinimalProvider other("opencode");
    EXPECT_EQ(codex.find_binary(), exe);
    EXPECT_EQ(other.find_binary(), std::nullopt);
}

// check_limit starts a session with no servers, using model, then system_prompt, then the probe
// kwargs. It then sends "hi", runs detect on that turn, ends the session and returns the limit.
// The global display is empty during send and restored afterwards.
TEST_F(ProviderTest, ProbeSilencesTheDisplayAndAlwaysEndsItsSession) {
    Script script;
    script.limit = 42;
    script.probe_kwargs = {{"disabled_tools", {"bash"}}};
    FakeProvider p(script);
    EXPECT_EQ(p.check_limit("m1"), 42);
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{
                  "start 0 {\"model\":\"m1\",\"system_prompt\":\"Reply with the single word 'ok'.\","
                  "\"disabled_tools\":[\"bash\"]}",
                  "send hi", "detect ok", "end"}));
    EXPECT_EQ(script.display_during_send, nullptr);
    EXPECT_EQ(display::get_global_display(), before_);

    // p holds a reference to script, so assigning a fresh Script resets what the provider sees.
    script = Script{};
    // With no model argument, the model option is still passed, as JSON null.
    EXPECT_EQ(p.check_limit(), std::nullopt);  // the model option is given as none
    EXPECT_EQ(script.calls.front(),
              "start 0 {\"model\":null,\"system_prompt\":\"Reply with the single word 'ok'.\"}");
}

TEST_F(ProviderTest, ProbeCleansUpOnEveryWayOut) {
    struct Case {
        const char* what;
        std::function<void(Script&)> arrange;
        std::string error;
        std::vector<std::string> calls;
    };
    auto boom = [](const char* text) { return [text] { throw common::RuntimeError(text); }; };
    // A failed start leaves no session to end. A failed send still ends the session but skips
    // detect. When both send and end fail, end's error is the one that surfaces. A probe option
    // that repeats one of check_limit's own keys throws before anything starts.
    const Case cases[] = {
        {"start fails", [&](Script& s) { s.on_start = boom("no program"); }, "no program",
         {"start"}},
        {"send fails", [&](Script& s) { s.on_send = boom("send broke"); }, "send broke",
         {"start", "send hi", "end"}},
        {"end fails", [&](Script& s) { s.on_end = boom("end broke"); }, "end broke",
         {"start", "send hi", "detect ok", "end"}},
        {"send and end fail", [&](Script& s) { s.on_send = boom("send broke"); s.on_end = boom("end broke"); },
         "end broke", {"start", "send hi", "end"}},
        {"probe repeats model", [](Script& s) { s.probe_kwargs = {{"model", "x"}}; },
         "check_limit() got multiple values for keyword argument 'model'", {}},
        {"probe repeats system_prompt", [](Script& s) { s.probe_kwargs = {{"system_prompt", "x"}}; },
         "check_limit() got multiple values for keyword argument 'system_prompt'", {}},
        {"probe repeats mcp_servers", [](Script& s) { s.probe_kwargs = {{"mcp_servers", ordered_json::array()}}; },
         "check_limit() got multiple values for keyword argument 'mcp_servers'", {}},
    };
    for (const auto& c : cases) {
        Script script;
        c.arrange(script);
        FakeProvider p(script);
        EXPECT_EQ(error_text([&] { p.check_limit(); }), c.error) << c.what;
        std::vector<std::string> kinds;
        // Start entries carry JSON that differs per case, so each is reduced to "start" before
        // comparing.
        for (const auto& call : script.calls) kinds.push_back(call.starts_with("start ") ? "start" : call);
        EXPECT_EQ(kinds, c.calls) << c.what;
        EXPECT_EQ(display::get_global_display(), before_) << c.what;
    }
    Script script;
    script.probe_kwargs = {{"model", "x"}};
    FakeProvider p(script);
    // The repeated-key failure is a TypeError.
    EXPECT_THROW(p.check_limit(), common::TypeError);

    // An interruption passes too, after the same clean-up.
    Script interrupted;
    interrupted.on_send = [] { throw common::Cancelled{}; };
    FakeProvider q(interrupted);
    EXPECT_THROW(q.check_limit(), common::Cancelled);
    EXPECT_EQ(interrupted.calls.back(), "end");
    EXPECT_EQ(display::get_global_display(), before_);
}

TEST_F(ProviderTest, ProbeFailsAtOnceWhenTheDisplayCannotBeSettled) {
    // With no global display and KRO_LOG set to this value, check_limit throws ValueError before
    // starting anything, so no calls are recorded.
    display::detail::reset_global_display();
    test_support::ScopedEnv mode("KRO_LOG", "loud");
    Script script;
    FakeProvider p(script);
    EXPECT_THROW(p.check_limit(), common::ValueError);
    EXPECT_TRUE(script.calls.empty());
}

// check_health never throws for a failed probe; it stores the error text, which is empty when the
// exception had none. Auth is filled in every case. A fast check (live false) or a missing program
// skips the probe. Any limit, including zero, sets rate_limited with that wait.
TEST_F(ProviderTest, HealthCheckRecordsSignalsAndNeverThrowsForAFailedProbe) {
    struct Case {
        const char* what;
        bool live;
        std::function<void(Script&)> arrange;
        health::ProviderHealth expected;
        bool started;
    };
    const health::AuthSignal auth{true, "token file present", std::nullopt, std::nullopt, std::nullopt};
    // The binary path is expected only when the provider counts as installed.
    auto record = [&](bool installed, bool probed, std::optional<bool> limited, std::optional<int64_t> wait,
                      std::optional<std::string> error) {
        health::ProviderHealth h;
        h.provider = "fake";
        h.installed = installed;
        if (installed) h.binary_path = "/usr/bin/fake";
        h.auth = auth;
        h.probed = probed;
        h.rate_limited = limited;
        h.wait_minutes = wait;
        h.error = std::move(error);
        return h;
    };
    const Case cases[] = {
        {"not installed", true, [](Script& s) { s.binary.reset(); }, record(false, false, {}, {}, {}), false},
        {"fast check", false, [](Script&) {}, record(true, false, {}, {}, {}), false},
        {"no limit", true, [](Script&) {}, record(true, true, false, {}, {}), true},
        {"zero wait is a limit", true, [](Script& s) { s.limit = 0; }, record(true, true, true, 0, {}), true},
        {"limited", true, [](Script& s) { s.limit = 90; }, record(true, true, true, 90, {}), true},
        {"start fails", true, [](Script& s) { s.on_start = [] { throw common::RuntimeError("boom"); }; },
         record(true, true, {}, {}, "boom"), true},
        {"send fails without text", true, [](Script& s) { s.on_send = [] { throw common::OSError(""); }; },
         record(true, true, {}, {}, ""), true},
        {"foreign error", true, [](Script& s) { s.on_end = [] { throw std::runtime_error("odd"); }; },
         record(true, true, {}, {}, "odd"), true},
        {"bad probe options", true, [](Script& s) { s.probe_kwargs = {{"model", 1}}; },
         record(true, true, {}, {},
                "check_limit() got multiple values for keyword argument 'model'"),
         false},
    };
    for (const auto& c : cases) {
        Script script;
        c.arrange(script);
        FakeProvider p(script);
        EXPECT_EQ(p.check_health(c.live, "m"), c.expected) << c.what;
        // Compares whether any fake call happened with whether the case expects a session to
        // start.
        EXPECT_EQ(!script.calls.empty(), c.started) << c.what;
        EXPECT_EQ(display::get_global_display(), before_) << c.what;
    }
}

// Interruptions pass through check_health only after the session has ended and the display is
// restored. An exception from the auth check also propagates instead of being recorded.
TEST_F(ProviderTest, HealthCheckLetsInterruptionsAndLookupErrorsThrough) {
    const std::function<void()> interruptions[] = {
        [] { throw common::Cancelled{}; },
        [] { throw common::KeyboardInterrupt{}; },
        [] { throw common::SystemExit{3}; },
    };
    for (const auto& raise : interruptions) {
        Script script;
        script.on_send = raise;
        FakeProvider p(script);
        EXPECT_THROW(p.check_health(true), common::Interruption);
        EXPECT_EQ(script.calls.back(), "end");
        EXPECT_EQ(display::get_global_display(), before_);
    }
    Script script;
    script.on_check_auth = [] { throw common::RuntimeError("cannot read"); };
    FakeProvider p(script);
    EXPECT_THROW(p.check_health(), common::RuntimeError);
}

// Aliases resolve to the same registered factory, and unknown names give nullptr. Iteration and
// the error's list of keys follow registration order.
TEST(ProviderRegistry, NamesAndAliasesShareOneClass) {
    kro::provider::register_provider("test_codex", [] { return std::make_unique<MinimalProvider>("test_codex"); },
                                     {"test-codex", "tc"});
    kro::provider::register_provider("test_open", [] { return std::make_unique<MinimalProvider>("test_open"); });
    auto a = kro::provider::find_provider_class("test-codex");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, kro::provider::find_provider_class("tc"));
    EXPECT_EQ(a, kro::provider::find_provider_class("test_codex"));
    EXPECT_EQ(kro::provider::create_provider("tc")->name(), "test_codex");
    EXPECT_EQ(kro::provider::find_provider_class("missing"), nullptr);

    // Filters the process-wide registry to this test's keys, since other providers may be
    // registered too.
    auto ours = [] {
        std::vector<std::string> keys;
        for (const auto& [k, cls] : kro::provider::provider_registry())
            if (k.starts_with("test") || k == "tc") keys.push_back(k);
        return keys;
    };
    EXPECT_EQ(ours(), (std::vector<std::string>{"test_codex", "test-codex", "tc", "test_open"}));
    const std::string message = error_text([] { kro::provider::create_provider("nope"); });
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(message.rfind("Unknown provider 'nope'. Available: [", 0), 0u) << message;
    EXPECT_NE(message.find("'test_codex', 'test-codex', 'tc', 'test_open']"), std::string::npos) << message;

    // A key registered again takes the new class and keeps its place.
    kro::provider::register_provider("tc", [] { return std::make_unique<MinimalProvider>("other"); });
    EXPECT_EQ(kro::provider::create_provider("tc")->name(), "other");
    EXPECT_EQ(ours(), (std::vector<std::string>{"test_codex", "test-codex", "tc", "test_open"}));
    // Removes every test key so the global registry is left as it was.
    for (const char* k : {"test_codex", "test-codex", "tc", "test_open"}) kro::provider::unregister_provider(k);
    EXPECT_TRUE(ours().empty());
}
