// The server side of WebSockets through the real listener: the upgrade rules, hostile frames,
// and shutdown while sockets are open. The peer is the WebSocket client of this package, or a
// raw TCP client where the bytes must be wrong on purpose.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <vector>

#include "core/task_group.hpp"
#include "net/respond.hpp"
#include "net/websocket.hpp"
#include "net/websocket_client.hpp"
#include "support/loop.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"

namespace murlow::net {
namespace {

using testing::RawClient;
using testing::RunLoop;
using testing::Serving;

// Headers of a valid version-13 upgrade, appended after the request line by RawRequest. The cases
// below drop or change them to break one rule at a time.
constexpr std::string_view kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// Echoes one message, then closes normally.
Handler echoOnce() {
  // WithCommonHeaders supplies the headers that the 101 check below looks for, such as nosniff and
  // Referrer-Policy.
  return WithCommonHeaders([](ResponseWriter& w, Request& r) -> Task<void> {
    // When the upgrade is refused, Accept gives an error and the handler just returns; the client
    // still receives an error status, as the tests check.
    auto ws = co_await Accept(w, r);
    if (!ws) co_return;
    auto got = co_await ws->Read();
    if (!got) co_return;
    (void)co_await ws->Write("echo " + *got);
    (void)co_await ws->Close(CloseCode::kNormal);
  });
}

// Sends a raw upgrade request; the response head, and bytes that came after it.
Task<core::Result<std::pair<std::string, std::string>>> rawUpgrade(RawClient& client,
                                                                   std::string_view extra) {
  // Sends the upgrade request with the extra header lines appended.
  if (auto sent = co_await client.Send(testing::RawRequest("GET", "/ws", extra)); !sent) {
    co_return sent.error();
  }
  std::string got;
  std::size_t end;
  // Reads until the blank line that ends the head. Anything that arrived with it is the start of
  // the frame stream, which callers must keep.
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    auto more = co_await client.ReadSome();
    if (!more) co_return more.error();
    got += *more;
  }
  // end + 4 leaves the CRLFCRLF with the head; the second string is whatever came after it.
  co_return std::pair{got.substr(0, end + 4), got.substr(end + 4)};
}

TEST(WebSocketAcceptTest, UpgradeRulesAndOriginCheck) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Serving serving(root, echoOnce());
    const std::string url = "ws://" + serving.Address() + "/ws";

    // Dials once without Origin and once with the server's own origin; both must be accepted and
    // echoed.
    for (std::string origin : {std::string(), "http://" + serving.Address()}) {
      WebSocketDialOptions options;
      if (!origin.empty()) options.headers.Set("Origin", origin);
      auto ws = co_await Dial(root, url, options);
      CO_ASSERT(ws);
      CO_ASSERT(co_await ws->Write("hi"));
      auto answer = co_await ws->Read();
      CO_ASSERT(answer);
      EXPECT_EQ(*answer, "echo hi");
    }
    WebSocketDialOptions foreign;
    foreign.headers.Set("Origin", "http://evil.example");
    // A foreign origin is refused with 403, and the status shows up in the dial error's text.
    auto refused = co_await Dial(root, url, foreign);
    CO_ASSERT(!refused);
    EXPECT_NE(refused.error().Text().find("403"), std::string::npos) << refused.error().Text();

    // The 101 carries the headers set before the upgrade, and no version banner.
    auto raw = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(raw);
    auto head = co_await rawUpgrade(*raw, kUpgrade);
    CO_ASSERT(head);
    EXPECT_TRUE(head->first.starts_with("HTTP/1.1 101")) << head->first;
    EXPECT_NE(head->first.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_NE(head->first.find("Referrer-Policy: strict-origin-when-cross-origin"),
              std::string::npos);
    EXPECT_EQ(head->first.find("Beast"), std::string::npos);

    struct Bad {
      std::string extra;
      int status;
    };
    // A plain GET without upgrade headers gets 426. A missing key, or a version other than 13,
    // gets 400.
    const std::vector<Bad> bad = {
        {"", 426},
        {"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", 400},
        {"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n",
         400},
    };
    for (const Bad& b : bad) {
      auto client = co_await RawClient::Dial(root, serving.Address());
      CO_ASSERT(client);
      CO_ASSERT(co_await client->Send(testing::RawRequest("GET", "/ws", b.extra)));
      auto answer = co_await client->ReadResponse();
      CO_ASSERT(answer);
      EXPECT_EQ(answer->status, b.status) << b.extra;
    }
    (void)co_await serving.Stop();
  });
}

