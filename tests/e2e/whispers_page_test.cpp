// The whispers panel of the bundled client in headless Chromium against the built binary: a
// signed-in user's panel connects, shows a whisper from the fake EventSub, and shows a whisper
// that Twitch sends on both connections of a reconnect hand-off once.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/client_harness.hpp"
#include "support/eventsub_scene.hpp"
#include "support/page_wait.hpp"

namespace murlow::testing {
namespace {

namespace json = boost::json;
namespace frames = eventsub_frames;
using namespace std::chrono_literals;

const std::string kConnected =
    "document.querySelector('.whispers-state')?.dataset.state === 'connected'";
// The panel's whispers as "from: text", oldest first.
const std::string kShown =
    "[...document.querySelectorAll('.whispers-line')].map((l) =>"
    " l.querySelector('b').textContent + ': ' + l.lastChild.textContent)";

using WhispersPage = EventSubPageTest;

TEST_F(WhispersPage, PanelShowsEachWhisperOnceThroughAHandOff) {
  Run([&](EventSubScene& scene) { scene.api.SetAuthorizer({.id = "1001", .login = "viewer"}); },
      [&](const core::Scope& scope, EventSubScene& scene) -> Task<void> {
        auto page = co_await harness_.Open(scope, "/index.html", true);
        CO_ASSERT_OK(page);
        auto login = co_await harness_.SignIn(*page);
        CO_ASSERT_OK(login);
        auto old = co_await scene.eventsub.Next(scope);
        CO_ASSERT(old);
        auto connected = co_await page->Evaluate(WhenTrue(kConnected));
        CO_ASSERT_OK(connected);

        // Frames are built before the awaits that send them: GCC 12 frees a temporary aggregate
        // of a co_await's full expression twice.
        const std::string before = frames::Notification({.whisper_id = "w-1", .text = "before"});
        const std::string around_old =
            frames::Notification({.message_id = "m-1", .whisper_id = "w-2", .text = "around"});
        const std::string around_new =
            frames::Notification({.message_id = "m-2", .whisper_id = "w-2", .text = "around"});
        const std::string after_move = frames::Notification({.whisper_id = "w-3", .text = "after"});
        const std::string move = frames::Reconnect(old->ID(), scene.eventsub.Url("reconnect=abc"));

        CO_ASSERT(co_await old->Send(before));
        auto first = co_await page->Evaluate(WhenTrue(kShown + ".length === 1 && " + kShown));
        CO_ASSERT_OK(first);
        EXPECT_EQ(*first, json::parse(R"(["Sender: before"])"));

        // The old connection carries the whisper while the server dials the new one, which
        // closes the old connection once it is welcomed.
        CO_ASSERT(co_await old->Send(move));
        CO_ASSERT(co_await old->Send(around_old));
        auto fresh = co_await scene.eventsub.Next(scope);
        CO_ASSERT(fresh);
        CO_ASSERT(co_await fresh->Send(around_new));
        CO_ASSERT(co_await fresh->Send(after_move));
        auto after = co_await page->Evaluate(WhenTrue(kShown + ".includes('Sender: after')"));
        CO_ASSERT_OK(after);
        EXPECT_TRUE(co_await old->WaitEnded(scope));
        auto shown = co_await page->Evaluate(
            "({lines: " + kShown +
            ", unread: document.querySelector('.whispers-unread').textContent," +
            " state: document.querySelector('.whispers-state').dataset.state})");
        CO_ASSERT_OK(shown);
        EXPECT_EQ(*shown,
                  json::parse(R"({"lines": ["Sender: before", "Sender: around", "Sender: after"],
                                          "unread": " 3", "state": "connected"})"));
        EXPECT_EQ(scene.api.HelixCalls("/eventsub/subscriptions", "POST").size(), 1u);
        EXPECT_EQ(page->Problems(), std::vector<std::string>());
      });
}

}  // namespace
}  // namespace murlow::testing
