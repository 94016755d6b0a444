/*
 * Tests the request-side helpers of the net layer. It covers query parsing and re-encoding,
 * request-target parsing, reading Cookie headers, producing Set-Cookie text, HTTP date formatting
 * and parsing, the plain-text and JSON response helpers with the common-header wrapper, and the
 * same-host Origin rule. Tests that build a Request run inside RunLoop under a core::Scope,
 * because Request::New and NewRequest take a scope. The pure text functions are called directly.
 * Each expectation pins one edge case, such as repeated keys, malformed escapes, value quoting or
 * case-insensitive host comparison.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/cookie.hpp"
#include "net/http_date.hpp"
#include "net/recorder.hpp"
#include "net/respond.hpp"
#include "net/websocket.hpp"
#include "support/loop.hpp"

namespace murlow::net {
namespace {

using testing::RunLoop;

TEST(QueryValuesTest, ParseKeepsRepeatedKeysInOrderAndDropsBadPairs) {
  // The parser drops x=%zz (bad escape) and semi;colon=1 (contains a semicolon). The empty pair
  // between && yields nothing. A bare "empty" becomes a key with an empty value, and "=v" keeps an
  // empty key.
  auto q = QueryValues::Parse("b=2&a=1&b=3&x=%zz&semi;colon=1&&plus=a+b%21&empty&=v");
  std::vector<std::string> keys;
  // Iteration yields one entry per distinct key in first-seen order, which is why "b" appears once
  // here even though it has two values.
  for (const auto& e : q) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "plus", "empty", ""}));
  // Values keeps every value for a key in arrival order, and Get returns only the first.
  EXPECT_EQ(q.Values("b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(q.Get("b"), "2");
  // A '+' decodes to a space, and %21 decodes to '!'.
  EXPECT_EQ(q.Get("plus"), "a b!");
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_EQ(q.Get("empty"), "");
  EXPECT_FALSE(q.Has("x"));
  EXPECT_TRUE(q.Values("missing").empty());
  // Encode sorts by key, with the empty key first, and keeps each key's values in their original
  // order. It writes a space back as '+', escapes '!' as %21, and writes a valueless key as
  // "empty=".
  EXPECT_EQ(q.Encode(), "=v&a=1&b=2&b=3&empty=&plus=a+b%21");
}

TEST(RequestTest, TargetForms) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    auto plain = Request::New(root, "GET", "/a%20b/c%2Fd?x=1&y", {});
    CO_ASSERT(plain);
    // Path() decodes every escape, %2F included, so the decoded path cannot tell an encoded slash
    // from a separator. EscapedPath() keeps the escaped form as received.
    EXPECT_EQ(plain->Path(), "/a b/c/d");
    EXPECT_EQ(plain->EscapedPath(), "/a%20b/c%2Fd");
    EXPECT_EQ(plain->RawQuery(), "x=1&y");
    EXPECT_EQ(plain->Query().Get("x"), "1");

    // In absolute form, the host keeps its original case and port. A missing path becomes "/", and
    // the query is still split off after '?'.
    auto absolute = Request::New(root, "GET", "http://Host.example:8080?q=1", {});
    CO_ASSERT(absolute);
    EXPECT_EQ(absolute->Host(), "Host.example:8080");
    EXPECT_EQ(absolute->Path(), "/");
    EXPECT_EQ(absolute->RawQuery(), "q=1");

    // Rejected targets are the asterisk form, a path without a leading slash, malformed or
    // truncated escapes, a raw space, raw non-ASCII bytes, and an absolute URL with no host.
    for (const char* bad : {"*", "a/b", "/bad%zz", "/bad%2", "/sp ace", "/\xc3\xa9", "http://"}) {
      EXPECT_FALSE(Request::New(root, "GET", bad, {})) << bad;
    }
    co_return;
  });
}

TEST(RequestTest, CookiesAreReadLikeGo) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Request r = NewRequest(root, "GET", "/");
    // The value "two" loses its quotes. "bad name" is skipped without spoiling the pairs after it.
    // A ';' with no following space still separates c from d.
    r.Header().Add("Cookie", "a=1; b=\"two\"; bad name=x; c=in;d=x\\y");
    // Every Cookie header line is searched, not only the first.
    r.Header().Add("Cookie", "e=second-line");
    EXPECT_EQ(r.Cookie("a"), "1");
    EXPECT_EQ(r.Cookie("b"), "two");
    EXPECT_EQ(r.Cookie("c"), "in");
    EXPECT_EQ(r.Cookie("d"), std::nullopt);  // a backslash is no cookie byte
    EXPECT_EQ(r.Cookie("e"), "second-line");
    EXPECT_EQ(r.Cookie("bad name"), std::nullopt);
    EXPECT_EQ(r.Cookie("missing"), std::nullopt);
    co_return;
  });
}

TEST(CookieTest, SetCookieText) {
  Cookie session{.name = "murlow_session",
                 .value = "tok",
                 .path = "/",
                 .max_age = 604800,
                 .secure = true,
                 .http_only = true,
                 .same_site = SameSite::kLax};
  // Attributes come out in a fixed order: Path, Max-Age, HttpOnly, Secure, SameSite.
  EXPECT_EQ(CookieString(session),
            "murlow_session=tok; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  Cookie gone{.name = "murlow_oauth", .max_age = -1, .same_site = SameSite::kStrict};
  // A negative max_age is written as Max-Age=0 together with an empty value. In the next case, the
  // default max_age produces no Max-Age attribute at all.
  EXPECT_EQ(CookieString(gone), "murlow_oauth=; Max-Age=0; SameSite=Strict");
  Cookie odd{.name = "n", .value = "a b;\"c", .domain = ".example.com"};
  odd.expires = std::chrono::system_clock::from_time_t(784111777);
  // The semicolon and double quote are removed from the value, and the remaining space makes the
  // value quoted. The leading dot of the domain is stripped, and expires uses the HTTP date form.
  EXPECT_EQ(CookieString(odd),
            "n=\"a bc\"; Domain=example.com; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
  // An invalid cookie name yields an empty string rather than a malformed header.
  EXPECT_EQ(CookieString({.name = "bad name", .value = "v"}), "");
}

TEST(HttpDateTest, FormatsAndParsesTheThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // All three accepted layouts are tried: the fixed form, the dash form with a weekday name and
  // two-digit year, and the asctime form with a space-padded day. Each must give the same instant.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(text), t) << text;
  }
  // The parser rejects empty text, a missing GMT suffix, an impossible day, trailing text and free
  // text with nullopt.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 32 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT extra", "yesterday"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
}

TEST(RespondTest, ErrorJsonAndCommonHeaders) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Request r = NewRequest(root, "GET", "/api/x");
    ResponseRecorder plain;
    // Error must discard a Content-Length set earlier, since that length would no longer match the
    // message body it writes.
    plain.Header().Set("Content-Length", "99");
    Error(plain, "unknown API route", 404);
    EXPECT_EQ(plain.Code(), 404);
    EXPECT_EQ(plain.Body(), "unknown API route\n");
    EXPECT_EQ(plain.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(plain.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(plain.SentHeader().Has("Content-Length"));

    ResponseRecorder json;
    core::JsonWriter body;
    body.BeginObject().Field("allowed", true).EndObject();
    // WriteJSON appends a newline after the document and marks the response uncacheable.
    WriteJSON(json, 429, body);
    EXPECT_EQ(json.Code(), 429);
    EXPECT_EQ(json.Body(), "{\"allowed\":true}\n");
    EXPECT_EQ(json.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(json.SentHeader().Get("Cache-Control"), "no-store");

    // The handler sets its own Referrer-Policy for one target. The expectations below show that
    // the wrapper's policy is only a default, while nosniff is added either way.
    Handler wrapped = WithCommonHeaders([](ResponseWriter& w, Request& r) -> Task<void> {
      if (r.Query().Has("limited")) w.Header().Set("Referrer-Policy", "no-referrer");
      w.Write("x");
      co_return;
    });
    for (auto [target, policy] : {std::pair{"/", "strict-origin-when-cross-origin"},
                                  std::pair{"/?limited", "no-referrer"}}) {
      Request req = NewRequest(root, "GET", target);
      ResponseRecorder w;
      co_await wrapped(w, req);
      EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.SentHeader().Get("Referrer-Policy"), policy);
    }
  });
}

TEST(WebSocketOriginTest, SameHostRule) {
  struct Case {
    // The cases show the rule: no Origin is allowed, and the Origin host and port must equal Host
    // ignoring case. Both http and https schemes pass, and "null" or an empty Origin is refused.
    const char* origin;  // nullptr: no header
    const char* host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {nullptr, "example.com", true},
      {"http://example.com", "example.com", true},
      {"https://EXAMPLE.com:8080", "example.com:8080", true},
      {"http://example.com:8080", "example.com", false},
      {"http://evil.example", "example.com", false},
      {"null", "example.com", false},
      {"", "example.com", false},
  };
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    for (const Case& c : cases) {
      Request r = NewRequest(root, "GET", "/api/chat");
      r.Header().Set("Host", c.host);
      // The checked request is built through Request::New with headers that already carry the
      // chosen Host, so it is constructed with that host.
      auto checked = Request::New(root, "GET", "/api/chat", r.Header());
      CO_ASSERT(checked);
      if (c.origin) checked->Header().Set("Origin", c.origin);
      EXPECT_EQ(SameHostOrigin(*checked), c.allowed) << (c.origin ? c.origin : "(none)");
    }
  });
}

}  // namespace
}  // namespace murlow::net