TEST(WebSocketAcceptTest, MalformedFramesCloseTheConnectionWithProtocolError) {
  struct Case {
    const char* name;
    std::string frame;
  };
  // Each frame breaks one framing rule, as its name says; the server must answer every one with a
  // close.
  const std::vector<Case> cases = {
      {"unmasked client frame", std::string("\x81\x05hello", 7)},
      {"reserved opcode", std::string("\x83\x80\x01\x02\x03\x04", 6)},
      {"reserved bit without extension", std::string("\xc1\x80\x01\x02\x03\x04", 6)},
      {"control frame over 125 bytes",
       std::string("\x89\xfe\x00\x7e\x01\x02\x03\x04", 8) + std::string(126, 'x')},
      {"fragmented control frame", std::string("\x09\x80\x01\x02\x03\x04", 6)},
  };
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    std::vector<std::string> errors;
    // Records how the server-side Read ended on each connection; a received message would be a
    // failure.
    Handler handler = [&errors](ResponseWriter& w, Request& r) -> Task<void> {
      auto ws = co_await Accept(w, r);
      if (!ws) co_return;
      auto got = co_await ws->Read();
      errors.push_back(got ? "read a message" : got.error().Text());
    };
    Serving serving(root, handler);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto client = co_await RawClient::Dial(root, serving.Address());
      CO_ASSERT(client);
      auto head = co_await rawUpgrade(*client, kUpgrade);
      CO_ASSERT(head);
      CO_ASSERT(co_await client->Send(c.frame));
      // Bytes read past the 101 head may already hold the start of the server's close frame.
      std::string reply = head->second;
      // Four bytes cover the frame's first byte, its length byte and the two-byte status code.
      while (reply.size() < 4) {
        auto more = co_await client->ReadSome();
        CO_ASSERT(more);
        reply += *more;
      }
      // A close frame with status 1002.
      EXPECT_EQ(static_cast<unsigned char>(reply[0]), 0x88);
      // The status code sits big-endian in the first two payload bytes.
      EXPECT_EQ(static_cast<unsigned char>(reply[2]) * 256 + static_cast<unsigned char>(reply[3]),
                1002);
      // Half-closing and then draining lets this connection end before the next case starts.
      client->CloseWrite();
      (void)co_await client->ReadUntilClosed();
    }
    (void)co_await serving.Stop();
    // Checked after Stop, once the server has wound down; each case must have left exactly one
    // entry.
    EXPECT_EQ(errors.size(), cases.size());
    for (const auto& e : errors) EXPECT_NE(e, "read a message");
  });
}

TEST(WebSocketAcceptTest, ShutdownWaitsForOpenSocketsThenForcesThem) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    int open = 0, ended = 0;
    Handler handler = [&](ResponseWriter& w, Request& r) -> Task<void> {
      auto ws = co_await Accept(w, r);
      if (!ws) co_return;
      ++open;
      co_await ws->ReadDiscard();  // until the browser leaves or the server closes
      ++ended;
    };
    Serving serving(root, handler);
    const std::string url = "ws://" + serving.Address() + "/ws";
    WebSocketDialOptions plain;  // named: see the note in client.hpp
    auto leaving = co_await Dial(root, url, plain);
    auto staying = co_await Dial(root, url, plain);
    CO_ASSERT(leaving && staying);
    while (open < 2) co_await testing::Yield();

    // A child scope bounds the graceful phase; cancelling it turns waiting into forcing.
    core::Scope limit = root.Child();
    // Shutdown begins but cannot finish while a socket is still open.
    serving.BeginShutdown(limit);
    // The leaving client's close ends its handler's ReadDiscard, so ended reaches 1.
    EXPECT_TRUE(co_await leaving->Close(CloseCode::kGoingAway));
    while (ended < 1) co_await testing::Yield();
    EXPECT_FALSE(serving.ShutdownResult());  // the other socket is still open
    // Forces the remaining socket. Shutdown then reports ErrCanceled, and the staying handler ends
    // as well, so ended reaches 2.
    limit.Cancel();
    co_await serving.WaitShutdown();
    const auto& shutdown = serving.ShutdownResult();
    // ShutdownResult is set, and what it holds is an error.
    CO_ASSERT(shutdown && !*shutdown);
    EXPECT_TRUE(shutdown->error().Is(core::ErrCanceled));
    EXPECT_EQ(ended, 2);
    // The forced client sees its next read fail.
    EXPECT_FALSE(co_await staying->Read());
    (void)co_await serving.Stop();
  });
}

