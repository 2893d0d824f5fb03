#pragma once
// The page's OAuth2 token, read from the shared store `auth` for uploads.

#include "shell/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace shell {
class AppHandle;
}

namespace vbd::stores {

inline constexpr const char* kAuthStore = "auth";
inline constexpr const char* kOAuthTokenKey = "oAuthToken";

struct OAuth2Token {
    std::string access_token;
    std::optional<std::string> refresh_token;  // never used natively
    std::optional<std::int64_t> expires_at;    // milliseconds since 1970-01-01 UTC
};

// An object with `accessToken`, `refreshToken`, `expiresAt` (others ignored), or
// an array of exactly those three in that order. The error is the JSON reader's
// message, which never quotes a text value, since that may be a token.
shell::Result<OAuth2Token> read_oauth2_token(const nlohmann::json& value);

class TokenError {
public:
    enum class Kind { StoreAccess, Deserialize, NotLoggedIn, Expired };

    static TokenError store_access(std::string detail) { return {Kind::StoreAccess, std::move(detail)}; }
    static TokenError deserialize(std::string detail) { return {Kind::Deserialize, std::move(detail)}; }
    static TokenError not_logged_in() { return {Kind::NotLoggedIn, {}}; }
    static TokenError expired() { return {Kind::Expired, {}}; }

    Kind kind() const { return kind_; }
    std::string text() const;

private:
    TokenError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// Seconds times 1000 plus the whole milliseconds of the rest; 0 before 1970.
std::int64_t unix_millis(std::chrono::system_clock::time_point time);

// The access token of the stored token; an `expiresAt` equal to the current
// millisecond is still valid. Never refreshes, never logs.
shell::Result<std::string, TokenError> read_oauth_token(shell::AppHandle& app);
shell::Result<std::string, TokenError> read_oauth_token(shell::AppHandle& app, std::chrono::system_clock::time_point now);

}  // namespace vbd::stores
