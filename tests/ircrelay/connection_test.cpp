// Reaching a network: only public answers, at most three of them tried, and only a server
// whose certificate the relay trusts for the network's host.
#include "ircrelay/connection.hpp"

#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace murlow::ircrelay {
namespace {

using testing::FakeIrc;
using testing::IrcTls;

// Accepts until the scope ends, greeting each connection as many servers do at once (a
// plain-text server's greeting must fail the relay's handshake), then hanging up.
Task<void> acceptAll(FakeIrc& irc) {
  while (auto conn = co_await irc.Accept()) {
    (void)co_await conn->Write(":srv NOTICE * :*** Looking up your hostname\r\n");
  }
}

struct dialCase {
  const char* name;
  std::vector<std::string> answers;
  std::vector<std::string> names;  // on the server's certificate
  IrcTls tls;
  std::string want;  // "" for a connection
  std::size_t tried;
};

TEST(RelayDial, DestinationRules) {
  const std::vector<dialCase> cases = {
      {"trusted", {kPublicAddress}, {"irc.test"}, IrcTls::kTrusted, "", 1},
      {"private answer among public ones",
       {kPublicAddress, "10.0.0.5"},
       {"irc.test"},
       IrcTls::kTrusted,
       "IRC DNS returned a non-public address",
       0},
      {"mapped loopback answer",
       {"::ffff:127.0.0.1"},
       {"irc.test"},
       IrcTls::kTrusted,
       "IRC DNS returned a non-public address",
       0},
      {"no answers", {}, {"irc.test"}, IrcTls::kTrusted, "IRC DNS resolution unavailable", 0},
      {"seventeen answers",
       std::vector<std::string>(17, kPublicAddress),
       {"irc.test"},
       IrcTls::kTrusted,
       "IRC DNS resolution unavailable",
       0},
      {"sixteen answers",
       std::vector<std::string>(16, kPublicAddress),
       {"irc.test"},
       IrcTls::kTrusted,
       "",
       1},
      {"wrong name",
       {kPublicAddress, "1.1.1.1", "8.8.8.8", "9.9.9.9", "1.0.0.1"},
       {"other.test"},
       IrcTls::kTrusted,
       "IRC TLS connection unavailable",
       3},
      {"untrusted CA",
       {kPublicAddress},
       {"irc.test"},
       IrcTls::kUntrusted,
       "IRC TLS connection unavailable",
       1},
      {"plain text",
       {kPublicAddress, "1.1.1.1"},
       {"irc.test"},
       IrcTls::kPlain,
       "IRC TLS connection unavailable",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    h.answers = c.answers;
    testing::RunLoop([&](Executor ex) -> Task<void> {
      core::Scope scope(ex);
      const core::Scope serving = scope.Child();
      FakeIrc irc(serving, c.names, c.tls);
      h.port = irc.Port();
      core::TaskGroup server(scope);
      server.Spawn(acceptAll(irc));
      auto dial = tlsDialer(h.options().Seams);
      CO_ASSERT(dial);
      Network n = TestNetwork();
      auto conn = co_await (*dial)(scope, n);
      EXPECT_EQ(conn ? "" : conn.error().Text(), c.want);
      EXPECT_EQ(h.tried.size(), c.tried);
      if (conn) (*conn)->Close();
      serving.Cancel();
      co_await server.Close();
    });
  }
}

}  // namespace
}  // namespace murlow::ircrelay
