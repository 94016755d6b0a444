#include "net/websocket_client.hpp"

#include <gtest/gtest.h>

#include "support/loop.hpp"
#include "support/script_server.hpp"
#include "support/test_ca.hpp"

namespace murlow::net {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::RunLoop;
using testing::ScriptRequest;
using testing::ScriptServer;
using testing::SharedCa;

// http://... → ws://..., https://... → wss://...
std::string wsUrl(const ScriptServer& server, std::string_view path,
                  std::string_view host = "127.0.0.1") {
  return "ws" + server.Url(path, host).substr(4);
}

TlsOptions testRoots() {
  return {.roots_pem = SharedCa().CertPem(), .system_roots = SystemRoots::kIgnore};
}

Task<void> echo(WebSocket ws, ScriptRequest) {
  for (;;) {
    auto message = co_await ws.Read();
    if (!message || !co_await ws.Write(*message)) co_return;
  }
}

TEST(WebSocketClientTest, EchoesOverPlainAndTls) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer plain(ex);
    ScriptServer secure(ex, {.tls = SharedCa().ServerContext({"localhost"})});
    plain.HandleWebSocket("/echo", echo);
    secure.HandleWebSocket("/echo", echo);
    struct Case {
      ScriptServer& server;
      const char* host;
      const char* server_name;
    } cases[] = {{plain, "127.0.0.1", ""}, {secure, "localhost", "localhost"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      core::Scope scope = root.Child();
      WebSocketDialOptions options{.tls = testRoots()};
      options.headers.Set("Origin", "http://origin.test");
      auto ws = co_await Dial(scope, wsUrl(c.server, "/echo?channel=a", c.host), options);
      CO_ASSERT(ws);
      CO_ASSERT(co_await ws->Write("PING :tmi.twitch.tv"));
      auto answer = co_await ws->Read();
      CO_ASSERT(answer);
      EXPECT_EQ(*answer, "PING :tmi.twitch.tv");

      const ScriptRequest& upgrade = c.server.Requests().back();
      EXPECT_EQ(upgrade.target, "/echo?channel=a");
      EXPECT_EQ(upgrade.headers.Get("Origin"), "http://origin.test");
      EXPECT_EQ(upgrade.server_name, c.server_name);

      // The connection lives in the caller's scope.
      scope.Cancel();
      auto after = co_await ws->Read();
      CO_ASSERT(!after);
      EXPECT_TRUE(after.error().Is(core::ErrCanceled)) << after.error().Text();
    }
  });
}

TEST(WebSocketClientTest, DialDeadlineCoversTlsAndUpgrade) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // Answers TCP (from the kernel's backlog) and nothing else: the TLS handshake stalls.
    asio::ip::tcp::acceptor mute(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ScriptServer server(ex);
    server.Handle("/never", Reply{.stall = Reply::Stall::kBeforeHeaders});
    const std::string urls[] = {
        wsUrl(server, "/never"),
        fmt::format("wss://127.0.0.1:{}/", mute.local_endpoint().port()),
    };
    for (const auto& url : urls) {
      SCOPED_TRACE(url);
      const WebSocketDialOptions options{.timeout = 100ms, .tls = testRoots()};
      auto ws = co_await Dial(root, url, options);
      CO_ASSERT(!ws);
      EXPECT_TRUE(ws.error().Is(core::ErrDeadlineExceeded)) << ws.error().Text();
    }
    EXPECT_FALSE(root.Done());
  });
}

TEST(WebSocketClientTest, RefusedUpgradesAndUnverifiedPeersFail) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer plain(ex);
    plain.Handle("/forbidden", Reply::Text(403, "no\n"));
    ScriptServer wrong(ex, {.tls = SharedCa().ServerContext({"wrong.example"})});
    wrong.HandleWebSocket("/echo", echo);
    struct Case {
      std::string url;
      const char* error;
    } cases[] = {
        {wsUrl(plain, "/forbidden"), "websocket upgrade refused: status 403"},
        {wsUrl(wrong, "/echo", "localhost"), "certificate verify failed"},
        {plain.Url("/forbidden"), "unsupported URL scheme"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      const WebSocketDialOptions options{.tls = testRoots()};
      auto ws = co_await Dial(root, c.url, options);
      CO_ASSERT(!ws);
      EXPECT_NE(ws.error().Text().find(c.error), std::string::npos) << ws.error().Text();
    }
    EXPECT_TRUE(wrong.Requests().empty());
  });
}

TEST(WebSocketClientTest, MessagesOverTheReadLimitFail) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    server.HandleWebSocket("/big", [](WebSocket ws, ScriptRequest) -> Task<void> {
      if (!co_await ws.Write(std::string(1000, 'a'))) co_return;
      if (!co_await ws.Write(std::string(1001, 'b'))) co_return;
      (void)co_await ws.Read();
    });
    const WebSocketDialOptions options{.read_limit = 1000};
    auto ws = co_await Dial(root, wsUrl(server, "/big"), options);
    CO_ASSERT(ws);
    auto fits = co_await ws->Read();
    CO_ASSERT(fits);
    EXPECT_EQ(fits->size(), 1000u);
    auto over = co_await ws->Read();
    CO_ASSERT(!over);
    EXPECT_TRUE(over.error().Is(ErrMessageTooBig)) << over.error().Text();
  });
}

}  // namespace
}  // namespace murlow::net
