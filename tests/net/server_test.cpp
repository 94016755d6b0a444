/*
 * Drives a live Server end to end. Each test starts testing::Serving with a handler and talks to
 * it through RawClient with hand-written HTTP/1.x bytes. It checks status lines, headers, bodies
 * and the moment the connection closes. The coverage includes keep-alive and pipelining, refusing
 * malformed or oversized requests before any handler runs, header and idle timeouts, body caps,
 * 100-continue, response framing, request scopes ending when a client leaves, read and write
 * deadlines, graceful and forced shutdown, and listen-address parsing. Handlers and the test
 * coroutine hand control to each other in a fixed order through Event signals.
 */
#include "net/server.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/http_date.hpp"
#include "net/respond.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"

namespace murlow::net {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RawRequest;
using testing::RunLoop;
using testing::Serving;

// A one-shot signal between a handler and the test: Cancel() fires it, Wait() awaits it.
using Event = core::Scope;

Handler echoPath() {
  return [](ResponseWriter& w, Request& r) -> Task<void> {
    // A missing q yields an empty value, so such bodies end with a trailing space, as in "GET /two
    // ".
    w.Write(r.Method() + " " + r.Path() + " " + std::string(r.Query().Get("q")));
    co_return;
  };
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Serving serving(root, echoPath());
    auto client = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(client);
    CO_ASSERT(co_await client->Send(RawRequest("GET", "/one?q=1")));
    auto first = co_await client->ReadResponse();
    CO_ASSERT(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "GET /one 1");
    // The handler wrote all 10 bytes before returning, so the length is known and sent as
    // Content-Length.
    EXPECT_EQ(first->header.Get("Content-Length"), "10");
    // A kept-alive HTTP/1.1 response carries no Connection header.
    EXPECT_FALSE(first->header.Has("Connection"));
    EXPECT_FALSE(first->header.Get("Date").empty());
    // Two pipelined requests in one write, the last one asking to close.
    CO_ASSERT(co_await client->Send(RawRequest("GET", "/two") +
                                    RawRequest("POST", "/three", "Connection: close\r\n", "x")));
    auto second = co_await client->ReadResponse();
    auto third = co_await client->ReadResponse();
    CO_ASSERT(second && third);
    EXPECT_EQ(second->body, "GET /two ");
    EXPECT_EQ(third->body, "POST /three ");
    EXPECT_EQ(third->header.Get("Connection"), "close");
    EXPECT_EQ(co_await client->ReadUntilClosed(), "");
    auto stopped = co_await serving.Stop();
    // Stop reports ErrServerClosed as an error even after a normal stop.
    CO_ASSERT(!stopped);
    EXPECT_TRUE(stopped.error().Is(ErrServerClosed));
  });
}

