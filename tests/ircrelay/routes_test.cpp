// The relay routes: discovery, listing, snapshots and actions, their refusals, and two
// signed-in users who must not see or drive each other's networks.
#include "ircrelay/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "net/respond.hpp"
#include "relay_fixture.hpp"
#include "support/fake_authorize.hpp"
#include "support/hostile_json.hpp"
#include "support/route_call.hpp"

namespace murlow::ircrelay {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Call;

// Registers the relay's routes with the given authorize callback. Passing an empty callback gives
// the anonymous router that the 401 checks use.
net::Router router(Service& relay, net::Authorize authorize) {
  net::Router mux;
  relay.Register(mux, std::move(authorize));
  return mux;
}

// Marks the call as coming from account and adds a CSRF token. A POST also gets a plain
// application/json type, because the action route refuses other type values.
Call as(std::string account, Call c) {
  c.header.emplace_back("X-Test-Account", std::move(account));
  c.header.emplace_back("X-CSRF-Token", "token");
  if (c.method == "POST") c.header.emplace_back("Content-Type", "application/json");
  return c;
}

Call action(std::string account, std::string body) {
  return as(std::move(account), {"POST", "/api/irc/action", std::move(body)});
}

// Every relay answer must carry these two headers, whether it succeeds or is refused.
void expectRelayHeaders(const Answer& a) {
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(RelayRoutes, ConfigSaysWhetherAnyNetworkIsConfigured) {
  RelayHarness h;
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    // The same route is built twice: with no networks enabled is false, and with one network it is
    // true. maxMessages and protocol do not change.
    for (bool any : {false, true}) {
      auto relay =
          h.relay(scope, any ? std::vector<Network>{TestNetwork()} : std::vector<Network>{});
      const net::Handler mux = router(*relay, {});
      Call call1 = {"GET", "/api/irc/config"};
      auto a = co_await testing::Serve(mux, scope, std::move(call1));
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, std::string(R"({"enabled":)") + (any ? "true" : "false") +
                            R"(,"maxMessages":500,"protocol":"irc-tls"})" + "\n");
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
      expectRelayHeaders(a);
      (void)co_await relay->Close(scope);
    }
  });
}

