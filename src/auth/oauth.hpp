// Reading Twitch's OAuth answers, shared by the session, sign-in and app-credential code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "core/error.hpp"
#include "net/client.hpp"

namespace murlow::auth {

// Token and validation answers are read through this many bytes.
inline constexpr std::size_t kOAuthAnswerLimit = 64 * 1024;
// Token, validation and device answers are flat objects with at most a list of texts.
inline constexpr std::size_t kOAuthDepth = 2;

// The token endpoint's JSON answer; members Twitch adds ("scope") are ignored.
core::Result<Tokens> DecodeTokens(const net::ClientResponse& answer);
// A device login's token poll: the tokens, and Twitch's reason when there are none
// ("message", or "error" when that is empty).
struct DeviceTokens {
  Tokens tokens;
  std::string code;
};
core::Result<DeviceTokens> DecodeDeviceTokens(const net::ClientResponse& answer);
// Twitch's answer to a device authorization request, with every member in its range.
struct DeviceGrant {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
};
core::Result<DeviceGrant> DecodeDeviceGrant(const net::ClientResponse& answer);
// Twitch's own activation page, and nothing that could pass for it.
bool ActivationLink(std::string_view uri);

// The validation endpoint's JSON answer; "scopes" may be null (app tokens).
core::Result<Identity> DecodeIdentity(const net::ClientResponse& answer);

// An http(s) address with a host: a request to it can be built.
bool HTTPURL(std::string_view url);
// `url` without one trailing "/".
std::string WithoutTrailingSlash(std::string_view url);

// A token that can travel in a header: visible ASCII, nothing else.
bool HeaderSafe(std::string_view token);

}  // namespace murlow::auth
