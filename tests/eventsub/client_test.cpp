/*
 * Tests the EventSub client against a fake server: Dial checks the first frame under two rule sets
 * (WhisperRules and PrivateRules), AllowedURL checks reconnect addresses, and Reader hands each
 * message to a callback until a failure, silence or a refusing callback ends it. Each Dial is
 * paired with its server side through the fake's Next, so the test can send frames and watch the
 * connection end. SubscriptionBody and VerifySubscription are checked as pure functions on the
 * JSON sent to and returned by the subscription endpoint.
 */
#include "eventsub/client.hpp"

#include <gtest/gtest.h>

#include "support/eventsub_link.hpp"
#include "support/fake_eventsub.hpp"
#include "support/loop.hpp"
#include "support/script_server.hpp"

namespace murlow::eventsub {
namespace {

using namespace std::chrono_literals;
using testing::FakeEventSub;
using testing::RunLoop;
namespace frames = testing::eventsub_frames;

TEST(EventSubDialTest, WelcomeChecksFollowEachRuleSet) {
  // 128 bytes is the longest session ID the private rules accept; longID is one byte over.
  const std::string longID(129, 's');
  const std::string maxID(128, 's');
  const struct {
    const char* name;
    std::string first;
    // Reading the table: whisper rules accept keepalive 0 or null and use 10 seconds, refuse 1, 5,
    // 601 and -1, and accept 10 to 600 as given; private rules accept 1 to 120 only, refuse a null
    // keepalive, and refuse a session ID longer than 128 bytes.
    const char* whisper;  // the error, or "" for a connection; then the private rules
    std::int64_t whisperKeepalive;
    const char* privately;
  } cases[] = {
      {"keepalive 0", frames::Welcome("s", 0), "", 10, "invalid private EventSub welcome"},
      {"keepalive null", frames::Welcome("s", std::nullopt), "", 10,
       "invalid private EventSub welcome"},
      {"keepalive 1", frames::Welcome("s", 1), "invalid EventSub keepalive", 0, ""},
      {"keepalive 5", frames::Welcome("s", 5), "invalid EventSub keepalive", 0, ""},
      {"keepalive 10", frames::Welcome("s", 10), "", 10, ""},
      {"keepalive 120", frames::Welcome("s", 120), "", 120, ""},
      {"keepalive 121", frames::Welcome("s", 121), "", 121, "invalid private EventSub welcome"},
      {"keepalive 600", frames::Welcome("s", 600), "", 600, "invalid private EventSub welcome"},
      {"keepalive 601", frames::Welcome("s", 601), "invalid EventSub keepalive", 0,
       "invalid private EventSub welcome"},
      {"keepalive -1", frames::Welcome("s", -1), "invalid EventSub keepalive", 0,
       "invalid private EventSub welcome"},
      {"empty session", frames::Welcome("", 10), "invalid EventSub welcome", 0,
       "invalid private EventSub welcome"},
      {"128-byte session", frames::Welcome(maxID, 10), "", 10, ""},
      {"129-byte session", frames::Welcome(longID, 10), "", 10, "invalid private EventSub welcome"},
      {"keepalive frame first", frames::Keepalive(), "invalid EventSub welcome", 0,
       "invalid private EventSub welcome"},
      {"other type", frames::Welcome("s", 10, "session_reconnect"), "invalid EventSub welcome", 0,
       "invalid private EventSub welcome"},
      {"not JSON", "{", "invalid EventSub welcome", 0, "invalid private EventSub welcome"},
      // Fits the whisper limit, not the private one.
      {"80000 bytes",
       R"({"metadata":{"message_type":"session_welcome","x":")" + std::string(80000, 'x') +
           R"("},"payload":{"session":{"id":"s","keepalive_timeout_seconds":10}}})",
       "", 10, "invalid private EventSub welcome"},
  };
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeEventSub fake(ex);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case sets the first frame that the fake sends on every session it accepts, so both
      // rule sets see the same welcome.
      fake.SetOptions({.first_frame = c.first});
      for (const auto& [rules, want] :
           {std::pair{WhisperRules(), c.whisper}, std::pair{PrivateRules(), c.privately}}) {
        // A child scope per dial; cancelling it at the end of the iteration ends that connection
        // before the next dial, and fake.Next(root) pairs this dial with its own server side.
        core::Scope scope = root.Child();
        auto dialled = co_await Dial(scope, fake.Url(), rules);
        auto session = co_await fake.Next(root);
        CO_ASSERT(session);
        // An empty expected error means the dial must succeed.
        if (*want == '\0') {
          CO_ASSERT(dialled);
          // The expected session ID is decoded from the same frame with a 1 MiB limit, large
          // enough for the 80000-byte case.
          EXPECT_EQ(dialled->welcome.session_id, DecodeFrame(c.first, 1 << 20)->session_id);
          // Only the rule set with keepalive_max 600 has its keepalive compared, because
          // whisperKeepalive holds the value that rule set should derive; for example "keepalive
          // null" must give 10 seconds.
          if (rules.keepalive_max == 600) {
            EXPECT_EQ(dialled->keepalive, std::chrono::seconds(c.whisperKeepalive));
          }
        } else {
          CO_ASSERT(!dialled);
          EXPECT_EQ(dialled.error().Text(), want);
          // Closed at once.
          EXPECT_TRUE(co_await session->WaitEnded(root.WithTimeout(5s)));
        }
        scope.Cancel();
      }
    }
    co_await fake.Close();
  });
}

