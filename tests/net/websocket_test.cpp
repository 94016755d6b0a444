#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/task_group.hpp"
#include "support/loop.hpp"
#include "support/websocket_pair.hpp"

namespace murlow::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectWebSocketPair;
using testing::RunLoop;

// "<writer>:<index>:" followed by filler, so a torn or merged message cannot pass as whole.
std::string message(int writer, int index, std::size_t size) {
  std::string m = std::to_string(writer) + ":" + std::to_string(index) + ":";
  m.append(size, static_cast<char>('a' + writer));
  return m;
}

TEST(WebSocketTest, ConcurrentWritersEachDeliverWholeMessagesInTheirOrder) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    auto pair = co_await ConnectWebSocketPair(root, root);
    CO_ASSERT(pair);
    constexpr int kWriters = 6, kEach = 5;
    constexpr std::size_t kSize = 200 * 1024;  // many socket writes per message

    core::TaskGroup writers(root);
    int failures = 0;
    for (int w = 0; w < kWriters; ++w) {
      writers.Spawn([](WebSocket& ws, int w, int& failures) -> Task<void> {
        for (int i = 0; i < kEach; ++i) {
          if (!co_await ws.Write(message(w, i, kSize))) ++failures;
        }
      }(pair->server, w, failures));
    }
    std::map<int, int> next;  // writer -> index expected next
    for (int n = 0; n < kWriters * kEach; ++n) {
      auto got = co_await pair->client.Read(1 << 20);
      CO_ASSERT(got);
      int w = (*got)[0] - '0';
      int i = next[w]++;
      EXPECT_EQ(*got, message(w, i, kSize)) << "message " << n;
    }
    co_await writers.Wait();
    EXPECT_EQ(failures, 0);
  });
}

// Messages queued together leave corked into shared socket writes; each must still arrive as
// one message, in order, whatever sizes and calls it came from.
TEST(WebSocketTest, BatchedWritesKeepEachMessageWholeAndInOrder) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    auto pair = co_await ConnectWebSocketPair(root, root);
    CO_ASSERT(pair);
    // Per writer, its calls of WriteAll: 0, one large batch crossing many socket writes; 1,
    // single messages; 2, an empty batch, which must not strand what is held before it, then a
    // small one; 3, one message far above the batch size.
    constexpr int kWriters = 4;
    std::vector<std::vector<std::string>> calls[kWriters];
    std::vector<std::string> expected[kWriters];
    auto call = [&](int w, int count, std::size_t size) {
      std::vector<std::string> texts;
      for (int k = 0; k < count; ++k) {
        const int i = static_cast<int>(expected[w].size());
        texts.push_back(message(w, i, size * (i % 7) / 6));
        expected[w].push_back(texts.back());
      }
      calls[w].push_back(std::move(texts));
    };
    call(0, 400, 3000);
    for (int k = 0; k < 3; ++k) call(1, 1, 10);
    call(2, 0, 0);
    call(2, 20, 100);
    call(3, 1, 300 * 1024);

    core::TaskGroup writers(root);
    int failures = 0;
    std::size_t total = 0;
    for (int w = 0; w < kWriters; ++w) {
      total += expected[w].size();
      writers.Spawn([](WebSocket& ws, std::vector<std::vector<std::string>> texts,
                       int& failures) -> Task<void> {
        for (auto& t : texts) {
          if (!co_await ws.WriteAll(std::move(t))) ++failures;
        }
      }(pair->server, calls[w], failures));
    }
    std::size_t next[kWriters] = {};
    for (std::size_t n = 0; n < total; ++n) {
      auto got = co_await pair->client.Read(1 << 20);
      CO_ASSERT(got);
      const int w = (*got)[0] - '0';
      CO_ASSERT(w >= 0 && w < kWriters && next[w] < expected[w].size());
      EXPECT_EQ(*got, expected[w][next[w]++]) << "message " << n;
    }
    co_await writers.Wait();
    EXPECT_EQ(failures, 0);
    CO_ASSERT(co_await pair->server.Write("end"));
    auto end = co_await pair->client.Read();
    CO_ASSERT(end);
    EXPECT_EQ(*end, "end");
  });
}

