/*
 * Checks the release name, the uninstall argument, the generated application context and the
 * choice of translation file. The first three are tested by comparing plain values. The translator
 * tests write JSON files to a temporary locales folder and load them from there. Files stay in
 * place between steps of one test, so the order of the write calls decides which languages are
 * present or broken at each load.
 */
#include "shell/context.h"
#include "src/lib.h"
#include "src/translation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

TEST(ReleaseName, RemovesEveryUnicodeWhiteSpace) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // White space goes wherever it stands, not just at the ends: the second row loses a tab, a
    // no-break space and an ideographic space, and the third shrinks to "x". Letters outside ASCII
    // stay as they are.
    const Case cases[] = {
        {"Vaultbays Drive", "VaultbaysDrive"},
        {"Vault\tbays\u00A0Dri\u3000ve", "VaultbaysDrive"},
        {"\u2000\u200A\u2028\u2029\u202F\u205F\u1680\u0085\n\v\f\r x", "x"},
        {"Données Äpfel Ω", "DonnéesÄpfelΩ"},
        // Zero-width space is not White_Space and stays.
        {"a\u200Bb", "a\u200Bb"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vbd::release_name(c.name), c.expected) << c.name;
}

TEST(ReleaseName, ReleaseOfThisProgram) {
    auto context = vbd::generate_context();
    // Joins the stripped product name and the version with "@". A change to either in the
    // generated context has to be repeated here.
    EXPECT_EQ(vbd::release_name(context.identity.product_name) + "@" + context.identity.version, "VaultbaysDrive@1.2.0");
}

TEST(UninstallArgument, OnlyTheExactWholeArgumentCounts) {
    struct Case {
        std::vector<std::string> args;
        bool uninstall;
    };
    // The false rows each miss by one detail: letter case, an attached value, a trailing space, or
    // the absent dashes. The position in the list does not matter.
    const Case cases[] = {
        {{"vaultbays-drive", "--uninstall"}, true},
        {{"vaultbays-drive", "-v", "--uninstall", "x"}, true},
        {{"--uninstall"}, true},  // the program path is an argument too
        {{"vaultbays-drive", "--Uninstall"}, false},
        {{"vaultbays-drive", "--uninstall=yes"}, false},
        {{"vaultbays-drive", "--uninstall "}, false},
        {{"vaultbays-drive", "uninstall"}, false},
        {{"vaultbays-drive"}, false},
    };
    // The failure message calls back(), which needs at least one argument in each row.
    for (const Case& c : cases) EXPECT_EQ(vbd::is_uninstall_requested(c.args), c.uninstall) << c.args.back();
}

TEST(ApplicationContext, TheOneWindow) {
    auto context = vbd::generate_context();
    // This has to stop the test on failure, because front() on an empty vector is undefined.
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& w = context.windows.front();
    EXPECT_EQ(w.label, "login");
    EXPECT_EQ(w.title, "Tavex Vaultbays Drive");
    EXPECT_EQ(w.width, 448);
    EXPECT_EQ(w.height, 600);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.maximizable);
    EXPECT_TRUE(w.minimizable);
    EXPECT_TRUE(w.closable);
    EXPECT_EQ(context.identity.identifier, "com.tavex.vaultbays-drive.app");
    EXPECT_EQ(context.facilities.deep_link_schemes, std::vector<std::string>{"vaultbays-drive"});
    EXPECT_TRUE(context.facilities.sql_preload.empty());
}

class TranslatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs in parallel processes apart. Tests within one process
        // share the path, so TearDown has to remove it before the next one begins.
        dir = std::filesystem::temp_directory_path() / ("vbd-locales-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "locales");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::string& language, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed by the end of the statement
        // and can be loaded right away. Opening it truncates, so a second write for a language
        // replaces the first.
        std::ofstream(dir / "locales" / (language + ".json")) << text;
    }
    std::filesystem::path dir;
};

TEST_F(TranslatorTest, PicksTheLanguageAndFallsBackToEnglish) {
    write("en", R"({"systemTray":{"quit":"Quit"}})");
    write("fr", R"({"systemTray":{"quit":"Quitter"}})");
    struct Case {
        std::vector<std::string> languages;
        const char* expected;
    };
    // There is no fr-CA.json, so "fr-CA" is served by fr.json and wins over the English entry
    // behind it. "de-DE" finds no German file and ends at en.json.
    const Case cases[] = {
        {{"fr-CA", "en-US"}, "Quitter"},
        {{"fr"}, "Quitter"},
        {{"de-DE"}, "Quit"},  // no de.json
        {{}, "Quit"},         // nothing preferred: en-US
    };
    for (const Case& c : cases) {
        auto translator = vbd::translation::Translator::create_for(dir, c.languages);
        ASSERT_TRUE(translator.ok()) << translator.error();
        EXPECT_EQ(translator->t("systemTray.quit", "fallback"), c.expected);
    }
}

TEST_F(TranslatorTest, BrokenTranslationFallsBackToEnglishButEnglishMustWork) {
    // Runs before any write: with neither a German nor an English file there is nothing to fall
    // back to, and creation fails.
    EXPECT_FALSE(vbd::translation::Translator::create_for(dir, {"de-DE"}).ok());  // no files at all
    write("de", "{not json");
    write("en", R"({"systemTray":{"quit":"Quit"}})");
    auto translator = vbd::translation::Translator::create_for(dir, {"de-DE"});
    ASSERT_TRUE(translator.ok()) << translator.error();
    EXPECT_EQ(translator->t("systemTray.quit", "f"), "Quit");
    // Overwrites the good English file. "en-GB" then leads to unreadable English, which is an
    // error since no further fallback exists.
    write("en", "{not json");
    EXPECT_FALSE(vbd::translation::Translator::create_for(dir, {"en-GB"}).ok());
}

TEST(Translator, LooksUpDottedKeysWithFallback) {
    // Each dotted part goes one object deeper, and the value at the end must be a string.
    // "systemTray.nested.deep" takes three steps to "yes", while "top.below" stops at the string
    // "t" and returns the fallback.
    vbd::translation::Translator t(nlohmann::json::parse(
        R"({"systemTray":{"show":5,"quit":"Quit","nested":{"deep":"yes"}},"top":"t"})"));
    EXPECT_EQ(t.t("systemTray.quit", "f"), "Quit");
    EXPECT_EQ(t.t("systemTray.nested.deep", "f"), "yes");
    EXPECT_EQ(t.t("top", "f"), "t");
    EXPECT_EQ(t.t("systemTray.show", "Show Vaultbays Drive"), "Show Vaultbays Drive");  // a number
    EXPECT_EQ(t.t("systemTray", "f"), "f");                                            // an object
    EXPECT_EQ(t.t("top.below", "f"), "f");                                             // through a string
    EXPECT_EQ(t.t("missing.key", "f"), "f");
}

}  // namespace
