// Device-code sign-in for public clients, which hold no client secret: the login route asks
// Twitch for a device code and answers a small page showing the user code and Twitch's
// activation link; the page polls the device route until Twitch reports the outcome, and the
// session is then made as for a code login.
//
// Several tabs may poll one login at once: `polling` and `nextPoll` let one request per
// interval reach Twitch, and the interval only grows.
#include <algorithm>
#include <charconv>

#include "auth/internal.hpp"
#include "auth/oauth.hpp"
#include "auth/service.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

// Per-login poll state, held by shared pointer so the pending map's entry and every poll working
// on that login see one object. `code` is the device code sent back to Twitch on each poll.
// `scopes` is the scope string asked for at start.
struct deviceLogin {
  std::string code;
  std::string scopes;
  std::int64_t interval = 5;  // seconds
  // Earliest time a request may reach Twitch. It moves forward by `interval` each time a poll is
  // let through or told to wait.
  Time nextPoll{};
  // True while one request is awaiting Twitch's token answer. Other tabs polling the same login
  // get 202 meanwhile.
  bool polling = false;
};

namespace {

constexpr std::int64_t kLongestWait = 1800;  // seconds: a login's life and its interval
constexpr std::int64_t kShortestInterval = 5;
constexpr std::int64_t kSlowDownStep = 5;
// Retry-After sent when the token endpoint could not be reached or its answer was cut short. The
// login and its `nextPoll` are left unchanged.
constexpr std::string_view kTransportRetry = "10";
constexpr std::string_view kUnavailable = "Sign-in unavailable; go back and try again";

struct signInPage {
  std::string code;
  std::string uri;
  std::string state;
  std::string nonce;
  std::string returnTo;
  std::int64_t interval = 0;
};

// Every interpolated value is HTML-escaped. The same nonce goes on the style and script tags so
// both pass the Content-Security-Policy set in startDeviceLogin. The script POSTs to the device
// route and reacts to the status. On 204 it goes to the return address. On 202 it waits
// Retry-After seconds, never under five, and polls again. Any other status shows the body text and
// stops. A network error retries at the current wait.
std::string renderPage(const signInPage& p) {
  const std::string nonce = core::HtmlEscape(p.nonce);
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<meta name=\"color-scheme\" content=\"dark\">\n<title>Sign in to Tavvik</title>\n";
  html += "<style nonce=\"" + nonce + "\">\n";
  html +=
      "body{margin:0;background:#0e0e10;color:#efeff1;font:16px/1.5 system-ui,sans-serif}\n"
      "main{max-width:28rem;margin:12vh auto;padding:0 1.5rem;display:flex;"
      "flex-direction:column;gap:1rem}\n"
      "a{color:#bf94ff}\n"
      "code{display:block;font-size:2rem;letter-spacing:.3em;padding:.5rem 0}\n"
      "#status{color:#adadb8}\n";
  html += "</style>\n</head>\n<body>\n";
  html += "<main id=\"device\" data-state=\"" + core::HtmlEscape(p.state) + "\" data-interval=\"" +
          std::to_string(p.interval) + "\" data-return=\"" + core::HtmlEscape(p.returnTo) + "\">\n";
  html += "<h1>Sign in with Twitch</h1>\n";
  html += "<p><a id=\"activate\" href=\"" + core::HtmlEscape(p.uri) +
          "\" target=\"_blank\" rel=\"noopener noreferrer\">Open Twitch in your browser</a> "
          "and approve Tavvik.</p>\n";
  html += "<p>If Twitch asks for a code, enter <code id=\"code\">" + core::HtmlEscape(p.code) +
          "</code></p>\n";
  html +=
      "<p id=\"status\" role=\"status\" aria-live=\"polite\">Waiting for authorization. Keep "
      "this window open.</p>\n";
  html += "<p><a id=\"back\" href=\"" + core::HtmlEscape(p.returnTo) + "\">Back to chat</a></p>\n";
  html += "</main>\n<script nonce=\"" + nonce + "\">\n";
  html += R"js((() => {
  const main = document.getElementById("device");
  const status = document.getElementById("status");
  const state = main.dataset.state;
  const back = main.dataset.return;
  let wait = Math.max(5, Number(main.dataset.interval) || 5) * 1000;
  const poll = async () => {
    let answer;
    try {
      answer = await fetch("/api/auth/device?state=" + encodeURIComponent(state), {
        method: "POST",
        credentials: "same-origin",
        signal: AbortSignal.timeout(30000),
      });
    } catch {
      status.textContent = "Connection interrupted. Retrying sign-in…";
      setTimeout(poll, wait);
      return;
    }
    if (answer.status === 204) {
      location.replace(back);
      return;
    }
    if (answer.status !== 202) {
      status.textContent = await answer.text();
      return;
    }
    const retry = Number(answer.headers.get("Retry-After"));
    if (answer.headers.has("Retry-After") && Number.isFinite(retry)) {
      wait = Math.max(5000, retry * 1000);
    }
    setTimeout(poll, wait);
  };
  setTimeout(poll, wait);
})();
)js";
  html += "</script>\n</body>\n</html>\n";
  return html;
}

