/*
 * Tests Client against a ScriptServer running on the loop that RunLoop drives. Each test opens a
 * root Scope, scripts replies per path, and sends requests through Client. It then checks three
 * things: the returned answer, what the server recorded (requests, targets, headers, connection
 * count), and the client's idle pool. The areas covered are request building and validation,
 * overall and header timeouts, body limits, redirect policy, connection reuse and eviction, scope
 * cancellation, and an injected dialer that filters destinations.
 */
#include "net/client.hpp"

#include <gtest/gtest.h>

#include "net/address.hpp"
#include "support/loop.hpp"
#include "support/script_server.hpp"

namespace murlow::net {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::RunLoop;
using testing::ScriptRequest;
using testing::ScriptServer;

// Unwraps Client::New with value(), so each test assumes its options are accepted and gets a ready
// Client.
Client newClient(ClientOptions options = {}) {
  return Client::New(std::move(options)).value();
}

// Collects request paths in arrival order, letting a redirect test compare the whole visited chain
// at once.
std::vector<std::string> paths(const ScriptServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) out.push_back(r.path);
  return out;
}

TEST(ClientTest, SendsRequestsAndReadsAnswers) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    Reply created = Reply::Text(201, "hello");
    // Two values under one name check that repeated response headers stay separate and can be read
    // back under a lowercase name.
    created.headers.Add("X-Reply", "a");
    created.headers.Add("X-Reply", "b");
    server.Handle("/things", created);
    Client client = newClient({.user_agent = "murlow-test/1"});

    Headers headers;
    headers.Set("X-Token", "t");
    // Requests are built before the co_await: GCC 12 destroys temporaries of a co_await
    // expression twice.
    const ClientRequest put_request{.method = "PUT",
                                    .url = server.Url("/things?q=a%20b#frag"),
                                    .headers = headers,
                                    .body = "payload"};
    auto got = co_await client.Do(root, put_request);
    CO_ASSERT(got);
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->body, "hello");
    EXPECT_EQ(got->headers.Values("x-reply"), (std::vector<std::string_view>{"a", "b"}));
    // The answer keeps the fragment of the requested URL, while the target the server saw drops
    // "#frag" but keeps the escaped query.
    EXPECT_EQ(got->url, server.Url("/things?q=a%20b#frag"));
    CO_ASSERT(server.Requests().size() == 1);
    const ScriptRequest& put = server.Requests()[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/things?q=a%20b");
    // The server listens on a non-default port, so Host must carry it.
    EXPECT_EQ(put.headers.Get("Host"), fmt::format("127.0.0.1:{}", server.Port()));
    EXPECT_EQ(put.headers.Get("User-Agent"), "murlow-test/1");
    EXPECT_EQ(put.headers.Get("X-Token"), "t");
    EXPECT_EQ(put.body, "payload");

    // A HEAD answer states a length but has no body to wait for.
    const ClientRequest head_request{.method = "HEAD", .url = server.Url("/things")};
    auto head = co_await client.Do(root, head_request);
    CO_ASSERT(head);
    // The HEAD reply reuses the /things handler, whose "hello" body gives a length of 5 while no
    // body bytes are read.
    EXPECT_EQ(head->headers.Get("Content-Length"), "5");
    EXPECT_EQ(head->body, "");

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("grant type", "a&b=c+d");
    fields.emplace_back("name", "é");
    // Spaces become '+', and '&', '=' and '+' are percent-encoded so they cannot split fields. 'é'
    // is sent as its UTF-8 bytes C3 A9.
    auto form = co_await client.PostForm(root, server.Url("/form"), fields);
    CO_ASSERT(form);
    // /form has no handler, yet the 404 is still a successful result and the body was still
    // recorded.
    EXPECT_EQ(form->status, 404);
    const ScriptRequest& posted = server.Requests().back();
    EXPECT_EQ(posted.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posted.body, "grant+type=a%26b%3Dc%2Bd&name=%C3%A9");

    auto json = co_await client.PostJson(root, server.Url("/json"), "{}");
    CO_ASSERT(json);
    EXPECT_EQ(server.Requests().back().headers.Get("Content-Type"), "application/json");
    // A length of 2 is the byte count of "{}".
    EXPECT_EQ(server.Requests().back().headers.Get("Content-Length"), "2");
    EXPECT_EQ(server.Connections(), 1u);  // every request above on one connection
  });
}

