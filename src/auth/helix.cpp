// Helix calls made for a signed-in user, under that user's session lock.
#include <charconv>

#include "auth/internal.hpp"
#include "auth/oauth.hpp"
#include "auth/service.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHelixLimit = 64 * 1024;
// Followed-channel and followed-stream lists are longer.
constexpr std::size_t kFollowedLimit = 256 * 1024;
// A page of up to 1,000 emotes, and predictions that list their top predictors.
constexpr std::size_t kLongListLimit = 1024 * 1024;
constexpr auto kRateLimitPause = 60s;
constexpr auto kLongestRateLimitPause = 3600s;

std::size_t helixLimit(std::string_view path) {
  if (path.starts_with("/chat/emotes/user?") || path.starts_with("/predictions")) {
    return kLongListLimit;
  }
  return path.starts_with("/streams/followed?") || path.starts_with("/channels/followed?")
             ? kFollowedLimit
             : kHelixLimit;
}

// When Twitch's rate window for this session reopens: at least a minute, at most an hour.
Time rateLimitedUntil(std::string_view reset, Time now) {
  Time until = now + kRateLimitPause;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(reset.data(), reset.data() + reset.size(), seconds);
  if (ec == std::errc() && end == reset.data() + reset.size() && !reset.empty()) {
    until = std::max(until, Time(std::chrono::seconds(seconds)));
  }
  return std::min(until, now + kLongestRateLimitPause);
}

}  // namespace

Task<HelixAnswer> Service::helix(const core::Scope& scope, Session& s, std::string method,
                                 std::string path, std::optional<std::string> body) {
  const std::string url = WithoutTrailingSlash(cfg_.HelixURL) + path;
  for (int attempt = 0;; ++attempt) {
    // The client refuses an address that is not http or https with a host.
    if (!HeaderSafe(s.tokens.Access)) co_return HelixAnswer{};
    net::ClientRequest req{.method = method,
                           .url = url,
                           .body_limit = helixLimit(path),
                           .overflow = net::Overflow::kTruncate};
    req.headers.Set("Authorization", "Bearer " + s.tokens.Access);
    req.headers.Set("Client-Id", cfg_.ClientID);
    if (body) {
      req.headers.Set("Content-Type", "application/json");
      req.body = *body;
    }
    auto answer = co_await client_.Do(scope, std::move(req));
    if (!answer) co_return HelixAnswer{};
    if (answer->status == 429) {
      s.discoveryRetryAt = rateLimitedUntil(answer->headers.Get("Ratelimit-Reset"), now());
    }
    if (answer->status == 401 && attempt == 0) {
      Form form{{"grant_type", "refresh_token"}, {"refresh_token", s.tokens.Refresh}};
      auto fresh = co_await exchange(scope, std::move(form));
      std::optional<Validation> v;
      if (fresh) v = co_await validate(scope, fresh->Access);
      if (!v || !v->identity || v->identity->UserID != s.user.UserID) {
        s.Invalidate();
        co_return HelixAnswer{.status = 401, .ok = true};
      }
      s.tokens = std::move(*fresh);
      s.user = std::move(*v->identity);
      s.validated = now();
      continue;
    }
    if (answer->status == 401) s.Invalidate();
    if (answer->truncated || answer->incomplete) co_return HelixAnswer{.status = answer->status};
    co_return HelixAnswer{std::move(answer->body), answer->status, true};
  }
}

}  // namespace murlow::auth
