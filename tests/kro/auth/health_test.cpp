// Credential signals from fixture homes and the environment, and the
// health of every registered provider.
#include "kro/auth/health.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "kro/auth/health_report.hpp"
#include "kro/provider.hpp"
#include "tests/kro/auth/auth_fixture.hpp"

namespace health = kro::auth::health;
using health::AuthSignal;
using kro_auth_test::FixtureHome;
using test_support::ScopedEnv;

namespace {

health::Timestamp at_ms(int64_t ms) { return health::Timestamp(std::chrono::milliseconds(ms)); }

struct Signals : ::testing::Test {
    FixtureHome home;
    ScopedEnv home_env{"HOME", home.path()};
    ScopedEnv anthropic{"ANTHROPIC_API_KEY", std::nullopt};
    ScopedEnv openai{"OPENAI_API_KEY", std::nullopt};
};

}  // namespace

TEST_F(Signals, FilesAndCountedVariablesMakeTheSignal) {
    using Home = const FixtureHome&;
    struct Case {
        std::string name;
        std::function<void(Home)> prepare;
        std::function<AuthSignal()> signal;
        bool present;
        std::string detail;  // "<HOME>" stands for the fixture home
    };
    const Case cases[] = {
        {"codex file and key",
         [](Home h) {
             h.write(".codex/auth.json", kro_auth_test::CODEX_AUTH);
             ::setenv("OPENAI_API_KEY", "x", 1);
         },
         health::codex_auth_signal, true, "API key present; $OPENAI_API_KEY set"},
        {"codex key alone", [](Home) { ::setenv("OPENAI_API_KEY", "x", 1); }, health::codex_auth_signal, true,
         "$OPENAI_API_KEY set"},
        {"codex empty key", [](Home) { ::setenv("OPENAI_API_KEY", "", 1); }, health::codex_auth_signal, false,
         "no credentials (<HOME>/.codex/auth.json missing)"},
        {"claude half there, key set",
         [](Home h) {
             h.write(".claude.json", "{}");
             ::setenv("ANTHROPIC_API_KEY", "k", 1);
         },
         health::claude_auth_signal, true, "$ANTHROPIC_API_KEY set"},
        {"claude nothing", [](Home) {}, health::claude_auth_signal, false,
         "no credentials (<HOME>/.claude.json missing)"},
        {"opencode ignores the keys",
         [](Home) {
             ::setenv("ANTHROPIC_API_KEY", "k", 1);
             ::setenv("OPENAI_API_KEY", "k", 1);
         },
         health::opencode_auth_signal, false, "no credentials (<HOME>/.local/share/opencode/auth.json missing)"},
        {"opencode file", [](Home h) { h.write(".local/share/opencode/auth.json", kro_auth_test::OPENCODE_AUTH); },
         health::opencode_auth_signal, true, "Providers: anthropic(api), openai(oauth)"},
        {"agent without a definition", [](Home) {},
         [] { return health::detail::_auth_signal("gemini", {"GEMINI_KEY_X"}); }, false, "no credentials found"},
        {"agent without a definition, key set", [](Home) { ::setenv("GEMINI_KEY_X", "1", 1); },
         [] { return health::detail::_auth_signal("gemini", {"GEMINI_KEY_Y", "GEMINI_KEY_X"}); }, true,
         "$GEMINI_KEY_X set"},
    };
    for (const auto& c : cases) {
        FixtureHome fresh;
        ScopedEnv h_env("HOME", fresh.path());
        ScopedEnv a("ANTHROPIC_API_KEY", std::nullopt), o("OPENAI_API_KEY", std::nullopt),
            g("GEMINI_KEY_X", std::nullopt);
        c.prepare(fresh);
        const AuthSignal s = c.signal();
        EXPECT_EQ(s.present, c.present) << c.name;
        EXPECT_EQ(s.detail, common::replace_all(c.detail, "<HOME>", fresh.path())) << c.name;
    }
}

TEST_F(Signals, ClaudeCarriesItsCredentialsPathAndTokenExpiry) {
    const std::string path = home.path() + "/.claude/.credentials.json";
    AuthSignal none = health::claude_auth_signal();
    EXPECT_EQ(none.credentials_path, path);
    EXPECT_EQ(none.token_expires_at, std::nullopt);
    EXPECT_EQ(none.token_expired, std::nullopt);
    EXPECT_EQ(health::opencode_auth_signal().credentials_path, std::nullopt);

    home.write_all();
    AuthSignal s = health::claude_auth_signal();
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.detail, "Account: a@b.c, Org: Acme, Token expires: 2023-11-14T22:13:20.123000+00:00");
    EXPECT_EQ(s.token_expires_at, at_ms(1700000000123));
    EXPECT_EQ(s.token_expired, true);

    const std::pair<std::string, std::optional<health::Timestamp>> cases[] = {
        {R"({"claudeAiOauth": {"expiresAt": 4102444800000.5}})",
         health::Timestamp(std::chrono::microseconds(4102444800000500))},
        {R"({"claudeAiOauth": {"expiresAt": null}})", std::nullopt},
        {R"({"claudeAiOauth": {"expiresAt": 0}})", std::nullopt},
        {R"({"claudeAiOauth": {}})", std::nullopt},
        {R"({"claudeAiOauth": {"expiresAt": "4102444800000"}})", std::nullopt},
        {R"({"claudeAiOauth": "x"})", std::nullopt},
        {"[]", std::nullopt},
        {"{oops", std::nullopt},
    };
    for (const auto& [text, expiry] : cases) {
        home.write(".claude/.credentials.json", text);
        const auto [at, expired] = health::detail::_claude_token_expiry(path);
        EXPECT_EQ(at, expiry) << text;
        EXPECT_EQ(expired, expiry ? std::optional<bool>(false) : std::nullopt) << text;
    }
}

