// A public chat socket against the fake Twitch chat: login, joins, what is forwarded, the
// upstream faults that only ever lead to "reconnecting" and the pauses between attempts, and
// what a leaving browser gives back.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <chrono>
#include <random>
#include <regex>

#include "server/chat_fixture.hpp"
#include "support/loop.hpp"
#include "support/route_call.hpp"

namespace murlow::server {
namespace {

using testing::FakeTwitchChat;
namespace twitch = testing::twitch;

// Whether the admission probe currently admits a view of `channels`.
Task<bool> admitted(const net::Handler& h, const core::Scope& scope, std::string channels) {
  // Any status other than 200 counts as refused, including 400 and 503, so callers poll this until
  // it turns true.
  testing::Call call{.method = "GET", .target = "/api/chat-admission?channels=" + channels};
  const testing::Answer a = co_await testing::Serve(h, scope, std::move(call));
  co_return a.status == 200;
}

// The upstream login is expected in a fixed order: a capability request that includes membership
// because membership=1, an anonymous PASS and NICK, then one JOIN per requested channel, lowered
// and in request order.
TEST(ChatRelayTest, LogsInJoinsAndForwardsTheRequestedChannels) {
  RunChat({}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    auto ws = co_await f.Open("channels=a,B&membership=1&history=0");
    CO_ASSERT(ws);
    // The browser hears connecting before any upstream line is checked.
    auto first = co_await ReadEvent(*ws);
    CO_ASSERT(first);
    EXPECT_EQ(first->raw, "{\"type\":\"status\",\"state\":\"connecting\"}\n");

    auto up = co_await f.twitch.Next(scope);
    CO_ASSERT(up);
    // Waiting for the last JOIN makes sure all five login lines have arrived before Received is
    // checked.
    auto joinedB = co_await up->WaitFor(scope, "JOIN #b");
    CO_ASSERT(joinedB);
    const auto& sent = up->Received();
    CO_ASSERT(sent.size() == 5);
    EXPECT_EQ(sent[0], "CAP REQ :twitch.tv/tags twitch.tv/commands twitch.tv/membership");
    EXPECT_EQ(sent[1], "PASS justinfan");
    // The nick is justinfan followed by one to five digits, so it need not be the same on every
    // connection.
    EXPECT_TRUE(std::regex_match(sent[2], std::regex("NICK justinfan[0-9]{1,5}"))) << sent[2];
    EXPECT_EQ(sent[3], "JOIN #a");
    EXPECT_EQ(sent[4], "JOIN #b");
    // ReadUntil yields every event up to and including the first match.
    auto connected = co_await ReadUntil(*ws, Status("connected"));
    CO_ASSERT(connected);

    // Several lines per message, shown and hidden ones, channels asked for and not.
    std::vector<std::string> lines = {
        twitch::Privmsg("a", "ann", "hello a", "id-1", 1700000000123),
        twitch::Privmsg("c", "cat", "not asked for"),
        ":tmi.twitch.tv GLOBALUSERSTATE",
        "@badges=;color= :tmi.twitch.tv USERSTATE #b",
        twitch::Privmsg("b", "bob", "no timestamp", "id-2", 0),
        twitch::Usernotice("a", "ann", "resub", "six months"),
        twitch::Clearchat("a", "troll"),
        twitch::Clearmsg("b", "bob", "id-2"),
        twitch::Notice("a", "slow_on", "This room is now in slow mode."),
        twitch::Join("a", "viewer"),
        twitch::Part("b", "viewer"),
        ":tmi.twitch.tv 421 justinfan1 WHO :Unknown command",
        twitch::Privmsg("a", "ann", "end"),
    };
    // The batch mixes lines to drop with lines to forward. Channel c was not requested, and
    // GLOBALUSERSTATE and the 421 numeric are not display commands. JOIN and PART pass because
    // membership was asked for.
    CO_ASSERT(co_await up->SendLines(lines));
    auto got = co_await ReadUntil(*ws, Line("end"));
    CO_ASSERT(got);
    std::vector<std::string> seen;
    for (const auto& e : *got) {
      // Status events and ROOMSTATE are skipped, along with the fake's echoes of our own joins,
      // which are recognised by the justinfan login.
      if (e.type != "message" || e.command == "ROOMSTATE" ||
          (e.command == "JOIN" && e.login.starts_with("justinfan"))) {
        continue;  // the fake's answers to our own JOINs
      }
      // Fields are joined by single spaces, so empty ones show as doubled spaces. USERSTATE has no
      // login or text, and CLEARCHAT and CLEARMSG carry their target in text with an empty login.
      seen.push_back(e.command + " " + e.channel + " " + e.login + " " + e.text);
      EXPECT_FALSE(e.replay);
      if (e.text == "hello a") {
        EXPECT_EQ(e.timestamp, 1700000000123);
        EXPECT_EQ(e.id, "id-1");
        EXPECT_EQ(e.message.at("tags").at("display-name"), "ann");
      }
      // The line built with timestamp 0 is expected to take the server clock's time, here the fake
      // wall clock.
      if (e.text == "no timestamp") {
        EXPECT_EQ(e.timestamp, f.wall.clock().NowMillis());
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "PRIVMSG a ann hello a",
                        "USERSTATE b  ",
                        "PRIVMSG b bob no timestamp",
                        "USERNOTICE a ann six months",
                        "CLEARCHAT a  troll",
                        "CLEARMSG b  deleted text",
                        "NOTICE a  This room is now in slow mode.",
                        "JOIN a viewer ",
                        "PART b viewer ",
                        "PRIVMSG a ann end",
                    }));

    // PING is answered with the same text.
    CO_ASSERT(co_await up->Send("PING :tmi.twitch.tv\r\n"));
    // The PONG repeats the PING's trailing text.
    auto pong = co_await up->WaitFor(scope, "PONG");
    CO_ASSERT(pong);
    EXPECT_EQ(*pong, "PONG :tmi.twitch.tv");
  });
}

