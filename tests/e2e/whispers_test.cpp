// Incoming whispers through the built binary: one signed-in user with two tabs receives each
// whisper once in each tab, also when Twitch moves the connection to a new address and sends
// the same whisper on both connections.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "net/websocket_client.hpp"
#include "support/fake_eventsub.hpp"
#include "support/loop.hpp"
#include "support/signed_in.hpp"

namespace murlow::testing {
namespace {

using namespace std::chrono_literals;
namespace frames = eventsub_frames;

// The next event of a tab; null when the tab's socket ended.
Task<boost::json::value> next(net::WebSocket& ws) {
  // Read yields an empty result once the socket has ended, and that becomes a JSON null, so
  // callers can test is_object() instead of handling a second kind of failure.
  auto text = co_await ws.Read();
  if (!text) co_return nullptr;
  co_return boost::json::parse(*text);
}

// Skips every event until a status event whose state is "connected", so earlier status events or
// anything else sent first are ignored; returns false if the socket ends before that.
Task<bool> untilConnected(net::WebSocket& ws) {
  for (;;) {
    auto v = co_await next(ws);
    if (!v.is_object()) co_return false;
    if (v.at("type") == "status" && v.at("state") == "connected") co_return true;
  }
}

// Anything that is not a "message" event gives "", so an unexpected event fails the text
// comparison instead of throwing on a missing "message" field.
std::string whisperText(const boost::json::value& v) {
  if (!v.is_object() || v.at("type") != "message") return "";
  return std::string(v.at("message").at("text").as_string());
}

TEST(WhispersProcess, TwoTabsReceiveEachWhisperOnceThroughAHandOff) {
  TempDir dir("murlow-e2e-whispers");
  TwitchOnThread twitch;
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(60s);
    FakeEventSub eventsub(ex);
    std::string address;
    auto process = StartServer(MURLOW_BINARY, dir, twitch, address,
                               {{"MURLOW_TWITCH_EVENTSUB_URL", eventsub.Url()}});
    CO_ASSERT(process);
    auto browser = SignIn(twitch, {.id = "1001", .login = "viewer"}, address);
    CO_ASSERT(browser);

    net::WebSocketDialOptions options;
    options.headers.Set("Origin", browser->origin);
    options.headers.Set("Cookie", browser->session);
    const std::string url = "ws://" + address + "/api/auth/whispers";
    auto first = co_await net::Dial(scope, url, options);
    auto second = co_await net::Dial(scope, url, options);
    CO_ASSERT(first && second);
    // Only one upstream connection is awaited for both tabs; the single subscription POST checked
    // below depends on the tabs sharing it.
    auto old = co_await eventsub.Next(scope);
    CO_ASSERT(old);
    CO_ASSERT(co_await untilConnected(*first));
    CO_ASSERT(co_await untilConnected(*second));

    const std::string frame1 = frames::Notification({.whisper_id = "w-1", .text = "before"});
    CO_ASSERT(co_await old->Send(frame1));
    CO_ASSERT(co_await old->Send(frames::Reconnect(old->ID(), eventsub.Url("reconnect=abc"))));
    auto fresh = co_await eventsub.Next(scope);
    CO_ASSERT(fresh);
    EXPECT_EQ(fresh->Query(), "reconnect=abc");
    const std::string frame2 =
        frames::Notification({.message_id = "m-1", .whisper_id = "w-2", .text = "around"});
    // frame2 and frame3 carry the same whisper_id "w-2" under different message_ids, one on each
    // connection; each tab must still see "around" only once.
    CO_ASSERT(co_await old->Send(frame2));
    const std::string frame3 =
        frames::Notification({.message_id = "m-2", .whisper_id = "w-2", .text = "around"});
    CO_ASSERT(co_await fresh->Send(frame3));
    const std::string frame4 = frames::Notification({.whisper_id = "w-3", .text = "after"});
    CO_ASSERT(co_await fresh->Send(frame4));
    // Exactly three events are read per tab in order, so a duplicated "around" would show up as
    // the third read and fail the "after" check.
    for (auto* ws : {&*first, &*second}) {
      EXPECT_EQ(whisperText(co_await next(*ws)), "before");
      EXPECT_EQ(whisperText(co_await next(*ws)), "around");
      EXPECT_EQ(whisperText(co_await next(*ws)), "after");
    }
    EXPECT_TRUE(co_await old->WaitEnded(scope));
    std::size_t subscriptions = 0;
    twitch.With([&](FakeTwitchApi& api) {
      subscriptions = api.HelixCalls("/eventsub/subscriptions", "POST").size();
    });
    EXPECT_EQ(subscriptions, 1u);

    // Closing both tabs lets the server drop the fresh upstream connection, which WaitEnded then
    // observes; the server process is stopped before the fake is closed.
    first->CloseNow();
    second->CloseNow();
    EXPECT_TRUE(co_await fresh->WaitEnded(scope));
    process.reset();
    co_await eventsub.Close();
  });
}

}  // namespace
}  // namespace murlow::testing
