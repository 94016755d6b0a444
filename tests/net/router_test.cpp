/*
 * Tests the pattern router. It covers matching of "[METHOD ]path" patterns with {name}, {name...}
 * and {$} wildcards, which pattern wins when several match, redirects for unclean or slash-less
 * paths, 405 versus 404 answers, CleanPath itself, and the abort on conflicting or malformed
 * registrations. Matches are observed through handlers made by named(), which write their own name
 * followed by the path values they read. serve() runs one request through testing::ServeOnce and
 * keeps only the status, body and Location header for comparison.
 */
#include "net/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/recorder.hpp"
#include "support/loop.hpp"
#include "support/route_call.hpp"

namespace murlow::net {
namespace {

using testing::RunLoop;

// A handler that answers its name and the path values it was given.
Handler named(std::string name, std::vector<std::string> values = {}) {
  // Each name in values is looked up on the request at call time and appended after a space. A
  // wildcard that matched nothing still adds the space, as in the expected "files ".
  return [name, values](ResponseWriter& w, Request& r) -> Task<void> {
    std::string out = name;
    for (const auto& v : values) out += " " + std::string(r.PathValue(v));
    w.Write(out);
    co_return;
  };
}

struct Answer {
  int code;
  std::string body;
  std::string location;
};

Answer serve(const Router& router, std::string_view method, std::string_view target) {
  testing::Answer a =
      testing::ServeOnce(router, {.method = std::string(method), .target = std::string(target)});
  // An absent Location header comes back as an empty string, which is what every non-redirect case
  // expects.
  return {a.status, a.body, std::string(a.header.Get("Location"))};
}

// The shape of the process's route table: specific API routes, an API catch-all for every
// method, and the static front end for everything else.
Router routeTable() {
  Router r;
  r.Handle("GET /api/health", named("health"));
  r.Handle("GET /api/chat", named("chat"));
  // The literal "special" route is registered after the {channel} wildcard yet still wins for its
  // own path. Specificity decides, not registration order.
  r.Handle("GET /api/channels/{channel}", named("channel", {"channel"}));
  r.Handle("GET /api/channels/special", named("special"));
  r.Handle("GET /api/channels/{channel}/vod/{id}", named("vod", {"channel", "id"}));
  r.Handle("GET /api/sync", named("sync-get"));
  r.Handle("PUT /api/sync", named("sync-put"));
  r.Handle("POST /api/uploads/{id}", named("upload-post", {"id"}));
  r.Handle("GET /uploads/{id}", named("upload", {"id"}));
  // An explicit HEAD route takes HEAD requests, while its GET sibling keeps GET.
  r.Handle("HEAD /api/probe", named("probe-head"));
  r.Handle("GET /api/probe", named("probe-get"));
  // {rest...} takes the whole remainder, slashes included, and may be empty.
  r.Handle("GET /files/{rest...}", named("files", {"rest"}));
  // {$} matches only the path ending in that exact slash, not anything beneath it.
  r.Handle("GET /exact/{$}", named("exact"));
  // A pattern without a method matches every method, and a trailing slash makes it cover the whole
  // subtree.
  r.Handle("/api/", named("api-fallback"));
  r.Handle("/", named("static"));
  return r;
}

TEST(RouterTest, MostSpecificPatternWins) {
  struct Case {
    const char* method;
    const char* target;
    Answer want;
  };
  // HEAD reaches a GET route, but POST, DELETE and PATCH on GET-only API paths fall to the
  // method-less /api/ subtree instead of getting 405. %2F stays inside one segment and is decoded
  // in the value. "/api/channels/" and ".../foo/extra" miss every GET pattern, and POST
  // /uploads/x1 falls all the way to "/".
  const std::vector<Case> cases = {
      {"GET", "/api/chat", {200, "chat", ""}},
      {"HEAD", "/api/chat", {200, "chat", ""}},
      {"POST", "/api/chat", {200, "api-fallback", ""}},
      {"DELETE", "/api/chat", {200, "api-fallback", ""}},
      {"GET", "/api/unknown", {200, "api-fallback", ""}},
      {"GET", "/api/", {200, "api-fallback", ""}},
      {"GET", "/api/channels/foo", {200, "channel foo", ""}},
      {"GET", "/api/channels/a%2Fb", {200, "channel a/b", ""}},
      {"GET", "/api/channels/special", {200, "special", ""}},
      {"GET", "/api/channels/", {200, "api-fallback", ""}},
      {"GET", "/api/channels/foo/vod/123", {200, "vod foo 123", ""}},
      {"GET", "/api/channels/foo/extra", {200, "api-fallback", ""}},
      {"PUT", "/api/sync", {200, "sync-put", ""}},
      {"PATCH", "/api/sync", {200, "api-fallback", ""}},
      {"POST", "/api/uploads/x1", {200, "upload-post x1", ""}},
      {"GET", "/uploads/x1", {200, "upload x1", ""}},
      {"POST", "/uploads/x1", {200, "static", ""}},
      {"HEAD", "/api/probe", {200, "probe-head", ""}},
      {"GET", "/api/probe", {200, "probe-get", ""}},
      {"GET", "/files/a/b/c.js", {200, "files a/b/c.js", ""}},
      {"GET", "/files/", {200, "files ", ""}},
      {"GET", "/exact/", {200, "exact", ""}},
      {"GET", "/exact/more", {200, "static", ""}},
      {"GET", "/", {200, "static", ""}},
      {"POST", "/", {200, "static", ""}},
      {"GET", "/index.html?overlay=1", {200, "static", ""}},
      // Only the subtree pattern matches "/api" exactly once a slash is added.
      {"GET", "/api", {301, "<a href=\"/api/\">Moved Permanently</a>.\n", "/api/"}},
      {"GET", "/files", {301, "<a href=\"/files/\">Moved Permanently</a>.\n", "/files/"}},
      // Unclean paths never reach a handler.
      {"GET", "/api//chat", {301, "<a href=\"/api/chat\">Moved Permanently</a>.\n", "/api/chat"}},
      {"GET", "/a/./b", {301, "<a href=\"/a/b\">Moved Permanently</a>.\n", "/a/b"}},
      {"POST", "/x/../api/chat?q=1", {301, "", "/api/chat?q=1"}},
      {"GET", "/..", {301, "<a href=\"/\">Moved Permanently</a>.\n", "/"}},
  };
  Router router = routeTable();
  for (const Case& c : cases) {
    Answer got = serve(router, c.method, c.target);
    EXPECT_EQ(got.code, c.want.code) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.want.body) << c.method << " " << c.target;
    EXPECT_EQ(got.location, c.want.location) << c.method << " " << c.target;
  }
}

TEST(RouterTest, WrongMethodWithoutFallbackIs405ElseNotFound) {
  Router router;
  router.Handle("GET /thing", named("get"));
  router.Handle("POST /thing", named("post"));
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Request r = NewRequest(root, "DELETE", "/thing");
    ResponseRecorder w;
    co_await router(w, r);
    EXPECT_EQ(w.Code(), 405);
    // HEAD is listed because the GET pattern also serves it, and the methods appear in sorted
    // order. No method-less pattern covers /thing, so this is 405 rather than a fallback.
    EXPECT_EQ(w.SentHeader().Get("Allow"), "GET, HEAD, POST");
    EXPECT_EQ(w.Body(), "Method Not Allowed\n");

    Request missing = NewRequest(root, "GET", "/other");
    ResponseRecorder nf;
    co_await router(nf, missing);
    EXPECT_EQ(nf.Code(), 404);
    EXPECT_EQ(nf.Body(), "404 page not found\n");
    EXPECT_EQ(nf.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  });
}