// A handshake answered with a redirect or a 404 is not followed or accepted, and a port with no
// listener fails as well.
TEST(EventSubDialTest, RedirectAndRefusedHandshakesFail) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    testing::ScriptServer server(ex);
    server.Handle("/moved", testing::Reply::Redirect(302, "/ws"));
    server.Handle("/gone", testing::Reply::Text(404, "no"));
    for (const char* path : {"/moved", "/gone"}) {
      auto dialled = co_await Dial(root, "ws" + server.Url(path).substr(4), WhisperRules());
      EXPECT_FALSE(dialled) << path;
    }
    // Nothing answers at all.
    auto refused = co_await Dial(root, "ws://127.0.0.1:1/ws", WhisperRules());
    EXPECT_FALSE(refused);
    co_await server.Close();
  });
}

TEST(EventSubURLTest, AllowsOnlyTheConfiguredAddress) {
  const std::string base = "wss://eventsub.wss.twitch.tv/ws";
  const struct {
    std::string base;
    std::string raw;
    bool whisper;  // path ignored
    bool privately;
  } cases[] = {
      {base, base, true, true},
      {base, base + "?challenge=abc", true, true},
      {base, "wss://eventsub.wss.twitch.tv/other?x=1", true, false},
      {base, "ws://eventsub.wss.twitch.tv/ws", false, false},
      {base, "https://eventsub.wss.twitch.tv/ws", false, false},
      {base, "wss://evil.test/ws", false, false},
      {base, "wss://eventsub.wss.twitch.tv:444/ws", false, false},
      {base, "wss://user@eventsub.wss.twitch.tv/ws", false, false},
      {base, "wss://eventsub.wss.twitch.tv/ws#frag", false, false},
      {base, "wss://EventSub.WSS.twitch.tv/ws", true, true},
      {base, "not a url", false, false},
      {base, "", false, false},
      {"::", base, false, false},
      {"ws://127.0.0.1:8080/ws", "ws://127.0.0.1:8080/ws?r=2", true, true},
      {"ws://localhost:8080/ws", "ws://localhost:8080/ws?r=2", true, true},
      {"ws://127.0.0.1:8080/ws", "ws://127.0.0.1:8081/ws", false, false},
      {"ws://127.0.0.1:8080/ws", "ws://localhost:8080/ws", false, false},
      // "ws" leaves loopback never, even when the configured address does.
      {"ws://eventsub.test/ws", "ws://eventsub.test/ws?r=2", false, false},
      {"ws://127.0.0.2/ws", "ws://127.0.0.2/ws", false, false},
      {"http://127.0.0.1/ws", "http://127.0.0.1/ws", false, false},
  };
  for (const auto& c : cases) {
    // Each pair is checked under both path rules, so every row pins the kIgnored and kCompared
    // answers together.
    EXPECT_EQ(AllowedURL(c.base, c.raw, PathRule::kIgnored), c.whisper) << c.base << " " << c.raw;
    EXPECT_EQ(AllowedURL(c.base, c.raw, PathRule::kCompared), c.privately)
        << c.base << " " << c.raw;
  }
}

