// Relay sessions against a scripted IRC server over TLS: registration, the welcome, PING
// rules, what is recorded, echoes, receipts, the send rate and the browser lease.
#include "ircrelay/session.hpp"

#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace murlow::ircrelay {
namespace {

using testing::FakeIrc;
using testing::FakeIrcConn;

Task<void> connectInto(Service& relay, core::Scope scope, std::string account, std::string id,
                       std::string request, std::optional<core::Result<View>>& out) {
  // Stores the connect result so the connect can run as a task while the server side accepts.
  out = co_await relay.Connect(scope, account, id, request);
}

// A connection as the server sees it, paired with the relay's answer to the connect.
struct connected {
  std::shared_ptr<FakeIrcConn> conn;
  core::Result<View> view;
};

// One test's relay, whose every connection reaches the one scripted server.
struct scene {
  // These references live only as long as the run call that built the scene.
  const core::Scope& scope;
  FakeIrc& irc;
  Service& relay;

  // Connects, answers the TLS handshake and reads the registration lines.
  Task<connected> connect(std::string request = "c1", std::string id = "libera") {
    // The connect runs as a spawned task so this coroutine can accept alongside it. result is
    // filled once the group has been awaited.
    core::TaskGroup tasks(scope);
    std::optional<core::Result<View>> result;
    tasks.Spawn(connectInto(relay, scope, "1001", id, request, result));
    auto conn = co_await irc.Accept();
    co_await tasks.Wait();
    co_return connected{conn, *result};
  }

  // Registration read, the welcome sent and the joins read: the session is connected.
  Task<connected> welcomed(std::string id = "libera") {
    auto c = co_await connect("c1", id);
    EXPECT_TRUE(c.view);
    // With no server connection there is nothing to script, and the caller's own assert reports
    // it.
    if (!c.conn) co_return c;
    (void)co_await c.conn->ReadUntil("USER ");
    (void)co_await c.conn->Write(":srv 001 relaybot :Welcome\r\n");
    (void)co_await c.conn->ReadUntil("JOIN #Other[x]");
    co_return c;
  }
};

class RelaySession : public ::testing::Test {
 protected:
  // `body` on a fresh loop with a relay of `networks_` and `cfg_`, closed afterwards.
  template <class Body>
  void run(Body body) {
    testing::RunLoop([&](Executor ex) -> Task<void> {
      core::Scope scope(ex);
      FakeIrc irc(scope);
      // Every connection the relay makes is routed to this one server's port.
      h_.port = irc.Port();
      auto relay = h_.relay(scope, networks_, cfg_);
      CO_ASSERT(relay);
      scene s{scope, irc, *relay};
      co_await body(s);
      (void)co_await relay->Close(scope);
    });
  }

