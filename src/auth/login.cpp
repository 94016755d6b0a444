// Sign-in with the authorization code: the login route sends the browser to Twitch with a
// one-time state bound to a cookie of that browser; the callback trades the code for tokens
// and makes the session.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "auth/scopes.hpp"
#include "auth/service.hpp"
#include "core/random.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

namespace {

constexpr std::size_t kMaxAccountDigits = 32;
constexpr std::size_t kMaxChannelBytes = 155;
constexpr std::size_t kMaxCodeBytes = 2048;

bool digits(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool sameDigest(const core::Sha256Digest& a, const core::Sha256Digest& b) {
  auto text = [](const core::Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  return core::ConstantTimeEqual(text(a), text(b));
}

// The return path with "auth=<result>" added to its query.
std::string authReturn(std::string_view returnTo, std::string_view result) {
  std::string out(returnTo);
  out += returnTo.find('?') == std::string_view::npos ? '?' : '&';
  out += "auth=";
  out += result;
  return out;
}

}  // namespace

Task<void> Service::login(net::ResponseWriter& w, net::Request& r, const core::Scope& ctx) {
  if (cfg_.ClientID.empty() || cfg_.PublicClient) {
    // Public clients sign in by device code, which this build does not offer yet.
    net::Error(w, "Twitch login is not configured", 503);
    co_return;
  }
  if (!sameHost(r)) {
    net::Error(w, "open the configured public origin to log in", 400);
    co_return;
  }
  const std::string account(r.Query().Get("account"));
  if (!account.empty() && !digits(account, kMaxAccountDigits)) {
    net::Error(w, "Invalid account profile", 400);
    co_return;
  }
  auto scopes = ConsentScopes(r.Query());
  if (!scopes) {
    net::Error(w, scopes.error().Text(), 400);
    co_return;
  }
  if (auto s = lookup(r)) {
    auto guard = co_await s->mu.Lock(ctx);
    if (!guard) co_return;  // the request has ended
    KeepGrantedScopes(*scopes, s->user.Scopes);
  }
  std::string returnTo = "/";
  if (std::string_view channel = r.Query().Get("channel");
      !channel.empty() && channel.size() <= kMaxChannelBytes) {
    net::QueryValues q;
    q.Set("channel", channel);
    returnTo = "/?" + q.Encode();
  }

  const std::string state = core::randomValue();
  const std::string binding = core::randomValue();
  const Time t = now();
  pruneLocked(t);
  if (pending_.size() >= kMaxPending) {
    net::Error(w, "login capacity reached", 503);
    co_return;
  }
  pending_.emplace(state, pending{.binding = core::Sha256(binding),
                                  .expires = t + kLoginLifetime,
                                  .returnTo = returnTo,
                                  .account = account});
  cookie(w, kLoginCookie, binding, static_cast<int>(kLoginLifetime.count()));

  auto parsed = boost::urls::parse_uri(cfg_.AuthorizeURL);
  if (!parsed) {
    net::Error(w, "login unavailable", 503);
    co_return;
  }
  boost::urls::url target(*parsed);
  net::QueryValues q = net::QueryValues::Parse(target.encoded_query());
  q.Set("client_id", cfg_.ClientID);
  q.Set("redirect_uri", origin_ + "/api/auth/callback");
  q.Set("response_type", "code");
  q.Set("scope", *scopes);
  q.Set("state", state);
  if (!account.empty() || r.Query().Get("profile") == "add") q.Set("force_verify", "true");
  target.set_encoded_query(q.Encode());
  net::Redirect(w, r, target.buffer(), 302);
}

Task<void> Service::callback(net::ResponseWriter& w, net::Request& r, const core::Scope& ctx) {
  if (cfg_.PublicClient) {
    net::Error(w, "use device sign-in for this app", 400);
    co_return;
  }
  if (!sameHost(r)) {
    net::Error(w, "invalid callback host", 400);
    co_return;
  }
  const auto binding = r.Cookie(kLoginCookie);
  auto it = pending_.find(std::string(r.Query().Get("state")));
  if (!binding || it == pending_.end() || now() >= it->second.expires ||
      !sameDigest(it->second.binding, core::Sha256(*binding))) {
    net::Error(w, "invalid or expired login; try again", 400);
    co_return;
  }
  // A state is usable once, whatever follows.
  const pending login = std::move(it->second);
  pending_.erase(it);
  cookie(w, kLoginCookie, "", -1);

  if (!r.Query().Get("error").empty()) {
    net::Redirect(w, r, authReturn(login.returnTo, "denied"), 303);
    co_return;
  }
  const std::string code(r.Query().Get("code"));
  if (code.empty() || code.size() > kMaxCodeBytes) {
    net::Redirect(w, r, authReturn(login.returnTo, "failed"), 303);
    co_return;
  }
  Form form{{"grant_type", "authorization_code"},
            {"code", code},
            {"redirect_uri", origin_ + "/api/auth/callback"}};
  auto tokens = co_await exchange(ctx, std::move(form));
  if (!tokens) {
    net::Redirect(w, r, authReturn(login.returnTo, "failed"), 303);
    co_return;
  }
  Validation v = co_await validate(ctx, tokens->Access);
  if (!v.identity) {
    net::Redirect(w, r, authReturn(login.returnTo, "failed"), 303);
    co_return;
  }
  if (!login.account.empty() && login.account != v.identity->UserID) {
    net::Redirect(w, r, authReturn(login.returnTo, "account-mismatch"), 303);
    co_return;
  }
  if (co_await establishSession(w, r, std::move(*tokens), std::move(*v.identity))) {
    net::Redirect(w, r, login.returnTo, 303);
  }
}

}  // namespace murlow::auth