TEST(RelayRoutes, RefusalsBeforeAnyWork) {
  RelayHarness h;
  testing::FakeAuthorize auth;
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    auto relay = h.relay(scope, {TestNetwork()});
    const net::Handler anonymousMux = router(*relay, {});
    // With no authorize callback, every route answers 401 "login unavailable" before looking at
    // the query or the body.
    const std::vector<Call> anonymous = {Call{"GET", "/api/irc/networks"},
                                         Call{"GET", "/api/irc/snapshot?network=libera"},
                                         action("1001", "{}")};
    for (const Call& c : anonymous) {
      Call call2 = c;
      auto a = co_await testing::Serve(anonymousMux, scope, std::move(call2));
      EXPECT_EQ(a.status, 401) << c.target;
      EXPECT_EQ(a.body, "login unavailable\n");
    }
    const net::Handler mux = router(*relay, auth.authorize());
    const std::string valid = R"({"kind":"connect","network":"libera","requestID":"c1"})";
    struct tc {
      Call call;
      int status;
      std::string body;
    };
    // Each case is one request that must be refused with exactly this status and body. The 400s
    // are malformed queries or bodies; the 409s are well-formed requests the relay declines.
    // Account 2002 owns no libera, so its snapshot gets the same refusal as the owner's
    // unconnected one. Its connect is refused as invalid, and its send and disconnect as
    // unavailable.
    std::vector<tc> cases = {
        {as("1001", {"GET", "/api/irc/networks?x=1"}), 400, "invalid network query\n"},
        {as("1001", {"GET", "/api/irc/snapshot"}), 400, "invalid IRC query\n"},
        {as("1001", {"GET", "/api/irc/snapshot?network=libera&network=oftc"}), 400,
         "invalid IRC query\n"},
        {as("1001", {"GET", "/api/irc/snapshot?network=libera&x=1"}), 400, "invalid IRC query\n"},
        {as("1001", {"GET", "/api/irc/snapshot?network=Libera"}), 400, "invalid IRC query\n"},
        {as("1001", {"GET", "/api/irc/snapshot?network=libera"}), 409,
         "IRC snapshot unavailable; connect explicitly\n"},
        {as("2002", {"GET", "/api/irc/snapshot?network=libera"}), 409,
         "IRC snapshot unavailable; connect explicitly\n"},
        {action("1001", valid + " x"), 400, "invalid IRC action\n"},
        {as("1001", {"POST", "/api/irc/action?x=1", valid}), 400, "JSON action required\n"},
        {action("1001", R"({"kind":"connect","network":"libera","requestID":"c1","extra":""})"),
         400, "invalid IRC action\n"},
        {action("1001", R"({"kind":"connect","network":"Libera","requestID":"c1"})"), 400,
         "invalid IRC action\n"},
        {action("1001", R"({"kind":"connect","network":"libera","requestID":"c 1"})"), 400,
         "invalid IRC action\n"},
        {action("1001", R"({"kind":"connect","network":"libera","requestID":"c1","text":1})"), 400,
         "invalid IRC action\n"},
        {action("1001", R"({"kind":"connect","network":"libera","requestID":"c1","text":{}})"), 400,
         "invalid IRC action\n"},
        {action("1001", R"({"kind":"connect","network":"libera","requestID":"c1","epoch":"e"})"),
         409, "invalid connect fields\n"},
        {action(
             "1001",
             R"({"kind":"join","network":"libera","requestID":"j1","target":"#murlow","text":"t"})"),
         409, "invalid channel fields\n"},
        {action("1001",
                R"({"kind":"disconnect","network":"libera","requestID":"d1","target":"#x"})"),
         409, "invalid disconnect fields\n"},
        {action("1001", R"({"kind":"kick","network":"libera","requestID":"k1"})"), 409,
         "unsupported IRC action\n"},
        {action("1001",
                R"({"kind":"join","network":"libera","requestID":"j1","target":"#murlow"})"),
         409, "connect first\n"},
        {action("2002", R"({"kind":"connect","network":"libera","requestID":"c1"})"), 409,
         "invalid IRC connection request\n"},
        {action(
             "2002",
             R"({"kind":"send","network":"libera","requestID":"s1","target":"#murlow","text":"x"})"),
         409, "IRC network unavailable for this account\n"},
        {action("2002", R"({"kind":"disconnect","network":"libera","requestID":"d1"})"), 409,
         "IRC network unavailable for this account\n"},
    };
    // The body cap: 4096 bytes pass the read, 4097 do not.
    std::string padded = R"({"kind":"kick","network":"libera","requestID":"k1"})";
    // Spaces after the opening brace pad the body to exactly 4096 bytes of still-valid JSON. It
    // therefore gets through the read and is refused later as an unsupported kind.
    padded.insert(1, std::string(4096 - padded.size(), ' '));
    cases.push_back({action("1001", padded), 409, "unsupported IRC action\n"});
    // One more space makes 4097 bytes, which the read refuses before parsing, so the answer
    // becomes 400.
    padded.insert(1, " ");
    cases.push_back({action("1001", padded), 400, "invalid IRC action\n"});
    // Each call gets a second Content-Type after the application/json that as() already set. Every
    // variant, including the empty one, must end in the same 400.
    for (std::string type :
         {"application/json; charset=utf-8", "Application/JSON", "text/plain", ""}) {
      Call c = as("1001", {"POST", "/api/irc/action", valid});
      c.header.emplace_back("Content-Type", type);
      cases.push_back({c, 400, "JSON action required\n"});
    }
    // The relay headers are checked on every refusal, not just on successful answers.
    for (const auto& c : cases) {
      Call call3 = c.call;
      auto a = co_await testing::Serve(mux, scope, std::move(call3));
      EXPECT_EQ(a.status, c.status) << c.call.target << " " << c.call.body.substr(0, 100);
      EXPECT_EQ(a.body, c.body) << c.call.target << " " << c.call.body.substr(0, 100);
      expectRelayHeaders(a);
    }
    (void)co_await relay->Close(scope);
  });
}

TEST(RelayRoutes, HostileJsonBodiesAreRefused) {
  // The size check makes sure the corpus was really found, so the loop cannot pass by running over
  // nothing.
  const auto texts = testing::HostileJsonTexts(MURLOW_CORPORA_DIR);
  ASSERT_GT(texts.size(), 100u);
  RelayHarness h;
  testing::FakeAuthorize auth;
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    auto relay = h.relay(scope, {TestNetwork()});
    const net::Handler mux = router(*relay, auth.authorize());
    for (const auto& [name, text] : texts) {
      // Each text is sent both as the whole body and as the text member of an otherwise valid
      // connect. It must be refused whether it sits at the top level or nested.
      const std::vector<std::string> bodies = {
          text, R"({"kind":"connect","network":"libera","requestID":"c1","text":)" + text + "}"};
      for (const std::string& body : bodies) {
        Call call4 = action("1001", body);
        auto a = co_await testing::Serve(mux, scope, std::move(call4));
        EXPECT_EQ(a.status, 400) << name;
      }
    }
    // None of the hostile bodies may have opened a session, so the network still asks for an
    // explicit connect.
    EXPECT_EQ(relay->Read("1001", "libera").error().Text(), "connect this network first");
    (void)co_await relay->Close(scope);
  });
}

