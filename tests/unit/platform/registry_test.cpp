/*
 * Checks settings that are read from plain text files through a registry-like interface. key_file
 * turns a hive, a folder and a name into a path under the XDG folders, open() reads the hive's
 * file, open_file() reads a given path, and get_string looks up one name in the result. Failures
 * are compared by text where the system's error number matters.
 */
#include "platform/registry.h"

#include "test_env.h"

#include <gtest/gtest.h>

namespace {

using platform::registry::Hive;
using platform::registry::Key;

TEST(RegistryKey, ReadsValuesAsWrittenWithCaseInsensitiveNames) {
    test_env::TempDir dir;
    // Only the first = splits a line, and blanks around name and value go, a trailing \r included.
    // Quotes, semicolons and double blanks inside a value stay. A line without = yields no value,
    // and neither does one whose first non-blank character is #.
    const auto file = dir.write("key.conf",
                                "# ServerURL=https://commented.example\n"
                                "ServerURL = https://a.example/x;y,z \"q\" 'r' \n"
                                "ProxyURL=\n"
                                "NoEquals\n"
                                "   # Indented=comment\n"
                                "\n"
                                "Dup=first\n"
                                "dup=second\n"
                                "Spaces=\t a  b \t\r\n"
                                "Equals=a=b=c\n"
                                "Unicode=\xC3\xA9t\xC3\xA9\n"
                                "Last=no newline");
    auto key = Key::open_file(file);
    ASSERT_TRUE(key.ok()) << key.error();
    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    // ProxyURL is present with an empty value, which is not the same as missing. Dup has two
    // spellings of one name and the later line wins. Server shows that a prefix is no match.
    const Case cases[] = {
        {"ServerURL", "https://a.example/x;y,z \"q\" 'r'"},
        {"serverurl", "https://a.example/x;y,z \"q\" 'r'"},
        {"SERVERURL", "https://a.example/x;y,z \"q\" 'r'"},
        {"ProxyURL", ""},
        {"NoEquals", std::nullopt},
        {"# ServerURL", std::nullopt},
        {"# Indented", std::nullopt},
        {"Dup", "second"},
        {"Spaces", "a  b"},
        {"Equals", "a=b=c"},
        {"Unicode", "\xC3\xA9t\xC3\xA9"},
        {"Last", "no newline"},
        {"Server", std::nullopt},
    };
    for (const Case& c : cases) {
        auto value = key->get_string(c.name);
        if (c.value) {
            ASSERT_TRUE(value.ok()) << c.name << ": " << value.error();
            EXPECT_EQ(value.value(), *c.value) << c.name;
        } else {
            // The streamed text is evaluated only if the assertion fails, so value() is not called
            // on an error.
            ASSERT_FALSE(value.ok()) << c.name << " = " << value.value();
            EXPECT_EQ(value.error(), "No such file or directory (os error 2)") << c.name;
        }
    }
}

TEST(RegistryKey, OpenFailsWithTheSystemsText) {
    test_env::TempDir dir;
    auto missing = Key::open_file(dir.path() / "absent.conf");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // Linux lets a folder be opened for reading and fails only at the read, so that error has to
    // surface from open_file as well.
    auto folder = Key::open_file(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

    auto empty = Key::open_file(dir.write("empty.conf", ""));
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->get_string("ServerURL").ok());
}

TEST(RegistryKey, KeyFilesFollowTheXdgFolders) {
    struct Case {
        std::optional<std::string> config_dirs;
        std::optional<std::string> config_home;
        std::string machine;
        std::string user;
    };
    // The machine hive takes the first absolute entry of the colon-separated list: relative:/opt/b
    // gives /opt/b. The user hive takes XDG_CONFIG_HOME if that is absolute and otherwise .config
    // under HOME.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/etc/xdg/tavex/Vaultbays Drive.conf", "/home/u/.config/tavex/Vaultbays Drive.conf"},
        {"/opt/a:/opt/b", "/cfg", "/opt/a/tavex/Vaultbays Drive.conf", "/cfg/tavex/Vaultbays Drive.conf"},
        // Relative and empty entries are not XDG folders.
        {"relative:/opt/b", "relative", "/opt/b/tavex/Vaultbays Drive.conf", "/home/u/.config/tavex/Vaultbays Drive.conf"},
        {":/opt/b", "", "/opt/b/tavex/Vaultbays Drive.conf", "/home/u/.config/tavex/Vaultbays Drive.conf"},
        {"", std::nullopt, "/etc/xdg/tavex/Vaultbays Drive.conf", "/home/u/.config/tavex/Vaultbays Drive.conf"},
    };
    for (const Case& c : cases) {
        test_env::ScopedEnv env;
        env.set("HOME", "/home/u").set("XDG_CONFIG_DIRS", c.config_dirs).set("XDG_CONFIG_HOME", c.config_home);
        EXPECT_EQ(platform::registry::key_file(Hive::LocalMachine, "tavex", "Vaultbays Drive"), c.machine);
        EXPECT_EQ(platform::registry::key_file(Hive::CurrentUser, "tavex", "Vaultbays Drive"), c.user);
    }
}

TEST(RegistryKey, OpenReadsTheHivesFile) {
    test_env::TempDir dir;
    // Both files use the same value name, so the text read tells which file was opened.
    dir.write("etc/tavex/P.conf", "V=machine\n");
    dir.write("home/tavex/P.conf", "V=user\n");
    test_env::ScopedEnv env;
    env.set("XDG_CONFIG_DIRS", (dir.path() / "etc").string()).set("XDG_CONFIG_HOME", (dir.path() / "home").string());
    EXPECT_EQ(Key::open(Hive::LocalMachine, "tavex", "P").value().get_string("V").value(), "machine");
    EXPECT_EQ(Key::open(Hive::CurrentUser, "tavex", "P").value().get_string("V").value(), "user");
    EXPECT_FALSE(Key::open(Hive::CurrentUser, "tavex", "Other").ok());
}

}  // namespace
