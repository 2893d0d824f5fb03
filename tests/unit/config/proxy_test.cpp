#include "src/config/proxy.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

namespace {

using config_test::LoggedLine;
using shell::log::Level;

TEST(ValidateProxyUrl, KeepsTheAddressAsWrittenOrSaysWhyNot) {
    const std::string kCredentials =
        "Proxy URL must not contain credentials; use the proxy environment variables for a proxy that requires "
        "authentication";
    struct Case {
        const char* input;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {"http://proxy:3128/", true, "http://proxy:3128/"},
        {"  http://proxy.example:8080 \n", true, "http://proxy.example:8080"},
        {"HTTP://Proxy.Example:3128", true, "HTTP://Proxy.Example:3128"},  // not normalised
        {"https://proxy", true, "https://proxy"},
        {"http://proxy:80", true, "http://proxy:80"},    // the default port is no port
        {"https://proxy:443", true, "https://proxy:443"},
        {"http://10.0.0.1:3128/path?x#y", true, "http://10.0.0.1:3128/path?x#y"},
        {"http://@proxy:3128", true, "http://@proxy:3128"},  // neither user name nor password
        {"", false, "Proxy URL cannot be empty"},
        {"\t \xC2\xA0", false, "Proxy URL cannot be empty"},
        {"proxy", false, "Invalid proxy URL: relative URL without a base"},
        {"http://proxy:99999", false, "Invalid proxy URL: invalid port number"},
        {"http://", false, "Invalid proxy URL: empty host"},
        {"http://[::1", false, "Invalid proxy URL: invalid IPv6 address"},
        {"proxy.local:8080", false, "Unsupported proxy scheme 'proxy.local': only http and https are supported"},
        {"socks5://proxy:1080", false, "Unsupported proxy scheme 'socks5': only http and https are supported"},
        {"SOCKS5h://proxy:1080", false, "Unsupported proxy scheme 'socks5h': only http and https are supported"},
        {"file:///proxy", false, "Unsupported proxy scheme 'file': only http and https are supported"},
        {"http://proxy:0", false, "Proxy URL port 0 is not a usable port"},
        {"https://proxy:000/", false, "Proxy URL port 0 is not a usable port"},
        {"http://user@proxy:3128", false, kCredentials},
        {"http://user:secret@proxy:3128", false, kCredentials},
        {"http://:secret@proxy:3128", false, kCredentials},
    };
    for (const Case& c : cases) {
        auto result = vbd::config::validate_proxy_url(c.input);
        ASSERT_EQ(result.ok(), c.ok) << c.input << ": " << (result.ok() ? result.value() : result.error());
        EXPECT_EQ(result.ok() ? result.value() : result.error(), c.text) << c.input;
    }
}

class AdministratorProxy : public config_test::RegistryFiles {};

TEST_F(AdministratorProxy, ReadFromHklmOnly) {
    const std::string kWarnTarget = "vaultbays_drive_lib::config::proxy";
    struct Case {
        const char* label;
        std::optional<std::string> machine;
        std::optional<std::string> expected;
        std::vector<LoggedLine> logged;
    };
    const Case cases[] = {
        {"no key", std::nullopt, std::nullopt, {}},
        {"no value", "ServerURL=https://server.example\n", std::nullopt, {}},
        {"blank value", "ProxyURL=   \n", std::nullopt, {}},
        {"valid", "ProxyURL= http://proxy:3128/ \n", "http://proxy:3128/", {}},
        {"credentials", "ProxyURL=http://user:secret@proxy:3128\n", std::nullopt,
         {{Level::Warn, kWarnTarget,
           "HKLM ProxyURL is not a usable proxy address (Proxy URL must not contain credentials; use the proxy "
           "environment variables for a proxy that requires authentication); falling back to platform proxy "
           "detection"}}},
        {"socks", "ProxyURL=socks5://proxy:1080\n", std::nullopt,
         {{Level::Warn, kWarnTarget,
           "HKLM ProxyURL is not a usable proxy address (Unsupported proxy scheme 'socks5': only http and https are "
           "supported); falling back to platform proxy detection"}}},
    };
    user_key("ProxyURL=http://user-proxy:3128\n");  // there is no per-user proxy
    for (const Case& c : cases) {
        machine_key(c.machine);
        const auto before = logged().size();
        EXPECT_EQ(vbd::config::read_proxy_url(), c.expected) << c.label;
        const auto lines = logged();
        EXPECT_EQ(std::vector<LoggedLine>(lines.begin() + static_cast<long>(before), lines.end()), c.logged) << c.label;
    }
}

TEST_F(AdministratorProxy, LoadingLogsTheProxyInUse) {
    machine_key("ProxyURL=http://proxy.example:3128\n");
    EXPECT_EQ(vbd::config::load_proxy_config(), "http://proxy.example:3128");
    EXPECT_EQ(logged(), (std::vector<LoggedLine>{
                            {Level::Info, "vaultbays_drive_lib::config",
                             "Proxy: administrator override (HKLM) -> http://proxy.example:3128. All Drive traffic "
                             "uses it, with no per-host exceptions."}}));

    machine_key(std::nullopt);
    EXPECT_EQ(vbd::config::load_proxy_config(), std::nullopt);
    EXPECT_EQ(logged().size(), 1u);
}

}  // namespace