  // Tests change these three fields before calling run to shape the relay they get.
  RelayHarness h_;
  std::vector<Network> networks_{TestNetwork()};
  Config cfg_ = TestConfig({});
};

// Every line written before returns once the relay answers this PING.
Task<void> sync(FakeIrcConn& conn) {
  (void)co_await conn.Write("PING :sync\r\n");
  // The reply must carry the same token in trailing form.
  auto pong = co_await conn.ReadUntil("PONG");
  EXPECT_EQ(pong.value_or(""), "PONG :sync");
}

TEST_F(RelaySession, RegistersJoinsApprovedChannelsAndAnswersPing) {
  h_.env["NET_PASS"] = "s3cret";
  networks_[0].passwordEnv = "NET_PASS";
  run([&](scene& s) -> Task<void> {
    Service* relay = &s.relay;
    auto c = co_await s.connect();
    CO_ASSERT(c.conn && c.view);
    EXPECT_EQ(c.view->state, "connecting");
    EXPECT_EQ(c.view->detail, "TLS registration pending");
    // The epoch is 32 characters long, and later calls must present it.
    EXPECT_EQ(c.view->epoch.size(), 32u);
    // Registration is PASS, then NICK, then USER, in that order.
    EXPECT_EQ(co_await c.conn->ReadLine(), "PASS :s3cret");
    EXPECT_EQ(co_await c.conn->ReadLine(), "NICK relaybot");
    EXPECT_EQ(co_await c.conn->ReadLine(), "USER relaybot 0 * :Tavvik");
    // Case-mapped nick in the welcome.
    (void)co_await c.conn->Write("@t=1 :srv 001 RelayBot :Welcome\r\n");
    // The welcome carries a message tag and names RelayBot. Under case mapping it still counts as
    // the configured nick, and the joins follow in configured order.
    EXPECT_EQ(co_await c.conn->ReadLine(), "JOIN #murlow");
    EXPECT_EQ(co_await c.conn->ReadLine(), "JOIN #Other[x]");
    (void)co_await c.conn->Write("PING tok123\r\n");
    // A PING token sent without a colon is answered in trailing form.
    EXPECT_EQ(co_await c.conn->ReadLine(), "PONG :tok123");
    auto view = relay->Read("1001", "libera");
    CO_ASSERT(view);
    EXPECT_EQ(view->state, "connected");
    EXPECT_EQ(view->detail, "TLS IRC connected; identity is the configured IRC nick");
    EXPECT_EQ(view->channels, (std::vector<std::string>{"#murlow", "#Other[x]"}));
    (void)co_await relay->Close(s.scope);
    // Closing the relay ends the server connection and leaves the session unavailable.
    EXPECT_TRUE(co_await c.conn->Ends());
    EXPECT_EQ(relay->Read("1001", "libera")->state, "unavailable");
  });
}

TEST_F(RelaySession, RegistrationRefusalsEndTheSession) {
  // Each line, sent right after registration, must end the connection. In the long-line case the
  // prefix is 24 bytes, so 24 + 4071 makes 4095 bytes before CRLF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"welcome for another nick", ":srv 001 otherbot :Welcome\r\n"},
      {"nick in use", ":srv 433 * relaybot :Nickname is already in use\r\n"},
      {"bad password", ":srv 464 relaybot :Password incorrect\r\n"},
      {"error", "ERROR :Closing link\r\n"},
      {"ping token of 257 bytes", "PING :" + std::string(257, 'p') + "\r\n"},
      {"empty ping token", "PING :\r\n"},
      {"line of 4095 bytes", ":a!b@c PRIVMSG #murlow :" + std::string(4095 - 24, 'x') + "\r\n"},
      {"line without end", std::string(5000, 'x')},
      {"invalid UTF-8", ":a!b@c PRIVMSG #murlow :\xff\r\n"},
  };
  // run gives each case a fresh loop, server and relay, so one ended session cannot affect the
  // next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string& line = c.second;
    run([&](scene& s) -> Task<void> {
      auto c = co_await s.connect();
      CO_ASSERT(c.conn);
      (void)co_await c.conn->ReadUntil("USER ");
      (void)co_await c.conn->Write(line);
      EXPECT_TRUE(co_await c.conn->Ends());
      auto view = s.relay.Read("1001", "libera");
      EXPECT_EQ(view->state, "unavailable");
      // The detail says no line is resent automatically, so the user has to reconnect.
      EXPECT_EQ(view->detail, "Connection ended; reconnect explicitly (no automatic resend)");
    });
  }
}

TEST_F(RelaySession, SilenceBeforeTheFirstPingEndsTheSessionButAPingExtendsIt) {
  networks_.push_back(TestNetwork("oftc"));
  // A 150 ms welcome window, with a 30 s idle window well beyond anything this test waits.
  cfg_.Welcome = 150ms;
  cfg_.Idle = 30s;
  run([&](scene& s) -> Task<void> {
    // Silent: ends after the welcome window.
    auto silent = co_await s.connect();
    CO_ASSERT(silent.conn);
    (void)co_await silent.conn->ReadUntil("USER ");
    // The silent connection is closed once its welcome window passes.
    EXPECT_TRUE(co_await silent.conn->Ends());
    // A PING at once: alive well past the welcome window.
    auto pinged = co_await s.connect("c1", "oftc");
    CO_ASSERT(pinged.conn);
    (void)co_await pinged.conn->Write("PING :early\r\n");
    EXPECT_EQ(co_await pinged.conn->ReadUntil("PONG"), "PONG :early");
    // 400 ms is well past the 150 ms window, yet the session is still connecting. The final sync
    // shows it still answers.
    CO_ASSERT(co_await s.scope.Sleep(400ms));
    EXPECT_EQ(s.relay.Read("1001", "oftc")->state, "connecting");
    co_await sync(*pinged.conn);
  });
}

