/*
 * Checks the user configuration file: where it lives, how saving sets permissions and layout, how
 * a file that is not a JSON object is refused on both load and save, how provider aliases collapse
 * to one name, and how model lookups prefer user entries over a built-in table. Every test runs
 * inside a ScopedHome, so the config path follows a temporary home for that test's lifetime.
 */
#include "kro/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "tests/kro/scoped_home.hpp"

using common::ordered_json;
using kro::models::ModelTier;
namespace config = kro::config;

namespace {

// Keeps only the permission bits (07777), so results compare directly with 0700 or 0600 without
// the file-type bits; a failed stat leaves st zeroed and reads as mode 0.
unsigned mode_of(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(Config, LivesUnderTheHomeOfTheMoment) {
    kro_test::ScopedHome home;
    // The path is looked up on each call rather than cached, which the nested ScopedHome below
    // relies on to see it move.
    EXPECT_EQ(config::user_config_path(), home.config_path());
    // A missing file loads as an empty object instead of raising.
    EXPECT_EQ(config::load_user_config(), ordered_json::object());  // no file yet
    {
        kro_test::ScopedHome other;
        EXPECT_EQ(config::user_config_path(), other.config_path());
    }
}

TEST(Config, SaveCreatesPrivateFilesAndKeepsAnExistingMode) {
    kro_test::ScopedHome home;
    ordered_json cfg = {{"pricing", {{"codex", {{"gpt-5", {{"input", 1.5}}}}}}}, {"note", "héllo"}};
    // The first save must create the kro directory with 0700 and the file with 0600.
    config::save_user_config(cfg);
    EXPECT_EQ(mode_of(home.kro_dir()), 0700u);
    EXPECT_EQ(mode_of(home.config_path()), 0600u);
    EXPECT_EQ(config::load_user_config(), cfg);
    // The stored text is the pretty dump plus one trailing newline, and the non-ASCII note must
    // come back unchanged.
    EXPECT_EQ(home.read_config(), common::dumps_pretty(cfg) + "\n");
    // Only config.json may remain after saving, so no temporary or backup file is left in the
    // directory.
    EXPECT_EQ(common::files::list_dir(home.kro_dir()), std::vector<std::string>{"config.json"});

    ::chmod(home.config_path().c_str(), 0640);
    config::save_user_config(ordered_json::object());
    EXPECT_EQ(mode_of(home.config_path()), 0640u);
    // A top-level value that is not an object is refused with TypeError before anything is
    // written.
    EXPECT_THROW(config::save_user_config(ordered_json::array()), common::TypeError);
}

TEST(Config, AFileThatIsNotAJsonObjectIsNeitherReadNorOverwritten) {
    // Empty file, non-JSON, an array, a string, a trailing comma and a byte that is not valid
    // UTF-8 inside a string must all fail to load.
    const std::string cases[] = {"", "not json", "[1, 2]", "\"text\"", "{\"a\": 1,}", "{\"a\": \"\xff\"}"};
    for (const auto& bytes : cases) {
        kro_test::ScopedHome home;
        home.write_config(bytes);
        try {
            config::load_user_config();
            ADD_FAILURE() << "read " << bytes;
        } catch (const common::ValueError& e) {
            // The error text must name the offending file so the user can find it.
            EXPECT_NE(std::string(e.what()).find(home.config_path()), std::string::npos) << e.what();
        }
        // Saving over a broken file is refused too, and the next line checks its bytes are left
        // exactly as they were.
        EXPECT_THROW(config::save_user_config({{"pricing", ordered_json::object()}}), common::ValueError) << bytes;
        EXPECT_EQ(home.read_config(), bytes);
    }
}

TEST(Config, CanonicalProviderNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"claude", "claude_code"}, {"claude-code", "claude_code"}, {"claude_code", "claude_code"}, {"tuitail", "claude_code"},
        {"codex", "codex"},        {"opencode", "opencode"},       {"Claude", "Claude"},
        {"", ""},
    };
    // Aliases map to claude_code; matching is case-sensitive, so "Claude" and unknown names,
    // including the empty one, pass through unchanged.
    for (const auto& [in, out] : cases) EXPECT_EQ(config::canonical_provider(in), out) << in;
}

TEST(Config, ModelsComeFromTheUserFirstThenTheBuiltInTable) {
    kro_test::ScopedHome home;
    // With no user file, values come from the built-in table; a provider or tier absent from it
    // gives nullopt.
    EXPECT_EQ(config::get_model("claude", ModelTier::STRONGEST), "claude-opus-4-5");
    EXPECT_EQ(config::get_model("codex", ModelTier::FASTEST), "gpt-5-mini");
    EXPECT_EQ(config::get_model("opencode", ModelTier::BALANCED), std::nullopt);
    EXPECT_EQ(config::get_model("nobody", ModelTier::BALANCED), std::nullopt);
    // User entries are keyed by canonical provider name and upper-case tier name; a null value
    // means "none on purpose", while a value that is not a string falls back to the built-in one.
    config::save_user_config({{"models",
                               {{"opencode", {{"BALANCED", "openai/gpt-5.5"}}},
                                {"claude_code", {{"STRONGEST", nullptr}, {"FASTEST", 3}}}}}});
    EXPECT_EQ(config::get_model("opencode", ModelTier::BALANCED), "openai/gpt-5.5");
    // The lookup canonicalises "claude-code" first, so it finds the claude_code entry and its
    // explicit null wins over the built-in model.
    EXPECT_EQ(config::get_model("claude-code", ModelTier::STRONGEST), std::nullopt);  // the user chose none
    EXPECT_EQ(config::get_model("claude", ModelTier::FASTEST), "claude-haiku-4-5");    // not a text: ignored
}
