#include "src/sentry/dsn.h"

#include <gtest/gtest.h>

namespace {

struct ValidCase {
    const char* text;
    const char* envelope_url;
    const char* key;
    const char* public_text;
};

TEST(SentryDsnTest, ValidEndpointsGiveTheirEnvelopeUrl) {
    const ValidCase cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.example/4501", "https://o1.ingest.example/api/4501/envelope/",
         "0123456789abcdef0123456789abcdef", "https://0123456789abcdef0123456789abcdef@o1.ingest.example/4501"},
        {"http://key@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/", "key", "http://key@127.0.0.1:9000/42"},
        {"https://key:secret@host.example/prefix/path/7/", "https://host.example/prefix/path/api/7/envelope/", "key",
         "https://key@host.example/prefix/path/7"},
        {"http://key@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/", "key", "http://key@[::1]:8080/3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto dsn = vbd::sentry::parse_dsn(c.text);
        ASSERT_TRUE(dsn.ok()) << dsn.error();
        EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
        EXPECT_EQ(dsn->public_key, c.key);
        EXPECT_EQ(dsn->public_text(), c.public_text);
    }
}

TEST(SentryDsnTest, InvalidEndpointsAreRefusedWithoutEchoingThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"o1.ingest.example/1", "missing scheme"},
        {"ftp://key@host/1", "scheme must be http or https"},
        {"https://host.example/1", "missing public key"},
        {"https://@host.example/1", "missing public key"},
        {"https://key@/1", "missing host"},
        {"https://key@host.example", "missing project id"},
        {"https://key@host.example/", "project id must be numeric"},
        {"https://key@host.example/abc", "project id must be numeric"},
        {"https://key@host.example:0/1", "invalid port"},
        {"https://key@host.example:70000/1", "invalid port"},
        {"https://key@host.example:x/1", "invalid port"},
        {"https://key@host.example/1?x=y", "must not contain a query or a fragment"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        auto dsn = vbd::sentry::parse_dsn(text);
        ASSERT_FALSE(dsn.ok());
        EXPECT_EQ(dsn.error(), reason);
    }
}

}  // namespace