// A decimal integer, as a Retry-After of whole seconds is written.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// 202 plus Retry-After tells the page to poll again after that many seconds.
void keepWaiting(net::ResponseWriter& w, std::int64_t seconds) {
  w.Header().Set("Retry-After", std::to_string(seconds));
  w.WriteHeader(202);
}

}  // namespace

// Asks Twitch for a device code, stores a pending login under a fresh state, sets the binding
// cookie and answers the sign-in page. A failure before admitLogin leaves no pending entry and
// sets no cookie.
Task<void> Service::startDeviceLogin(net::ResponseWriter& w, net::Request& r,
                                     const core::Scope& scope, std::string scopes,
                                     std::string returnTo, std::string account) {
  constexpr std::string_view kNoTwitch = "Twitch sign-in unavailable; go back and try again";
  if (!HTTPURL(cfg_.DeviceURL)) co_return net::Error(w, kNoTwitch, 503);
  net::ClientRequest req{
      .method = "POST",
      .url = cfg_.DeviceURL,
      .body = net::FormEncode({{"client_id", cfg_.ClientID}, {"scopes", scopes}}),
      .body_limit = kOAuthAnswerLimit,
      .overflow = net::Overflow::kTruncate};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  auto answer = co_await client_.Do(scope, std::move(req));
  // With kTruncate an oversized answer arrives marked incomplete, and it is refused rather than
  // decoded.
  if (!answer || answer->incomplete) co_return net::Error(w, kNoTwitch, 503);
  auto grant = DecodeDeviceGrant(*answer);
  if (!grant) {
    co_return net::Error(
        w, "Twitch sign-in unavailable; check the desktop Public client registration", 502);
  }
  if (!ActivationLink(grant->verification_uri)) {
    co_return net::Error(w, "Twitch returned an invalid activation link; try again", 502);
  }

  // `state` names the login in the pending map and travels in the poll's query. `binding` goes
  // only into the cookie and is stored as its SHA-256, so a poll needs both.
  const std::string state = core::randomValue();
  const std::string binding = core::randomValue();
  // Intervals under six become five; for example 3 or 5 gives 5, and 6 or 10 is kept.
  const std::int64_t interval = grant->interval < 6 ? kShortestInterval : grant->interval;
  // The login and its cookie live for Twitch's expiry, capped at 1800 seconds; an expires_in of
  // 3600 gives 1800.
  const std::int64_t life = std::min(grant->expires_in, kLongestWait);
  const Time t = now();
  auto device =
      std::make_shared<deviceLogin>(deviceLogin{.code = std::move(grant->device_code),
                                                .scopes = std::move(scopes),
                                                .interval = interval,
                                                .nextPoll = t + std::chrono::seconds(interval)});
  pending started{.binding = core::Sha256(binding),
                  .expires = t + std::chrono::seconds(life),
                  .returnTo = returnTo,
                  .account = std::move(account),
                  .device = std::move(device)};
  if (!admitLogin(r, state, std::move(started))) {
    co_return net::Error(w, "login capacity reached", 503);
  }
  cookie(w, kLoginCookie, binding, static_cast<int>(life));

  const signInPage page{.code = std::move(grant->user_code),
                        .uri = std::move(grant->verification_uri),
                        .state = state,
                        .nonce = core::randomValue(),
                        .returnTo = std::move(returnTo),
                        .interval = interval};
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Scripts and styles run only with this response's nonce, and connections only go to the same
  // origin, which the page's fetch to /api/auth/device needs.
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; script-src 'nonce-" + page.nonce + "'; style-src 'nonce-" +
                     page.nonce +
                     "'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
                     "form-action 'self'");
  w.WriteHeader(200);
  w.Write(renderPage(page));
}

