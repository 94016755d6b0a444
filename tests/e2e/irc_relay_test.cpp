// The IRC relay through the built binary against a real ngircd: the network's name is public
// to the binary through the preloaded resolver and reaches ngircd's TLS port on loopback, and
// the binary trusts the test CA through its environment only. A client connected to ngircd
// directly sees the relay's lines and answers them.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <thread>

#include "support/irc_client.hpp"
#include "support/ngircd.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace murlow::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kHost = "irc.relay-e2e.net";
// Not special-purpose: only the preloaded resolver ever answers it, and only with loopback
// behind it.
constexpr const char* kPublicAddress = "93.184.216.34";
constexpr const char* kPassword = "e2e-network-secret";

// Serializes an action body; the same text is sent as the POST body and printed when a refusal
// check fails, so the failing request shows in the output.
std::string action(const json::object& body) {
  return json::serialize(body);
}

// Returns an empty string for any non-string value such as null, so a comparison on a present but
// non-string field fails cleanly instead of throwing from as_string.
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "";
}

// Each test gets its own ngircd, fake Twitch API, temporary directory and running binary, all
// started in SetUp before the test body signs anyone in.
class IrcRelay : public ::testing::Test {
 protected:
  // ngircd has to start first, because its TLS port goes into the binary's routing environment; a
  // missing ngircd binary skips the test, while any other start failure fails it with the reason.
  void SetUp() override {
    std::string why;
    irc_ = Ngircd::Start(kHost, kPassword, why);
    if (!irc_) {
      if (!Ngircd::Binary()) GTEST_SKIP() << "ngircd is not installed; scripts/setup installs it";
      FAIL() << why;
    }
    // The binary learns the test CA only through SSL_CERT_FILE below, so a TLS connection to
    // ngircd verifies against this file alone.
    std::ofstream(dir_ / "ca.pem") << SharedCa().CertPem();
    // The account "2002" ties the network to the owner signed in later, and the password is named
    // by environment variable rather than written into irc.json.
    const json::array networks{json::object{{"id", "testnet"},
                                            {"name", "Test network"},
                                            {"host", kHost},
                                            {"port", 6697},
                                            {"account", "2002"},
                                            {"nick", "murlowrelay"},
                                            {"channels", json::array{"#murlow", "#quiet"}},
                                            {"passwordEnv", "TESTNET_PASSWORD"}}};
    std::ofstream(dir_ / "irc.json") << json::serialize(networks);
    // The preload shim maps kHost to kPublicAddress and routes that address to ngircd's TLS port;
    // verify_asan_link_order=0 stops ASan refusing to run when another library is preloaded ahead
    // of its runtime.
    process_ = StartServer(MURLOW_BINARY, dir_, twitch_, address_,
                           {{"MURLOW_IRC_CONFIG", dir_ / "irc.json"},
                            {"TESTNET_PASSWORD", kPassword},
                            {"MURLOW_LOG_LEVEL", "debug"},
                            {"SSL_CERT_FILE", dir_ / "ca.pem"},
                            {"LD_PRELOAD", MURLOW_NET_SHIM},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                            {"PREVIEW_SHIM_HOSTS", std::string(kHost) + "=" + kPublicAddress},
                            {"PREVIEW_SHIM_ROUTES",
                             std::string(kPublicAddress) + "=" + std::to_string(irc_->TlsPort())}});
    ASSERT_TRUE(process_);
    // Both users must exist in the fake API before SignIn can complete for either of them.
    twitch_.With([](FakeTwitchApi& api) {
      api.AddUser({.id = "2002", .login = "owner"});
      api.AddUser({.id = "3003", .login = "stranger"});
    });
  }