// Beast answers the peer's close while our writer may hold corked messages: the answer must
// still leave, so the peer's closing handshake completes.
TEST(WebSocketTest, PeerCloseDuringABatchIsAnswered) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    auto pair = co_await ConnectWebSocketPair(root, root);
    CO_ASSERT(pair);
    core::TaskGroup group(root);
    group.Spawn(pair->server.ReadDiscard());
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i) texts.push_back(message(0, i, 40));
    group.Spawn([](WebSocket& ws, std::vector<std::string> texts) -> Task<void> {
      (void)co_await ws.WriteAll(std::move(texts));
    }(pair->server, std::move(texts)));
    co_await testing::Yield();
    EXPECT_TRUE(co_await pair->client.Close(CloseCode::kNormal));
    co_await group.Wait();
    auto status = pair->server.PeerClose();
    CO_ASSERT(status);
    EXPECT_EQ(status->code, 1000);
  });
}

TEST(WebSocketTest, StalledReaderTimesWritesOutAndReleasesTheSocket) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    auto pair = co_await ConnectWebSocketPair(root, root, {.write_timeout = 50ms});
    CO_ASSERT(pair);
    // The client never reads, so the socket buffers fill and a write stalls.
    std::string big(1 << 20, 'x');
    core::Result<void> last = core::Ok();
    for (int i = 0; i < 1000 && last; ++i) last = co_await pair->server.Write(big);
    CO_ASSERT(!last);
    EXPECT_TRUE(last.error().Is(ErrWriteTimeout)) << last.error().Text();
    // Every later write fails at once, with the same cause.
    auto later = co_await pair->server.Write("late");
    CO_ASSERT(!later);
    EXPECT_TRUE(later.error().Is(ErrWriteTimeout));
    // The peer finds the connection gone once it drains what had arrived.
    core::Result<std::string> got = std::string();
    while (got) got = co_await pair->client.Read(2 << 20);
    EXPECT_FALSE(got.error().Is(ErrMessageTooBig));
  });
}

TEST(WebSocketTest, CloseHandshakeShowsStatusToThePeer) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    auto pair = co_await ConnectWebSocketPair(root, root);
    CO_ASSERT(pair);
    CO_ASSERT(co_await pair->client.Write("last words"));
    core::TaskGroup group(root);
    core::Result<void> closed = core::Ok();
    group.Spawn([](WebSocket& ws, core::Result<void>& out) -> Task<void> {
      out = co_await ws.Close(CloseCode::kGoingAway, "bye");
    }(pair->client, closed));

    auto first = co_await pair->server.Read();
    CO_ASSERT(first);
    EXPECT_EQ(*first, "last words");
    auto end = co_await pair->server.Read();
    CO_ASSERT(!end);
    EXPECT_TRUE(end.error().Is(ErrWebSocketClosed));
    auto status = pair->server.PeerClose();
    CO_ASSERT(status);
    EXPECT_EQ(status->code, 1001);
    EXPECT_EQ(status->reason, "bye");
    co_await group.Wait();
    EXPECT_TRUE(closed) << closed.error().Text();
    auto after = co_await pair->client.Write("too late");
    CO_ASSERT(!after);
    EXPECT_TRUE(after.error().Is(ErrWebSocketClosed));
  });
}