TEST(WebSocketAcceptTest, DeflatesMessagesWhenTheClientOffersIt) {
  // Letters with no repeats of their own: only the previous message can shorten the second.
  // A status-sized message goes out as it is, whatever was agreed: it would barely shrink.
  const std::string status = R"({"state":"connected","type":"status"})";
  std::string line;
  // Pseudo-random letters until the line is 125 bytes long, the most a frame's one-byte length can
  // state.
  for (std::uint32_t x = 7; line.size() < 125;) {
    x = x * 1103515245u + 12345u;
    line += static_cast<char>('a' + (x >> 16) % 26);
  }
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Handler handler = [&line, &status](ResponseWriter& w, Request& r) -> Task<void> {
      AcceptOptions options;
      // Deflate is never agreed on /plain, whatever the client offers.
      options.deflate = r.Path() != "/plain";
      auto ws = co_await Accept(w, r, options);
      if (!ws) co_return;
      (void)co_await ws->Write(status);
      (void)co_await ws->Write(line);
      (void)co_await ws->Write(line);
      co_await ws->ReadDiscard();
    };
    Serving serving(root, handler);
    struct Case {
      const char* path;
      const char* offer;
      bool deflated;
    };
    // Only the standard permessage-deflate offer, on a path that allows it, is taken. The older
    // extension name and an empty offer are not.
    const Case cases[] = {
        {"/ws", "permessage-deflate; client_max_window_bits", true},
        {"/ws", "x-webkit-deflate-frame", false},
        {"/ws", "", false},
        {"/plain", "permessage-deflate; client_max_window_bits", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " " + c.offer);
      auto client = co_await RawClient::Dial(root, serving.Address());
      CO_ASSERT(client);
      std::string extra(kUpgrade);
      // The extensions header is sent only when there is an offer.
      if (*c.offer != '\0') extra += std::string("Sec-WebSocket-Extensions: ") + c.offer + "\r\n";
      CO_ASSERT(co_await client->Send(testing::RawRequest("GET", c.path, extra)));
      std::string got;
      std::size_t end;
      while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        auto more = co_await client->ReadSome();
        CO_ASSERT(more);
        got += *more;
      }
      const std::string head = got.substr(0, end);
      std::string frames = got.substr(end + 4);
      EXPECT_EQ(head.find("permessage-deflate") != std::string::npos, c.deflated) << head;
      if (c.deflated) {
        // When deflate is agreed, the reply must cap the server's window at 12 bits.
        EXPECT_NE(head.find("server_max_window_bits=12"), std::string::npos);
      }
      // Three unmasked text frames, each with a one-byte length.
      auto frameEnd = [&frames](std::size_t at) { return at + 2 + (frames[at + 1] & 0x7f); };
      std::vector<std::size_t> starts{0};
      // Four start offsets mark the ends of three frames. Reads go on until all three are
      // buffered, never looking past what has arrived.
      while (starts.size() < 4) {
        if (frames.size() >= starts.back() + 2 && frames.size() >= frameEnd(starts.back())) {
          starts.push_back(frameEnd(starts.back()));
          continue;
        }
        auto more = co_await client->ReadSome();
        CO_ASSERT(more);
        frames += *more;
      }
      EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x81);
      // The status message is sent uncompressed, with its text right after the two header bytes.
      EXPECT_EQ(frames.substr(2, status.size()), status);
      for (std::size_t at : {starts[1], starts[2]}) {
        // FIN, RSV1 (compressed) and text; or FIN and text.
        EXPECT_EQ(static_cast<unsigned char>(frames[at]), c.deflated ? 0xc1 : 0x81);
      }
      // Payload sizes of the two line frames as they went out.
      const std::size_t one = frames[starts[1] + 1] & 0x7f, two = frames[starts[2] + 1] & 0x7f;
      if (c.deflated) {
        // The second copy refers to the first: the window carries over between messages.
        EXPECT_LT(two, one / 4);
      } else {
        // When not deflated, both copies go out at the full 125 bytes.
        EXPECT_EQ(one, line.size());
        EXPECT_EQ(two, line.size());
      }
      client->Close();
    }
    (void)co_await serving.Stop();
  });
}

