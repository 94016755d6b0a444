// Sign-in with the authorization code: the login route sends the browser to Twitch with a
// one-time state bound to a cookie of that browser; the callback trades the code for tokens
// and makes the session.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "auth/internal.hpp"
#include "auth/scopes.hpp"
#include "auth/service.hpp"
#include "core/random.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

namespace {

// Account profiles are at most this many digits.
constexpr std::size_t kMaxAccountDigits = 32;
// A longer channel is ignored and the browser returns to "/".
constexpr std::size_t kMaxChannelBytes = 155;
// A longer code is reported as a failed login without being exchanged.
constexpr std::size_t kMaxCodeBytes = 2048;

// Non-empty, at most max bytes, ASCII digits only.
bool digits(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The return path with "auth=<result>" added to its query.
std::string authReturn(std::string_view returnTo, std::string_view result) {
  // "/" gives "/?auth=denied", and "/?channel=x" gives "/?channel=x&auth=failed". result is not
  // escaped, and callers pass fixed words.
  std::string out(returnTo);
  out += returnTo.find('?') == std::string_view::npos ? '?' : '&';
  out += "auth=";
  out += result;
  return out;
}

// Where the browser comes back to: the front page, with its channel when one fits.
std::string returnPath(std::string_view channel) {
  // The channel is encoded through QueryValues, so its special characters cannot break the path.
  if (channel.empty() || channel.size() > kMaxChannelBytes) return "/";
  net::QueryValues q;
  q.Set("channel", channel);
  return "/?" + q.Encode();
}

}  // namespace

// Views the digest bytes as characters so that ConstantTimeEqual can compare them.
bool SameDigest(const core::Sha256Digest& a, const core::Sha256Digest& b) {
  auto text = [](const core::Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  return core::ConstantTimeEqual(text(a), text(b));
}

Task<void> Service::login(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  if (cfg_.ClientID.empty()) co_return net::Error(w, "Twitch login is not configured", 503);
  if (!sameHost(r)) co_return net::Error(w, "open the configured public origin to log in", 400);
  const std::string account(r.Query().Get("account"));
  // The account is optional; when given, it must be all digits.
  if (!account.empty() && !digits(account, kMaxAccountDigits)) {
    co_return net::Error(w, "Invalid account profile", 400);
  }
  auto scopes = ConsentScopes(r.Query());
  if (!scopes) co_return net::Error(w, scopes.error().Text(), 400);
  // With a live session, under its lock, requested scopes are adjusted by the ones already granted
  // to that user.
  if (auto s = lookup(r)) {
    auto guard = co_await s->mu.Lock(scope);
    // The request has ended, so nothing is written.
    if (!guard) co_return;  // the request has ended
    KeepGrantedScopes(*scopes, s->user.Scopes);
  }

  std::string returnTo = returnPath(r.Query().Get("channel"));
  // A public client cannot keep a secret and uses device sign-in instead.
  if (cfg_.PublicClient) {
    co_return co_await startDeviceLogin(w, r, scope, std::move(*scopes), std::move(returnTo),
                                        account);
  }

  // state travels in the URL to Twitch and back. binding goes only into this browser's cookie, and
  // only its hash is stored, so the callback needs both from the same browser.
  const std::string state = core::randomValue();
  const std::string binding = core::randomValue();
  pending started{.binding = core::Sha256(binding),
                  .expires = now() + kLoginLifetime,
                  .returnTo = std::move(returnTo),
                  .account = account};
  if (!admitLogin(r, state, std::move(started))) {
    co_return net::Error(w, "login capacity reached", 503);
  }
  cookie(w, kLoginCookie, binding, static_cast<int>(kLoginLifetime.count()));
  // force_verify makes Twitch ask again, so another account can be chosen when a profile is named
  // or added.
  const bool chooser = !account.empty() || r.Query().Get("profile") == "add";
  auto target = authorizeTarget(*scopes, state, chooser);
  if (!target) co_return net::Error(w, "login unavailable", 503);
  net::Redirect(w, r, *target, 302);
}

// Expired logins are pruned first. A client already holding kMaxClientPending loses its oldest by
// start order, so it stays at the cap; the global cap then refuses.
bool Service::admitLogin(const net::Request& r, std::string state, pending login) {
  pruneLocked(now());
  login.client = ClientAddress(r.RemoteAddr());
  login.order = ++started_;
  auto [held, oldest] = OldestOf(
      pending_, [&](const auto& entry) { return entry.second.client == login.client; },
      [](const auto& entry) { return entry.second.order; });
  if (held >= kMaxClientPending) pending_.erase(oldest);
  if (pending_.size() >= kMaxPending) return false;
  pending_.emplace(std::move(state), std::move(login));
  return true;
}

std::optional<std::string> Service::authorizeTarget(const std::string& scopes,
                                                    const std::string& state, bool chooser) const {
  auto parsed = boost::urls::parse_uri(cfg_.AuthorizeURL);
  if (!parsed) return std::nullopt;
  boost::urls::url target(*parsed);
  // Parameters already in AuthorizeURL are kept, and Set replaces any that have the same name.
  net::QueryValues q = net::QueryValues::Parse(target.encoded_query());
  q.Set("client_id", cfg_.ClientID);
  q.Set("redirect_uri", origin_ + "/api/auth/callback");
  q.Set("response_type", "code");
  q.Set("scope", scopes);
  q.Set("state", state);
  if (chooser) q.Set("force_verify", "true");
  target.set_encoded_query(q.Encode());
  return std::string(std::string_view(target.buffer()));
}

Task<void> Service::callback(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  if (cfg_.PublicClient) co_return net::Error(w, "use device sign-in for this app", 400);
  if (!sameHost(r)) co_return net::Error(w, "invalid callback host", 400);
  const auto binding = r.Cookie(kLoginCookie);
  auto it = pending_.find(std::string(r.Query().Get("state")));
  // Refused unless the cookie exists, the state is pending and unexpired, and the cookie's hash
  // matches the stored binding.
  if (!binding || it == pending_.end() || now() >= it->second.expires ||
      !SameDigest(it->second.binding, core::Sha256(*binding))) {
    co_return net::Error(w, "invalid or expired login; try again", 400);
  }
  // A state is usable once, whatever follows.
  const pending login = std::move(it->second);
  pending_.erase(it);
  cookie(w, kLoginCookie, "", -1);

  // Twitch reports a refused consent through the error parameter.
  if (!r.Query().Get("error").empty()) {
    co_return net::Redirect(w, r, authReturn(login.returnTo, "denied"), 303);
  }
  const std::string code(r.Query().Get("code"));
  if (code.empty() || code.size() > kMaxCodeBytes) {
    co_return net::Redirect(w, r, authReturn(login.returnTo, "failed"), 303);
  }
  Form form{{"grant_type", "authorization_code"},
            {"code", code},
            {"redirect_uri", origin_ + "/api/auth/callback"}};
  auto tokens = co_await exchange(scope, std::move(form));
  if (!tokens) {
    co_return net::Redirect(w, r, authReturn(login.returnTo, "failed"), 303);
  }
  Validation v = co_await validate(scope, tokens->Access);
  if (!v.identity) {
    co_return net::Redirect(w, r, authReturn(login.returnTo, "failed"), 303);
  }
  // A login for a named profile must come back as that account.
  if (!login.account.empty() && login.account != v.identity->UserID) {
    co_return net::Redirect(w, r, authReturn(login.returnTo, "account-mismatch"), 303);
  }
  // The redirect is written only when establishSession reports success.
  if (co_await establishSession(w, r, std::move(*tokens), std::move(*v.identity))) {
    net::Redirect(w, r, login.returnTo, 303);
  }
}

}  // namespace murlow::auth
