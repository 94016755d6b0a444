// Token exchange and validation against Twitch's OAuth endpoints.
#include "auth/oauth.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "auth/internal.hpp"
#include "auth/service.hpp"
#include "core/json_reader.hpp"

namespace murlow::auth {

namespace {

// Fixed sentences that the decode, exchange and validation paths return in place of upstream
// detail.
const core::Error kTokenUnavailable{"token request unavailable"};
const core::Error kTokenFailed{"token request failed"};
const core::Error kTokenRejected{"token exchange rejected"};
const core::Error kValidationUnavailable{"validation unavailable"};
const core::Error kValidationFailed{"validation failed"};
const core::Error kTokenInvalid{"token invalid"};
const core::Error kIdentityInvalid{"identity invalid"};
const core::Error kChatPermissionMissing{"chat permission missing"};
const core::Error kAnswerIncomplete{"answer broke off"};

// A body cut at the request's limit fails as too large before one that merely broke off, so an
// answer that is both reports ErrJsonTooLarge; only a complete body is parsed, again capped in
// bytes and depth.
core::Result<boost::json::value> parseAnswer(const net::ClientResponse& answer) {
  if (answer.truncated) return core::ErrJsonTooLarge;
  if (answer.incomplete) return kAnswerIncomplete;
  return core::ParseJson(answer.body, {.max_bytes = kOAuthAnswerLimit, .max_depth = kOAuthDepth});
}

// Bounds that DecodeDeviceGrant and ActivationLink enforce; the interval limit is compared
// directly with the answer's "interval" value.
constexpr std::string_view kActivationHost = "www.twitch.tv";
constexpr std::size_t kMaxDeviceCodeBytes = 2048;
constexpr std::size_t kMaxUserCodeBytes = 64;
constexpr std::int64_t kLongestInterval = 1800;

// Returns the reader so callers can chain further members on the same object. Absent members leave
// the fields as they were, which is why exchange checks each field afterwards.
core::ObjectReader& readTokens(core::ObjectReader& r, Tokens& t) {
  return r.Optional("access_token", t.Access)
      .Optional("refresh_token", t.Refresh)
      .Optional("expires_in", t.Expires)
      .Optional("token_type", t.Type);
}

// The answer's JSON object as `read` takes it into a T; members Twitch adds are ignored.
template <class T, class Read>
core::Result<T> decodeAnswer(const net::ClientResponse& answer, Read read) {
  auto v = parseAnswer(answer);
  if (!v) return v.error();
  T out;
  // Extra members are ignored rather than failing; any problem a read step met comes out of Finish
  // below, which is why read's own result is discarded.
  core::ObjectReader r(*v, core::UnknownMembers::kIgnore);
  read(r, out);
  if (auto done = r.Finish(); !done) return done.error();
  return out;
}

}  // namespace

core::Result<Tokens> DecodeTokens(const net::ClientResponse& answer) {
  return decodeAnswer<Tokens>(answer, readTokens);
}

core::Result<DeviceTokens> DecodeDeviceTokens(const net::ClientResponse& answer) {
  std::string error;
  auto out = decodeAnswer<DeviceTokens>(answer, [&error](core::ObjectReader& r, DeviceTokens& d) {
    readTokens(r, d.tokens).Optional("message", d.code).Optional("error", error);
  });
  // Only on a successful decode: "message" wins when non-empty, otherwise "error" fills code, so
  // {"error":"x"} yields code "x", and code stays empty only when both are.
  if (out && out->code.empty()) out->code = std::move(error);
  return out;
}

core::Result<Identity> DecodeIdentity(const net::ClientResponse& answer) {
  return decodeAnswer<Identity>(answer, [](core::ObjectReader& r, Identity& id) {
    r.Optional("client_id", id.ClientID)
        .Optional("login", id.Login)
        .Optional("user_id", id.UserID)
        .Optional("scopes", id.Scopes)
        .Optional("expires_in", id.Expires);
  });
}

core::Result<DeviceGrant> DecodeDeviceGrant(const net::ClientResponse& answer) {
  // The status is checked first, so a refused answer's body is never parsed.
  if (answer.status != 200) return core::Error("device answer refused");
  auto g = decodeAnswer<DeviceGrant>(answer, [](core::ObjectReader& r, DeviceGrant& d) {
    r.Required("device_code", d.device_code)
        .Required("user_code", d.user_code)
        .Required("verification_uri", d.verification_uri)
        .Required("expires_in", d.expires_in)
        .Required("interval", d.interval);
  });
  if (!g) return g;
  // Both codes must be non-empty and within their byte limits and the lifetime must be positive;
  // the interval is only bounded above, and verification_uri is not checked here.
  if (g->device_code.empty() || g->device_code.size() > kMaxDeviceCodeBytes ||
      g->user_code.empty() || g->user_code.size() > kMaxUserCodeBytes || g->expires_in <= 0 ||
      g->interval > kLongestInterval) {
    return core::Error("device answer out of range");
  }
  return g;
}

bool ActivationLink(std::string_view uri) {
  auto u = boost::urls::parse_uri(uri);
  return u && u->scheme() == "https" && u->encoded_host() == kActivationHost && !u->has_port() &&
         !u->has_userinfo() && !u->has_fragment() && u->encoded_path() == "/activate";
}

bool HTTPURL(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u && (u->scheme() == "http" || u->scheme() == "https") && !u->encoded_host().empty();
}

std::string WithoutTrailingSlash(std::string_view url) {
  // Only one slash goes: "a//" becomes "a/".
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

bool HeaderSafe(std::string_view token) {
  // Allows bytes 0x21 to 0x7e only; bytes of 0x80 and above fail whether char is signed or not,
  // and an empty token passes.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

Task<core::Result<net::ClientResponse>> Service::validationAnswer(const core::Scope& scope,
                                                                  const std::string& access) {
  // Refuses before any network use; a body past the limit is truncated and later rejected by
  // parseAnswer. Any HTTP status is returned for validate to judge.
  if (!HTTPURL(cfg_.ValidateURL) || !HeaderSafe(access)) co_return kValidationUnavailable;
  net::ClientRequest req{.url = cfg_.ValidateURL,
                         .body_limit = kOAuthAnswerLimit,
                         .overflow = net::Overflow::kTruncate};
  req.headers.Set("Authorization", "OAuth " + access);
  auto answer = co_await client_.Do(scope, std::move(req));
  if (!answer) co_return kValidationFailed;
  co_return std::move(*answer);
}

Task<core::Result<net::ClientResponse>> Service::tokenAnswer(const core::Scope& scope,
                                                             const Form& form) {
  // The same shape for the token endpoint, with the form as the POST body.
  if (!HTTPURL(cfg_.TokenURL)) co_return kTokenUnavailable;
  net::ClientRequest req{.method = "POST",
                         .url = cfg_.TokenURL,
                         .body = net::FormEncode(form),
                         .body_limit = kOAuthAnswerLimit,
                         .overflow = net::Overflow::kTruncate};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  auto answer = co_await client_.Do(scope, std::move(req));
  if (!answer) co_return kTokenFailed;
  co_return std::move(*answer);
}

Task<Validation> Service::validate(const core::Scope& scope, std::string access) {
  auto answer = co_await validationAnswer(scope, access);
  // Status 0 when no answer came, the upstream status when it was not 200, and 400 for an identity
  // with the wrong client, an empty user id or login, a non-positive lifetime, or without
  // user:write:chat.
  if (!answer) co_return Validation{answer.error(), 0};
  if (answer->status != 200) co_return Validation{kTokenInvalid, answer->status};
  auto id = DecodeIdentity(*answer);
  if (!id || id->ClientID != cfg_.ClientID || id->UserID.empty() || id->Login.empty() ||
      id->Expires <= 0) {
    co_return Validation{kIdentityInvalid, 400};
  }
  if (!HasScope(id->Scopes, "user:write:chat")) {
    co_return Validation{kChatPermissionMissing, 400};
  }
  co_return Validation{std::move(*id), 200};
}

Task<core::Result<Tokens>> Service::exchange(const core::Scope& scope, Form form) {
  // The caller's fields gain the client id and, when configured, the secret; the stable sort
  // orders the body by field name while keeping equal names in their given order, e.g. grant_type,
  // refresh_token, client_id become client_id, grant_type, refresh_token.
  form.emplace_back("client_id", cfg_.ClientID);
  if (!cfg_.ClientSecret.empty()) form.emplace_back("client_secret", cfg_.ClientSecret);
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto answer = co_await tokenAnswer(scope, form);
  if (!answer) co_return answer.error();
  if (answer->status != 200) co_return kTokenRejected;
  auto tokens = DecodeTokens(*answer);
  // Any decode error, missing token, non-positive lifetime or a type other than exactly "bearer"
  // collapses to kTokenRejected.
  if (!tokens || tokens->Access.empty() || tokens->Refresh.empty() || tokens->Expires <= 0 ||
      tokens->Type != "bearer") {
    co_return kTokenRejected;
  }
  co_return std::move(*tokens);
}

}  // namespace murlow::auth
