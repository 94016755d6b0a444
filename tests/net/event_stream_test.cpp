/*
 * Tests EventStream, which frames server-sent events and comments over a ResponseWriter under a
 * write time limit. The first test writes into a ResponseRecorder and checks the exact bytes, the
 * headers, and one flush per send. The others serve the stream over a real connection with Serving
 * and RawClient. There the handler cancels a child scope when it ends, so the test can wait for it
 * before checking whether a send failed.
 */
#include "net/event_stream.hpp"

#include <gtest/gtest.h>

#include "net/recorder.hpp"
#include "support/loop.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"

namespace murlow::net {
namespace {

using testing::RunLoop;

using namespace std::chrono_literals;

TEST(EventStreamTest, EventsAndCommentsAreFramedAndFlushedOneByOne) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ResponseRecorder w;
    EventStream events(w, 5s);
    CO_ASSERT(co_await events.Send("snapshot", "{\"rows\":[]}"));
    EXPECT_EQ(w.Flushes(), 1);
    // Newlines are dropped from the event name. Each line ending in the data, whether \n, \r\n or
    // \r, starts a new data line, so "a\nb\r\nc\rd\n" yields a, b, c, d and an empty last line.
    CO_ASSERT(co_await events.Send("multi\nline", "a\nb\r\nc\rd\n"));
    EXPECT_EQ(w.Flushes(), 2);
    // A comment takes a leading colon, loses its newlines, and counts as a flush like a send.
    CO_ASSERT(co_await events.Comment("keep\nalive"));
    // An event framed once for many streams reads as if sent on each.
    auto shared = std::make_shared<const std::string>(EventStream::Frame("multi\nline", "x\ry"));
    // SendFrame writes an already framed shared string, so one Frame call can serve many streams.
    CO_ASSERT(co_await events.SendFrame(shared));
    EXPECT_EQ(w.Flushes(), 4);
    EXPECT_EQ(w.Body(),
              "event: snapshot\ndata: {\"rows\":[]}\n\n"
              "event: multiline\ndata: a\ndata: b\ndata: c\ndata: d\ndata: \n\n"
              ": keepalive\n\n"
              "event: multiline\ndata: x\ndata: y\n\n");
    EXPECT_EQ(w.SentHeader().Get("X-Accel-Buffering"), "no");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
    // Once writes fail, Send reports false.
    w.FailWrites(core::Error("write response: Broken pipe"));
    EXPECT_FALSE(co_await events.Send("snapshot", "{}"));
  });
}

TEST(EventStreamTest, ReachesTheClientWhileOpenAndFailsOnceItLeaves) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope left = root.Child();  // fired once the handler saw the client go
    bool send_failed = false;
    Handler stream = [&](ResponseWriter& w, Request& r) -> Task<void> {
      EventStream events(w, 5s);
      if (!co_await events.Send("hello", "first")) co_return;
      // Holds after the first event until the request's scope ends; the client closes it below.
      co_await r.Scope().Wait();
      // Sends 16 KiB events until one fails, so the closed connection surfaces as a failed write.
      for (int i = 0; i < 1000 && !send_failed; ++i) {
        send_failed = !co_await events.Send("tick", std::string(16 * 1024, 't'));
      }
      left.Cancel();
    };
    testing::Serving serving(root, stream);
    auto client = co_await testing::RawClient::Dial(root, serving.Address());
    CO_ASSERT(client);
    CO_ASSERT(co_await client->Send(testing::RawRequest("GET", "/events")));
    std::string seen;
    // Reads until the first event arrives; the response headers come before it in the same bytes.
    while (seen.find("data: first\n\n") == std::string::npos) {
      auto more = co_await client->ReadSome();
      CO_ASSERT(more);
      seen += *more;
    }
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(seen.find("event: hello\ndata: first\n\n"), std::string::npos);
    client->Close();
    co_await left.Wait();
    EXPECT_TRUE(send_failed);
    (void)co_await serving.Stop();
  });
}

// A browser that keeps the connection but stops reading: the write that no longer fits is
// refused once the limit passes, so the handler ends although the client never left.
TEST(EventStreamTest, AStalledReaderIsReleasedAfterTheWriteLimit) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope released = root.Child();
    bool failed = false;
    Handler stream = [&](ResponseWriter& w, Request&) -> Task<void> {
      // A 200 ms write limit refuses the stalled write quickly; the 20 s wait below bounds the
      // whole test.
      EventStream events(w, 200ms);
      const std::string chunk(64 * 1024, 's');
      // Keeps sending 64 KiB events, which fill the socket buffers once the client stops reading.
      for (int i = 0; i < 100000 && !failed; ++i) failed = !co_await events.Send("snapshot", chunk);
      released.Cancel();
    };
    testing::Serving serving(root, stream);
    auto client = co_await testing::RawClient::Dial(root, serving.Address());
    CO_ASSERT(client);
    CO_ASSERT(co_await client->Send(testing::RawRequest("GET", "/events")));
    // Never read again, yet the connection stays open.
    co_await released.WithTimeout(20s).Wait();
    EXPECT_TRUE(failed);
    client->Close();
    (void)co_await serving.Stop();
  });
}

}  // namespace
}  // namespace murlow::net
