// The AutoMod view through the built binary: a held message reaches the moderator's stream,
// survives Twitch's hand-off to a new connection, and one Allow reaches Twitch exactly once; a
// view that stops reading is given up and leaves nothing behind.
#include <fmt/chrono.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <deque>
#include <fstream>
#include <map>
#include <vector>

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

// The binary against `twitch`, which knows the channel, and `eventsub`; `extra` adds settings.
std::unique_ptr<Process> startWithEventSub(const TempDir& dir, TwitchOnThread& twitch,
                                           const FakeEventSub& eventsub, std::string& address,
                                           std::map<std::string, std::string> extra = {}) {
  twitch.With([](FakeTwitchApi& api) { api.AddUser({.id = "5005", .login = "channel"}); });
  extra["MURLOW_TWITCH_EVENTSUB_URL"] = eventsub.Url();
  return StartServer(MURLOW_BINARY, dir, twitch, address, extra);
}

// The moderator 1001 signed in with the consents of AutoMod and chat.
std::optional<Browser> signInModerator(TwitchOnThread& twitch, const std::string& address) {
  return SignIn(
      twitch,
      {.id = "1001", .login = "viewer", .scopes = {"user:write:chat", "moderator:manage:automod"}},
      address);
}

// An AutoMod view of the channel whose hub went live, and the hub's EventSub connection; no
// connection when a step failed.
struct liveView {
  std::optional<SnapshotStream> view;
  std::shared_ptr<FakeEventSub::Session> up;
};
Task<liveView> openLive(const core::Scope& scope, FakeEventSub& eventsub,
                        const std::string& address, const Browser& browser) {
  liveView out;
  auto client = co_await RawClient::Dial(scope, address);
  if (!client) co_return out;
  out.view.emplace(SnapshotStream{std::move(*client)});
  const std::string cookie = "Cookie: " + browser.session + "\r\n";
  if (!co_await out.view->Open("/api/auth/automod/events?channel=channel", address, cookie)) {
    co_return out;
  }
  auto up = co_await eventsub.Next(scope);
  if (up && (co_await out.view->UntilState("live")).is_object()) out.up = std::move(up);
  co_return out;
}

TEST(PrivateModerationProcess, AHoldSurvivesAHandOffAndIsAllowedOnce) {
  TempDir dir("murlow-e2e-private");
  TwitchOnThread twitch;
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(60s);
    FakeEventSub eventsub(ex);
    std::string address;
    auto process = startWithEventSub(dir, twitch, eventsub, address);
    CO_ASSERT(process);
    auto browser = signInModerator(twitch, address);
    CO_ASSERT(browser);

    auto live = co_await openLive(scope, eventsub, address, *browser);
    CO_ASSERT(live.up);
    SnapshotStream& view = *live.view;
    auto old = live.up;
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

// The resident memory of process `pid`, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A browser that stops reading its stream while the hub keeps changing: the write that waits
// out the stream's write limit ends the view, its hub ends with it, the connection closes, and
// the server's memory is back near where it was before the view opened (resident memory moves
// with the allocator, so within a margin of 4 MiB; a view that kept its unsent snapshots would
// hold tens of MiB here).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(PrivateModerationProcess, AViewThatStopsReadingIsReleasedAndLeavesNothingBehind) {
  constexpr auto kWriteLimit = 5s;
  constexpr long kMarginKiB = 4 * 1024;
  constexpr int kFrames = 900;  // within the hub's replay budget of 1000
  TempDir dir("murlow-e2e-stalled");
  TwitchOnThread twitch;
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(90s);
    FakeEventSub eventsub(ex);
    std::string address;
    // A sanitizer build would set freed memory aside, which the server itself does not hold.
    auto process = startWithEventSub(dir, twitch, eventsub, address,
                                     {{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
    CO_ASSERT(process);
    auto browser = signInModerator(twitch, address);
    CO_ASSERT(browser);
    (void)co_await scope.Sleep(500ms);
    const long idle = residentKiB(process->Pid());

    // Twice: the first stalled view also warms the allocator's pools, so the second shows
    // whether a released view leaves anything behind.
    std::vector<long> released;
    for (int cycle = 0; cycle < 2; ++cycle) {
      const core::Scope reading = root.WithTimeout(60s);
      std::size_t known = 0;
      twitch.With([&](FakeTwitchApi& api) { known = api.Subscriptions().size(); });
      auto live = co_await openLive(reading, eventsub, address, *browser);
      CO_ASSERT(live.up);
      SnapshotStream& view = *live.view;
      auto up = live.up;
      std::map<std::string, std::string> subscription;
      twitch.With([&](FakeTwitchApi& api) {
        const auto& all = api.Subscriptions();
        for (std::size_t i = known; i < all.size(); ++i) subscription[all[i].type] = all[i].id;
      });

      // From here on the view reads nothing. Long holds keep the queue near its 100 rows, each
      // frame changing it, so every snapshot is large.
      std::deque<std::string> rows;
      auto next = [&](int n) {
        const bool hold = rows.size() < 99;
        std::string event;
        if (hold) {
          rows.push_back("held-" + std::to_string(cycle) + "-" + std::to_string(n));
          event =
              frames::AutoModHoldEvent({.message_id = rows.back(), .text = std::string(500, 'x')});
        } else {
          event = frames::AutoModUpdateEvent("5005", rows.front(), "approved");
          rows.pop_front();
        }
        const std::string type = hold ? "automod.message.hold" : "automod.message.update";
        return frames::PrivateFrame(
            {.timestamp = stamp(),
             .subscription_id = subscription[type],
             .type = type,
             .condition = {{"broadcaster_user_id", "5005"}, {"moderator_user_id", "1001"}},
             .event = event});
      };
      for (int n = 0; n < kFrames && !up->Ended(); ++n) {
        const std::string frame = next(n);
        if (!co_await up->Send(frame)) break;
        (void)co_await scope.Sleep(2ms);
      }

      // The last write began before the frames stopped, so the limit runs out by then plus 5 s.
      const core::Scope release = scope.WithTimeout(kWriteLimit + 10s);
      EXPECT_TRUE(co_await up->WaitEnded(release));
      // The server closed the connection: what it had sent drains, then the end.
      for (;;) {
        auto more = co_await view.client.ReadSome();
        if (!more) break;
      }
      EXPECT_FALSE(reading.Done()) << "the server kept the stalled connection open";
      (void)co_await scope.Sleep(500ms);
      released.push_back(residentKiB(process->Pid()));
    }
    EXPECT_LE(released[1], released[0] + kMarginKiB)
        << "after the first release " << released[0] << " KiB, after the second " << released[1];
    // A sanitizer's allocator keeps what the first view's bursts took, so only a plain build
    // can be held to the idle level itself.
    if (!kSanitized) {
      EXPECT_LE(released[0], idle + kMarginKiB)
          << "idle " << idle << " KiB, after release " << released[0];
    }
    process.reset();
    co_await eventsub.Close();
  });
}

}  // namespace
}  // namespace murlow::testing
