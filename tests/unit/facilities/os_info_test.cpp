/*
 * Compares the os commands with what the running system reports and with fixed Linux answers, then
 * checks how the locale is derived. Each command is called through the app harness on a facility
 * that needs no setup. The locale test rewrites three environment variables of the process and
 * restores them at its end.
 */
#include "shell/os_info.h"

#include "facility_harness.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using facility_test::App;
using facility_test::json;
using facility_test::value_of;

TEST(OsInfoFacility, AnswersTheFixedFactsOfThisPlatform) {
    App app;
    shell::OsInfoFacility os;
    // The expected machine and release come from the kernel at run time, so the test holds on any
    // architecture.
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_EQ(value_of(app.call(os, "os.arch")), name.machine);
    EXPECT_EQ(value_of(app.call(os, "os.exe_extension")), "");
    EXPECT_EQ(value_of(app.call(os, "os.family")), "unix");
    EXPECT_EQ(value_of(app.call(os, "os.os_type")), "linux");
    EXPECT_EQ(value_of(app.call(os, "os.platform")), "linux");
    EXPECT_EQ(value_of(app.call(os, "os.version")), name.release);
}

TEST(OsInfoFacility, LocaleIsTheMessagesLocaleAsABcp47Tag) {
    struct Env {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        json expected;
    };
    // LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value counts as unset.
    // Encoding and modifier are cut off: `ca_ES.UTF-8@valencia` becomes `ca-ES`. A winning `C`
    // gives null and does not fall through to a German LANG.
    const std::vector<Env> cases = {
        {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
        {nullptr, nullptr, "fr_CA", "fr-CA"},
        {nullptr, nullptr, "de", "de"},
        {nullptr, nullptr, "ca_ES.UTF-8@valencia", "ca-ES"},
        {nullptr, nullptr, "es_419.UTF-8", "es-419"},
        {nullptr, "pt_BR.UTF-8", "de_DE.UTF-8", "pt-BR"},
        {"it_IT.UTF-8", "pt_BR.UTF-8", "de_DE.UTF-8", "it-IT"},
        {"", "", "en_GB.UTF-8", "en-GB"},
        {nullptr, nullptr, "C", nullptr},
        {nullptr, nullptr, "C.UTF-8", nullptr},
        {nullptr, nullptr, "POSIX", nullptr},
        {"C", nullptr, "de_DE.UTF-8", nullptr},
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, "not a locale", nullptr},
    };
    // Copies are kept, since the pointers from getenv may not survive the setenv calls below.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    auto put = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    App app;
    shell::OsInfoFacility os;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("LANG=") + (c.lang ? c.lang : "(unset)"));
        put("LC_ALL", c.lc_all);
        put("LC_MESSAGES", c.lc_messages);
        put("LANG", c.lang);
        EXPECT_EQ(value_of(app.call(os, "os.locale")), c.expected);
    }
    // Reached even when a case fails, because the loop uses EXPECT and not ASSERT.
    for (const auto& [name, value] : saved) put(name, value ? value->c_str() : nullptr);
}

}  // namespace
