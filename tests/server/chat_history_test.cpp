// History replay against the fake recent-message service: what is replayed and how, and the
// answers that silently give no replay while the socket stays connected.
#include <gtest/gtest.h>

#include "server/chat_fixture.hpp"
#include "support/loop.hpp"

namespace murlow::server {
namespace {

using testing::Reply;
namespace twitch = testing::twitch;

// 500 history lines for channel a. In each block of 50, positions 7 to 10 hold another channel's
// line, a JOIN, a PING and a line with a non-numeric sent-time tag, and all four are left out of
// the replay. In indices 300 to 499 there are 16 such lines, so want holds 184 texts.
TEST(ChatHistoryTest, ReplaysTheLastLinesThatPassTheFilters) {
  RunChat({}, [](ChatFixture& f, const core::Scope&) -> Task<void> {
    std::vector<std::string> lines;
    std::vector<std::string> want;
    for (int i = 0; i < 500; ++i) {
      const std::string text = "h" + std::to_string(i);
      if (i % 50 == 7) {
        lines.push_back(twitch::Privmsg("z", "zed", text));  // another channel's line
      } else if (i % 50 == 8) {
        lines.push_back(twitch::Join("a", "viewer"));  // never replayed, even with membership
      } else if (i % 50 == 9) {
        lines.push_back(":tmi.twitch.tv PING");
      } else if (i % 50 == 10) {
        lines.push_back("@tmi-sent-ts=x :a!a@a PRIVMSG #a :" + text);
      } else {
        // The last line gets timestamp 0 and the others 1000 + i, which the check at 790 relies
        // on.
        lines.push_back(twitch::Privmsg("a", "ann", text, "id", i == 499 ? 0 : 1000 + i));
        if (i >= 300) want.push_back(text);
      }
    }
    f.history.SetHistory("a", lines);
    // membership=1 is set so the test shows that JOIN lines stay out of the history even when
    // membership is on.
    auto ws = co_await f.Open("channels=a&membership=1&historyLimit=200");
    CO_ASSERT(ws);
    // h499 is the last history line, so reading up to it covers the whole replay.
    auto events = co_await ReadUntil(*ws, Line("h499"));
    CO_ASSERT(events);
    std::vector<std::string> replayed;
    bool connected = false;
    for (const auto& e : *events) {
      connected = connected || e.IsStatus("connected");
      if (!e.replay) continue;
      // Replayed lines may only arrive after the connected status.
      EXPECT_TRUE(connected) << "replay before connected: " << e.raw;
      EXPECT_EQ(e.type, "message");
      replayed.push_back(e.text);
      // Kept as the service had it: no timestamp is made up for history.
      EXPECT_EQ(e.timestamp, e.text == "h499" ? 0 : 1000 + std::stoi(e.text.substr(1)));
    }
    EXPECT_EQ(replayed, want);
    const auto asked = f.history.Requests();
    // Exactly one request, carrying the channel and the historyLimit value.
    CO_ASSERT(asked.size() == 1);
    EXPECT_EQ(asked[0].channel, "a");
    EXPECT_EQ(asked[0].limit, "200");
  });
}

// Each reply makes the history fetch fail in a different way. The socket must still connect, take
// a live line and show no replayed event and no reconnecting status.
TEST(ChatHistoryTest, FailedHistoryGivesNoReplayAndKeepsTheSocket) {
  RunChat({}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    std::string huge;
    {
      std::vector<std::string> many(2200, twitch::Privmsg("a", "ann", std::string(900, 'x')));
      huge = testing::FakeRecentMessages::Body(many);
    }
    const std::string good =
        testing::FakeRecentMessages::Body({twitch::Privmsg("a", "ann", "old")});
    struct Case {
      std::string name;
      Reply reply;
    };
    std::vector<Case> cases = {
        {"404", Reply::Text(404, "no such channel\n")},
        {"500 with lines", Reply::Json(500, good)},
        {"connection dropped", Reply{.stall = Reply::Stall::kDrop}},
        {"over 2 MiB", Reply::Json(200, huge)},
        {"malformed JSON", Reply::Json(200, good.substr(0, good.size() - 3))},
        {"lines not texts", Reply::Json(200, "{\"messages\":[1,2]}")},
        {"not an object", Reply::Json(200, "[\"" + twitch::Privmsg("a", "ann", "old") + "\"]")},
        {"never answers", Reply{.stall = Reply::Stall::kBeforeHeaders}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      f.history.SetReply("a", c.reply);
      const std::size_t before = f.history.Requests().size();
      auto ws = co_await f.Open("channels=a");
      CO_ASSERT(ws);
      auto up = co_await f.twitch.Next(scope);
      CO_ASSERT(up);
      CO_ASSERT(co_await ReadUntil(*ws, Status("connected")));
      // Waits until the service has seen this socket's request, so the failure has already
      // happened before the live line is sent. If the scope expires first, the test fails instead
      // of hanging.
      while (f.history.Requests().size() == before) {
        CO_ASSERT(!scope.Done());
        co_await testing::Yield(1);
      }
      std::vector<std::string> live = {twitch::Privmsg("a", "ann", "live")};
      CO_ASSERT(co_await up->SendLines(live));
      auto events = co_await ReadUntil(*ws, Line("live"));
      CO_ASSERT(events);
      for (const auto& e : *events) {
        EXPECT_FALSE(e.replay) << e.raw;
        EXPECT_FALSE(e.IsStatus("reconnecting")) << e.raw;
      }
      (void)co_await ws->Close(net::CloseCode::kGoingAway);
      // Waits for the upstream connection to end, so the next case starts with a new one.
      CO_ASSERT(co_await up->WaitEnded(scope));
    }
  });
}

// An address with a space in the host cannot form a request. The socket reports connected and then
// reconnecting, unlike a failed fetch, which keeps it connected.
TEST(ChatHistoryTest, AnAddressThatFormsNoRequestEndsTheAttempt) {
  RunChat({.RecentURL = "http://bad host/"}, [](ChatFixture& f, const core::Scope&) -> Task<void> {
    auto ws = co_await f.Open("channels=a");
    CO_ASSERT(ws);
    auto events = co_await ReadUntil(*ws, Status("reconnecting"));
    CO_ASSERT(events);
    EXPECT_TRUE(std::any_of(events->begin(), events->end(),
                            [](const Event& e) { return e.IsStatus("connected"); }));
    // history=0 never asks.
    auto quiet = co_await f.Open("channels=b&history=0");
    CO_ASSERT(quiet);
    // With history=0, the same unusable address does not disturb the connection.
    CO_ASSERT(co_await ReadUntil(*quiet, Status("connected")));
  });
}

}  // namespace
}  // namespace murlow::server