// Parks every second (write) account check until released, holding the request's slot.
struct ParkingAuthorize {
  // Cancelling this scope wakes every parked check at once.
  core::Scope release;
  // Counts checks that have parked. It is never decremented, so it is a running total.
  std::size_t parked = 0;
  net::Authorize authorize() {
    // The header is set on the request after each check. A later check on the same POST therefore
    // finds it and waits on release. Every check answers account 1001.
    return [this](net::ResponseWriter&, net::Request& r, bool) -> Task<std::optional<std::string>> {
      if (r.Method() == "POST" && r.Header().Get("X-Second") == "1") {
        ++parked;
        co_await release.Wait();
      }
      r.Header().Set("X-Second", "1");
      co_return std::string("1001");
    };
  }
};

// Writes the answer into a slot the caller owns, so spawned requests can be inspected after the
// group has been awaited.
Task<void> serveInto(net::Handler h, core::Scope scope, Call c, Answer& out) {
  out = co_await testing::Serve(h, scope, std::move(c));
}

TEST(RelayRoutes, NinthConcurrentRequestFindsNoSlot) {
  RelayHarness h;
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    auto relay = h.relay(scope, {TestNetwork()});
    ParkingAuthorize park{.release = scope.Child()};
    const net::Handler mux = router(*relay, park.authorize());
    core::TaskGroup tasks(scope);
    // Eight POSTs, each parked in its second account check, fill the request slots the relay has.
    std::vector<Answer> answers(8);
    for (auto& a : answers) {
      tasks.Spawn(serveInto(
          mux, scope, action("1001", R"({"kind":"kick","network":"libera","requestID":"k1"})"), a));
    }
    // Gives the eight tasks turns to reach their parked wait before they are counted.
    co_await testing::Yield(8);
    EXPECT_EQ(park.parked, 8u);
    Call call5 = {"GET", "/api/irc/snapshot?network=libera"};
    // This GET would otherwise reach the 409 snapshot refusal, as the tenth request below does. A
    // 429 therefore shows it was turned away for lack of a slot.
    auto ninth = co_await testing::Serve(mux, scope, std::move(call5));
    EXPECT_EQ(ninth.status, 429);
    EXPECT_EQ(ninth.body, "IRC request capacity reached\n");
    // Once woken, each parked check returns 1001, and its kick is then refused as an unsupported
    // action.
    park.release.Cancel();
    co_await tasks.Wait();
    for (const auto& a : answers) EXPECT_EQ(a.body, "unsupported IRC action\n");
    Call call6 = {"GET", "/api/irc/snapshot?network=libera"};
    // With the slots freed, a request is served normally again.
    auto tenth = co_await testing::Serve(mux, scope, std::move(call6));
    EXPECT_EQ(tenth.status, 409);
    (void)co_await relay->Close(scope);
  });
}

// Stores the next server connection in out, so the accept can run in the background while the
// connect request is served.
Task<void> acceptInto(testing::FakeIrc& irc, std::shared_ptr<testing::FakeIrcConn>& out) {
  out = co_await irc.Accept();
}

// Returns a top-level member of a JSON body: strings without quotes, other values as JSON text,
// and an empty string if the body is not an object or lacks the key.
std::string member(const std::string& body, const std::string& key) {
  auto v = core::ParseJson(body, {.max_bytes = 1 << 20, .max_depth = 4});
  if (!v || !v->is_object() || !v->as_object().contains(key)) return "";
  const auto& m = v->as_object().at(key);
  return m.is_string() ? std::string(m.as_string()) : core::JsonText(m);
}

