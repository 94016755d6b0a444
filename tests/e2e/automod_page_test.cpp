// The AutoMod page of the bundled client in headless Chromium against the built binary: a
// moderator who signed in with the AutoMod consent opens a channel's queue, held messages from
// the fake EventSub appear live, also across Twitch's reconnect hand-off, and "Allow" sends one
// decision to Twitch and takes the confirmed row out of the queue.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <ctime>

#include "support/client_harness.hpp"
#include "support/eventsub_scene.hpp"
#include "support/page_wait.hpp"

namespace murlow::testing {
namespace {

namespace json = boost::json;
namespace frames = eventsub_frames;
using namespace std::chrono_literals;

// Now as Twitch stamps frames.
std::string stampNow() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000001Z", &utc);
  return text;
}

// A held message of chatter in #streamer, moderated by 1001, stamped now, as frame `frame_id`
// of the hold subscription `subscription`.
std::string hold(const std::string& subscription, const std::string& frame_id,
                 const std::string& message_id, const std::string& text) {
  return frames::PrivateFrame(
      {.message_id = frame_id,
       .timestamp = stampNow(),
       .subscription_id = subscription,
       .condition = {{"broadcaster_user_id", "2002"}, {"moderator_user_id", "1001"}},
       .event = frames::AutoModHoldEvent({.broadcaster_user_id = "2002",
                                          .user_id = "3003",
                                          .user_login = "chatter",
                                          .message_id = message_id,
                                          .text = text})});
}

// What the queue shows: per row its message ID and cells, in order.
const std::string kRows =
    "[...document.querySelectorAll('#view-body tr')].map((r) => [r.dataset.id,"
    " ...[...r.querySelectorAll('td')].slice(0, 3).map((c) => c.textContent),"
    " r.querySelectorAll('td')[4].textContent])";

using AutoModPage = EventSubPageTest;

TEST_F(AutoModPage, HeldMessagesAppearLiveAndAllowIsSentOnce) {
  Run(
      [&](EventSubScene& scene) {
        // Without the whispers scope, the only EventSub connection is the queue's.
        scene.api.SetAuthorizer({.id = "1001",
                                 .login = "helper",
                                 .scopes = {"user:write:chat", "moderator:manage:automod"}});
        scene.api.AddUser({.id = "2002", .login = "streamer"});
      },
      [&](const core::Scope& scope, EventSubScene& scene) -> Task<void> {
        auto page = co_await harness_.Open(scope, "/api/auth/login?automod=read", true);
        CO_ASSERT_OK(page);
        // The first page of the account has saved its document before the next one loads.
        auto saved = co_await page->Evaluate(
            WhenTrue(kClientReady + " && document.getElementById('sync-state').textContent === " +
                     "'Saved to your account'"));
        CO_ASSERT_OK(saved);
        const std::string origin = "http://" + harness_.Address();
        auto client = co_await page->Navigate(origin + "/index.html?channels=streamer");
        CO_ASSERT_OK(client);
        // Signed in with the consent, the channel's pane offers the private views.
        auto offered = co_await page->Evaluate(
            WhenTrue(kClientReady + " && document.querySelector('.pane[data-channel=streamer]" +
                     " button[title=\"Private moderation views\"]') !== null"));
        CO_ASSERT_OK(offered);

        auto queue = co_await page->Navigate(origin + "/automod.html?channel=streamer");
        CO_ASSERT_OK(queue);
        auto old = co_await scene.eventsub.Next(scope);
        CO_ASSERT(old);
        auto live = co_await page->Evaluate(
            WhenTrue("document.documentElement.dataset.viewState === 'live' &&"
                     " document.getElementById('view-detail').textContent"));
        CO_ASSERT_OK(live);
        EXPECT_EQ(*live,
                  "Live private AutoMod (100 rows / 15 minutes); earlier private events are "
                  "unavailable");

        // Frames are built before the awaits that send them: GCC 12 frees some temporaries of a
        // co_await's full expression twice.
        std::string subscription;
        for (const auto& created : scene.api.Subscriptions()) {
          if (created.type == "automod.message.hold") subscription = created.id;
        }
        const std::string first_hold = hold(subscription, "frame-1", "held-1", "first bad words");
        const std::string move = frames::Reconnect(old->ID(), scene.eventsub.Url("reconnect=abc"));
        const std::string second_hold = hold(subscription, "frame-2", "held-2", "second bad words");
        CO_ASSERT(co_await old->Send(first_hold));
        auto first = co_await page->Evaluate(WhenTrue(kRows + ".length === 1 && " + kRows));
        CO_ASSERT_OK(first);
        EXPECT_EQ(*first, json::parse(R"([["held-1", "chatter", "first bad words",
                                            "AutoMod: swearing", "Held"]])"));

        // Twitch moves the connection; a message held after the move joins the first.
        CO_ASSERT(co_await old->Send(move));
        auto fresh = co_await scene.eventsub.Next(scope);
        CO_ASSERT(fresh);
        EXPECT_EQ(fresh->Query(), "reconnect=abc");
        CO_ASSERT(co_await fresh->Send(second_hold));
        auto both = co_await page->Evaluate(
            WhenTrue(kRows + ".length === 2 && " + kRows + ".map((r) => r[0])"));
        CO_ASSERT_OK(both);
        EXPECT_EQ(*both, json::parse(R"(["held-1", "held-2"])"));
        EXPECT_TRUE(co_await old->WaitEnded(scope));

        auto allowed = co_await page->Evaluate(
            "document.querySelector('#view-body tr[data-id=\"held-1\"] button.allow').click();" +
            WhenTrue("document.getElementById('decision-outcome').dataset.state === 'confirmed' &&"
                     " !document.querySelector('#view-body tr[data-id=\"held-1\"]') &&"
                     " {outcome: document.getElementById('decision-outcome').textContent,"
                     "  rows: " +
                     kRows +
                     ".map((r) => r[0]),"
                     "  state: document.documentElement.dataset.viewState}"));
        CO_ASSERT_OK(allowed);
        EXPECT_EQ(*allowed, json::parse(R"({"outcome": "chatter: Allowed; Twitch confirmed",
                                            "rows": ["held-2"], "state": "live"})"));

        auto decisions = scene.api.HelixCalls("/moderation/automod/message", "POST");
        CO_ASSERT(decisions.size() == 1u);
        EXPECT_EQ(json::parse(decisions[0].body),
                  json::parse(R"({"action": "ALLOW", "msg_id": "held-1", "user_id": "1001"})"));
        EXPECT_EQ(scene.api.Subscriptions().size(), 2u);
        EXPECT_EQ(page->Problems(), std::vector<std::string>());
      });
}

}  // namespace
}  // namespace murlow::testing