TEST_F(RelaySession, RecordsApprovedChannelsPrivateMessagesAndActionsOnly) {
  run([&](scene& s) -> Task<void> {
    Service* relay = &s.relay;
    auto c = co_await s.welcomed();
    CO_ASSERT(c.conn);
    const std::string lines =
        ":Alice!a@h PRIVMSG #MURLOW :hello there\r\n"  // channel, other case
        ":alice!a@h PRIVMSG #other{X} :folded\r\n"     // [ ] against { }
        ":alice!a@h PRIVMSG #elsewhere :dropped\r\n"   // not approved
        ":bob!b@h PRIVMSG RelayBot :psst\r\n"          // private: target is bob
        ":bob!b@h NOTICE #murlow :\x01"
        "ACTION waves\x01\r\n"
        ":bob!b@h PRIVMSG relaybot :\x01VERSION\x01\r\n"  // CTCP query: dropped
        ":server.only PRIVMSG #murlow :no nick\r\n"       // prefix without "!"
        ":9bad!b@h PRIVMSG #murlow :bad nick\r\n"
        ":carol!c@h PRIVMSG #murlow :tab\there\x7f!\r\n"
        ":carol!c@h PRIVMSG #murlow :" +
        std::string(1025, 'x') + "\r\n";
    (void)co_await c.conn->Write(lines);
    co_await sync(*c.conn);
    auto view = relay->Read("1001", "libera");
    CO_ASSERT(view);
    // Records in arrival order. A private line is filed under the sender's nick, a CTCP ACTION
    // becomes "* text", control bytes are stripped and the target keeps the case it arrived in.
    // The unapproved channel, the CTCP query, both bad prefixes and the 1025-byte text leave no
    // record.
    const std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"#MURLOW", "Alice", "hello there"},
        {"#other{X}", "alice", "folded"},
        {"bob", "bob", "psst"},
        {"#murlow", "bob", "* waves"},
        {"#murlow", "carol", "tabhere!"},
    };
    CO_ASSERT(view->messages.size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Message& m = view->messages[i];
      EXPECT_EQ(std::tie(m.target, m.nick, m.text), want[i]);
      // Incoming ids count up from 1 within the epoch.
      EXPECT_EQ(m.id, view->epoch + ":incoming:" + std::to_string(i + 1));
      EXPECT_EQ(m.delivery, "observed");
      // Times come from the manual clock, which has not moved.
      EXPECT_EQ(m.time, h_.clock.clock().NowMillis());
    }
  });
}

// A busy channel: lines arrive a record each, many waiting at once, one split across two
// records and many more than one read holds; every line is recorded once, in order.
TEST_F(RelaySession, RecordsEveryLineOfABurstInOrder) {
  run([&](scene& s) -> Task<void> {
    Service* relay = &s.relay;
    auto c = co_await s.welcomed();
    CO_ASSERT(c.conn);
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i) {
      const std::string line = ":alice!a@h PRIVMSG #murlow :line " + std::to_string(i) + "\r\n";
      if (i == kLines / 2) {
        (void)co_await c.conn->Write(line.substr(0, 10));
        (void)co_await c.conn->Write(line.substr(10));
      } else {
        (void)co_await c.conn->Write(line);
      }
    }
    co_await sync(*c.conn);
    auto view = relay->Read("1001", "libera");
    CO_ASSERT(view);
    // One record per line, with none lost or doubled across the split or the reads.
    CO_ASSERT(view->messages.size() == static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
      const Message& m = view->messages[static_cast<std::size_t>(i)];
      EXPECT_EQ(m.text, "line " + std::to_string(i));
      EXPECT_EQ(m.id, view->epoch + ":incoming:" + std::to_string(i + 1));
    }
  });
}