TEST(ClientTest, RefusesMalformedRequestsBeforeConnecting) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    Client client = newClient();
    Headers injected;
    injected.Set("X-Evil", "a\r\nX-Injected: 1");
    // Each case is malformed in one way: an unsupported scheme, unparsable text, an empty host,
    // userinfo in the URL, a header value holding CR LF, and a method containing a space.
    const ClientRequest cases[] = {
        {.url = "ftp://127.0.0.1/file"},
        {.url = "not a url"},
        {.url = "http:///path"},
        {.url = fmt::format("http://user:pw@127.0.0.1:{}/", server.Port())},
        {.url = server.Url("/"), .headers = injected},
        {.method = "GE T", .url = server.Url("/")},
    };
    for (const auto& req : cases) {
      auto got = co_await client.Do(root, req);
      EXPECT_FALSE(got) << req.url << " " << req.method;
    }
    // No connection at all shows that every refusal happens before dialing.
    EXPECT_EQ(server.Connections(), 0u);
  });
}

TEST(ClientTest, OverallTimeoutEndsSlowAnswers) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    struct Case {
      const char* name;
      Reply reply;
      ClientOptions options;
    } cases[] = {
        {"never answers", {.stall = Reply::Stall::kBeforeHeaders}, {.timeout = 100ms}},
        {"headers, then silence",
         {.body = "x", .content_length = 10, .stall = Reply::Stall::kAfterHeaders},
         {.timeout = 100ms}},
        {"trickled body",
         {.body = std::string(2000, 'x'), .piece = 1, .pause = 10ms},
         {.timeout = 100ms}},
        {"chunks trickled",
         {.body = std::string(2000, 'x'),
          .framing = Reply::Framing::kChunked,
          .piece = 1,
          .pause = 10ms},
         {.timeout = 100ms}},
        {"header limit within a long overall limit",
         {.stall = Reply::Stall::kBeforeHeaders},
         {.timeout = 1h, .header_timeout = 50ms}},
    };
    // A fresh server and client per case keep one stalled connection from affecting the next. The
    // trickled cases need about 20 s at one byte per 10 ms, far past the 100 ms limit.
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptServer server(ex);
      server.Handle("/", c.reply);
      Client client = newClient(c.options);
      auto got = co_await client.Get(root, server.Url("/"));
      CO_ASSERT(!got);
      // The last case expires by its 50 ms header limit long before the 1 h overall limit, and is
      // still reported as a deadline error.
      EXPECT_TRUE(got.error().Is(core::ErrDeadlineExceeded)) << got.error().Text();
      // A timed-out connection is dropped, not returned to the pool.
      EXPECT_EQ(client.IdleConnections(), 0u);
    }
    // Timeouts end only the request; the root scope stays open.
    EXPECT_FALSE(root.Done());
  });
}

TEST(ClientTest, BodyLimitsHoldForDeclaredAndArrivedBytes) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    const std::string over(101, 'x');
    const std::string exact(100, 'y');
    struct Case {
      const char* name;
      Reply reply;
      ClientRequest request;
      const core::Error* fails;  // the sentinel, or none
      std::string body;
      bool truncated;
    } cases[] = {
        {"declared too long",
         {.body = "short", .content_length = 5000},
         {},
         &ErrDeclaredResponseTooLarge,
         "",
         false},
        {"chunked, too long",
         {.body = over, .framing = Reply::Framing::kChunked, .piece = 7},
         {},
         &ErrResponseTooLarge,
         "",
         false},
        {"until close, too long",
         {.body = over, .framing = Reply::Framing::kUntilClose},
         {},
         &ErrResponseTooLarge,
         "",
         false},
        {"chunked, exactly the limit",
         {.body = exact, .framing = Reply::Framing::kChunked, .piece = 30},
         {},
         nullptr,
         exact,
         false},
        {"limit raised by the request", {.body = over}, {.body_limit = 101}, nullptr, over, false},
        {"truncated on request",
         {.body = over, .framing = Reply::Framing::kChunked, .piece = 60},
         {.overflow = Overflow::kTruncate},
         nullptr,
         over.substr(0, 100),
         true},
        {"declared too long, truncated on request",
         {.body = over},
         {.overflow = Overflow::kTruncate},
         nullptr,
         over.substr(0, 100),
         true},
    };
    // With a client limit of 100, 100 bytes pass while 101 fail. A declared length over the limit
    // fails from the header alone, whereas chunked or until-close bodies fail once the arrived
    // bytes pass it. A request body_limit overrides the client's limit, and kTruncate keeps the
    // first 100 bytes and marks the answer truncated.
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptServer server(ex);
      server.Handle("/", c.reply);
      Client client = newClient({.body_limit = 100});
      c.request.url = server.Url("/");
      auto got = co_await client.Do(root, c.request);
      if (c.fails != nullptr) {
        CO_ASSERT(!got);
        EXPECT_TRUE(got.error().Is(*c.fails)) << got.error().Text();
        // Only the declared-length case may carry the declared error; arrived-byte overflows must
        // carry only the general one.
        EXPECT_EQ(got.error().Is(ErrDeclaredResponseTooLarge),
                  c.fails == &ErrDeclaredResponseTooLarge);
      } else {
        CO_ASSERT(got);
        EXPECT_EQ(got->body, c.body);
        EXPECT_EQ(got->truncated, c.truncated);
      }
      // A connection whose answer was not read to its end is never used again.
      EXPECT_EQ(client.IdleConnections(), c.fails == nullptr && !c.truncated ? 1u : 0u);
    }
  });
}