TEST(ServerTest, BadRequestsAreRefusedBeforeAnyHandlerAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // At 70 KiB, the request line or a single field is over the header size limit.
  const std::string big(70 * 1024, 'a');
  std::string many_fields;
  // Each line is about 57 bytes, and 1200 of them come to roughly 68 KB. No single field is large,
  // so only the total header byte limit can trigger 431.
  for (int i = 0; i < 1200; ++i)
    many_fields +=
        "X-Field-" + std::to_string(i) + ": 0123456789abcdef0123456789abcdef0123456789\r\n";
  const std::vector<Case> cases = {
      {"long request line", RawRequest("GET", "/" + big), 431},
      {"long header field", RawRequest("GET", "/", "X-Big: " + big + "\r\n"), 431},
      {"too many header bytes", RawRequest("GET", "/", many_fields), 431},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"field without colon", RawRequest("GET", "/", "Bad Header\r\n"), 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", RawRequest("GET", "/", "Host: other\r\n"), 400},
      {"bad escape in path", RawRequest("GET", "/a%zz"), 400},
      {"target not a path", RawRequest("GET", "a/b"), 400},
      {"unknown transfer coding", RawRequest("POST", "/", "Transfer-Encoding: gzip\r\n"), 501},
      {"chunked and length",
       RawRequest("POST", "/", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), 400},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"unknown expectation", RawRequest("POST", "/", "Expect: magic\r\n"), 417},
      // A compressed body could unpack to any size past the body caps.
      {"gzip body", RawRequest("POST", "/", "Content-Encoding: gzip\r\n", "\x1f\x8b"), 415},
      {"coding list", RawRequest("PUT", "/", "Content-Encoding: identity, br\r\n", "x"), 415},
  };
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    int handled = 0;
    // Counts handler calls, which must stay zero because every case is refused during parsing.
    Handler count = [&handled](ResponseWriter&, Request&) -> Task<void> {
      ++handled;
      co_return;
    };
    Serving serving(root, count);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto client = co_await RawClient::Dial(root, serving.Address());
      CO_ASSERT(client);
      CO_ASSERT(co_await client->Send(c.request));
      auto response = co_await client->ReadResponse();
      CO_ASSERT(response);
      EXPECT_EQ(response->status, c.status);
      // Every refusal closes the connection, since the remaining bytes cannot be trusted to frame
      // a next request.
      EXPECT_EQ(response->header.Get("Connection"), "close");
      EXPECT_EQ(co_await client->ReadUntilClosed(), "");
    }
    EXPECT_EQ(handled, 0);
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, SlowHeadersAndIdleConnectionsAreDropped) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // Both limits are 50 ms, which keeps each wait below short.
    Serving serving(root, echoPath(), {.read_header_timeout = 50ms, .idle_timeout = 50ms});
    // Headers that never end: the connection is closed without an answer.
    auto slow = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(slow);
    CO_ASSERT(co_await slow->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    // Unfinished headers get no response at all; the connection is just closed.
    EXPECT_EQ(co_await slow->ReadUntilClosed(), "");
    // A connection that says nothing at all.
    auto mute = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(mute);
    EXPECT_EQ(co_await mute->ReadUntilClosed(), "");
    // A kept-alive connection left idle after its request.
    auto idle = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(idle);
    CO_ASSERT(co_await idle->Send(RawRequest("GET", "/")));
    auto answer = co_await idle->ReadResponse();
    CO_ASSERT(answer);
    EXPECT_EQ(answer->status, 200);
    // After a full exchange, an idle connection is closed once idle_timeout passes.
    EXPECT_EQ(co_await idle->ReadUntilClosed(), "");
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, HeaderTimeRunsFromTheAcceptAndAfterEachIdleWait) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    testing::ManualClock wall;
    // The manual clock feeds the Date header. The timeouts are measured on real time, with
    // steady_clock and real sleeps.
    Serving serving(root, echoPath(),
                    {.read_header_timeout = 2s, .idle_timeout = 30s, .clock = wall.clock()});
    // Silent for most of the limit, then a byte every 50 ms: cut off at the limit, not a
    // limit after the first byte.
    auto slow = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(slow);
    const auto start = std::chrono::steady_clock::now();
    CO_ASSERT(co_await root.Sleep(1600ms));
    // The header is 33 bytes plus 200 filler bytes, 233 in all, which would need about 11.6 s at
    // 50 ms per byte. Timed from the accept, the cut comes near 2000 ms. A limit restarted at the
    // first byte (after 1600 ms) would cut near 3600 ms, and the 2800 ms bound separates the two.
    const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
    auto cut = std::chrono::steady_clock::duration::max();
    for (char c : header) {
      // A failing Send is how the close is seen. If it never fails, cut stays at max and the bound
      // below fails.
      if (!co_await slow->Send(std::string(1, c))) {
        cut = std::chrono::steady_clock::now() - start;
        break;
      }
      CO_ASSERT(co_await root.Sleep(50ms));
    }
    EXPECT_LT(cut, 2800ms);

    // A kept connection may stay idle longer than the header time before its next request.
    auto kept = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(kept);
    CO_ASSERT(co_await kept->Send(RawRequest("GET", "/first")));
    auto first = co_await kept->ReadResponse();
    CO_ASSERT(first);
    EXPECT_EQ(first->header.Get("Date"), FormatHTTPDate(wall.Now()));
    // 2500 ms is past the 2 s header limit but within the 30 s idle limit. The second request
    // succeeds because the header clock restarts after each idle wait.
    CO_ASSERT(co_await root.Sleep(2500ms));
    CO_ASSERT(co_await kept->Send(RawRequest("GET", "/second")));
    auto second = co_await kept->ReadResponse();
    CO_ASSERT(second);
    EXPECT_EQ(second->body, "GET /second ");
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, BodyIsReadThroughItsCap) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Handler handler = [](ResponseWriter& w, Request& r) -> Task<void> {
      if (r.Query().Has("ignore")) co_return;  // leaves the body unread
      // The cap is 1 MiB for ?big and 10 bytes otherwise. ErrBodyTooLarge maps to 413, and any
      // other read failure to 400.
      auto body = co_await r.ReadBody(r.Query().Has("big") ? 1 << 20 : 10);
      if (!body) {
        Error(w, body.error().Text(), body.error().Is(ErrBodyTooLarge) ? 413 : 400);
        co_return;
      }
      w.Write("got " + *body);
    };
    Serving serving(root, handler);
    auto client = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(client);
    // Exactly at the cap, then an unread body that is drained so the connection stays.
    CO_ASSERT(co_await client->Send(RawRequest("POST", "/", "", "0123456789")));
    auto fits = co_await client->ReadResponse();
    CO_ASSERT(fits);
    EXPECT_EQ(fits->body, "got 0123456789");
    CO_ASSERT(co_await client->Send(RawRequest("POST", "/?ignore", "", "unread")));
    auto ignored = co_await client->ReadResponse();
    CO_ASSERT(ignored);
    // The server reads and discards the unread body itself, and the absent Connection header shows
    // the connection is kept.
    EXPECT_FALSE(ignored->header.Has("Connection"));
    // A body of many reads, chunked, arrives whole.
    std::string big;
    for (int i = 0; i < 200 * 1024; ++i) big += static_cast<char>('a' + i % 23);
    CO_ASSERT(co_await client->Send(RawRequest("POST", "/?big", "Transfer-Encoding: chunked\r\n") +
                                    fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big)));
    auto whole = co_await client->ReadResponse();
    CO_ASSERT(whole);
    EXPECT_TRUE(whole->body == "got " + big);
    // A chunked body over the cap: refused, and the connection is not kept.
    CO_ASSERT(co_await client->Send(RawRequest("POST", "/", "Transfer-Encoding: chunked\r\n") +
                                    "6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n"));
    auto over = co_await client->ReadResponse();
    CO_ASSERT(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, "http: request body too large\n");
    EXPECT_EQ(over->header.Get("Connection"), "close");
    (void)co_await client->ReadUntilClosed();
    // A declared length over the cap is refused without reading it.
    auto second = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(second);
    // No body follows. The declared 1000000 exceeds the cap, so the refusal comes before any body
    // byte is read.
    CO_ASSERT(co_await second->Send(RawRequest("PUT", "/", "Content-Length: 1000000\r\n")));
    auto declared = co_await second->ReadResponse();
    CO_ASSERT(declared);
    EXPECT_EQ(declared->status, 413);
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Handler handler = [](ResponseWriter& w, Request& r) -> Task<void> {
      auto body = co_await r.ReadBody(100);
      w.Write(body ? *body : "failed");
    };
    Serving serving(root, handler);
    auto client = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(client);
    CO_ASSERT(co_await client->Send(
        RawRequest("POST", "/", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
    // The interim 100 line must arrive before the client sends the body, and it is sent because
    // the handler asked for the body.
    auto go_on = co_await client->ReadSome();
    CO_ASSERT(go_on);
    EXPECT_EQ(*go_on, "HTTP/1.1 100 Continue\r\n\r\n");
    CO_ASSERT(co_await client->Send("hello"));
    auto answer = co_await client->ReadResponse();
    CO_ASSERT(answer);
    EXPECT_EQ(answer->body, "hello");
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, ResponseFramingFollowsWhatTheHandlerDid) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Handler handler = [](ResponseWriter& w, Request& r) -> Task<void> {
      // A length set by the handler is kept even though it flushes early, so that response is not
      // chunked.
      if (r.Path() == "/length") w.Header().Set("Content-Length", "6");
      if (r.Path() == "/empty") {
        // A 204 response has no body, so the later Write is discarded.
        w.WriteHeader(204);
        w.Write("dropped");
        co_return;
      }
      {
        // Bytes lent to the writer must outlive the handler's own reference, and keep their
        // place before what is written after them.
        auto lent = std::make_shared<const std::string>("abc");
        // Only the shared_ptr passed here keeps "abc" alive after this block ends.
        w.WriteShared(lent, *lent);
      }
      // Flushing before the handler returns means the total length is still unknown, so /stream
      // falls back to chunked encoding. /whole skips the flush, so its full length is known.
      if (r.Path() != "/whole") (void)co_await w.Flush();
      w.Write("def");
    };
    Serving serving(root, handler);
    auto client = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(client);

    CO_ASSERT(co_await client->Send(RawRequest("GET", "/stream")));
    auto chunked = co_await client->ReadResponse();
    CO_ASSERT(chunked);
    EXPECT_EQ(chunked->header.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(chunked->body, "abcdef");

    CO_ASSERT(co_await client->Send(RawRequest("GET", "/length")));
    auto fixed = co_await client->ReadResponse();
    CO_ASSERT(fixed);
    EXPECT_FALSE(fixed->header.Has("Transfer-Encoding"));
    EXPECT_EQ(fixed->header.Get("Content-Length"), "6");
    EXPECT_EQ(fixed->body, "abcdef");

    CO_ASSERT(co_await client->Send(RawRequest("HEAD", "/whole")));
    // The true argument tells the client not to expect a body after a HEAD. The header still
    // reports the 6 bytes a GET would send.
    auto head = co_await client->ReadResponse(true);
    CO_ASSERT(head);
    EXPECT_EQ(head->header.Get("Content-Length"), "6");

    CO_ASSERT(co_await client->Send(RawRequest("GET", "/empty")));
    auto empty = co_await client->ReadResponse();
    CO_ASSERT(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->body, "");

    // HTTP/1.0 without keep-alive: the body ends with the connection.
    CO_ASSERT(co_await client->Send("GET /stream HTTP/1.0\r\n\r\n"));
    std::string old = co_await client->ReadUntilClosed();
    EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(old.ends_with("\r\n\r\nabcdef")) << old;
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, ClientLeavingMidResponseEndsTheRequestScope) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Event streaming = root.Child();
    Event done = root.Child();
    std::optional<core::Error> scope_err;
    bool write_failed = false;
    Handler handler = [&](ResponseWriter& w, Request& r) -> Task<void> {
      w.Write("first");
      (void)co_await w.Flush();
      // Cancel the signal only after the first flush, so the client closes while a response is in
      // progress.
      streaming.Cancel();
      co_await r.Scope().Wait();
      scope_err = r.Scope().Err();
      // Up to 1000 writes of 64 KiB, 64 MiB in all. This goes far past socket buffering, so some
      // flush must see the closed connection.
      for (int i = 0; i < 1000 && !write_failed; ++i) {
        w.Write(std::string(64 * 1024, 'x'));
        write_failed = !co_await w.Flush();
      }
      done.Cancel();
    };
    Serving serving(root, handler);
    auto client = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(client);
    CO_ASSERT(co_await client->Send(RawRequest("GET", "/")));
    co_await streaming.Wait();
    client->Close();
    co_await done.Wait();
    // The request scope ends with ErrCanceled once the client is gone, which releases the
    // handler's Wait.
    CO_ASSERT(scope_err);
    EXPECT_TRUE(scope_err->Is(core::ErrCanceled));
    EXPECT_TRUE(write_failed);
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, DeadlinesEndStalledBodyReadsAndWrites) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    std::optional<core::Error> read_err;
    Event wrote = root.Child();
    bool write_failed = false;
    Handler handler = [&](ResponseWriter& w, Request& r) -> Task<void> {
      if (r.Path() == "/upload") {
        // The deadline is 20 ms, and only 5 of the declared 10 bytes are ever sent.
        r.SetReadDeadline(Request::Clock::now() + 20ms);
        auto body = co_await r.ReadBody(1000);
        if (!body) read_err = body.error();
        // The body was not fully read, so this 408 is sent with Connection: close.
        Error(w, "too slow", 408);
        co_return;
      }
      w.SetWriteDeadline(ResponseWriter::Clock::now() + 20ms);
      // The client never reads, so once buffers fill and 20 ms pass a flush fails. The 10000
      // writes of 64 KiB, about 625 MiB, only bound the loop.
      for (int i = 0; i < 10000 && !write_failed; ++i) {
        w.Write(std::string(64 * 1024, 'x'));
        write_failed = !co_await w.Flush();
      }
      wrote.Cancel();
    };
    Serving serving(root, handler);
    // Half a body, then nothing.
    auto uploader = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(uploader);
    CO_ASSERT(
        co_await uploader->Send(RawRequest("POST", "/upload", "Content-Length: 10\r\n") + "12345"));
    auto answer = co_await uploader->ReadResponse();
    CO_ASSERT(answer);
    EXPECT_EQ(answer->status, 408);
    EXPECT_EQ(answer->header.Get("Connection"), "close");
    CO_ASSERT(read_err);
    EXPECT_TRUE(read_err->Is(core::ErrDeadlineExceeded)) << read_err->Text();
    // A client that never reads what it asked for.
    auto reader = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(reader);
    CO_ASSERT(co_await reader->Send(RawRequest("GET", "/download")));
    co_await wrote.Wait();
    EXPECT_TRUE(write_failed);
    reader->Close();
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Event started = root.Child();
    Event release = root.Child();
    Handler handler = [&](ResponseWriter& w, Request&) -> Task<void> {
      started.Cancel();
      co_await release.Wait();
      w.Write("finished");
    };
    Serving serving(root, handler);
    auto idle = co_await RawClient::Dial(root, serving.Address());
    auto active = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(idle && active);
    CO_ASSERT(co_await active->Send(RawRequest("GET", "/")));
    co_await started.Wait();

    // A fresh child scope that is never canceled gives the shutdown no time limit.
    serving.BeginShutdown(root.Child());
    // The connection with no request in progress is closed at once.
    EXPECT_EQ(co_await idle->ReadUntilClosed(), "");
    // The result stays empty while the active request is still running.
    EXPECT_FALSE(serving.ShutdownResult());
    auto late = co_await RawClient::Dial(root, serving.Address());
    EXPECT_FALSE(late);  // no longer accepting
    release.Cancel();
    auto answer = co_await active->ReadResponse();
    CO_ASSERT(answer);
    EXPECT_EQ(answer->body, "finished");
    // A response finished during shutdown says Connection: close, since the connection will not be
    // reused.
    EXPECT_EQ(answer->header.Get("Connection"), "close");
    co_await serving.WaitShutdown();
    CO_ASSERT(serving.ShutdownResult());
    // The outer optional holds a result, and its value reports success.
    EXPECT_TRUE(*serving.ShutdownResult());
    auto served = co_await serving.Stop();
    CO_ASSERT(!served);
    EXPECT_TRUE(served.error().Is(ErrServerClosed));
  });
}

