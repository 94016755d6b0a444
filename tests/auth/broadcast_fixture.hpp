// A signed-in broadcaster ("streamer", 2002, an affiliate) and the fake Helix of the
// broadcaster tools: "viewer" (1001) is another account and "target" (3003) a chatter.
#pragma once

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "auth/fixture.hpp"
#include "support/fake_helix_broadcast.hpp"

namespace murlow::auth::testing {

using murlow::testing::FakeChannel;
using murlow::testing::FakeHelixBroadcast;

// With `scopes`, exactly those and the one every sign-in needs; else what the login asks for.
inline TwitchUser Streamer(std::vector<std::string> scopes = {}) {
  if (!scopes.empty()) scopes.push_back("user:write:chat");
  return {.id = "2002",
          .login = "streamer",
          .scopes = std::move(scopes),
          .broadcasterType = "affiliate"};
}

constexpr std::string_view kToolsConsent =
    "/api/auth/login?broadcast=manage&polls=manage&predictions=manage&moderation=read";

struct Tools {
  Env& env;
  FakeHelixBroadcast fake;
  SignedIn in{};
  int requests = 0;

  explicit Tools(Env& e) : env(e), fake(e.twitch) {
    env.twitch.AddUser({.id = "1001", .login = "viewer"});
    env.twitch.AddUser({.id = "3003", .login = "target"});
    env.twitch.AddUser(Streamer());
    fake.AddGame("509658", "Just Chatting");
    fake.SetChannel({.id = "2002",
                     .login = "streamer",
                     .title = "Old title",
                     .gameID = "509658",
                     .live = true});
  }

  Task<void> SignIn(TwitchUser user = Streamer(), std::string login = std::string(kToolsConsent)) {
    in = co_await env.SignIn(std::move(user), std::move(login));
  }

  // Arguments are built before the co_await: GCC 12 mishandles temporaries built inside one.
  Task<Answer> Get(std::string target) {
    Call call{.target = std::move(target)};
    co_return co_await env.Do(std::move(call), &in.browser);
  }

  // A same-origin POST of `body` with the session's anti-forgery token, a second later.
  Task<Answer> Post(std::string target, std::string body) {
    env.clock.Advance(std::chrono::seconds(1));
    Call call{.method = "POST",
              .target = std::move(target),
              .header = {{"Origin", std::string(kOrigin)},
                         {"Content-Type", "application/json"},
                         {"X-CSRF-Token", in.csrf}},
              .body = std::move(body)};
    co_return co_await env.Do(std::move(call), &in.browser);
  }

  std::string NextRequestID() { return fmt::format("request-{:010}", ++requests); }

  // A chat line through the send route with the reviewed values in `pins`; a fresh request ID
  // unless `pins` names one.
  Task<Answer> Send(std::string line, boost::json::object pins = {},
                    std::string channel = "streamer") {
    pins["channel"] = channel;
    pins["message"] = line;
    if (!pins.contains("requestID")) pins["requestID"] = NextRequestID();
    std::string body = boost::json::serialize(pins);
    co_return co_await Post("/api/chat/send", std::move(body));
  }

  std::size_t Writes(std::string_view path, std::string_view method) const {
    return env.twitch.HelixCalls(path, method).size();
  }
};

}  // namespace murlow::auth::testing