TEST_F(RelaySession, SendsWithReceiptsEchoesAndLimits) {
  run([&](scene& s) -> Task<void> {
    Service* relay = &s.relay;
    auto c = co_await s.welcomed();
    CO_ASSERT(c.conn && c.view);
    const std::string epoch = c.view->epoch;

    // The receipt id is the epoch, a colon and the request ID, and it stays submitted until an
    // echo is seen.
    auto first = co_await relay->Send("1001", "libera", epoch, "r1", "#murlow", "hi all");
    CO_ASSERT(first);
    EXPECT_EQ(first->id, epoch + ":r1");
    EXPECT_EQ(first->nick, "relaybot");
    EXPECT_EQ(first->delivery, "submitted");
    EXPECT_EQ(co_await c.conn->ReadLine(), "PRIVMSG #murlow :hi all");
    // The echo within ten seconds settles the line, once.
    h_.clock.Advance(9s);
    (void)co_await c.conn->Write(":RelayBot!u@h PRIVMSG #MURLOW :hi all\r\n");
    co_await sync(*c.conn);
    auto view = relay->Read("1001", "libera");
    // The echo, from RelayBot to #MURLOW after 9 s, settled the sent line instead of adding a
    // record.
    CO_ASSERT(view && view->messages.size() == 1);
    EXPECT_EQ(view->messages[0].delivery, "observed");
    // The same request again: the stored receipt, nothing written.
    auto again = co_await relay->Send("1001", "libera", epoch, "r1", "#murlow", "hi all");
    CO_ASSERT(again);
    // Repeating r1 with the same text writes nothing and returns the stored receipt, which is now
    // observed. The same ID with other text is refused.
    EXPECT_EQ(again->delivery, "observed");
    auto reused = co_await relay->Send("1001", "libera", epoch, "r1", "#murlow", "other");
    EXPECT_EQ(reused.error().Text(), "request ID already used");
    // A private line to a nick is sent; an echo ten seconds late is recorded as a new line.
    auto pm = co_await relay->Send("1001", "libera", epoch, "p1", "someone", "psst");
    CO_ASSERT(pm);
    EXPECT_EQ(co_await c.conn->ReadLine(), "PRIVMSG someone :psst");
    auto late = co_await relay->Send("1001", "libera", epoch, "r2", "#murlow", "late");
    CO_ASSERT(late);
    EXPECT_EQ(co_await c.conn->ReadLine(), "PRIVMSG #murlow :late");
    // At exactly 10 s the echo no longer matches. It is recorded as the first incoming line, and
    // the sent line stays submitted.
    h_.clock.Advance(10s);
    (void)co_await c.conn->Write(":relaybot!u@h PRIVMSG #murlow :late\r\n");
    co_await sync(*c.conn);
    view = relay->Read("1001", "libera");
    CO_ASSERT(view && view->messages.size() == 4);
    EXPECT_EQ(view->messages[2].delivery, "submitted");
    EXPECT_EQ(view->messages[3].id, epoch + ":incoming:1");

    // Refused sends: a stale epoch, a request ID containing a space and "!", an unapproved
    // channel, and a nick that starts with a digit.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refused = {
        {"stale", "r9", "#murlow", "IRC connection changed; review again"},
        {epoch, "bad id!", "#murlow",
         "IRC message must be 1–400 UTF-8 bytes without control framing"},
        {epoch, "r9", "#elsewhere", "target is not an approved channel or valid nick"},
        {epoch, "r9", "9nick", "target is not an approved channel or valid nick"},
    };
    for (const auto& [e, request, target, message] : refused) {
      auto r = co_await relay->Send("1001", "libera", e, request, target, "text");
      EXPECT_EQ(r ? std::string("sent") : r.error().Text(), message) << request << " " << target;
    }
    // Empty text, a CR, CTCP framing and invalid UTF-8 are all refused. 401 bytes is too long,
    // while 400 bytes passes.
    for (std::string_view text : {std::string_view(""), std::string_view("a\rb"),
                                  std::string_view("\x01"
                                                   "ACTION x\x01"),
                                  std::string_view("\xff")}) {
      auto r = co_await relay->Send("1001", "libera", epoch, "r9", "#murlow", text);
      EXPECT_FALSE(r);
    }
    EXPECT_FALSE(
        co_await relay->Send("1001", "libera", epoch, "r9", "#murlow", std::string(401, 'a')));
    EXPECT_TRUE(
        co_await relay->Send("1001", "libera", epoch, "r400", "#murlow", std::string(400, 'a')));

    // 4 sent so far; the 21st within a minute is refused, and a minute later sends go again.
    for (int i = 5; i <= 20; ++i) {
      EXPECT_TRUE(
          co_await relay->Send("1001", "libera", epoch, "n" + std::to_string(i), "#murlow", "x"));
    }
    // r1, p1, r2, r400 and n5 to n20 make 20 sends within the minute. The repeated r1 and the
    // refusals were not counted, so n21 is refused.
    auto limited = co_await relay->Send("1001", "libera", epoch, "n21", "#murlow", "x");
    EXPECT_EQ(limited.error().Text(), "IRC send limit: 20 per minute");
    // Sixty seconds later the earlier sends no longer count against the rate.
    h_.clock.Advance(60s);
    for (int i = 21; i <= 32; ++i) {
      EXPECT_TRUE(
          co_await relay->Send("1001", "libera", epoch, "n" + std::to_string(i), "#murlow", "x"));
    }
    // n21 to n32 add 12 more, for 32 receipts in this session. That stays under the rate, so this
    // refusal comes from the per-session receipt limit.
    auto receipts = co_await relay->Send("1001", "libera", epoch, "n33", "#murlow", "x");
    EXPECT_EQ(receipts.error().Text(), "IRC session receipt limit reached; reconnect explicitly");
  });
}

