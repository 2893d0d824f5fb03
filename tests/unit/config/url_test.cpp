#include "src/config/url.h"

#include "../platform/test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

namespace url = vbd::config::url;

// Node's answers for the differential table.
const nlohmann::json& node_answers() {
    static const nlohmann::json answers = nlohmann::json::parse(
#include "url_node_expected.inc"
    );
    return answers;
}

// Node's answers for inputs read as a JSON array from standard input, in the
// shape url_node_cases.mjs writes them.
constexpr const char* kNodeAnswerScript = R"js(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const answers = inputs.map((input) => {
  try {
    const u = new URL(input);
    return {input, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
            hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash};
  } catch {
    return {input, failure: true};
  }
});
process.stdout.write(JSON.stringify(answers));
)js";

// The parsed URL in the shape of Node's URL properties.
nlohmann::json as_node_sees_it(const std::string& input, const url::Url& u) {
    return {
        {"input", input},
        {"href", u.href()},
        {"protocol", u.scheme + ":"},
        {"username", u.username},
        {"password", u.password},
        {"hostname", u.host.value_or("")},
        {"port", u.port ? std::to_string(*u.port) : ""},
        {"pathname", u.pathname()},
        {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
        {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""},
    };
}

TEST(UrlParser, AgreesWithNodeOnTheDifferentialTable) {
    ASSERT_TRUE(node_answers().is_array());
    for (const auto& expected : node_answers()) {
        const std::string input = expected.at("input");
        auto parsed = url::parse(input);
        if (expected.contains("failure")) {
            EXPECT_FALSE(parsed.ok()) << nlohmann::json(input) << " parsed as " << parsed.value().href();
            continue;
        }
        if (!parsed.ok()) {
            ADD_FAILURE() << nlohmann::json(input) << " failed: " << parsed.error();
            continue;
        }
        EXPECT_EQ(as_node_sees_it(input, parsed.value()), expected);
    }
}

// The committed answers must still be what Node answers.
TEST(UrlParser, DifferentialTableIsWhatNodeAnswers) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    test_env::TempDir dir;
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& expected : node_answers()) inputs.push_back(expected.at("input"));
    const auto script = dir.write("answer.cjs", kNodeAnswerScript);
    const auto input_file = dir.write("inputs.json", inputs.dump());
    const std::string command = "node '" + script.string() + "' < '" + input_file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(nlohmann::json::parse(output), node_answers())
        << "regenerate url_node_expected.inc with url_node_cases.mjs";
}

TEST(UrlParser, FailureMessages) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"server.example", url::kRelativeUrlWithoutBase},
        {"", url::kRelativeUrlWithoutBase},
        {"//server.example/", url::kRelativeUrlWithoutBase},
        {"http://", url::kEmptyHost},
        {"http://user@/", url::kEmptyHost},
        {"http://:80/", url::kEmptyHost},
        {"http://a:65536/", url::kInvalidPort},
        {"http://a:8x/", url::kInvalidPort},
        {"http://1.2.3.256/", url::kInvalidIpv4Address},
        {"http://0x100000000/", url::kInvalidIpv4Address},
        {"http://[::1/", url::kInvalidIpv6Address},
        {"http://[1::2::3]/", url::kInvalidIpv6Address},
        {"http://exa mple/", url::kInvalidDomainCharacter},
        {"http://a%25b/", url::kInvalidDomainCharacter},
        {"foo://a<b/", url::kInvalidDomainCharacter},
        {"http://a\xE2\x80\x8D" "b/", url::kInvalidInternationalDomainName},
        {"http://%ff/", url::kInvalidInternationalDomainName},
        {"http://xn--a/", url::kInvalidInternationalDomainName},
    };
    for (const Case& c : cases) {
        auto parsed = url::parse(c.input);
        ASSERT_FALSE(parsed.ok()) << c.input;
        EXPECT_EQ(parsed.error(), c.message) << c.input;
    }
}

// Where Node answers otherwise. libidn2 applies rules the URL Standard leaves
// out for labels it converts: hyphens at the start, the end or in the third and
// fourth place (also when the label maps to ASCII), the bidirectional rule as
// RFC 5893 words it, a strict Punycode decoder, and the IDNA2008 code point
// table for a label that holds both a symbol and one of ß, ς, ZWJ, ZWNJ.
TEST(UrlParser, HostsWhereLibidn2IsStricterThanNode) {
    for (const char* input :
         {"http://\xC3\xA9-.example/", "http://-\xC3\xA9.example/", "http://ab--\xC3\xA9.example/",
          "http://\xEF\xBD\x81-.example/", "http://1\xD7\x90\xD7\x91.example/", "http://xn--ss-.example/",
          "http://xn--xn--.example/", "http://\xE2\x98\x83\xC3\x9F.example/"}) {
        auto parsed = url::parse(input);
        ASSERT_FALSE(parsed.ok()) << input;
        EXPECT_EQ(parsed.error(), url::kInvalidInternationalDomainName) << input;
    }
}

// A non-special path that is only "..": Node leaves no segment, the standard's
// path state one empty segment (as Node does for "sc:/a/..").
TEST(UrlParser, NonSpecialPathEndingInDoubleDotKeepsAnEmptySegment) {
    EXPECT_EQ(url::parse("sc:/..").value().href(), "sc:/");
    EXPECT_EQ(url::parse("sc://h/..").value().href(), "sc://h/");
}

TEST(UrlParser, InvalidUtf8IsReadAsReplacementCharacters) {
    EXPECT_EQ(url::parse("http://a/\xFF\xC3").value().pathname(), "/%EF%BF%BD%EF%BF%BD");
    EXPECT_FALSE(url::parse("http://\xC3(/").ok());
}

}  // namespace
