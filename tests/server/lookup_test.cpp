// The channel catalog, profile and VOD routes: input checks and refusal texts, the shared pool
// of 16 lookups, and the server's closing.
#include <gtest/gtest.h>

#include "core/task_group.hpp"
#include "metadata/service.hpp"
#include "preview/service.hpp"
#include "server/server.hpp"
#include "support/decode_body.hpp"
#include "support/fake_providers.hpp"
#include "support/fake_sites.hpp"
#include "support/loop.hpp"
#include "support/route_call.hpp"

namespace murlow::server {
namespace {

using namespace murlow::testing;
using FP = FakeProviders;

// Helix answers by path; others answer an empty list.
metadata::Reader helixReader() {
  // The users lookup for somechannel gives ID 12345. Video 111 is a one-hour entry of default
  // type, and 222 is the same but typed highlight, which the route table expects to be refused
  // with 503. Any other path gets an empty data list.
  return [](const core::Scope&, std::string path) -> Task<core::Result<std::string>> {
    if (path == "/users?login=somechannel") co_return HelixUsers({{"12345", "somechannel"}});
    if (path == "/videos?id=111") {
      co_return HelixVideos({{.id = "111",
                              .userID = "12345",
                              .createdAt = "2025-12-31T20:00:00Z",
                              .duration = "1h"}});
    }
    if (path == "/videos?id=222") {
      co_return HelixVideos({{.id = "222",
                              .userID = "12345",
                              .createdAt = "2025-12-31T20:00:00Z",
                              .duration = "1h",
                              .type = "highlight"}});
    }
    co_return std::string(R"({"data":[]})");
  };
}

// Points every provider at the fake's URL for it.
metadata::Endpoints endpointsOf(const FakeProviders& fake) {
  return {.SevenTV = fake.Url(FP::kSevenTV),
          .BTTV = fake.Url(FP::kBTTV),
          .FFZ = fake.Url(FP::kFFZ),
          .IVR = fake.Url(FP::kIVR),
          .DecAPI = fake.Url(FP::kDecAPI),
          .StreamElements = fake.Url(FP::kStreamElements)};
}

// A server with the metadata service over `fake`, only BTTV among the optional providers, and
// link previews over `sites` when given.
struct lookupServer {
  // The services are owned here and handed to the server as raw pointers. Because they are
  // declared before server, they are destroyed after it.
  std::unique_ptr<metadata::Service> catalogs;
  std::unique_ptr<preview::Service> previews;
  std::unique_ptr<Server> server;
  // Taken once from the server and reused for every request.
  net::Handler handler;
};

lookupServer makeServer(const core::Scope& parent, const FakeProviders& fake,
                        FakeSites* sites = nullptr) {
  lookupServer out;
  auto catalogs =
      metadata::Service::New({.Endpoint = endpointsOf(fake), .PublicRead = helixReader()});
  EXPECT_TRUE(catalogs);
  out.catalogs = std::move(*catalogs);
  // Without sites, previews stays null and the server is built with no preview service.
  if (sites != nullptr) {
    out.previews =
        preview::Service::New({}, {.Net = sites->Network(), .TLS = FakeSites::TLS()}).value();
  }
  // BTTV is the only optional provider enabled, which decides the refresh answers in the route
  // table.
  auto srv = Server::New(parent, {.ProviderServices = {"BTTV"},
                                  .Preview = out.previews.get(),
                                  .Metadata = out.catalogs.get()});
  EXPECT_TRUE(srv);
  out.server = std::move(*srv);
  out.handler = out.server->Handler();
  return out;
}

// Writes into the caller's Answer so spawned tasks can be checked after the group finishes, which
// means out must outlive the task.
Task<void> serveInto(const net::Handler& h, const core::Scope& scope, std::string target,
                     Answer& out) {
  Call call{.method = "GET", .target = std::move(target)};
  out = co_await Serve(h, scope, std::move(call));
}

TEST(LookupRoutesTest, CheckInputAndAnswerWithTheRouteTexts) {
  struct route {
    std::string target;
    int status;
    std::string body;  // the whole plain-text body, or a part of a JSON one
    // When false, Cache-Control must be absent, as for the users route's refusals.
    bool noStore;
  };
  // Names are lowered, while a hyphen, a dot or 26 letters make them invalid. refresh must name a
  // provider exactly once: BTTV is served and 7TV is refused as not configured (403), while FFZ,
  // empty and repeated values give 400. VOD 111 ends at its start plus one hour, 20:00 to 21:00.
  // 555 is unknown to the reader (404), and a non-digit or 31-digit ID is refused.
  const std::vector<route> routes = {
      {"/api/channels/SomeChannel", 200, R"("channel":"somechannel")", true},
      {"/api/channels/some-channel", 400, "invalid channel\n", true},
      {"/api/channels/abcdefghijklmnopqrstuvwxyz", 400, "invalid channel\n", true},
      {"/api/channels/somechannel?refresh=BTTV&refresh=BTTV", 400,
       "invalid provider refresh selection\n", true},
      {"/api/channels/somechannel?refresh=", 400, "invalid provider refresh selection\n", true},
      {"/api/channels/somechannel?refresh=FFZ", 400, "invalid provider refresh selection\n", true},
      {"/api/channels/somechannel?refresh=7TV", 403,
       "optional provider service is not configured\n", true},
      {"/api/channels/somechannel?refresh=BTTV", 200, R"("broadcasterID":"12345")", true},
      {"/api/users/SomeChannel", 200, R"("login":"somechannel","name":"somechannel")", true},
      {"/api/users/some.channel", 400, "invalid channel\n", false},
      {"/api/users/nobody", 503, "metadata temporarily unavailable\n", false},
      {"/api/channels/SomeChannel/vod/111", 200,
       R"({"start":"2025-12-31T20:00:00Z","end":"2025-12-31T21:00:00Z","url":"https://www.twitch.tv/videos/111","title":"last stream"})",
       true},
      {"/api/channels/somechannel/vod/555", 404, "VOD missing or no longer public\n", true},
      {"/api/channels/somechannel/vod/222", 503, "VOD verification temporarily unavailable\n",
       true},
      {"/api/channels/some-channel/vod/111", 400, "invalid VOD channel or ID\n", true},
      {"/api/channels/somechannel/vod/11a", 400, "invalid VOD channel or ID\n", true},
      {"/api/channels/somechannel/vod/" + std::string(31, '1'), 400, "invalid VOD channel or ID\n",
       true},
  };
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    fake.ServeGlobals(10, 1);
    fake.ServeChannel({.login = "somechannel", .id = "12345", .emotes = 10});
    auto s = makeServer(root, fake);
    for (const route& r : routes) {
      Call call{.method = "GET", .target = r.target};
      Answer a = co_await Serve(s.handler, root, std::move(call));
      EXPECT_EQ(a.status, r.status) << r.target;
      // Success rows match a fragment of the JSON body; error rows must match the whole plain-text
      // body.
      if (r.status == 200) {
        EXPECT_NE(a.body.find(r.body), std::string::npos) << r.target << "\n"
                                                          << a.body.substr(0, 300);
        EXPECT_EQ(a.header.Get("Content-Type"), "application/json") << r.target;
      } else {
        EXPECT_EQ(a.body, r.body) << r.target;
        EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8") << r.target;
      }
      // Get yields an empty string for a missing header, so a false noStore checks that the header
      // is absent.
      EXPECT_EQ(a.header.Get("Cache-Control"), r.noStore ? "no-store" : "") << r.target;
    }
    CO_ASSERT(co_await s.server->Close(root));
    co_await fake.Close();
  });
}