// Without membership=1, the capability request omits membership and JOIN and PART lines are not
// forwarded. history=0 means the history source is never asked.
TEST(ChatRelayTest, WithoutMembershipJoinAndPartStayHidden) {
  RunChat({}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    auto ws = co_await f.Open("channels=a&history=0");
    CO_ASSERT(ws);
    auto up = co_await f.twitch.Next(scope);
    CO_ASSERT(up);
    auto cap = co_await up->WaitFor(scope, "CAP REQ");
    CO_ASSERT(cap);
    EXPECT_EQ(*cap, "CAP REQ :twitch.tv/tags twitch.tv/commands");
    CO_ASSERT(co_await ReadUntil(*ws, Status("connected")));
    std::vector<std::string> lines = {twitch::Join("a", "viewer"), twitch::Part("a", "viewer"),
                                      twitch::Privmsg("a", "ann", "end")};
    CO_ASSERT(co_await up->SendLines(lines));
    auto got = co_await ReadUntil(*ws, Line("end"));
    CO_ASSERT(got);
    for (const auto& e : *got) {
      EXPECT_NE(e.command, "JOIN") << e.raw;
      EXPECT_NE(e.command, "PART") << e.raw;
    }
    EXPECT_TRUE(f.history.Requests().empty());
  });
}