TEST(ServerTest, ShutdownPastItsLimitEndsRequestScopesAndFails) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Event started = root.Child();
    std::optional<core::Error> request_end;
    Handler handler = [&](ResponseWriter&, Request& r) -> Task<void> {
      started.Cancel();
      co_await r.Scope().Wait();  // a stream that would never end by itself
      request_end = r.Scope().Err();
    };
    Serving serving(root, handler);
    auto client = co_await RawClient::Dial(root, serving.Address());
    CO_ASSERT(client);
    CO_ASSERT(co_await client->Send(RawRequest("GET", "/events")));
    co_await started.Wait();
    core::Scope limit = root.Child();
    // Cancelling this scope, the shutdown's limit, is what ends the graceful wait.
    serving.BeginShutdown(limit);
    // Yield once so shutdown has begun before the result is checked.
    co_await testing::Yield();
    EXPECT_FALSE(serving.ShutdownResult());
    // The shutdown ends every request scope, which lets the handler's endless wait finish. Its
    // result then fails with ErrCanceled.
    limit.Cancel();  // the limit passes
    co_await serving.WaitShutdown();
    const auto& shutdown = serving.ShutdownResult();
    CO_ASSERT(shutdown && !*shutdown);
    EXPECT_TRUE(shutdown->error().Is(core::ErrCanceled));
    CO_ASSERT(request_end);
    (void)co_await client->ReadUntilClosed();
    (void)co_await serving.Stop();
  });
}

TEST(ServerTest, ListenAddresses) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Server v4(root, echoPath());
    // Port 0 lets the system pick a free port, and Address() reports the port actually bound.
    CO_ASSERT(v4.Listen("127.0.0.1:0"));
    EXPECT_TRUE(v4.Address().starts_with("127.0.0.1:"));
    Server taken(root, echoPath());
    auto again = taken.Listen(v4.Address());
    CO_ASSERT(!again);
    // A second bind on an address in use fails with an error whose text mentions bind.
    EXPECT_NE(again.error().Text().find("bind"), std::string::npos);
    // Refused forms are a missing port, a named port, a port over 65535, a host name, unbracketed
    // IPv6 and bracketed IPv4.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "example.com:80",
                            "::1:80", "[127.0.0.1]:80"}) {
      Server s(root, echoPath());
      EXPECT_FALSE(s.Listen(bad)) << bad;
    }
    Server v6(root, echoPath());
    // IPv6 loopback is checked only when listening on it succeeds, since the host may lack it.
    if (v6.Listen("[::1]:0")) {
      EXPECT_TRUE(v6.Address().starts_with("[::1]:"));
    }
    co_return;
  });
}

}  // namespace
}  // namespace murlow::net