// A browser's answer comes as gzip joined from the parts compressed ahead, and reads back as
// the answer a client without compression gets.
TEST(LookupRoutesTest, ChannelAnswersJoinTheirCompressedParts) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    fake.ServeGlobals(50, 1);
    fake.ServeChannel({.login = "somechannel", .id = "12345", .emotes = 50});
    auto s = makeServer(root, fake);
    Call identity{.method = "GET", .target = "/api/channels/somechannel"};
    // Several encodings are offered; the answer must pick gzip and set Vary.
    Call gzip{.method = "GET",
              .target = "/api/channels/somechannel",
              .header = {{"Accept-Encoding", "gzip, deflate, br"}}};
    Answer plain = co_await Serve(s.handler, root, std::move(identity));
    Answer packed = co_await Serve(s.handler, root, std::move(gzip));
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.header.Has("Content-Encoding"));
    EXPECT_EQ(packed.header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(packed.header.Get("Vary"), "Accept-Encoding");
    // Once decompressed, the packed body must equal the uncompressed answer byte for byte.
    EXPECT_EQ(Gunzip(packed.body), plain.body);
    CO_ASSERT(co_await s.server->Close(root));
    co_await fake.Close();
  });
}

// The three routes share 16 slots: the 17th lookup is refused at once, whichever route, while
// link previews, which have slots of their own, are still served.
TEST(LookupRoutesTest, TheSeventeenthLookupIsRefused) {
  // With the providers held, 16 lookups alternating between the channel and user routes fill every
  // slot.
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    fake.ServeGlobals(10, 1);
    fake.ServeChannel({.login = "somechannel", .id = "12345", .emotes = 10});
    FakeSites sites(ex);
    sites.Page("page.example.com", "/", "<title>Still served</title>");
    auto s = makeServer(root, fake, &sites);
    fake.Hold();
    // Sized once and never resized, so each task's reference to its element stays valid.
    std::vector<Answer> answers(16);
    core::TaskGroup lookups(root);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      std::string target = i % 2 == 0 ? "/api/channels/somechannel" : "/api/users/somechannel";
      lookups.Spawn(serveInto(s.handler, root, std::move(target), answers[i]));
    }
    // Waits until the fake holds kProviderRequests requests before probing the full pool.
    co_await fake.Held(metadata::kProviderRequests);
    const std::vector<std::string> refused = {"/api/channels/somechannel", "/api/users/somechannel",
                                              "/api/channels/somechannel/vod/111"};
    // While the pool is full, each route is refused at once with 503, the VOD route included.
    for (const std::string& target : refused) {
      Call call{.method = "GET", .target = target};
      Answer a = co_await Serve(s.handler, root, std::move(call));
      EXPECT_EQ(a.status, 503) << target;
      EXPECT_EQ(a.body, "metadata capacity reached\n") << target;
    }
    // Previews have their own slots, so this one is served even with the lookup pool full.
    Call preview{.method = "GET", .target = "/api/preview?url=http://page.example.com/"};
    Answer card = co_await Serve(s.handler, root, std::move(preview));
    EXPECT_EQ(card.status, 200) << card.body;
    EXPECT_NE(card.body.find("Still served"), std::string::npos) << card.body;
    // Releasing the held requests lets all 16 lookups finish with 200. Afterwards a new lookup
    // gets a freed slot.
    fake.Release();
    co_await lookups.Wait();
    for (const Answer& a : answers) EXPECT_EQ(a.status, 200) << a.body;
    Call again{.method = "GET", .target = "/api/users/somechannel"};
    Answer after = co_await Serve(s.handler, root, std::move(again));
    EXPECT_EQ(after.status, 200);
    CO_ASSERT(co_await s.server->Close(root));
    co_await fake.Close();
    co_await sites.Close();
  });
}

