// The public chat's inputs and refusals: read options, channel lists, the shown commands, the
// event form, and every answer given before a socket is upgraded.
#include <gtest/gtest.h>

#include <filesystem>

#include "irc/message.hpp"
#include "server/chat.hpp"
#include "server/chat_fixture.hpp"
#include "support/loop.hpp"
#include "support/route_call.hpp"

namespace murlow::server {
namespace {

// Each row gives a query and either the expected error text or the expected options; an empty
// error marks a row that must parse. The empty query shows the defaults: membership off and a
// history limit of 200.
TEST(ReadOptionsTest, AcceptsAndRefusesExactly) {
  struct Case {
    std::string query;
    bool membership;
    int limit;
    std::string error;
  };
  // The rows fix precedence and duplicates. history=0 yields a limit of 0 even when
  // historyLimit=50 is given. A repeated membership key is refused like a bad value. A repeated
  // historyLimit gets its own text, not the range text that 0, 801 and abc share.
  std::vector<Case> cases = {
      {"", false, 200, ""},
      {"membership=1&history=1&historyLimit=800", true, 800, ""},
      {"membership=0&historyLimit=1", false, 1, ""},
      {"history=0&historyLimit=50", false, 0, ""},
      {"membership=1&membership=1", false, 0, "invalid membership read option"},
      {"membership=true", false, 0, "invalid membership read option"},
      {"history=", false, 0, "invalid history read option"},
      {"historyLimit=0", false, 0, "history limit must be 1–800"},
      {"historyLimit=801", false, 0, "history limit must be 1–800"},
      {"historyLimit=abc", false, 0, "history limit must be 1–800"},
      {"historyLimit=5&historyLimit=6", false, 0, "invalid history limit"},
  };
  for (const auto& c : cases) {
    auto got = parseReadOptions(net::QueryValues::Parse(c.query));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().Text(), c.error) << c.query;
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so got.error() is read
    // only when got holds an error.
    ASSERT_TRUE(got) << c.query << ": " << got.error().Text();
    EXPECT_EQ(got->membership, c.membership) << c.query;
    EXPECT_EQ(got->historyLimit, c.limit) << c.query;
  }
}

// An empty list yields the default channel. Otherwise names are lowered and trimmed, and repeats
// are dropped, keeping the order in which names first appear.
TEST(WorkspaceChannelsTest, DefaultChannelAndLimit) {
  EXPECT_EQ(*workspaceChannels("", 12), std::vector<std::string>{std::string(kDefaultChannel)});
  // Traced: B becomes b, "a " becomes a, and the second b repeats the first, giving b then a.
  EXPECT_EQ(*workspaceChannels("B,a ,b", 3), (std::vector<std::string>{"b", "a"}));
  // Four names against a limit of 3 are refused, and the refusal text carries the limit passed in.
  EXPECT_EQ(workspaceChannels("a,b,c,d", 3).error().Text(), "choose at most 3 workspace channels");
  // An empty entry between two commas is refused as a bad name rather than skipped.
  EXPECT_EQ(workspaceChannels("a,,b", 3).error().Text(), "invalid channel name");
}

// The check is case-sensitive, so lowercase privmsg is refused. Numeric replies and the
// capability, keepalive and membership commands all fall outside the shown set.
TEST(DisplayCommandTest, ShowsChatCommandsOnly) {
  for (auto c :
       {"NOTICE", "PRIVMSG", "CLEARMSG", "CLEARCHAT", "ROOMSTATE", "USERSTATE", "USERNOTICE"}) {
    EXPECT_TRUE(displayCommand(c)) << c;
  }
  for (auto c : {"JOIN", "PART", "PING", "001", "GLOBALUSERSTATE", "CAP", "privmsg", "353"}) {
    EXPECT_FALSE(displayCommand(c)) << c;
  }
}

// Each event is one JSON object ending in a newline. A status without detail has no detail member
// at all.
TEST(EncodeEventTest, OmitsEmptyMembers) {
  EXPECT_EQ(EncodeEvent(statusEvent("connecting")),
            "{\"type\":\"status\",\"state\":\"connecting\"}\n");
  EXPECT_EQ(EncodeEvent(statusEvent("reconnecting", "Twitch connection interrupted; retrying")),
            "{\"type\":\"status\",\"state\":\"reconnecting\","
            "\"detail\":\"Twitch connection interrupted; retrying\"}\n");
  // From this line the event takes id x, login a from the prefix, channel c without its hash, and
  // timestamp 5 from tmi-sent-ts. The tags object repeats every tag as a string.
  auto m = irc::Parse("@id=x;tmi-sent-ts=5 :a!a@a PRIVMSG #c :<hi>");
  ASSERT_TRUE(m);
  const std::string message =
      "\"message\":{\"id\":\"x\",\"command\":\"PRIVMSG\",\"channel\":\"c\",\"login\":\"a\","
      "\"text\":\"\\u003chi\\u003e\",\"timestamp\":5,\"tags\":{\"id\":\"x\",\"tmi-sent-ts\":"
      "\"5\"}}";
  // Message points into m, so the parsed message must stay alive until EncodeEvent returns.
  EXPECT_EQ(EncodeEvent({.Type = "message", .Message = &*m}),
            "{\"type\":\"message\"," + message + "}\n");
  // The replay member appears only when Replay is set, and it comes after the message member.
  EXPECT_EQ(EncodeEvent({.Type = "message", .Message = &*m, .Replay = true}),
            "{\"type\":\"message\"," + message + ",\"replay\":true}\n");
}

// One request through the fixture's handler, without a socket.
Task<testing::Answer> serveOnce(ChatFixture& f, const core::Scope& scope, std::string target) {
  // A plain GET with only method and target set, so status, headers and body can be checked
  // directly.
  testing::Call call{.method = "GET", .target = std::move(target)};
  co_return co_await testing::Serve(f.handler, scope, std::move(call));
}

// Every case must be refused with 400 and a plain-text body equal to the parser's text plus a
// newline. The default setup allows 12 workspace channels, so thirteen names are too many. In
// b%20c the decoded inner space makes the name invalid, unlike the edge spaces that are trimmed.
TEST(ChatRefusalTest, BadInputIsRefusedBeforeTheUpgrade) {
  RunChat({}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    struct Case {
      std::string query, message;
    } cases[] = {
        {"channels=a,b,c,d,e,f,g,h,i,j,k,l,m", "choose at most 12 workspace channels"},
        {"channels=a,b%20c", "invalid channel name"},
        {"channels=a&membership=yes", "invalid membership read option"},
        {"channels=a&history=2", "invalid history read option"},
        {"channels=a&historyLimit=0", "history limit must be 1–800"},
        {"channels=a&historyLimit=1&historyLimit=2", "invalid history limit"},
    };
    for (const auto& c : cases) {
      testing::Answer a = co_await serveOnce(f, scope, "/api/chat?" + c.query);
      EXPECT_EQ(a.status, 400) << c.query;
      EXPECT_EQ(a.body, c.message + "\n") << c.query;
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      // Through a real upgrade attempt too: refused with the same status.
      auto ws = co_await f.Open(c.query);
      CO_ASSERT(!ws);
      EXPECT_NE(ws.error().Text().find("status 400"), std::string::npos) << ws.error().Text();
    }
    // No case reached the upstream: every refusal comes before any connection to the fake chat
    // server.
    EXPECT_EQ(f.twitch.Connections(), 0u);
  });
}