TEST(RelayRoutes, OwnerDrivesItsNetworkAndNoOneElseSeesIt) {
  RelayHarness h;
  // The password comes only from the environment. The test later checks that no answer or log line
  // contains it.
  h.env["LIBERA_PASS"] = "hunter2-very-secret";
  testing::FakeAuthorize auth;
  std::vector<std::string> logged;
  // Debug output is captured into logged for the final leak check. The sink and level are restored
  // after the loop.
  core::log::SetLevel(core::log::Level::kDebug);
  core::log::SetSink([&](std::string_view line) { logged.emplace_back(line); });
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    testing::FakeIrc irc(scope);
    h.port = irc.Port();
    Network mine = TestNetwork();
    mine.passwordEnv = "LIBERA_PASS";
    // Account 1001 owns libera, which has a password. Account 2002 owns oftc, and 3003 owns
    // nothing.
    auto relay = h.relay(scope, {mine, TestNetwork("oftc", "2002")});
    const net::Handler mux = router(*relay, auth.authorize());
    std::vector<std::string> bodies;

    Call call7 = as("1001", {"GET", "/api/irc/networks"});
    auto list = co_await testing::Serve(mux, scope, std::move(call7));
    // The listing shows only the caller's own network, and only its id, name, nick and channels.
    EXPECT_EQ(list.body, R"({"networks":[{"id":"libera","name":"Test network","nick":"relaybot",)"
                         R"("channels":["#murlow","#Other[x]"]}],"protocol":"irc-tls"})"
                         "\n");
    Call call8 = as("3003", {"GET", "/api/irc/networks"});
    auto none = co_await testing::Serve(mux, scope, std::move(call8));
    EXPECT_EQ(none.body, R"({"networks":[],"protocol":"irc-tls"})"
                         "\n");

    std::shared_ptr<testing::FakeIrcConn> conn;
    core::TaskGroup server(scope);
    // The server accepts in the background. The connect answer comes back as connecting, before
    // registration has finished.
    server.Spawn(acceptInto(irc, conn));
    Call call9 = action("1001", R"({"kind":"connect","network":"libera","requestID":"c1"})");
    auto connected = co_await testing::Serve(mux, scope, std::move(call9));
    EXPECT_EQ(connected.status, 200);
    EXPECT_EQ(member(connected.body, "state"), "connecting");
    // The epoch is read from the answer because every later action on this session must present
    // it.
    const std::string epoch = member(connected.body, "epoch");
    co_await server.Wait();
    CO_ASSERT(conn);
    // The password taken from the environment is the first line the server receives.
    EXPECT_EQ(co_await conn->ReadLine(), "PASS :hunter2-very-secret");
    (void)co_await conn->ReadUntil("USER ");
    (void)co_await conn->Write(
        ":srv 001 relaybot :hi\r\n:bob!b@h PRIVMSG #murlow :hello relay\r\n");
    (void)co_await conn->ReadUntil("JOIN #Other[x]");

    // The other user: no sight, no control.
    const std::vector<Call> foreign = {
        as("2002", {"GET", "/api/irc/snapshot?network=libera"}),
        action("2002", R"({"kind":"send","network":"libera","requestID":"s1","epoch":")" + epoch +
                           R"(","target":"#murlow","text":"x"})"),
        action("2002", R"({"kind":"part","network":"libera","requestID":"p1","epoch":")" + epoch +
                           R"(","target":"#murlow"})"),
        action("2002", R"({"kind":"disconnect","network":"libera","requestID":"d1","epoch":")" +
                           epoch + R"("})"),
        action("2002", R"({"kind":"connect","network":"libera","requestID":"c9"})")};
    // Every attempt by 2002 on 1001's network is a 409, even with the correct epoch. The answers
    // are kept for the leak check.
    for (const Call& c : foreign) {
      Call call10 = c;
      auto a = co_await testing::Serve(mux, scope, std::move(call10));
      EXPECT_EQ(a.status, 409) << c.body;
      bodies.push_back(a.body);
    }

    Call call11 = action("1001", R"({"kind":"send","network":"libera","requestID":"s1","epoch":")" +
                                     epoch + R"(","target":"#murlow","text":"hi bob"})");
    auto sent = co_await testing::Serve(mux, scope, std::move(call11));
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(member(sent.body, "delivery"), "submitted");
    // A submitted send reaches the server as a single PRIVMSG line.
    EXPECT_EQ(co_await conn->ReadLine(), "PRIVMSG #murlow :hi bob");
    Call call12 = action("1001", R"({"kind":"join","network":"libera","requestID":"j1","epoch":")" +
                                     epoch + R"(","target":"#murlow"})");
    auto joined = co_await testing::Serve(mux, scope, std::move(call12));
    // Joining a channel that is already joined is still written to the server and answered as
    // submitted.
    EXPECT_EQ(joined.body, R"({"submitted":true})"
                           "\n");
    EXPECT_EQ(co_await conn->ReadLine(), "JOIN #murlow");

    Call call13 = as("1001", {"GET", "/api/irc/snapshot?network=libera"});
    auto snap = co_await testing::Serve(mux, scope, std::move(call13));
    EXPECT_EQ(snap.status, 200);
    // The snapshot holds both the incoming line from bob and the relay's own sent line, with its
    // time.
    EXPECT_EQ(member(snap.body, "state"), "connected");
    EXPECT_NE(snap.body.find(R"("nick":"bob","text":"hello relay")"), std::string::npos)
        << snap.body;
    EXPECT_NE(snap.body.find(R"("text":"hi bob","time":)"), std::string::npos) << snap.body;
    // The owner's answers join the foreign refusals in the set checked for leaks.
    bodies.insert(bodies.end(), {list.body, connected.body, sent.body, snap.body});

    Call call14 =
        action("1001", R"({"kind":"disconnect","network":"libera","requestID":"d1","epoch":")" +
                           epoch + R"("})");
    auto gone = co_await testing::Serve(mux, scope, std::move(call14));
    EXPECT_EQ(gone.body, R"({"disconnected":true})"
                         "\n");
    // Disconnect closes the connection as the server sees it.
    EXPECT_TRUE(co_await conn->Ends());
    (void)co_await relay->Close(scope);
    // No answer, whether the owner's or the foreign account's, may contain the password, the
    // configured host or the port.
    for (const auto& b : bodies) {
      EXPECT_EQ(b.find("hunter2"), std::string::npos) << b;
      EXPECT_EQ(b.find("irc.test"), std::string::npos) << b;
      EXPECT_EQ(b.find("6697"), std::string::npos) << b;
    }
  });
  core::log::SetSink({});
  core::log::SetLevel(core::log::Level::kInfo);
  // Checked after the sink is removed, so every line logged during the test is covered.
  for (const auto& line : logged) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// A connection whose welcome arrives at once and whose chat lines cannot be written.