TEST_F(RelaySession, ConnectDisconnectAndReconnect) {
  run([&](scene& s) -> Task<void> {
    Service* relay = &s.relay;
    EXPECT_EQ(relay->Read("1001", "libera").error().Text(), "connect this network first");
    // Disconnecting with nothing connected succeeds, whatever epoch is given.
    EXPECT_TRUE(relay->Disconnect("1001", "libera", "any"));
    EXPECT_EQ((co_await relay->Send("1001", "libera", "e", "r1", "#murlow", "x")).error().Text(),
              "connect first");
    auto c = co_await s.welcomed();
    CO_ASSERT(c.conn && c.view);
    // A connect with the same request ID returns the current session, while a new ID is refused
    // until a disconnect.
    auto same = co_await relay->Connect(s.scope, "1001", "libera", "c1");
    EXPECT_EQ(same->epoch, c.view->epoch);
    auto other = co_await relay->Connect(s.scope, "1001", "libera", "c2");
    EXPECT_EQ(other.error().Text(), "disconnect before reconnecting");
    EXPECT_EQ((co_await relay->Connect(s.scope, "1001", "nope", "c2")).error().Text(),
              "invalid IRC connection request");
    EXPECT_EQ((co_await relay->Connect(s.scope, "1001", "libera", "bad id")).error().Text(),
              "invalid IRC connection request");

    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> actions = {
        {c.view->epoch, "#elsewhere", "join", "invalid IRC channel or connection"},
        {"stale", "#murlow", "join", "invalid IRC channel or connection"},
        {c.view->epoch, "#murlow", "kick", "invalid channel action"},
    };
    for (const auto& [epoch, target, kind, message] : actions) {
      auto r = co_await relay->ChannelAction("1001", "libera", epoch, target, kind);
      EXPECT_EQ(r ? std::string("done") : r.error().Text(), message) << kind << " " << target;
    }
    // Part matches the approved channel in any case and writes the target exactly as it was given.
    EXPECT_TRUE(co_await relay->ChannelAction("1001", "libera", c.view->epoch, "#MURLOW", "part"));
    EXPECT_EQ(co_await c.conn->ReadLine(), "PART #MURLOW");

    (void)co_await c.conn->Write(":amy!a@h PRIVMSG #murlow :kept\r\n");
    co_await sync(*c.conn);
    // A stale epoch cannot end the session, which is left untouched.
    EXPECT_EQ(relay->Disconnect("1001", "libera", "stale").error().Text(),
              "IRC connection changed");
    EXPECT_TRUE(relay->Disconnect("1001", "libera", c.view->epoch));
    EXPECT_TRUE(co_await c.conn->Ends());
    EXPECT_EQ(relay->Read("1001", "libera")->state, "unavailable");

    auto again = co_await s.connect("c2");
    CO_ASSERT(again.conn && again.view);
    EXPECT_NE(again.view->epoch, c.view->epoch);
    // The new epoch still carries earlier messages. Lines to #murlow were recorded even after the
    // part.
    CO_ASSERT(again.view->messages.size() == 1);
    EXPECT_EQ(again.view->messages[0].text, "kept");
    (void)co_await relay->Close(s.scope);
    // Once the relay is closed, it refuses new connects.
    EXPECT_EQ((co_await relay->Connect(s.scope, "1001", "libera", "c3")).error().Text(),
              "IRC relay stopped");
  });
}

TEST_F(RelaySession, ABrowserThatStopsReadingLosesItsSession) {
  networks_.push_back(TestNetwork("oftc"));
  run([&](scene& s) -> Task<void> {
    auto kept = co_await s.welcomed("libera");
    auto dropped = co_await s.welcomed("oftc");
    CO_ASSERT(kept.conn && dropped.conn);
    // libera is read every 20 s and keeps its session. oftc is never read, so it is past the 30 s
    // lease well before 80 s have passed.
    for (int i = 0; i < 4; ++i) {
      h_.clock.Advance(20s);
      EXPECT_TRUE(s.relay.Read("1001", "libera"));
    }
    // Both were judged in the sweep that ended the one nobody read.
    EXPECT_TRUE(co_await dropped.conn->Ends());
    // libera, read throughout, is still connected after the sweep that ended oftc.
    EXPECT_EQ(s.relay.Read("1001", "libera")->state, "connected");
  });
}

}  // namespace
}  // namespace murlow::ircrelay
