// Public Helix reads for metadata and previews: with the application's own credential, or, for
// a public client without a secret, with any signed-in session.
#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "auth/internal.hpp"
#include "auth/oauth.hpp"
#include "auth/service.hpp"
#include "core/json_reader.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

// kPublicLimit (1 MiB) caps both the body read, which is truncated past it, and the JSON parse.
constexpr std::size_t kPublicLimit = 1024 * 1024;
// The deepest allowed answer: a video's muted segments, objects in a list inside each item of
// the data list.
constexpr std::size_t kPublicDepth = 5;
// A token counts as stale 60 s before it expires. Both granted and validated lifetimes must fall
// between 120 s and 366 days.
constexpr auto kAppTokenMargin = 60s;
constexpr auto kAppRetryPause = 60s;
constexpr std::int64_t kShortestAppToken = 120;
constexpr std::int64_t kLongestAppToken = 31622400;  // 366 days

constexpr std::array<std::string_view, 5> kPublicPaths = {"/clips", "/users", "/videos",
                                                          "/chat/emotes", "/chat/emotes/global"};

bool validJson(std::string_view body) {
  // The size test runs before parsing; an answer nested deeper than kPublicDepth is rejected.
  return body.size() <= kPublicLimit &&
         core::ParseJson(body, {.max_bytes = kPublicLimit, .max_depth = kPublicDepth});
}

bool appLifetime(std::int64_t seconds) {
  return seconds >= kShortestAppToken && seconds <= kLongestAppToken;
}

}  // namespace

Task<core::Result<std::string>> Service::appCredential(const core::Scope& scope) {
  if (scope.Done() || wg_.GetScope().Done() || cfg_.ClientID.empty())
    co_return ErrPublicUnavailable;
  // Holding appMu_ across the fetch means concurrent callers wait for one token instead of each
  // fetching their own.
  auto guard = co_await appMu_.Lock(scope);
  if (!guard || wg_.GetScope().Done()) co_return ErrPublicUnavailable;
  Time t = now();
  if (t < appRetryAfter_) co_return ErrPublicPaused;
  // For example, a token expiring at t+100 s is fresh, while one expiring at t+50 s is fetched
  // again. A fresh token validated less than kRevalidateAfter ago is returned without any request.
  const bool fresh = !appAccess_.empty() && t + kAppTokenMargin < appExpires_;
  if (fresh && t - appValidated_ < kRevalidateAfter) co_return appAccess_;

  std::string token = appAccess_;
  if (!fresh) {
    const Form form{{"client_id", cfg_.ClientID},
                    {"client_secret", cfg_.ClientSecret},
                    {"grant_type", "client_credentials"}};
    auto answer = co_await tokenAnswer(scope, form);
    if (!answer || answer->status != 200) co_return appFailure(scope);
    auto granted = DecodeTokens(*answer);
    if (!granted || granted->Access.empty() || granted->Type != "bearer" ||
        !appLifetime(granted->Expires)) {
      co_return appFailure(scope);
    }
    token = std::move(granted->Access);
    appExpires_ = now() + std::chrono::seconds(granted->Expires);
  }

  auto answer = co_await validationAnswer(scope, token);
  if (!answer || answer->status != 200) co_return appFailure(scope);
  auto id = DecodeIdentity(*answer);
  // The token must belong to this client, carry no user ID, and have a sane lifetime. The
  // validated lifetime then replaces the one granted.
  if (!id || id->ClientID != cfg_.ClientID || !id->UserID.empty() || !appLifetime(id->Expires)) {
    co_return appFailure(scope);
  }
  t = now();
  appAccess_ = token;
  appExpires_ = t + std::chrono::seconds(id->Expires);
  appValidated_ = t;
  // Success lifts any pause left by an earlier failure.
  appRetryAfter_ = Time{};
  co_return token;
}

core::Error Service::appFailure(const core::Scope& scope) {
  // Clearing the token makes the next call fetch a new one.
  appAccess_.clear();
  // A caller that gave up says nothing about Twitch.
  if (!scope.Done()) appRetryAfter_ = now() + kAppRetryPause;
  return ErrPublicCredentialUnavailable;
}

Task<core::Result<std::string>> Service::PublicRead(const core::Scope& scope, std::string path) {
  // Only a relative reference is accepted. Its encoded path, without the query, must equal one
  // entry exactly: "/users?login=x" passes, while "/users/" does not.
  auto ref = boost::urls::parse_uri_reference(path);
  if (!ref || ref->has_scheme() || ref->has_authority() || ref->has_fragment()) {
    co_return ErrPublicInvalidPath;
  }
  const std::string_view part = ref->encoded_path();
  if (std::find(kPublicPaths.begin(), kPublicPaths.end(), part) == kPublicPaths.end()) {
    co_return ErrPublicPathUnavailable;
  }
  linkedScope bounded(*this, scope, std::nullopt);
  if (cfg_.PublicClient) co_return co_await publicUserRead(bounded.get(), path);
  // The second attempt happens only after ErrPublicCredentialRejected, and it is marked last so
  // that a second rejection pauses app reads.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto body = co_await appRead(bounded.get(), path, attempt == 1);
    if (body || !body.error().Is(ErrPublicCredentialRejected) || attempt == 1) co_return body;
  }
  co_return ErrPublicCredentialRejected;
}

Task<core::Result<std::string>> Service::appRead(const core::Scope& scope,
                                                 const std::string& reference, bool last) {
  auto token = co_await appCredential(scope);
  if (!token) co_return token.error();
  const std::string url = WithoutTrailingSlash(cfg_.HelixURL) + reference;
  if (!HTTPURL(url)) co_return ErrPublicRequestUnavailable;
  net::ClientRequest req{
      .url = url, .body_limit = kPublicLimit, .overflow = net::Overflow::kTruncate};
  req.headers.Set("Authorization", "Bearer " + *token);
  req.headers.Set("Client-Id", cfg_.ClientID);
  auto answer = co_await client_.Do(scope, std::move(req));
  if (!answer) co_return ErrPublicRequestFailed;
  if (answer->status != 401) {
    if (answer->status != 200 || answer->truncated || answer->incomplete ||
        !validJson(answer->body)) {
      co_return ErrPublicResponseUnavailable;
    }
    co_return std::move(answer->body);
  }
  auto guard = co_await appMu_.Lock(scope);
  if (!guard) co_return ErrPublicUnavailable;
  // The cached token is cleared only if it is still the one that was rejected, because another
  // caller may already have replaced it.
  if (appAccess_ == *token) appAccess_.clear();
  if (last) appRetryAfter_ = now() + kAppRetryPause;
  co_return ErrPublicCredentialRejected;
}

Task<core::Result<std::string>> Service::publicUserRead(const core::Scope& scope,
                                                        std::string path) {
  // The sessions are copied first, since sessions_ may change across the awaits below.
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions_.size());
  for (const auto& entry : sessions_) all.push_back(entry.second);
  for (const auto& s : all) {
    auto guard = co_await s->mu.Lock(scope);
    if (!guard) co_return ErrPublicUnavailable;
    // Expired sessions and sessions failing check are skipped. The first session that reaches
    // Helix decides the answer: a bad reply is not retried with the next session.
    if (now() >= s->expires) continue;
    if (!co_await check(scope, *s, now())) continue;
    HelixAnswer answer = co_await helix(scope, *s, "GET", path);
    if (!answer.ok || answer.status != 200 || !validJson(answer.body)) {
      co_return ErrPublicResponseUnavailable;
    }
    co_return std::move(answer.body);
  }
  co_return ErrPublicSignIn;
}

}  // namespace murlow::auth
