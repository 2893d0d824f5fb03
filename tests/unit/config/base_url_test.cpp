#include "src/config/base_url.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

namespace {

using config_test::LoggedLine;
using shell::log::Level;
using vbd::config::internal_transfer_server_url;
using vbd::config::resolve_base_url;
using vbd::config::validate_base_url;

struct Outcome {
    bool ok;
    std::string text;  // the base URL or the error
};

Outcome outcome(const shell::Result<std::string>& result) {
    return result.ok() ? Outcome{true, result.value()} : Outcome{false, result.error()};
}

void expect_outcome(const shell::Result<std::string>& result, const Outcome& expected, const std::string& label) {
    const Outcome got = outcome(result);
    EXPECT_EQ(got.ok, expected.ok) << label << ": " << got.text;
    EXPECT_EQ(got.text, expected.text) << label;
}

TEST(ValidateBaseUrl, NormalisesHttpsUrlsAndRefusesTheRest) {
    struct Case {
        const char* input;
        Outcome expected;
    };
    const Case cases[] = {
        {" HTTPS://Server.Example/ ", {true, "https://server.example"}},
        {"https://server.example/app/", {true, "https://server.example/app"}},
        {"https://server.example/app", {true, "https://server.example/app"}},
        {"https://server.example:443/", {true, "https://server.example"}},
        {"https://server.example:8443", {true, "https://server.example:8443"}},
        {"https://server.example//", {true, "https://server.example/"}},  // one "/" only
        {"https://server.example/a/../b/./c", {true, "https://server.example/b/c"}},
        {"https://server.example/a b", {true, "https://server.example/a%20b"}},
        {"https://B\xC3\xBC" "cher.example", {true, "https://xn--bcher-kva.example"}},
        {"https://0x7f.1:8443/", {true, "https://127.0.0.1:8443"}},
        {"https://[0:0::1]/", {true, "https://[::1]"}},
        {"\xC2\xA0\thttps://server.example\xE3\x80\x80\n", {true, "https://server.example"}},
        {"https://@server.example/", {true, "https://server.example"}},  // no user name, no password
        {"", {false, "URL cannot be empty"}},
        {" \t\xE2\x80\xA8 ", {false, "URL cannot be empty"}},
        {"server.example", {false, "Invalid URL: relative URL without a base"}},
        {"https://", {false, "Invalid URL: empty host"}},
        {"https://server.example:99999", {false, "Invalid URL: invalid port number"}},
        {"https://exa mple.com", {false, "Invalid URL: invalid domain character"}},
        {"http://server.example", {false, "URL must start with https://"}},
        {"ftp://server.example", {false, "URL must start with https://"}},
        {"server.example:443", {false, "URL must start with https://"}},
        {"https://user:secret@server.example", {false, "URL must not contain credentials, a query or a fragment"}},
        {"https://user@server.example", {false, "URL must not contain credentials, a query or a fragment"}},
        {"https://:secret@server.example", {false, "URL must not contain credentials, a query or a fragment"}},
        {"https://server.example/?tenant=a", {false, "URL must not contain credentials, a query or a fragment"}},
        {"https://server.example/?", {false, "URL must not contain credentials, a query or a fragment"}},
        {"https://server.example/#", {false, "URL must not contain credentials, a query or a fragment"}},
        {"https://server.example/#top", {false, "URL must not contain credentials, a query or a fragment"}},
    };
    for (const Case& c : cases) expect_outcome(validate_base_url(c.input), c.expected, c.input);
}

TEST(ValidateBaseUrl, InternalTransferServerIsInNormalisedForm) {
    const std::string internal(internal_transfer_server_url());
    EXPECT_EQ(validate_base_url(internal).value(), internal);
}

class ResolveBaseUrl : public config_test::RegistryFiles {};

TEST_F(ResolveBaseUrl, FollowsTheRegistryRules) {
    const std::string internal(internal_transfer_server_url());
    const std::string kOverrideInvalid = "HKCU ServerURL override is invalid (URL must start with https://), falling back to HKLM";
    const std::string kOverrideUsed = "Base URL source: HKCU override (HKLM is internal transfer server)";
    const std::string kTarget = "vaultbays_drive_lib::config::base_url";
    struct Case {
        const char* label;
        std::optional<std::string> machine;
        std::optional<std::string> user;
        Outcome expected;
        std::vector<LoggedLine> logged;
    };
    const Case cases[] = {
        {"no HKLM key", std::nullopt, "ServerURL=https://user.example",
         {false, "Failed to open HKLM registry key: No such file or directory (os error 2)"}, {}},
        {"HKLM without ServerURL", "ProxyURL=http://proxy:3128\n", "ServerURL=https://user.example",
         {false, "Failed to read 'ServerURL' from registry: No such file or directory (os error 2)"}, {}},
        {"invalid HKLM", "ServerURL=http://server.example\n", "ServerURL=https://user.example",
         {false, "URL must start with https://"}, {}},
        {"ordinary HKLM", "ServerURL= HTTPS://Server.Example/ \n", "ServerURL=https://user.example",
         {true, "https://server.example"}, {}},
        {"internal, no HKCU key", "ServerURL=" + internal + "/\n", std::nullopt, {true, internal}, {}},
        {"internal, HKCU without ServerURL", "ServerURL=" + internal + "\n", "Other=x\n", {true, internal}, {}},
        {"internal, invalid HKCU", "ServerURL=" + internal + "\n", "ServerURL=http://user.example\n",
         {true, internal}, {{Level::Warn, kTarget, kOverrideInvalid}}},
        {"internal, valid HKCU", "serverurl=" + internal + "\n", "ServerURL=HTTPS://Dev.Example/team/\n",
         {true, "https://dev.example/team"}, {{Level::Info, kTarget, kOverrideUsed}}},
    };
    for (const Case& c : cases) {
        machine_key(c.machine);
        user_key(c.user);
        const auto before = logged().size();
        expect_outcome(resolve_base_url(), c.expected, c.label);
        const auto lines = logged();
        EXPECT_EQ(std::vector<LoggedLine>(lines.begin() + static_cast<long>(before), lines.end()), c.logged) << c.label;
    }
}

}  // namespace