// Linked pairs the dial result with its server-side session; the third frame is one byte over the
// 65536-byte private limit, so it ends the reader.
TEST(EventSubReaderTest, HandsMessagesInOrderThenTheFailure) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeEventSub fake(ex);
    auto link =
        co_await testing::Linked(fake, root, co_await Dial(root, fake.Url(), PrivateRules()));
    CO_ASSERT(link);
    auto& [dialled, session] = link;
    CO_ASSERT(co_await session->Send("one"));
    CO_ASSERT(co_await session->Send("two"));
    CO_ASSERT(co_await session->Send(std::string(65537, 'x')));  // beyond the private limit
    std::vector<std::string> got;
    std::optional<core::Error> failure;
    // The callback returns true even for the failure, yet Reader still returns after it, so a
    // failure is always the last thing handed over.
    co_await Reader(root, dialled->socket, 5s, [&](core::Result<std::string> r) -> Task<bool> {
      if (r) {
        got.push_back(*r);
      } else {
        failure = r.error();
      }
      co_return true;
    });
    // The two small messages arrive in send order before the failure.
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    CO_ASSERT(failure);
    EXPECT_TRUE(failure->Is(net::ErrMessageTooBig)) << failure->Text();
    co_await fake.Close();
  });
}

// A keepalive counts as a message and renews the 300 ms deadline; the quiet that follows ends the
// reader with ErrSilent and closes the socket, which the server side observes.
TEST(EventSubReaderTest, SilenceEndsTheConnection) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeEventSub fake(ex);
    auto link =
        co_await testing::Linked(fake, root, co_await Dial(root, fake.Url(), PrivateRules()));
    CO_ASSERT(link);
    auto& [dialled, session] = link;
    CO_ASSERT(co_await session->Send(frames::Keepalive()));
    int messages = 0;
    std::optional<core::Error> failure;
    // Each message renews the deadline; silence past it is a failure.
    co_await Reader(root, dialled->socket, 300ms, [&](core::Result<std::string> r) -> Task<bool> {
      if (r) {
        ++messages;
      } else {
        failure = r.error();
      }
      co_return true;
    });
    EXPECT_EQ(messages, 1);
    CO_ASSERT(failure);
    EXPECT_TRUE(failure->Is(ErrSilent));
    EXPECT_TRUE(co_await session->WaitEnded(root.WithTimeout(5s)));
    co_await fake.Close();
  });
}

// Returning false after the first message stops the reader even though "two" is already waiting,
// so the callback runs exactly once.
TEST(EventSubReaderTest, StopsWhenTheHandRefuses) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeEventSub fake(ex);
    auto link =
        co_await testing::Linked(fake, root, co_await Dial(root, fake.Url(), WhisperRules()));
    CO_ASSERT(link);
    auto& [dialled, session] = link;
    CO_ASSERT(co_await session->Send("one"));
    CO_ASSERT(co_await session->Send("two"));
    int calls = 0;
    co_await Reader(root, dialled->socket, 5s, [&](core::Result<std::string>) -> Task<bool> {
      ++calls;
      co_return false;
    });
    EXPECT_EQ(calls, 1);
    CloseNow(dialled->socket);
    // CloseNow is also given a null socket, and the test continues past it.
    CloseNow(nullptr);
    EXPECT_TRUE(co_await session->WaitEnded(root.WithTimeout(5s)));
    co_await fake.Close();
  });
}

// Keys come out sorted at every level, whatever order the condition was given in:
// "broadcaster_user_id" before "moderator_user_id", and condition, transport, type, version at the
// top.
TEST(EventSubSubscriptionTest, BodyHasSortedKeys) {
  EXPECT_EQ(SubscriptionBody("automod.message.hold", "2",
                             {{"moderator_user_id", "2"}, {"broadcaster_user_id", "1"}}, "sess"),
            R"({"condition":{"broadcaster_user_id":"1","moderator_user_id":"2"},)"
            R"("transport":{"method":"websocket","session_id":"sess"},)"
            R"("type":"automod.message.hold","version":"2"})");
}