// With no redirect policy, the 302 is returned as the answer and only /a is requested.
TEST(ClientTest, RedirectsAreAnsweredAsTheyAreByDefault) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    server.Handle("/a", Reply::Redirect(302, "/b"));
    Client client = newClient();
    auto got = co_await client.Get(root, server.Url("/a"));
    CO_ASSERT(got);
    EXPECT_EQ(got->status, 302);
    EXPECT_EQ(got->headers.Get("Location"), "/b");
    EXPECT_EQ(paths(server), std::vector<std::string>{"/a"});
  });
}

TEST(ClientTest, FollowedRedirectsAreCheckedAndCounted) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    // The Location "b" resolves against /a to /b.
    server.Handle("/a", Reply::Redirect(301, "b"));  // relative to /a
    server.Handle("/b", Reply::Redirect(307, server.Url("/c?x=1")));
    server.Handle("/c", Reply::Redirect(308, "/d"));
    server.Handle("/d", Reply::Text(200, "done"));

    std::vector<std::pair<std::string, int>> checked;
    Client client =
        newClient({.redirects = {.follow = 3, .check = [&](const ClientRequest& next, int n) {
                                   checked.emplace_back(next.url, n);
                                   return core::Ok();
                                 }}});
    auto got = co_await client.Get(root, server.Url("/a"));
    CO_ASSERT(got);
    EXPECT_EQ(got->body, "done");
    EXPECT_EQ(got->url, server.Url("/d"));
    EXPECT_EQ(checked,
              (std::vector<std::pair<std::string, int>>{
                  {server.Url("/b"), 0}, {server.Url("/c?x=1"), 1}, {server.Url("/d"), 2}}));

    // One more than the policy follows.
    Client two = newClient({.redirects = {.follow = 2}});
    auto many = co_await two.Get(root, server.Url("/a"));
    CO_ASSERT(!many);
    EXPECT_TRUE(many.error().Is(ErrTooManyRedirects)) << many.error().Text();

    // A refused target is never requested.
    static const core::Error kRefused{"redirect refused"};
    // Any hop whose URL contains "/c" is refused, so the chain stops after the redirect from /b.
    Client picky =
        newClient({.redirects = {.follow = 5, .check = [](const ClientRequest& next, int) {
                                   return next.url.find("/c") != std::string::npos
                                              ? core::Result<void>(kRefused)
                                              : core::Ok();
                                 }}});
    const std::size_t before = server.Requests().size();
    auto refused = co_await picky.Get(root, server.Url("/a"));
    CO_ASSERT(!refused);
    EXPECT_TRUE(refused.error().Is(kRefused));
    EXPECT_EQ(server.Requests().size(), before + 2);  // /a and /b only
  });
}

// Each case POSTs with a body and a bearer token through one redirect. A 303 turns the request
// into a GET without a body, and a 307 keeps the method and body. The 302 points at the same
// server under the name localhost, a different host, so the request arrives as a GET and
// Authorization is dropped.
TEST(ClientTest, RedirectsRewriteMethodAndCredentialsAsBrowsersDo) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    server.Handle("/see-other", Reply::Redirect(303, "/land"));
    server.Handle("/temporary", Reply::Redirect(307, "/land"));
    server.Handle("/elsewhere", Reply::Redirect(302, server.Url("/land", "localhost")));
    server.Handle("/land", Reply::Text(200, "ok"));
    Client client = newClient({.redirects = {.follow = 1}});
    struct Case {
      const char* path;
      const char* method;  // at /land
      const char* body;
      bool authorized;
    } cases[] = {
        {"/see-other", "GET", "", true},
        {"/temporary", "POST", "data", true},
        {"/elsewhere", "GET", "", false},  // another host gets no credentials
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      Headers headers;
      headers.Set("Authorization", "Bearer secret");
      const ClientRequest post{
          .method = "POST", .url = server.Url(c.path), .headers = headers, .body = "data"};
      auto got = co_await client.Do(root, post);
      CO_ASSERT(got && got->body == "ok");
      const ScriptRequest& landed = server.Requests().back();
      EXPECT_EQ(landed.method, c.method);
      EXPECT_EQ(landed.body, c.body);
      EXPECT_EQ(landed.headers.Has("Authorization"), c.authorized);
    }
  });
}