// A burst of messages that each take several socket writes once compressed, numbered so a
// torn, merged or reordered one shows: "<index>:" then text that compresses by half.
std::string burstMessage(int index) {
  // Starts with the index and a colon, so std::stoi on a received message gives back its index.
  // The seed depends on the index, so every message differs.
  std::string m = std::to_string(index) + ":";
  std::uint32_t x = static_cast<std::uint32_t>(index) + 1;
  // Padded to 96 KiB with letters drawn from a 16-letter set.
  while (m.size() < 96 * 1024) {
    x = x * 1103515245u + 12345u;
    m += static_cast<char>('a' + (x >> 16) % 16);
  }
  return m;
}

using BeastClient = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// A Beast client that offers permessage-deflate, connected to `address` (host:port).
Task<core::Result<std::unique_ptr<BeastClient>>> dialBeast(std::string_view address) {
  namespace websocket = boost::beast::websocket;
  // Splits host:port at the last colon.
  const std::size_t colon = address.rfind(':');
  asio::ip::tcp::endpoint to(
      asio::ip::make_address(std::string(address.substr(0, colon))),
      static_cast<std::uint16_t>(std::stoi(std::string(address.substr(colon + 1)))));
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  // A small window keeps the server's socket writes under way while the client acts.
  stream.socket().open(asio::ip::tcp::v4());
  // Set on the socket before connecting.
  stream.socket().set_option(asio::socket_base::receive_buffer_size(8192));
  auto [ec] = co_await stream.async_connect(to, kAwaitTuple);
  if (ec) co_return core::Errorf("connect: {}", ec.message());
  auto ws = std::make_unique<BeastClient>(std::move(stream));
  websocket::permessage_deflate deflate;
  // The client offers permessage-deflate in its handshake.
  deflate.client_enable = true;
  ws->set_option(deflate);
  // The read limit of 1 MiB is above the 96 KiB message size.
  ws->read_message_max(1 << 20);
  auto [hec] = co_await ws->async_handshake(std::string(address), "/ws", kAwaitTuple);
  if (hec) co_return core::Errorf("websocket handshake: {}", hec.message());
  co_return std::move(ws);
}