Task<void> Service::pollDeviceLogin(net::ResponseWriter& w, net::Request& r,
                                    const core::Scope& scope) {
  if (!cfg_.PublicClient || !sameOrigin(r)) {
    co_return net::Error(w, "invalid sign-in origin", 403);
  }
  const std::string state(r.Query().Get("state"));
  const auto binding = r.Cookie(kLoginCookie);
  auto it = pending_.find(state);
  // Refuses a poll with no cookie, an unknown state, a non-device login, an expired login or a
  // cookie whose hash differs from the stored binding.
  if (!binding || it == pending_.end() || !it->second.device || now() >= it->second.expires ||
      !SameDigest(it->second.binding, core::Sha256(*binding))) {
    co_return net::Error(w, "Sign-in expired; go back and try again", 400);
  }
  // A copy, so `login` stays usable even if pollToken's awaits let the map entry be erased or
  // replaced.
  const pending login = it->second;  // the device state stays shared with the map's copy
  deviceLogin& device = *login.device;
  // Another poll is in flight or the interval has not passed, so nothing reaches Twitch and the
  // page is told the current interval.
  if (device.polling || now() < device.nextPoll) co_return keepWaiting(w, device.interval);
  device.polling = true;
  // Set before the await, so requests arriving while Twitch answers are held back even after
  // `polling` clears.
  device.nextPoll = now() + std::chrono::seconds(device.interval);
  // The destructor clears `polling` however pollToken ends, whether by an early co_return or by an
  // exception.
  struct unpoll {
    deviceLogin& device;
    ~unpoll() { device.polling = false; }
  } polled{device};
  co_await pollToken(w, r, scope, state, login);
}

Task<void> Service::pollToken(net::ResponseWriter& w, const net::Request& r,
                              const core::Scope& scope, const std::string& state,
                              const pending& login) {
  deviceLogin& device = *login.device;
  if (!HTTPURL(cfg_.TokenURL)) co_return net::Error(w, kUnavailable, 503);
  const Form form{{"client_id", cfg_.ClientID},
                  {"scopes", device.scopes},
                  {"device_code", device.code},
                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  auto answer = co_await tokenAnswer(scope, form);
  if (!answer || answer->incomplete) {
    w.Header().Set("Retry-After", kTransportRetry);
    co_return w.WriteHeader(202);
  }
  auto decoded = DecodeDeviceTokens(*answer);
  if (!decoded) co_return net::Error(w, kUnavailable, 502);

  const int status = answer->status;
  const std::string& code = decoded->code;
  // The login stays pending on authorization_pending, on slow_down, on any 429 and on any 5xx. A
  // slow_down or 429 adds five seconds. A Retry-After can only raise the interval, capped at 1800.
  // For example, interval 5 with slow_down and Retry-After 30 becomes 10, then max(10, 30) = 30.
  const bool slowDown = status != 200 && code == "slow_down";
  if ((status != 200 && (code == "authorization_pending" || slowDown)) || status == 429 ||
      status >= 500) {
    if (slowDown || status == 429) device.interval += kSlowDownStep;
    if (auto n = decimal(answer->headers.Get("Retry-After"))) {
      device.interval = std::max(device.interval, std::min(*n, kLongestWait));
    }
    device.nextPoll = now() + std::chrono::seconds(device.interval);
    co_return keepWaiting(w, device.interval);
  }

  // The entry is erased only if it still holds this login's device, so a replaced entry under the
  // same state survives.
  if (auto it = pending_.find(state); it != pending_.end() && it->second.device == login.device) {
    pending_.erase(it);
  }
  // Every outcome past this point ends the login, so the binding cookie is cleared.
  cookie(w, kLoginCookie, "", -1);
  Tokens& tokens = decoded->tokens;
  // Non-200 answers with other codes, or a 200 missing a token, an expiry or the bearer type, end
  // here. The page shows the text and stops polling.
  if (status != 200 || tokens.Access.empty() || tokens.Refresh.empty() || tokens.Expires <= 0 ||
      tokens.Type != "bearer") {
    co_return net::Error(w, "Twitch sign-in was cancelled or expired; go back and try again", 400);
  }
  Validation v = co_await validate(scope, tokens.Access);
  // Expiry is checked again because validation awaited after the earlier check.
  if (!v.identity || now() >= login.expires) {
    co_return net::Error(w, "Twitch sign-in could not be verified; go back and try again", 400);
  }
  // A login started for a saved account accepts only that account's Twitch user.
  if (!login.account.empty() && login.account != v.identity->UserID) {
    co_return net::Error(
        w, "Twitch returned a different account; go back and choose the saved account", 403);
  }
  // 204 is written only when establishSession reports success; otherwise no status is written
  // here.
  if (co_await establishSession(w, r, std::move(tokens), std::move(*v.identity))) {
    w.WriteHeader(204);
  }
}

}  // namespace murlow::auth