TEST(ClientTest, IdleConnectionsAreReusedUntilClosed) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    server.Handle("/", Reply::Text(200, "ok"));
    Client client = newClient();
    // Three sequential requests share one connection, which stays idle afterwards.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await client.Get(root, server.Url("/")));
    EXPECT_EQ(server.Connections(), 1u);
    EXPECT_EQ(client.IdleConnections(), 1u);

    // Another host name is another pool key.
    EXPECT_TRUE(co_await client.Get(root, server.Url("/", "localhost")));
    EXPECT_EQ(client.IdleConnections(), 2u);

    // Closing idle connections forces the next request to dial again, making the third server
    // connection.
    client.CloseIdleConnections();
    EXPECT_EQ(client.IdleConnections(), 0u);
    EXPECT_TRUE(co_await client.Get(root, server.Url("/")));
    EXPECT_EQ(server.Connections(), 3u);

    // The total is bounded too: the longest idle goes first.
    Client one = newClient({.max_idle = 1});
    EXPECT_TRUE(co_await one.Get(root, server.Url("/", "localhost")));
    EXPECT_TRUE(co_await one.Get(root, server.Url("/")));
    EXPECT_EQ(one.IdleConnections(), 1u);
    EXPECT_TRUE(co_await one.Get(root, server.Url("/")));
    EXPECT_EQ(server.Connections(), 5u);  // the 127.0.0.1 connection was the one kept
  });
}

TEST(ClientTest, ConnectionsThatCannotCarryMoreAreNotReused) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // kClose and kHangUp both leave the connection unusable, so the second request dials anew.
    // Exactly two recorded requests show each was sent once.
    const Reply::After cases[] = {Reply::After::kClose, Reply::After::kHangUp};
    for (const auto after : cases) {
      ScriptServer server(ex);
      server.Handle("/", Reply{.body = "ok", .after = after});
      Client client = newClient();
      auto first = co_await client.Get(root, server.Url("/"));
      auto second = co_await client.Get(root, server.Url("/"));
      EXPECT_TRUE(first && second);
      EXPECT_EQ(server.Connections(), 2u);
      EXPECT_EQ(server.Requests().size(), 2u);
    }
  });
}

TEST(ClientTest, EndingTheScopeAbortsTheRequestAtOnce) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    core::Scope request = root.Child();
    // The scope ends while the server holds the request unanswered.
    server.Handle("/", [&request](const ScriptRequest&) {
      request.Cancel();
      return Reply{.stall = Reply::Stall::kBeforeHeaders};
    });
    Client client = newClient({.timeout = 1h});
    auto got = co_await client.Get(request, server.Url("/"));
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().Is(core::ErrCanceled)) << got.error().Text();

    // The scope is already canceled, so this request fails without dialing, leaving the connection
    // count at 1.
    auto late = co_await client.Get(request, server.Url("/"));
    CO_ASSERT(!late);
    EXPECT_TRUE(late.error().Is(core::ErrCanceled));
    EXPECT_EQ(server.Connections(), 1u);
  });
}

TEST(ClientTest, InjectedDialerDecidesWhereRequestsGo) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    server.Handle("/", Reply::Text(200, "ok"));
    static const core::Error kNotPublic{"destination resolves to a private address"};
    // The dialer's filter rejects every address Classify does not place in kGlobal, returning the
    // test's own error.
    Client guarded = newClient({.dial = NewDialer({.filter = [](const asio::ip::address& a) {
                                  return Classify(a) == AddressClass::kGlobal
                                             ? core::Ok()
                                             : core::Result<void>(kNotPublic);
                                }})});
    // localhost resolves to a loopback address, so the filter refuses it. The error is the
    // filter's own, and the server sees no connection.
    auto got = co_await guarded.Get(root, server.Url("/", "localhost"));
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().Is(kNotPublic)) << got.error().Text();
    EXPECT_EQ(server.Connections(), 0u);
  });
}

}  // namespace
}  // namespace murlow::net