// Close ends a lookup that is waiting on a held provider request, with 503. A request that comes
// after Close gets the shutdown text.
TEST(LookupRoutesTest, ClosingEndsRunningLookupsAndRefusesNewOnes) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    fake.ServeChannel({.login = "somechannel", .id = "12345", .emotes = 10});
    auto s = makeServer(root, fake);
    fake.Hold();
    Answer running;
    core::TaskGroup lookups(root);
    lookups.Spawn(serveInto(s.handler, root, "/api/channels/somechannel", running));
    // Close is called only once the lookup is waiting on the held request.
    co_await fake.Held(1);
    CO_ASSERT(co_await s.server->Close(root));
    co_await lookups.Wait();
    EXPECT_EQ(running.status, 503);
    EXPECT_EQ(running.body, "metadata temporarily unavailable\n");
    Call lateCall{.method = "GET", .target = "/api/users/somechannel"};
    Answer late = co_await Serve(s.handler, root, std::move(lateCall));
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.body, "service shutting down\n");
    co_await fake.Close();
  });
}

// A server built without a metadata service refuses every lookup with 503, and the VOD route uses
// its own text.
TEST(LookupRoutesTest, WithoutTheServiceLookupsAreUnavailable) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    auto srv = Server::New(root, {});
    CO_ASSERT(srv);
    net::Handler h = (*srv)->Handler();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/channels/somechannel", "metadata temporarily unavailable\n"},
        {"/api/users/somechannel", "metadata temporarily unavailable\n"},
        {"/api/channels/somechannel/vod/1", "VOD verification temporarily unavailable\n"}};
    for (const auto& [target, body] : cases) {
      Call call{.method = "GET", .target = target};
      Answer a = co_await Serve(h, root, std::move(call));
      EXPECT_EQ(a.status, 503) << target;
      EXPECT_EQ(a.body, body) << target;
    }
    CO_ASSERT(co_await (*srv)->Close(root));
  });
}

}  // namespace
}  // namespace murlow::server