TEST(WebSocketTest, MessageOverTheLimitClosesWith1009) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    auto pair = co_await ConnectWebSocketPair(root, root, {.read_limit = 1000});
    CO_ASSERT(pair);
    CO_ASSERT(co_await pair->client.Write(std::string(1000, 'k')));  // exactly the limit
    CO_ASSERT(co_await pair->client.Write(std::string(1001, 'k')));
    auto fits = co_await pair->server.Read();
    CO_ASSERT(fits);
    EXPECT_EQ(fits->size(), 1000u);
    // The failed read ends once the peer has answered the close, so both run at once.
    core::TaskGroup group(root);
    core::Result<std::string> over = std::string();
    group.Spawn([](WebSocket& ws, core::Result<std::string>& out) -> Task<void> {
      out = co_await ws.Read();
    }(pair->server, over));
    auto seen = co_await pair->client.Read();
    co_await group.Wait();
    CO_ASSERT(!over);
    EXPECT_TRUE(over.error().Is(ErrMessageTooBig));
    CO_ASSERT(!seen);
    auto status = pair->client.PeerClose();
    CO_ASSERT(status);
    EXPECT_EQ(status->code, 1009);
  });
}

TEST(WebSocketTest, ReadDiscardClosesWith1008OnDataAndReturnsWhenPeerLeaves) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    {
      auto pair = co_await ConnectWebSocketPair(root, root);
      CO_ASSERT(pair);
      core::TaskGroup group(root);
      bool returned = false;
      group.Spawn([](WebSocket& ws, bool& returned) -> Task<void> {
        co_await ws.ReadDiscard();
        returned = true;
      }(pair->server, returned));
      // The server may still send while discarding.
      CO_ASSERT(co_await pair->server.Write("event"));
      auto event = co_await pair->client.Read();
      CO_ASSERT(event);
      CO_ASSERT(co_await pair->client.Write("not allowed"));
      auto end = co_await pair->client.Read();
      CO_ASSERT(!end);
      EXPECT_TRUE(end.error().Is(ErrWebSocketClosed));
      auto status = pair->client.PeerClose();
      CO_ASSERT(status);
      EXPECT_EQ(status->code, 1008);
      co_await group.Wait();
      EXPECT_TRUE(returned);
      EXPECT_FALSE(co_await pair->server.Write("after"));
    }
    {
      // A peer that closes normally ends the mode too.
      auto pair = co_await ConnectWebSocketPair(root, root);
      CO_ASSERT(pair);
      core::TaskGroup group(root);
      group.Spawn(pair->server.ReadDiscard());
      EXPECT_TRUE(co_await pair->client.Close(CloseCode::kNormal));
      co_await group.Wait();
      auto status = pair->server.PeerClose();
      CO_ASSERT(status);
      EXPECT_EQ(status->code, 1000);
    }
  });
}

TEST(WebSocketTest, EndingTheScopeAbortsReadsAndCloseNowDropsThePeer) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope server_scope = root.Child();
    auto pair = co_await ConnectWebSocketPair(server_scope, root);
    CO_ASSERT(pair);
    core::TaskGroup group(root);
    core::Result<std::string> read = std::string();
    group.Spawn([](WebSocket& ws, core::Result<std::string>& out) -> Task<void> {
      out = co_await ws.Read();
    }(pair->server, read));
    co_await testing::Yield();
    server_scope.Cancel();
    co_await group.Wait();
    CO_ASSERT(!read);
    EXPECT_TRUE(read.error().Is(core::ErrCanceled));
    auto peer = co_await pair->client.Read();
    EXPECT_FALSE(peer);
    EXPECT_FALSE(pair->client.PeerClose());  // no handshake: the socket just went away

    auto again = co_await ConnectWebSocketPair(root, root);
    CO_ASSERT(again);
    again->client.CloseNow();
    auto gone = co_await again->server.Read();
    CO_ASSERT(!gone);
    EXPECT_FALSE(gone.error().Is(ErrWebSocketClosed));
    auto local = co_await again->client.Write("x");
    CO_ASSERT(!local);
    EXPECT_TRUE(local.error().Is(ErrWebSocketClosed));
  });
}

}  // namespace
}  // namespace murlow::net