TEST(RouterTest, CleanPath) {
  // CleanPath turns an empty path into "/", collapses repeated slashes and keeps a trailing one.
  // It stops ".." at the root and leaves escaped dots undecoded, so they are not treated as dot
  // segments.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},          {"", "/"},
      {"/a/b", "/a/b"},    {"//a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/a/b/..", "/a"},   {"/../..", "/"},
      {"/a/b/../", "/a/"}, {"/%2e%2e/x", "/%2e%2e/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

using RouterDeathTest = ::testing::Test;

TEST_F(RouterDeathTest, ConflictingOrMalformedPatternsAbort) {
  // Each pair can match a common request with neither pattern more specific overall. "GET /{x}/b"
  // vs "GET /a/{y}" both match GET /a/b, and each is literal where the other has a wildcard. "GET
  // /" is narrower by method but "/api/" narrower by path. The last two pairs match exactly the
  // same requests.
  const std::vector<std::pair<std::string, std::string>> conflicts = {
      {"GET /a/{x}", "GET /a/{y}"}, {"GET /x", "GET /x"}, {"GET /{x}/b", "GET /a/{y}"},
      {"/a/{x}", "GET /{y}/b"},     {"GET /", "/api/"},   {"/files/{rest...}", "/files/"},
  };
  for (const auto& [first, second] : conflicts) {
    EXPECT_DEATH(
        {
          Router r;
          r.Handle(first, named("a"));
          r.Handle(second, named("b"));
        },
        "conflicts with")
        << first << " / " << second;
  }
  // Malformed patterns: a path without a leading slash, {a...} not last, a wildcard that is not a
  // whole segment, a name starting with a digit, a repeated name, and {$} followed by more path.
  for (const char* bad : {"GET api", "/{a...}/b", "/a{b}", "/{1x}", "/{x}/{x}", "GET /{$}/a"}) {
    EXPECT_DEATH(Router().Handle(bad, named("a")), "router: pattern") << bad;
  }
  // Compatible neighbours register fine.
  Router ok;
  // These register without a conflict: the literal b is more specific than {x}, "/a/" has no
  // method, and HEAD and POST are distinct methods from GET.
  ok.Handle("GET /a/{x}", named("a"));
  ok.Handle("GET /a/b", named("b"));
  ok.Handle("/a/", named("c"));
  ok.Handle("HEAD /a/b", named("d"));
  ok.Handle("POST /a/{x}", named("e"));
}

}  // namespace
}  // namespace murlow::net
