// The AutoMod view through the built binary: a held message reaches the moderator's stream,
// survives Twitch's hand-off to a new connection, and one Allow reaches Twitch exactly once.
#include <fmt/chrono.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "support/fake_eventsub.hpp"
#include "support/loop.hpp"
#include "support/signed_in.hpp"
#include "support/snapshot_stream.hpp"

namespace murlow::testing {
namespace {

using namespace std::chrono_literals;
namespace frames = eventsub_frames;

// Now, as Twitch stamps its frames: the binary reads frames against its own clock.
std::string stamp() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

TEST(PrivateModerationProcess, AHoldSurvivesAHandOffAndIsAllowedOnce) {
  TempDir dir("murlow-e2e-private");
  TwitchOnThread twitch;
  twitch.With([](FakeTwitchApi& api) { api.AddUser({.id = "5005", .login = "channel"}); });
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(60s);
    FakeEventSub eventsub(ex);
    std::string address;
    auto process = StartServer(MURLOW_BINARY, dir, twitch, address,
                               {{"MURLOW_TWITCH_EVENTSUB_URL", eventsub.Url()}});
    CO_ASSERT(process);
    auto browser = SignIn(twitch,
                          {.id = "1001",
                           .login = "viewer",
                           .scopes = {"user:write:chat", "moderator:manage:automod"}},
                          address);
    CO_ASSERT(browser);

    auto client = co_await RawClient::Dial(scope, address);
    CO_ASSERT(client);
    SnapshotStream view{std::move(*client)};
    const std::string cookie = "Cookie: " + browser->session + "\r\n";
    CO_ASSERT(co_await view.Open("/api/auth/automod/events?channel=channel", address, cookie));
    auto old = co_await eventsub.Next(scope);
    CO_ASSERT(old);
    CO_ASSERT((co_await view.UntilState("live")).is_object());
    std::string holds;
    twitch.With([&](FakeTwitchApi& api) {
      for (const auto& s : api.Subscriptions()) {
        if (s.type == "automod.message.hold") holds = s.id;
      }
    });
    auto hold = [&](std::string id) {
      return frames::PrivateFrame(
          {.timestamp = stamp(),
           .subscription_id = holds,
           .condition = {{"broadcaster_user_id", "5005"}, {"moderator_user_id", "1001"}},
           .event = frames::AutoModHoldEvent({.message_id = std::move(id)})});
    };

    CO_ASSERT(co_await old->Send(hold("held-1")));
    CO_ASSERT((co_await view.UntilRows(1)).is_object());
    CO_ASSERT(co_await old->Send(frames::Reconnect(old->ID(), eventsub.Url("reconnect=abc"))));
    auto fresh = co_await eventsub.Next(scope);
    CO_ASSERT(fresh);
    EXPECT_EQ(fresh->Query(), "reconnect=abc");
    EXPECT_TRUE(co_await old->WaitEnded(scope));
    CO_ASSERT(co_await fresh->Send(hold("held-2")));
    auto both = co_await view.UntilRows(2);
    CO_ASSERT(both.is_object());
    EXPECT_EQ(both.at("state"), "live");

    const auto& row = both.at("rows").at(0);
    boost::json::object decision{{"account", "1001"},
                                 {"channel", "channel"},
                                 {"broadcasterID", "5005"},
                                 {"userID", row.at("userID")},
                                 {"messageID", row.at("id")},
                                 {"eventID", row.at("eventID")},
                                 {"epoch", both.at("epoch")},
                                 {"action", "ALLOW"},
                                 {"requestID", "request-0000000001"}};
    auto allowed = Send(address, "POST", "/api/auth/automod/decision",
                        browser->Headers(true) + "Content-Type: application/json\r\n",
                        boost::json::serialize(decision));
    CO_ASSERT(allowed);
    EXPECT_EQ(allowed->status, 200) << allowed->body;
    auto left = co_await view.UntilRows(1);
    CO_ASSERT(left.is_object());
    EXPECT_EQ(left.at("rows").at(0).at("id"), "held-2");
    std::vector<ScriptRequest> calls;
    twitch.With(
        [&](FakeTwitchApi& api) { calls = api.HelixCalls("/moderation/automod/message", "POST"); });
    CO_ASSERT(calls.size() == 1u);
    EXPECT_EQ(calls[0].body, R"({"action":"ALLOW","msg_id":"held-1","user_id":"1001"})");

    view.client.Close();
    EXPECT_TRUE(co_await fresh->WaitEnded(scope));
    process.reset();
    co_await eventsub.Close();
  });
}

}  // namespace
}  // namespace murlow::testing