  // POSTs send Headers(true) while the snapshot GET sends Headers(false), matching what each
  // request of the panel carries.
  std::optional<ProbeAnswer> post(const Browser& b, const json::object& body) const {
    return Send(address_, "POST", "/api/irc/action",
                b.Headers(true) + "Content-Type: application/json\r\n", action(body));
  }
  std::optional<ProbeAnswer> snapshot(const Browser& b) const {
    return Send(address_, "GET", "/api/irc/snapshot?network=testnet", b.Headers(false));
  }
  // Polls the snapshot as the panel does until `done` holds for it; the last snapshot.
  template <class Done>
  json::object pollUntil(const Browser& b, Done done) const {
    // Stays an empty object if no attempt got a 200, so the caller's at() lookups throw rather
    // than pass; 100 attempts at 100 ms each give roughly ten seconds plus request time.
    json::object last;
    for (int i = 0; i < 100; ++i) {
      auto s = snapshot(b);
      if (s && s->status == 200) {
        last = json::parse(s->body).as_object();
        if (done(last)) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  // Members are destroyed in reverse order, so the binary is gone before the fake API, ngircd and
  // the directory its files live in.
  TempDir dir_{"murlow-e2e-irc"};
  std::unique_ptr<Ngircd> irc_;
  TwitchOnThread twitch_;
  std::string address_;
  std::unique_ptr<Process> process_;
};

TEST_F(IrcRelay, OwnerTalksWithADirectClientAndAStrangerIsRefused) {
  auto owner = SignIn(twitch_, {.id = "2002", .login = "owner"}, address_);
  auto stranger = SignIn(twitch_, {.id = "3003", .login = "stranger"}, address_);
  ASSERT_TRUE(owner && stranger);
  // The direct client uses ngircd's plain port while the relay reaches the TLS port, so both ends
  // meet in the same channel.
  auto direct = IrcClient::Register(irc_->PlainPort(), "direct", kPassword, 10s);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(direct->Join("#murlow", 10s));

  auto listed = Send(address_, "GET", "/api/irc/networks", owner->Headers(false));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  // Compared as parsed JSON, so key order in the answer does not matter; host, port and password
  // stay out of the listing.
  EXPECT_EQ(json::parse(listed->body),
            json::parse(R"({"networks":[{"channels":["#murlow","#quiet"],"id":"testnet",)"
                        R"("name":"Test network","nick":"murlowrelay"}],"protocol":"irc-tls"})"));

  auto connected = post(*owner, {{"kind", "connect"}, {"network", "testnet"}, {"requestID", "c1"}});
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, 200) << connected->body;
  // The epoch from connect must accompany send and disconnect and prefixes each message id checked
  // below.
  const std::string epoch(json::parse(connected->body).at("epoch").as_string());
  // The direct client sees the relay's JOIN first, and only then does the snapshot report
  // connected.
  ASSERT_TRUE(direct->WaitFor("murlowrelay!", 15s)) << "the relay never joined #murlow";
  auto view =
      pollUntil(*owner, [](const json::object& v) { return text(v.at("state")) == "connected"; });
  ASSERT_EQ(text(view.at("state")), "connected") << json::serialize(view);

  auto sent = post(*owner, {{"kind", "send"},
                            {"network", "testnet"},
                            {"requestID", "s1"},
                            {"epoch", epoch},
                            {"target", "#murlow"},
                            {"text", "hello from the browser"}});
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  EXPECT_EQ(text(json::parse(sent->body).at("delivery")), "submitted");
  auto heard = direct->WaitFor("PRIVMSG #murlow :", 10s);
  ASSERT_TRUE(heard);
  EXPECT_TRUE(heard->starts_with(":murlowrelay!")) << *heard;
  EXPECT_TRUE(heard->ends_with(" :hello from the browser")) << *heard;

  ASSERT_TRUE(direct->Send("PRIVMSG #murlow :hello from ngircd"));
  view = pollUntil(*owner, [](const json::object& v) {
    for (const auto& m : v.at("messages").as_array()) {
      if (text(m.at("nick")) == "direct" && text(m.at("text")) == "hello from ngircd") return true;
    }
    return false;
  });
  // Exactly two lines are expected: the relay's own send, with id epoch plus ":s1", and the first
  // incoming line, with epoch plus ":incoming:1".
  const auto& lines = view.at("messages").as_array();
  ASSERT_EQ(lines.size(), 2u) << json::serialize(view);
  EXPECT_EQ(text(lines[0].at("id")), epoch + ":s1");
  EXPECT_EQ(text(lines[1].at("target")), "#murlow");
  EXPECT_EQ(text(lines[1].at("id")), epoch + ":incoming:1");

  // The stranger neither sees the network nor reaches its session.
  auto none = Send(address_, "GET", "/api/irc/networks", stranger->Headers(false));
  ASSERT_TRUE(none);
  // The stranger gets an exact empty listing, trailing newline included, and not an error status.
  EXPECT_EQ(none->body, "{\"networks\":[],\"protocol\":\"irc-tls\"}\n");
  auto peek = snapshot(*stranger);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->status, 409);
  EXPECT_EQ(peek->body, "IRC snapshot unavailable; connect explicitly\n");
  // A stranger's connect is refused as an invalid request, while send and disconnect, which carry
  // the owner's epoch, are refused as unavailable for the account.
  const std::vector<std::pair<json::object, std::string>> refused = {
      {{{"kind", "connect"}, {"network", "testnet"}, {"requestID", "c2"}},
       "invalid IRC connection request\n"},
      {{{"kind", "send"},
        {"network", "testnet"},
        {"requestID", "s2"},
        {"epoch", epoch},
        {"target", "#murlow"},
        {"text", "not mine"}},
       "IRC network unavailable for this account\n"},
      {{{"kind", "disconnect"}, {"network", "testnet"}, {"requestID", "d1"}, {"epoch", epoch}},
       "IRC network unavailable for this account\n"},
  };
  for (const auto& [body, message] : refused) {
    auto r = post(*stranger, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << action(body);
    EXPECT_EQ(r->body, message);
  }

  // The disconnect uses the same epoch as the owner's earlier send, and only the owner's
  // disconnect is expected to succeed.
  auto gone =
      post(*owner,
           {{"kind", "disconnect"}, {"network", "testnet"}, {"requestID", "d2"}, {"epoch", epoch}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 200) << gone->body;
  EXPECT_EQ(gone->body, "{\"disconnected\":true}\n");
  // The direct client sees the relay's QUIT, which shows the TLS connection was really closed.
  EXPECT_TRUE(direct->WaitFor("QUIT", 10s)) << "the relay's connection stayed open";
  // The read loop's own ending follows the owner's and has the last word on the detail.
  view = pollUntil(*owner, [](const json::object& v) {
    return text(v.at("detail")) == "Connection ended; reconnect explicitly (no automatic resend)";
  });
  EXPECT_EQ(text(view.at("state")), "unavailable") << json::serialize(view);

  // A clean exit within 15 seconds is required, and the password must appear in no output line
  // even with debug logging on.
  process_->Signal(SIGTERM);
  EXPECT_EQ(process_->Wait(15s), 0);
  for (const auto& line : process_->Lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace murlow::testing