TEST(ChatRelayTest, UpstreamFaultsOnlyReconnectWithGrowingPauses) {
  RunChat({}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    auto ws = co_await f.Open("channels=a&history=0");
    CO_ASSERT(ws);
    auto up = co_await f.twitch.Next(scope);
    CO_ASSERT(up);
    CO_ASSERT(co_await ReadUntil(*ws, Status("connected")));

    // Lines that do not parse are skipped; the attempt goes on.
    std::string skipped = std::string("PRIVMSG #a :nul\0inside", 22) + "\r\n" +
                          "@tmi-sent-ts=soon :x!x@x PRIVMSG #a :bad time\r\n" +
                          "PRIVMSG #a :lone\rcr\r\n" + "@tags-only\r\n:prefix-only\r\n\r\n" +
                          "\x01\x02 garbage \u00fcn\u00efcode ::: @@\r\n" +
                          twitch::Privmsg("a", "ann", "still here");
    // The batch holds a line with an embedded NUL, built with an explicit length of 22 so the
    // std::string keeps the bytes after it. It also holds a non-numeric tmi-sent-ts, a lone CR,
    // tag-only, prefix-only and empty lines, and control bytes. None of them yields a PRIVMSG, and
    // the connection is kept.
    CO_ASSERT(co_await up->Send(skipped));
    auto kept = co_await ReadUntil(*ws, Line("still here"));
    CO_ASSERT(kept);
    // Only the final valid line may show up as a PRIVMSG.
    for (const auto& e : *kept) {
      if (e.command == "PRIVMSG") {
        EXPECT_EQ(e.text, "still here");
      }
    }

    // A flood of lines in many messages arrives whole and in order.
    for (int i = 0; i < 50; ++i) {
      std::vector<std::string> batch;
      for (int j = 0; j < 40; ++j)
        batch.push_back(twitch::Privmsg("a", "ann", std::to_string(i * 40 + j)));
      CO_ASSERT(co_await up->SendLines(batch));
    }
    auto flood = co_await ReadUntil(*ws, Line("1999"));
    CO_ASSERT(flood);
    int next = 0;
    for (const auto& e : *flood) {
      if (e.command == "PRIVMSG") {
        EXPECT_EQ(e.text, std::to_string(next++));
      }
    }
    EXPECT_EQ(next, 2000);

    // Each way an upstream can end, one after another: the browser sees "reconnecting" with
    // its detail, then a fresh attempt.
    using Fault = std::function<Task<void>(FakeTwitchChat::Session&)>;
    // Seven endings are tried in turn. The oversized one sends a text of 1 MiB plus one byte, and
    // the null entry marks the refused login, which the loop below handles.
    std::vector<std::pair<std::string, Fault>> faults = {
        {"RECONNECT",
         [](FakeTwitchChat::Session& s) -> Task<void> {
           (void)co_await s.Send(":tmi.twitch.tv RECONNECT\r\n");
         }},
        {"close", [](FakeTwitchChat::Session& s) -> Task<void> { co_await s.CloseNormally(); }},
        {"drop",
         [](FakeTwitchChat::Session& s) -> Task<void> {
           s.Drop();
           co_return;
         }},
        {"oversized",
         [](FakeTwitchChat::Session& s) -> Task<void> {
           (void)co_await s.Send(twitch::Privmsg("a", "ann", std::string((1 << 20) + 1, 'x')));
         }},
        {"login refused", nullptr},
        {"close again",
         [](FakeTwitchChat::Session& s) -> Task<void> { co_await s.CloseNormally(); }},
        {"RECONNECT again",
         [](FakeTwitchChat::Session& s) -> Task<void> {
           (void)co_await s.Send(":tmi.twitch.tv RECONNECT\r\n");
         }},
    };
    for (const auto& [name, fault] : faults) {
      SCOPED_TRACE(name);
      if (fault) {
        co_await fault(*up);
      } else {
        // The fake will refuse the next login, and dropping the current upstream forces that next
        // attempt.
        f.twitch.RefuseLogins(1);
        up->Drop();
      }
      // Every ending gives the same reconnecting detail, followed by a fresh connecting status.
      auto ended = co_await ReadUntil(*ws, Status("reconnecting"));
      CO_ASSERT(ended);
      EXPECT_EQ(ended->back().raw,
                "{\"type\":\"status\",\"state\":\"reconnecting\",\"detail\":\"Twitch connection "
                "interrupted; retrying\"}\n");
      auto again = co_await ReadEvent(*ws);
      CO_ASSERT(again);
      EXPECT_EQ(again->raw, "{\"type\":\"status\",\"state\":\"connecting\"}\n");
      up = co_await f.twitch.Next(scope);
      CO_ASSERT(up);
      if (!fault) {
        // Refused: NOTICE to "*" and a close; the next attempt logs in normally.
        CO_ASSERT(co_await up->WaitEnded(scope));
        EXPECT_EQ(up->Received().size(), 3u);  // no JOIN after the refusal
        CO_ASSERT(co_await ReadUntil(*ws, Status("reconnecting")));
        CO_ASSERT(co_await ReadUntil(*ws, Status("connecting")));
        up = co_await f.twitch.Next(scope);
        CO_ASSERT(up);
      }
      // Each round ends only after a full login and join, so the next fault hits a working
      // connection.
      CO_ASSERT(co_await up->WaitFor(scope, "NICK justinfan"));
      CO_ASSERT(co_await up->WaitFor(scope, "JOIN #a"));
      CO_ASSERT(co_await ReadUntil(*ws, Status("connected")));
    }
    // The pauses double to 30 seconds and are never reset by a good attempt.
    using std::chrono::seconds;
    // There are eight pauses for eight ended attempts, because the refused login adds one to the
    // seven faults. Doubling from 1 gives 1, 2, 4, 8 and 16; the next value, 32, is capped at 30.
    // The successful joins in between do not reset the pause.
    EXPECT_EQ(f.time.sleeps, (std::vector<chatlimits::Duration>{
                                 seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                 seconds(30), seconds(30), seconds(30)}));
  });
}

// With room for 2 joins, each round opens a and b, so round 1 can open only if round 0 gave its
// slots back.
TEST(ChatRelayTest, LeavingReleasesLeaseSlotAndUpstream) {
  RunChat({.Subscriptions = 2}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto ws = co_await f.Open("channels=a,b&history=0");
      CO_ASSERT(ws);
      auto up = co_await f.twitch.Next(scope);
      CO_ASSERT(up);
      CO_ASSERT(co_await ReadUntil(*ws, Status("connected")));
      // Round 0 closes from the browser side. Round 1 sends a data message, which the server
      // answers by closing with 1008.
      if (round == 0) {
        (void)co_await ws->Close(net::CloseCode::kGoingAway);
      } else {
        // A data message from the browser breaks the rule: closed with 1008.
        CO_ASSERT(co_await ws->Write("hello?"));
        // The predicate never matches, so the read runs until the server's close and is expected
        // to fail.
        auto rest = co_await ReadUntil(*ws, [](const Event&) { return false; });
        CO_ASSERT(!rest);
        CO_ASSERT(ws->PeerClose());
        EXPECT_EQ(ws->PeerClose()->code, 1008);
      }
      // Either way, the upstream connection must end.
      CO_ASSERT(co_await up->WaitEnded(scope));
      // Both joins and the slot come back (the release follows the upstream's end within a
      // few turns of the loop).
      while (!co_await admitted(f.handler, scope, "x,y")) {
        CO_ASSERT(!scope.Done());
        co_await testing::Yield(1);
      }
    }
  });
}