namespace {

struct Built {
    int count = 0;
    std::vector<std::string> checks;
};
Built& built() {
    static Built b;
    return b;
}

class FakeProvider : public kro::provider::Provider {
public:
    explicit FakeProvider(std::string name) : name_(std::move(name)) { ++built().count; }
    std::string name() const override { return name_; }
    std::unique_ptr<kro::provider::ProviderSession> start_session(const std::vector<kro::models::MCPServer>&,
                                                                  const kro::provider::Options&) override {
        throw common::RuntimeError("no sessions here");
    }
    std::optional<std::string> find_binary() const override {
        return name_ == "alpha" ? std::optional<std::string>("/opt/alpha/bin/alpha") : std::nullopt;
    }
    std::optional<AuthSignal> check_auth() const override {
        if (name_ != "alpha") return std::nullopt;
        return AuthSignal{true, "API key present", std::nullopt, std::nullopt, std::nullopt};
    }
    health::ProviderHealth check_health(bool live, const std::optional<std::string>& model) override {
        built().checks.push_back(name_ + (live ? " live " : " fast ") + model.value_or("-"));
        return Provider::check_health(live, model);
    }

private:
    std::string name_;
};

struct Registry : ::testing::Test {
    Registry() {
        built() = {};
        kro::provider::register_provider("alpha", [] { return std::make_unique<FakeProvider>("alpha"); },
                                         {"a1", "a2"});
        kro::provider::register_provider("beta", [] { return std::make_unique<FakeProvider>("beta"); });
    }
    ~Registry() override {
        for (const char* k : {"alpha", "a1", "a2", "beta"}) kro::provider::unregister_provider(k);
    }
};

}  // namespace

TEST_F(Registry, OneResultPerDistinctClassInFirstReachedOrder) {
    auto results = health::check_providers();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].provider, "alpha");
    EXPECT_EQ(results[1].provider, "beta");
    EXPECT_EQ(built().count, 2);
    EXPECT_EQ(results[0], (health::ProviderHealth{"alpha", true, "/opt/alpha/bin/alpha",
                                                  AuthSignal{true, "API key present"}}));
    EXPECT_EQ(results[1], (health::ProviderHealth{"beta", false}));

    EXPECT_TRUE(health::check_providers(std::vector<std::string>{}).empty());
    EXPECT_EQ(health::check_providers(std::vector<std::string>{"beta", "a2", "beta", "alpha"}).size(), 2u);

    built() = {};
    auto live = health::check_providers(std::vector<std::string>{"a1"}, true, "m1");
    EXPECT_EQ(built().checks, (std::vector<std::string>{"alpha live m1"}));
    // The probe's session fails: recorded, never raised.
    EXPECT_TRUE(live[0].probed);
    EXPECT_EQ(live[0].error, "no sessions here");
    EXPECT_EQ(live[0].rate_limited, std::nullopt);

    built() = {};
    try {
        health::check_providers(std::vector<std::string>{"beta", "nope"});
        ADD_FAILURE() << "unknown provider accepted";
    } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown provider 'nope'. Available: ['alpha', 'a1', 'a2', 'beta']");
    }
    EXPECT_EQ(built().count, 1);
}

TEST_F(Registry, TableShowsEachProvidersSignals) {
    auto results = health::check_providers(std::vector<std::string>{"alpha", "beta"}, true);
    results[0].auth->token_expires_at = at_ms(1700000000000);
    results[0].auth->token_expired = true;
    const auto lines = health::providers_table(results).render(200);
    std::string text;
    for (const auto& l : lines) text += l.plain() + "\n";
    for (const char* cell : {"alpha", "/opt/alpha/bin/alpha", "present: API key present",
                             "2023-11-14T22:13:20+00:00 (expired)", "error: no sessions here", "beta",
                             "not introspected"})
        EXPECT_NE(text.find(cell), std::string::npos) << cell << "\n" << text;

    std::ostringstream os;
    os << results[1];
    EXPECT_EQ(os.str(),
              "ProviderHealth(provider='beta', installed=False, binary_path=None, auth=None, probed=False, "
              "rate_limited=None, wait_minutes=None, error=None)");
}