// With room for 3 joined channels, the probe answers in JSON with allowed, detail and retryAfter,
// while the chat route answers in plain text. Both send Retry-After 5 when refusing for capacity
// or shutdown, and none when admitting.
TEST(ChatRefusalTest, CapacityAndShutdownRefusals) {
  RunChat({.Subscriptions = 3}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    const std::string allowed =
        "{\"allowed\":true,\"detail\":\"Capacity available\",\"retryAfter\":0}\n";
    testing::Answer probe = co_await serveOnce(f, scope, "/api/chat-admission?channels=a,b");
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body, allowed);
    EXPECT_EQ(probe.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(probe.header.Get("Cache-Control"), "no-store");
    EXPECT_FALSE(probe.header.Has("Retry-After"));

    // Two of three joins held: two more do not fit, one does.
    auto ws = co_await f.Open("channels=a,b");
    CO_ASSERT(ws);
    testing::Answer over = co_await serveOnce(f, scope, "/api/chat?channels=c,d");
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body, "chat subscription capacity reached; close another chat view and retry\n");
    EXPECT_EQ(over.header.Get("Retry-After"), "5");
    testing::Answer full = co_await serveOnce(f, scope, "/api/chat-admission?channels=c,d");
    EXPECT_EQ(full.status, 429);
    EXPECT_EQ(full.body,
              "{\"allowed\":false,\"detail\":\"Chat capacity reached; close another view and "
              "retry\",\"retryAfter\":5}\n");
    EXPECT_EQ(full.header.Get("Retry-After"), "5");
    EXPECT_EQ((co_await serveOnce(f, scope, "/api/chat-admission?channels=c")).body, allowed);

    // Uppercase alone would be lowered, but the hyphen makes the name invalid. The probe reports
    // that in JSON with 400 and retryAfter 0.
    testing::Answer bad = co_await serveOnce(f, scope, "/api/chat-admission?channels=A-B");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body,
              "{\"allowed\":false,\"detail\":\"invalid channel name\",\"retryAfter\":0}\n");

    (void)co_await f.server->Close(scope);
    // The open socket was closed by Close.
    auto after = co_await ReadUntil(*ws, [](const Event&) { return false; });
    // The read predicate never matches, so ReadUntil returns only once the socket ends, and it
    // reports that end as failure.
    EXPECT_FALSE(after);
    // After Close both routes answer 503: the chat route in plain text and the probe in JSON with
    // retryAfter 5.
    testing::Answer closed = co_await serveOnce(f, scope, "/api/chat?channels=a");
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(closed.body, "service shutting down\n");
    testing::Answer closedProbe = co_await serveOnce(f, scope, "/api/chat-admission?channels=a");
    EXPECT_EQ(closedProbe.status, 503);
    EXPECT_EQ(closedProbe.body,
              "{\"allowed\":false,\"detail\":\"Service shutting down\",\"retryAfter\":5}\n");
    EXPECT_EQ(closedProbe.header.Get("Retry-After"), "5");
  });
}

// Each socket asks for a different channel with history off. The 33rd is refused with 503 and its
// own capacity text, while the probe reports the same state as 429.
TEST(ChatRefusalTest, TheThirtyThirdSocketIsRefused) {
  RunChat({}, [](ChatFixture& f, const core::Scope& scope) -> Task<void> {
    std::vector<net::WebSocket> open;
    for (int i = 0; i < 32; ++i) {
      auto ws = co_await f.Open("channels=c" + std::to_string(i) + "&history=0");
      CO_ASSERT(ws);
      // Keeping every socket in open holds its slot until the test body ends.
      open.push_back(std::move(*ws));
    }
    testing::Answer a = co_await serveOnce(f, scope, "/api/chat?channels=late");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "chat capacity reached; close another view and retry\n");
    EXPECT_EQ(a.header.Get("Retry-After"), "5");
    testing::Answer probe = co_await serveOnce(f, scope, "/api/chat-admission?channels=late");
    EXPECT_EQ(probe.status, 429);
  });
}

}  // namespace
}  // namespace murlow::server
