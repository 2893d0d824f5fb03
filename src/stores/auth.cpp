/*
 * Fetches the stored OAuth token and answers its access token, or a TokenError saying why there is
 * none to use. read_oauth_token finds the value under the store's lock, read_oauth2_token accepts
 * it as an object or an array, and from_fields converts the parts for both shapes. Conversion
 * errors travel up as plain text and are wrapped as Deserialize errors at the top. Expiry is
 * judged last, on the converted copy, after the lock is released.
 */
#include "src/stores/auth.h"

#include "shell/app_handle.h"
#include "shell/ipc.h"
#include "shell/store.h"

#include <fmt/format.h>

#include <limits>

namespace vbd::stores {

using nlohmann::json;

namespace {

// The reader's description of a value; a text is named, never quoted.
std::string describe(const json& value) {
    return value.is_string() ? std::string("string") : shell::args::unexpected(value);
}

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

shell::Result<std::string> text_field(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return shell::Err(invalid_type(value, "a string"));
}

shell::Result<std::optional<std::string>> optional_text_field(const json& value) {
    // An explicit null counts as no value, the same result from_fields gives for an absent key.
    if (value.is_null()) return std::optional<std::string>{};
    auto text = text_field(value);
    if (!text.ok()) return shell::Err(text.error());
    return std::optional<std::string>(std::move(*text));
}

shell::Result<std::optional<std::int64_t>> optional_i64_field(const json& value) {
    if (value.is_null()) return std::optional<std::int64_t>{};
    // Must come before the is_number_integer test, which is also true for unsigned values and
    // would skip the range check. 9223372036854775808, one above the i64 maximum, is refused here.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return shell::Err(fmt::format("invalid value: {}, expected i64", describe(value)));
        return std::optional<std::int64_t>(static_cast<std::int64_t>(v));
    }
    if (value.is_number_integer()) return std::optional<std::int64_t>(value.get<std::int64_t>());
    // Floating-point numbers end here too, even whole ones such as 1.0.
    return shell::Err(invalid_type(value, "i64"));
}

// A null pointer means the key is absent: an error for the access token, an empty optional for the
// other two. Fields are checked in order, so the first bad one gives the error.
shell::Result<OAuth2Token> from_fields(const json* access, const json* refresh, const json* expires) {
    OAuth2Token token;
    if (access == nullptr) return shell::Err(std::string("missing field `accessToken`"));
    auto access_token = text_field(*access);
    if (!access_token.ok()) return shell::Err(access_token.error());
    token.access_token = std::move(*access_token);
    if (refresh != nullptr) {
        auto refresh_token = optional_text_field(*refresh);
        if (!refresh_token.ok()) return shell::Err(refresh_token.error());
        token.refresh_token = std::move(*refresh_token);
    }
    if (expires != nullptr) {
        auto expires_at = optional_i64_field(*expires);
        if (!expires_at.ok()) return shell::Err(expires_at.error());
        token.expires_at = *expires_at;
    }
    return token;
}

}  // namespace

shell::Result<OAuth2Token> read_oauth2_token(const json& value) {
    if (value.is_object()) {
        // A repeated key cannot reach here: the store facility refuses JSON
        // text that repeats a key in one object when it reads a store file.
        auto field = [&](const char* key) -> const json* {
            // Only the three known keys are looked up; others in the object are ignored.
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        return from_fields(field("accessToken"), field("refreshToken"), field("expiresAt"));
    }
    if (value.is_array()) {
        // The array form is positional and has no optional tail: ["abc", null, null] is accepted,
        // ["abc"] is not.
        if (value.size() < 3)
            return shell::Err(fmt::format("invalid length {}, expected struct OAuth2Token with 3 elements", value.size()));
        if (value.size() > 3)
            return shell::Err(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return from_fields(&value[0], &value[1], &value[2]);
    }
    return shell::Err(invalid_type(value, "struct OAuth2Token"));
}

std::string TokenError::text() const {
    switch (kind_) {
        case Kind::StoreAccess: return fmt::format("Failed to access store: {}", detail_);
        case Kind::Deserialize: return fmt::format("Failed to deserialize token: {}", detail_);
        case Kind::NotLoggedIn: return "User is not logged in (no OAuth token)";
        case Kind::Expired: return "Access token has expired";
    }
    return {};
}

std::int64_t unix_millis(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    // Times before the epoch are clamped to 0.
    if (since < decltype(since)::zero()) return 0;
    const auto whole_seconds = duration_cast<seconds>(since);
    // Fractions of a millisecond are cut off: 1.2345 s gives 1 * 1000 + 234 = 1234.
    return whole_seconds.count() * 1000 + duration_cast<milliseconds>(since - whole_seconds).count();
}

shell::Result<std::string, TokenError> read_oauth_token(shell::AppHandle& app) {
    return read_oauth_token(app, std::chrono::system_clock::now());
}

shell::Result<std::string, TokenError> read_oauth_token(shell::AppHandle& app,
                                                        std::chrono::system_clock::time_point now) {
    auto* facility = app.facility_as<shell::StoreFacility>("store");
    if (facility == nullptr) return shell::Err(TokenError::store_access("the store facility is not registered"));
    auto store = facility->store(kAuthStore);
    if (!store.ok()) return shell::Err(TokenError::store_access(store.error()));

    // Starts as a placeholder error so that it can outlive the lock's scope; the read below
    // replaces it.
    shell::Result<OAuth2Token> token = shell::Err(std::string());
    {
        // The lock is held for this one read only.
        auto guard = (*store)->lock();
        const json* value = guard.find(kOAuthTokenKey);
        // A missing key is reported as a deserialize error, whereas a stored null means the user
        // is not logged in.
        if (value == nullptr) return shell::Err(TokenError::deserialize(shell::key_not_found_text(kOAuthTokenKey)));
        if (value->is_null()) return shell::Err(TokenError::not_logged_in());
        token = read_oauth2_token(*value);
    }
    if (!token.ok()) return shell::Err(TokenError::deserialize(token.error()));
    // The comparison is strict: a token expiring at 1000 still passes at 1000 and fails at 1001.
    // One without an expiry time is not checked.
    if (token->expires_at && *token->expires_at < unix_millis(now)) return shell::Err(TokenError::expired());
    return std::move(token->access_token);
}

}  // namespace vbd::stores