// VerifySubscription returns the subscription ID or an error; Verify::kIdentity checks status,
// session, condition and ID shape of the single entry, while Verify::kID checks only that one
// entry with a usable ID exists.
TEST(EventSubSubscriptionTest, VerifiesTheAnswer) {
  const Expected want{.type = "automod.message.hold",
                      .version = "2",
                      .condition = {{"broadcaster_user_id", "1"}, {"moderator_user_id", "2"}},
                      .session_id = "sess"};
  // Builds one subscription entry; the defaults match want, so each case changes only the field it
  // tests.
  auto entry = [](std::string_view id, std::string_view status, std::string_view session = "sess",
                  std::string_view moderator = "2") {
    return fmt::format(R"({{"id":"{}","status":"{}","type":"automod.message.hold","version":"2",)"
                       R"("condition":{{"broadcaster_user_id":"1","moderator_user_id":"{}"}},)"
                       R"("transport":{{"method":"websocket","session_id":"{}"}}}})",
                       id, status, moderator, session);
  };
  const std::string good = entry("sub_1-A", "enabled");
  const std::string unverified = "private subscription could not be verified";
  const std::string identity = "private subscription identity could not be verified";
  const struct {
    const char* name;
    bool read;
    int status;
    std::string body;
    // In the id column "x" means the call must fail but its text is not compared.
    std::string identity;  // Verify::kIdentity: error text, or "" for the ID
    std::string id;        // Verify::kID: error text, or "" for the ID
  } cases[] = {
      {"created", true, 202, R"({"data":[)" + good + "]}", "", ""},
      {"status 200", true, 200, R"({"data":[)" + good + "]}",
       "private moderation subscription unavailable (HTTP 200); check consent/role and reconnect",
       "x"},
      {"status 403", true, 403, R"({"error":"Forbidden"})",
       "private moderation subscription unavailable (HTTP 403); check consent/role and reconnect",
       "x"},
      {"no answer", false, 0, "",
       "private moderation subscription unavailable (HTTP 0); check consent/role and reconnect",
       "x"},
      {"two entries", true, 202, R"({"data":[)" + good + "," + good + "]}", unverified, unverified},
      {"no entries", true, 202, R"({"data":[]})", unverified, unverified},
      {"not JSON", true, 202, "{", unverified, unverified},
      {"data not a list", true, 202, R"({"data":{}})", unverified, unverified},
      {"pending", true, 202,
       R"({"data":[)" + entry("sub_1-A", "webhook_callback_verification_pending") + "]}", identity,
       ""},
      {"other session", true, 202, R"({"data":[)" + entry("sub_1-A", "enabled", "other") + "]}",
       identity, ""},
      {"other moderator", true, 202,
       R"({"data":[)" + entry("sub_1-A", "enabled", "sess", "3") + "]}", identity, ""},
      {"bad ID", true, 202, R"({"data":[)" + entry("sub 1", "enabled") + "]}", identity, ""},
      {"long ID", true, 202, R"({"data":[)" + entry(std::string(129, 'a'), "enabled") + "]}",
       identity, ""},
      {"empty ID", true, 202, R"({"data":[{"id":""}]})", identity, unverified},
      {"bare ID", true, 202, R"({"data":[{"id":"x"}]})", identity, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto strict = VerifySubscription(c.read, c.status, c.body, want, Verify::kIdentity);
    if (c.identity.empty()) {
      ASSERT_TRUE(strict) << strict.error().Text();
      EXPECT_EQ(*strict, "sub_1-A");
    } else {
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().Text(), c.identity);
    }
    auto loose = VerifySubscription(c.read, c.status, c.body, want, Verify::kID);
    // The kID call fails exactly when an error is expected; under kIdentity the only accepted
    // entry is the "enabled" one, whose ID is "sub_1-A".
    EXPECT_EQ(!loose, !c.id.empty());
    if (!loose && c.id != "x") {
      EXPECT_EQ(loose.error().Text(), c.id);
    }
  }
}

}  // namespace
}  // namespace murlow::eventsub
