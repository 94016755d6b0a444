// The account service against the fake Twitch, driven through its router as a browser would:
// each test body is a coroutine on a fresh loop, with a hand-driven wall clock and browsers
// that keep a cookie jar.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/service.hpp"
#include "auth/testing.hpp"
#include "net/client.hpp"
#include "net/recorder.hpp"
#include "net/router.hpp"
#include "support/fake_twitch_api.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"

namespace murlow::auth::testing {

using murlow::testing::FakeTwitchApi;
using murlow::testing::Reply;
using murlow::testing::ScriptRequest;
using murlow::testing::TwitchEndpoint;
using murlow::testing::TwitchUser;

inline constexpr std::string_view kOrigin = "https://chat.example";
inline constexpr std::string_view kHost = "chat.example";

struct Answer {
  int code = 0;
  net::Headers header;
  std::string body;

  boost::json::value Json() const { return boost::json::parse(body); }
  // The Set-Cookie line of `name`, or "".
  std::string SetCookie(std::string_view name) const {
    for (std::string_view line : header.Values("Set-Cookie")) {
      if (line.starts_with(std::string(name) + "=")) return std::string(line);
    }
    return {};
  }
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> header{};
  std::string body{};
  std::string remote = "192.0.2.1:1234";  // the browser's address
};

// A browser's cookies, as it keeps them between requests.
struct Browser {
  std::map<std::string, std::string> jar;

  void Keep(const Answer& a) {
    for (std::string_view line : a.header.Values("Set-Cookie")) {
      std::string_view pair = line.substr(0, line.find(';'));
      std::string name(pair.substr(0, pair.find('=')));
      std::string value(pair.substr(pair.find('=') + 1));
      if (line.find("Max-Age=0") != std::string_view::npos) {
        jar.erase(name);
      } else {
        jar[name] = value;
      }
    }
  }
  std::string CookieHeader() const {
    std::string out;
    for (const auto& [k, v] : jar) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }
};

// A session as the status route reports it.
struct SignedIn {
  Browser browser;
  std::string csrf;
  std::string userID;
};

// An answer that breaks off after its headers: the request failed in transit (and, having
// been answered, is not sent again).
inline Reply CutShort() {
  return Reply{.body = "{", .content_length = 100, .after = Reply::After::kHangUp};
}

inline TwitchUser Viewer() {
  return {.id = "1001", .login = "viewer"};
}

class Env {
 public:
  explicit Env(Executor ex) : scope(ex), twitch(ex) {}

  core::Result<std::unique_ptr<Service>> Build(Config cfg = {}) {
    if (cfg.ClientID.empty() && !cfg.PublicClient) {
      cfg.ClientID = FakeTwitchApi::kClientID;
      cfg.ClientSecret = FakeTwitchApi::kClientSecret;
    }
    if (cfg.PublicURL.empty()) cfg.PublicURL = kOrigin;
    cfg.AuthorizeURL = twitch.AuthorizeURL();
    cfg.TokenURL = twitch.TokenURL();
    cfg.ValidateURL = twitch.ValidateURL();
    cfg.HelixURL = twitch.HelixURL();
    return Service::New(cfg, scope, clock.clock());
  }

  // Builds the service under test and its router.
  bool Start(Config cfg = {}) {
    auto built = Build(std::move(cfg));
    EXPECT_TRUE(built) << built.error().Text();
    if (!built) return false;
    service = std::move(*built);
    service->Register(mux);
    return true;
  }

  // One request through the router; Host is the configured origin's unless the call sets one.
  // The request lives in `within` (the browser's connection) when given.
  Task<Answer> Do(Call call, Browser* browser = nullptr, const core::Scope* within = nullptr) {
    std::string host(kHost);
    for (const auto& [k, v] : call.header) {
      if (k == "Host") host = v;
    }
    // The request's host is taken from its target.
    net::Request r = net::NewRequest(within ? *within : scope, call.method,
                                     "http://" + host + call.target, std::move(call.body));
    r.SetRemoteAddr(std::move(call.remote));
    if (browser && !browser->jar.empty()) r.Header().Set("Cookie", browser->CookieHeader());
    for (const auto& [k, v] : call.header) {
      if (k != "Host") r.Header().Set(k, v);
    }
    net::ResponseRecorder w;
    co_await mux(w, r);
    (void)co_await w.Finish();
    Answer a{w.Code(), w.SentHeader(), w.Body()};
    if (browser) browser->Keep(a);
    co_return a;
  }

  // A GET of `target`.
  Task<Answer> Get(std::string target, Browser* browser = nullptr) {
    Call call{.target = std::move(target)};
    co_return co_await Do(std::move(call), browser);
  }

  // The whole code sign-in: login, the fake's authorize page, callback; then the status.
  Task<SignedIn> SignIn(TwitchUser user = Viewer(), std::string login = "/api/auth/login") {
    SignedIn out;
    twitch.SetAuthorizer(std::move(user));
    Call start{.target = login};
    Answer redirect = co_await Do(start, &out.browser);
    EXPECT_EQ(redirect.code, 302) << redirect.body;
    auto client = net::Client::New({});
    auto page = co_await client->Get(scope, std::string(redirect.header.Get("Location")));
    EXPECT_TRUE(page && page->status == 302);
    if (!page) co_return out;
    std::string back(page->headers.Get("Location"));
    Call finish{.target = back.substr(back.find("/api/auth/callback"))};
    Answer done = co_await Do(finish, &out.browser);
    EXPECT_EQ(done.code, 303) << done.body;
    Call status{.target = "/api/auth/session"};
    Answer s = co_await Do(status, &out.browser);
    auto json = s.Json();
    if (json.as_object().contains("csrf")) {
      out.csrf = json.at("csrf").as_string().c_str();
      out.userID = json.at("userID").as_string().c_str();
    }
    co_return out;
  }

  // Signs `user` in and answers the session object behind the browser's cookie.
  Task<std::shared_ptr<Session>> SignedInSession(TwitchUser user) {
    SignedIn in = co_await SignIn(std::move(user));
    co_return SessionOf(in.browser);
  }

  // The session object behind a browser's cookie.
  std::shared_ptr<Session> SessionOf(const Browser& b) {
    net::Request r = net::NewRequest(scope, "GET", "/");
    r.Header().Set("Cookie", b.CookieHeader());
    return ServiceTesting::lookup(*service, r);
  }

  std::size_t Sessions() const { return ServiceTesting::sessionCount(*service); }
  std::size_t Pending() const { return ServiceTesting::pendingCount(*service); }
  Time Now() const { return clock.Now(); }

  Task<void> Close() {
    if (service) {
      auto closed = co_await service->Close(scope);
      EXPECT_TRUE(closed);
    }
    co_await twitch.Close();
  }

  core::Scope scope;
  FakeTwitchApi twitch;
  murlow::testing::ManualClock clock;
  std::unique_ptr<Service> service;
  net::Router mux;
};

// Runs `body` with a fresh environment and closes it afterwards.
inline void RunAuth(std::function<Task<void>(Env&)> body) {
  murlow::testing::RunLoop([&](Executor ex) -> Task<void> {
    Env env(ex);
    co_await body(env);
    co_await env.Close();
  });
}

}  // namespace murlow::auth::testing