class failingWrites final : public Connection {
 public:
  // The first read returns a welcome, so the session registers at once. Later reads wait until the
  // scope ends and then return its error.
  Task<core::Result<std::size_t>> ReadSome(const core::Scope& scope, std::span<char> out) override {
    if (!greeted_) {
      greeted_ = true;
      const std::string_view hi = ":srv 001 relaybot :hi\r\n";
      std::copy(hi.begin(), hi.end(), out.begin());
      co_return hi.size();
    }
    co_await scope.Wait();
    co_return *scope.Err();
  }
  Task<core::Result<void>> Write(const core::Scope&, std::string_view bytes) override {
    // Only PRIVMSG fails, so registration and joins succeed and the failure falls on the first
    // chat send.
    if (bytes.starts_with("PRIVMSG")) co_return core::Error("broken pipe");
    co_return core::Ok();
  }
  void Close() override {}

 private:
  bool greeted_ = false;
};

TEST(RelayRoutes, AFailedSendIsAnsweredAsUncertainAndEndsTheSession) {
  RelayHarness h;
  testing::FakeAuthorize auth;
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    Options options = h.options();
    // The relay is handed a failingWrites through DialOverride in place of a dialled connection.
    options.DialOverride = [](const core::Scope&,
                              const Network&) -> Task<core::Result<std::unique_ptr<Connection>>> {
      co_return std::unique_ptr<Connection>(new failingWrites());
    };
    auto built = Service::New(TestConfig({TestNetwork()}), scope, std::move(options));
    CO_ASSERT(built);
    auto& relay = **built;
    const net::Handler mux = router(relay, auth.authorize());
    auto view = co_await relay.Connect(scope, "1001", "libera", "c1");
    CO_ASSERT(view);
    // One turn lets the session read the welcome, so it is connected before the send.
    co_await testing::Yield();
    EXPECT_EQ(relay.Read("1001", "libera")->state, "connected");
    Call call15 = action("1001", R"({"kind":"send","network":"libera","requestID":"s1","epoch":")" +
                                     view->epoch + R"(","target":"#murlow","text":"lost?"})");
    auto sent = co_await testing::Serve(mux, scope, std::move(call15));
    EXPECT_EQ(sent.status, 200);
    // A failed write still gets a 200 answer, with delivery marked uncertain, and the session ends
    // with it.
    EXPECT_EQ(member(sent.body, "delivery"), "uncertain");
    auto after = relay.Read("1001", "libera");
    EXPECT_EQ(after->state, "unavailable");
    // The lost line stays recorded, marked uncertain, so the browser can show it was perhaps not
    // delivered.
    CO_ASSERT(after->messages.size() == 1);
    EXPECT_EQ(after->messages[0].delivery, "uncertain");
    (void)co_await relay.Close(scope);
  });
}

}  // namespace
}  // namespace murlow::ircrelay
