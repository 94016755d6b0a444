/*
 * Checks that the network client verifies TLS peers against the roots it is given. A ScriptServer
 * presents a certificate from the shared test CA for chosen names, and a client that trusts only
 * that CA fetches from it by name or by IP literal. The passing test also checks that two requests
 * share one connection and which server name the handshake carried. The failing cases check that
 * certificate errors surface before any request reaches the server.
 */
#include <gtest/gtest.h>

#include "net/client.hpp"
#include "support/loop.hpp"
#include "support/script_server.hpp"
#include "support/test_ca.hpp"

namespace murlow::net {
namespace {

using testing::Reply;
using testing::RunLoop;
using testing::ScriptServer;
using testing::SharedCa;
using testing::TestCa;

// Trusts the test CA alone, as a machine that never heard of it would not.
Client trustingTestCa() {
  // System roots are ignored, so the shared CA is the client's only anchor; that is what makes the
  // rogue-CA case below fail.
  return Client::New(
             {.tls = {.roots_pem = SharedCa().CertPem(), .system_roots = SystemRoots::kIgnore}})
      .value();
}

TEST(ClientTlsTest, VerifiedPeerGetsServerNameAndKeepsTheConnection) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // The certificate covers both the name and the loopback address, so both fetches below can
    // verify.
    ScriptServer server(ex, {.tls = SharedCa().ServerContext({"localhost", "127.0.0.1"})});
    server.Handle("/", Reply::Text(200, "secure"));
    Client client = trustingTestCa();

    for (int i = 0; i < 2; ++i) {
      auto got = co_await client.Get(root, server.Url("/", "localhost"));
      CO_ASSERT(got);
      EXPECT_EQ(got->body, "secure");
    }
    // Two requests but one accepted connection: the verified connection is kept and reused for the
    // second Get.
    EXPECT_EQ(server.Connections(), 1u);
    CO_ASSERT(server.Requests().size() == 2);
    EXPECT_EQ(server.Requests()[0].server_name, "localhost");

    // An IP literal is checked against the certificate's addresses and sends no server name.
    auto by_ip = co_await client.Get(root, server.Url("/", "127.0.0.1"));
    CO_ASSERT(by_ip);
    EXPECT_EQ(server.Requests().back().server_name, "");
  });
}

TEST(ClientTlsTest, RefusesPeersItCannotVerify) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // A second CA the client was never given, for the untrusted-issuer case.
    const TestCa rogue("rogue CA");
    struct Case {
      const char* name;
      std::shared_ptr<asio::ssl::context> server;
      const char* host;
    } cases[] = {
        {"certificate names another host", SharedCa().ServerContext({"wrong.example"}),
         "localhost"},
        {"name-only certificate reached by IP", SharedCa().ServerContext({"localhost"}),
         "127.0.0.1"},
        {"untrusted issuer", rogue.ServerContext({"localhost", "127.0.0.1"}), "localhost"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh server and client for each case, so no connection from an earlier case can be
      // reused.
      ScriptServer server(ex, {.tls = c.server});
      server.Handle("/", Reply::Text(200, "secret"));
      Client client = trustingTestCa();
      auto got = co_await client.Get(root, server.Url("/", c.host));
      CO_ASSERT(!got);
      // The error text must carry the certificate verify failure, so the refusal comes from
      // certificate checks and not from some other connection error.
      EXPECT_NE(got.error().Text().find("certificate verify failed"), std::string::npos)
          << got.error().Text();
      // No request was recorded, so the handshake failed before any HTTP bytes were read.
      EXPECT_TRUE(server.Requests().empty());
    }

    // The system store does not know the test CA either.
    ScriptServer server(ex, {.tls = SharedCa().ServerContext({"localhost"})});
    // Built with default options and no roots_pem, so the test CA is never handed to this client
    // and the fetch must fail.
    Client system_roots = Client::New().value();
    auto got = co_await system_roots.Get(root, server.Url("/", "localhost"));
    EXPECT_FALSE(got);
  });
}

}  // namespace
}  // namespace murlow::net