// 24 workspace channels let all 21 names through. Joining them needs one 10-second wait, which is
// reported once as a connecting detail before connected; after that the last channel, c20, is
// joined.
TEST(ChatRelayTest, JoinPacingTellsTheBrowser) {
  RunChat({.WorkspaceChannels = 24}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    std::string channels;
    // Builds c0,c1,...,c20 with no leading comma.
    for (int i = 0; i < 21; ++i) channels += (i ? ",c" : "c") + std::to_string(i);
    auto ws = co_await f.Open("channels=" + channels + "&history=0");
    CO_ASSERT(ws);
    auto up = co_await f.twitch.Next(scope);
    CO_ASSERT(up);
    auto events = co_await ReadUntil(*ws, Status("connected"));
    CO_ASSERT(events);
    std::vector<std::string> waits;
    for (const auto& e : *events) {
      if (!e.detail.empty()) waits.push_back(e.state + ": " + e.detail);
    }
    EXPECT_EQ(waits, std::vector<std::string>{
                         "connecting: Waiting for channel join capacity; retrying in 10 seconds"});
    CO_ASSERT(co_await up->WaitFor(scope, "JOIN #c20"));
    EXPECT_EQ(f.time.sleeps, std::vector<chatlimits::Duration>{10s});
  });
}

// Each socket logs in on its own upstream. The first 20 report no wait, the 21st gets the login
// capacity detail, and the fake time records exactly one 10-second pause.
TEST(ChatRelayTest, LoginsArePacedAcrossSockets) {
  RunChat({}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    // Twenty logins within the window go at once; the 21st socket is told it waits.
    std::vector<net::WebSocket> open;
    for (int i = 0; i < 21; ++i) {
      auto ws = co_await f.Open("channels=c" + std::to_string(i) + "&history=0");
      CO_ASSERT(ws);
      auto up = co_await f.twitch.Next(scope);
      CO_ASSERT(up);
      auto events = co_await ReadUntil(*ws, Status("connected"));
      CO_ASSERT(events);
      std::vector<std::string> details;
      for (const auto& e : *events) {
        if (!e.detail.empty()) details.push_back(e.detail);
      }
      if (i < 20) {
        EXPECT_TRUE(details.empty()) << i;
      } else {
        EXPECT_EQ(details, std::vector<std::string>{
                               "Waiting for IRC login capacity; retrying in 10 seconds"});
      }
      // The sockets stay open so their upstreams are not closed during the loop.
      open.push_back(std::move(*ws));
    }
    EXPECT_EQ(f.time.sleeps, std::vector<chatlimits::Duration>{10s});
  });
}

// Sends big chat lines until the connection gives out; their text does not deflate away.
Task<void> flood(std::shared_ptr<FakeTwitchChat::Session> up) {
  // A fixed seed keeps the run repeatable.
  std::mt19937 bits(7);
  std::string text(512 * 1024, 'x');
  // Each byte is drawn from the 94 printable characters from ! to ~, so compression cannot shrink
  // the text away.
  for (char& c : text) c = static_cast<char>('!' + bits() % 94);
  const std::string line = twitch::Privmsg("a", "ann", text) + "\r\n";
  // Loops until a send fails, which ends the task once this upstream is gone.
  while (co_await up->Send(line)) {
  }
}

// With one join slot, the socket is never read. The test expects its upstream to end and the probe
// for b to be admitted only once that slot is back.
TEST(ChatRelayTest, ABrowserThatStopsReadingIsLetGo) {
  RunChat({.Subscriptions = 1}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    // Never read: once the socket buffers are full, a write misses its 5 seconds.
    auto ws = co_await f.Open("channels=a&history=0");
    CO_ASSERT(ws);
    auto up = co_await f.twitch.Next(scope);
    CO_ASSERT(up);
    CO_ASSERT(co_await up->WaitFor(scope, "JOIN #a"));
    // Detached, so the flood runs on while the test waits for the upstream to end.
    asio::co_spawn(scope.GetExecutor(), flood(up), asio::detached);
    CO_ASSERT(co_await up->WaitEnded(scope));
    while (!co_await admitted(f.handler, scope, "b")) {
      CO_ASSERT(!scope.Done());
      co_await testing::Yield(1);
    }
    // No second attempt: the socket itself was given up.
    EXPECT_EQ(f.twitch.Connections(), 1u);
  });
}

}  // namespace
}  // namespace murlow::server
