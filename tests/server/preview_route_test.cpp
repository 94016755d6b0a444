/*
 * Drives the preview route through a full server whose preview service takes its network and TLS
 * from FakeSites, so every upstream fetch lands on fake hosts. previewServer builds the service
 * first, then the server that borrows it, then takes the server's handler; its close shuts the
 * server before the fake sites. The table test checks refusals by origin headers, URL shape and
 * resolved address, checks the one successful JSON answer, and checks that every dial went to a
 * public address. The second test parks sixteen identical fetches behind a timer and checks that
 * they share one upstream request. It also checks that a request sent while they wait gets 503,
 * and that the route refuses once the server is closed.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "core/task_group.hpp"
#include "net/address.hpp"
#include "preview/service.hpp"
#include "server/server.hpp"
#include "support/fake_sites.hpp"
#include "support/loop.hpp"
#include "support/route_call.hpp"
#include "support/temp_dir.hpp"

namespace murlow::server {
namespace {

using testing::Answer;
using testing::Call;
using testing::FakeSites;
using testing::Reply;

// Member order matters: sites and root are built before the constructor body uses them, and srv is
// destroyed before previews, which it points at.
struct previewServer {
  explicit previewServer(Executor ex, const std::string& assets) : sites(ex), root(ex) {
    // The service gets the fake network and the fakes' TLS settings, so fetches reach FakeSites
    // and not the real network.
    previews = preview::Service::New({}, {.Net = sites.Network(), .TLS = FakeSites::TLS()}).value();
    // The server holds only a raw pointer to previews, so previews must outlive srv.
    srv = Server::New(root, {.Assets = assets, .Preview = previews.get()}).value();
    handler = srv->Handler();
  }
  Task<Answer> get(std::string target,
                   std::vector<std::pair<std::string, std::string>> header = {}) {
    Call call{.method = "GET", .target = std::move(target), .header = std::move(header)};
    // Each call is a GET with optional headers, served through the full handler within root.
    co_return co_await testing::Serve(handler, root, std::move(call));
  }
  Task<void> close() {
    (void)co_await srv->Close(root);
    co_await sites.Close();
  }
  FakeSites sites;
  core::Scope root;
  std::unique_ptr<preview::Service> previews;
  std::unique_ptr<Server> srv;
  net::Handler handler;
};

// Wraps the given head markup in a minimal HTML page typed text/html; page("<title>Hello</title>")
// is what yields "title":"Hello" in the success case.
Reply page(std::string head) {
  Reply r;
  r.headers.Set("Content-Type", "text/html");
  r.body = "<html><head>" + head + "</head></html>";
  return r;
}

TEST(PreviewRoute, RefusalsAndAnswerForEachRequestShape) {
  struct routeCase {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
    std::string body;
  };
  const std::string ok = "/api/preview?url=http%3A%2F%2Fsite.example.com%2F";
  // A cross-site Sec-Fetch-Site, or an Origin that differs by port or is "null", gets 403. A
  // missing url, a private literal address or a non-default port gets 400. A name resolving to a
  // private address and a name the fakes do not know both get the same 502 body.
  const std::vector<routeCase> cases = {
      {"cross-site", ok, {{"Sec-Fetch-Site", "cross-site"}}, 403, "same-origin preview required\n"},
      {"origin on another port",
       ok,
       {{"Origin", "http://example.com:8080"}},
       403,
       "same-origin preview required\n"},
      {"opaque origin", ok, {{"Origin", "null"}}, 403, "same-origin preview required\n"},
      {"no url", "/api/preview", {}, 400, "invalid public preview URL\n"},
      {"private address",
       "/api/preview?url=http://10.0.0.1/",
       {},
       400,
       "invalid public preview URL\n"},
      {"odd port",
       "/api/preview?url=http://site.example.com:8080/",
       {},
       400,
       "invalid public preview URL\n"},
      {"name answering a private address",
       "/api/preview?url=http://inside.example.com/",
       {},
       502,
       "preview unavailable\n"},
      {"upstream failure",
       "/api/preview?url=http://unknown.example.com/",
       {},
       502,
       "preview unavailable\n"},
      {"same origin",
       ok,
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://example.com"}},
       200,
       R"({"url":"http://site.example.com/","title":"Hello","description":"","site":"site.example.com",)"
       R"("image":"","icon":"","author":"","published":"","contentType":"text/html","ttl":86400})"
       "\n"},
  };
  // One asset directory serves all cases; each case gets its own loop, server and fakes.
  testing::TempDir assets("murlow-preview-route");
  for (const auto& c : cases) {
    testing::RunLoop([&](Executor ex) -> Task<void> {
      previewServer s(ex, assets.path());
      s.sites.Serve("site.example.com", "/", page("<title>Hello</title>"));
      s.sites.Resolve("inside.example.com", {"192.168.1.1"});
      Answer a = co_await s.get(c.target, c.header);
      EXPECT_EQ(a.status, c.status) << c.name;
      EXPECT_EQ(a.body, c.body) << c.name;
      // The JSON type and the private cache lifetime are checked only on success, while nosniff is
      // checked on every answer, refusals included.
      if (c.status == 200) {
        EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
        EXPECT_EQ(a.header.Get("Cache-Control"), "private, max-age=60");
      }
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
      // Dials lists every connection the fakes accepted, so this shows that no case, including the
      // private-resolving name, connected to a non-public address.
      for (const auto& d : s.sites.Dials()) EXPECT_TRUE(net::PublicAddress(d.address())) << c.name;
      co_await s.close();
    });
  }
}

TEST(PreviewRoute, SixteenAtOnceThenCapacityThenShutdown) {
  testing::TempDir assets("murlow-preview-route");
  testing::RunLoop([&](Executor ex) -> Task<void> {
    previewServer s(ex, assets.path());
    // A timer at the maximum time point never fires by itself; only the cancel below wakes the
    // parked upstream handler.
    asio::steady_timer release(ex, asio::steady_timer::time_point::max());
    int arrived = 0;
    // arrived counts requests that actually reached the fake upstream.
    s.sites.ServeAsync("slow.example.com", "/", [&](testing::ScriptRequest) -> Task<Reply> {
      ++arrived;
      (void)co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return page("<title>Slow</title>");
    });
    core::TaskGroup tasks(s.root);
    std::vector<int> statuses;
    // Sixteen concurrent requests for the same URL, spawned into a group on the server's root
    // scope.
    for (int i = 0; i < 16; ++i) {
      tasks.Spawn([](previewServer& s, std::vector<int>& out) -> Task<void> {
        out.push_back((co_await s.get("/api/preview?url=http://slow.example.com/")).status);
      }(s, statuses));
    }
    while (arrived < 1) co_await testing::Yield();
    co_await testing::Yield();
    Answer full = co_await s.get("/api/preview?url=http://slow.example.com/");
    // With the sixteen still pending, the extra request is refused with 503 instead of waiting.
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "preview capacity reached\n");
    // as_tuple turns the cancellation into a returned error rather than an exception, so the slow
    // handler goes on to answer.
    release.cancel();
    co_await tasks.Wait();
    // All sixteen got 200 while the upstream saw one request, so they were answered from a single
    // fetch.
    EXPECT_EQ(statuses, std::vector<int>(16, 200));
    EXPECT_EQ(s.sites.Requests("slow.example.com"), 1u);

    // Checks that the same server still answers /api/nitter with no-store.
    Answer mirror = co_await s.get("/api/nitter");
    EXPECT_EQ(mirror.status, 200);
    EXPECT_EQ(mirror.header.Get("Cache-Control"), "no-store");

    (void)co_await s.srv->Close(s.root);
    Answer closed = co_await s.get("/api/preview?url=http://slow.example.com/");
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(closed.body, "service shutting down\n");
    co_await s.close();
  });
}

}  // namespace
}  // namespace murlow::server