// Three writers queue a burst while the handler reads (which answers pings and the close).
Handler burstServer(int count, std::vector<std::string>& results) {
  return [count, &results](ResponseWriter& w, Request& r) -> Task<void> {
    auto ws = co_await Accept(w, r);
    if (!ws) co_return;
    // The writers run under the request's scope and are waited for before the close.
    core::TaskGroup writers(r.Scope());
    for (int k = 0; k < 3; ++k) {
      writers.Spawn(
          [](WebSocket& ws, int k, int count, std::vector<std::string>& results) -> Task<void> {
            // Writer k sends the messages numbered k, k+3, k+6 and so on, so the client can check
            // each writer's order.
            for (int i = k; i < count; i += 3) {
              auto sent = co_await ws.Write(burstMessage(i));
              results.push_back(sent ? "ok" : sent.error().Text());
              // Posting back to the executor after each write lets the other writers and the
              // reader take turns.
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
          }(*ws, k, count, results));
    }
    // The client's last word: everything it sent before (pings) has been answered.
    auto got = co_await ws->Read();
    // The last entry is the client's final text, or the error that ended the read.
    results.push_back(got ? *got : got.error().Text());
    if (got) (void)co_await ws->Write("end");
    co_await writers.Wait();
    // The close comes only after every writer has finished.
    if (got) (void)co_await ws->Close(CloseCode::kNormal);
  };
}

TEST(WebSocketAcceptTest, PingsDuringADeflatedBurstAreAnsweredBetweenWholeFrames) {
  constexpr int kCount = 30;
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    std::vector<std::string> results;
    Serving serving(root, burstServer(kCount, results));
    auto client = co_await dialBeast(serving.Address());
    CO_ASSERT(client);
    int pongs = 0;
    (*client)->control_callback([&pongs](boost::beast::websocket::frame_type kind, auto payload) {
      // Counts the pongs that carry the ping's payload.
      if (kind == boost::beast::websocket::frame_type::pong && payload == "p") ++pongs;
    });
    std::vector<int> next(3, 0);
    int pings = 0;
    for (int n = 0; n < kCount; ++n) {
      // A ping before every third message while at least six remain: n = 0, 3, ..., 21, eight
      // pings in all.
      if (n % 3 == 0 && n + 6 < kCount) {
        auto [ec] = co_await (*client)->async_ping("p", kAwaitTuple);
        CO_ASSERT(!ec);
        ++pings;
      }
      std::string got;
      auto buffer = asio::dynamic_buffer(got);
      auto [ec, size] = co_await (*client)->async_read(buffer, kAwaitTuple);
      EXPECT_FALSE(ec) << ec.message();
      CO_ASSERT(!ec);
      EXPECT_TRUE((*client)->got_text());
      const int index = std::stoi(got);
      // Each writer's messages in its order, each whole.
      EXPECT_EQ(index, next[index % 3] * 3 + index % 3);
      ++next[index % 3];
      EXPECT_EQ(got, burstMessage(index)) << "message " << n;
    }
    (*client)->text(true);
    auto [dec, dn] =
        co_await (*client)->async_write(asio::buffer(std::string_view("done")), kAwaitTuple);
    CO_ASSERT(!dec);
    std::string end;
    auto buffer = asio::dynamic_buffer(end);
    auto [eec, en] = co_await (*client)->async_read(buffer, kAwaitTuple);
    CO_ASSERT(!eec);
    EXPECT_EQ(end, "end");
    EXPECT_GT(pings, 5);
    // Every ping got its matching pong while the burst was still arriving.
    EXPECT_EQ(pongs, pings);
    std::string rest;
    auto tail = asio::dynamic_buffer(rest);
    auto [cec, cn] = co_await (*client)->async_read(tail, kAwaitTuple);
    // After "end" the server closes, so the next read reports the closed socket.
    EXPECT_EQ(cec, boost::beast::websocket::error::closed);
    (void)co_await serving.Stop();
    // All 30 writes succeeded and the handler's read got "done": 31 entries in all.
    EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), kCount);
    EXPECT_EQ(std::count(results.begin(), results.end(), "done"), 1);
    EXPECT_EQ(results.size(), kCount + 1u);
  });
}

TEST(WebSocketAcceptTest, CloseInTheMiddleOfADeflatedBurstEndsItCleanly) {
  constexpr int kCount = 60;
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    std::vector<std::string> results;
    Serving serving(root, burstServer(kCount, results));
    auto client = co_await dialBeast(serving.Address());
    CO_ASSERT(client);
    // Reads four whole messages, then closes while the burst is still being written.
    for (int n = 0; n < 4; ++n) {
      std::string got;
      auto buffer = asio::dynamic_buffer(got);
      auto [ec, size] = co_await (*client)->async_read(buffer, kAwaitTuple);
      EXPECT_FALSE(ec) << ec.message();
      CO_ASSERT(!ec);
      EXPECT_EQ(got, burstMessage(std::stoi(got)));
    }
    // Beast's client reads (and checks) every frame up to the server's close reply.
    auto [cec] = co_await (*client)->async_close(
        boost::beast::websocket::close_reason(boost::beast::websocket::close_code::going_away),
        kAwaitTuple);
    EXPECT_FALSE(cec) << cec.message();
    // The close reason received carries the going-away code the client sent.
    EXPECT_EQ((*client)->reason().code, boost::beast::websocket::close_code::going_away);
    (void)co_await serving.Stop();
    // Writes after the close fail; none is torn.
    int ok = 0, closed = 0;
    for (const auto& r : results) {
      if (r == "ok") {
        ++ok;
      } else if (r == ErrWebSocketClosed.Text()) {
        ++closed;
      } else {
        ADD_FAILURE() << r;
      }
    }
    EXPECT_GE(ok, 4);
    EXPECT_GE(closed, 1);  // the handler's read, and any writer that came after
    // Each of the kCount writes plus the handler's one read is counted once, as either ok or
    // closed.
    EXPECT_EQ(ok + closed, kCount + 1);
  });
}

}  // namespace
}  // namespace murlow::net
