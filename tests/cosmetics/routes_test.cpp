// The two routes over a real listener, as a browser calls them.
#include <gtest/gtest.h>

#include "cosmetics/fixture.hpp"
#include "cosmetics/service.hpp"
#include "net/router.hpp"
#include "support/serving.hpp"

namespace murlow::cosmetics {
namespace {

using namespace testing;

// Body shared by every 503 answer below, whether the cause was too many IDs, a malformed ID list
// or a fetch slot already in use.
const std::string kUnavailable = "cosmetic badges unavailable\n";

// Builds the whole stack for each run: fake catalogs, the service, a router and a live listener,
// all inside one loop coroutine.
class RoutesTest : public ServiceFixture {
 protected:
  // Serves `providers` on a listener; `body` gets a GET of a target to its answer.
  template <class Body>
  void Run(std::string providers, Body body) {
    RunLoop([&](Executor ex) -> Task<void> {
      core::Scope scope(ex);
      FakeCosmetics fake(ex);
      fake.Serve("FFZ", ffzCatalog());
      fake.Serve("Chatterino", chatterinoCatalog());
      auto service = Make(fake, providers);
      net::Router mux;
      // Routes are registered on the router before Serving is constructed over it, so the first
      // request already finds them.
      service->Register(mux);
      Serving serving(scope, mux);
      const net::Client client = net::Client::New().value();
      // get captures client, scope and serving by reference, so it is only valid while this frame
      // runs; body is awaited to completion below before any of them is closed.
      auto get = [&client, &scope, &serving](std::string target) {
        return client.Get(scope, "http://" + serving.Address() + target);
      };
      co_await body(scope, fake, get);
      // Closing twice is allowed; the second call has nothing left to do.
      for (int round = 0; round < 2; ++round) {
        // Close runs only after body has returned, so every request the body made has already been
        // answered.
        auto closed = co_await service->Close(scope);
        EXPECT_TRUE(closed);
      }
      co_await fake.Close();
      (void)co_await serving.Stop();
    });
  }
};

// The config route echoes the provider list in configured order without the spaces around commas,
// and an empty setting gives an empty array.
TEST_F(RoutesTest, ConfigNamesTheProviders) {
  for (const auto& [providers, body] : std::vector<std::pair<std::string, std::string>>{
           {"FFZ, Chatterino", "{\"providers\":[\"FFZ\",\"Chatterino\"]}\n"},
           {"", "{\"providers\":[]}\n"}}) {
    const std::string want = body;
    Run(providers, [&](core::Scope, FakeCosmetics& fake, auto get) -> Task<void> {
      const std::string target = "/api/cosmetics/config";
      auto got = co_await get(target);
      CO_ASSERT(got);
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, want);
      EXPECT_EQ(got->headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(got->headers.Get("Cache-Control"), "no-store");
      // Answering the config never fetches a catalog.
      EXPECT_EQ(fake.Fetches("FFZ"), 0u);
    });
  }
}

TEST_F(RoutesTest, LookupAnswersBadgesByUser) {
  Run("FFZ,Chatterino", [&](core::Scope, FakeCosmetics&, auto get) -> Task<void> {
    // IDs come from a comma list and from repeated users parameters alike, so this asks for 300,
    // 200, 100 and 400.
    const std::string target = "/api/cosmetics?users=300,200,100&users=400";
    auto got = co_await get(target);
    CO_ASSERT(got);
    EXPECT_EQ(got->status, 200);
    // Keys come out as 100 then 200, not in request order; 300 and 400 have no badges and are left
    // out; within a user, providers follow configured order; errors is present even when empty.
    EXPECT_EQ(got->body,
              "{\"providers\":[\"FFZ\",\"Chatterino\"],\"badges\":{"
              "\"100\":[{\"provider\":\"FFZ\",\"url\":\"" +
                  FfzImage(1, 2) +
                  "\",\"title\":\"Developer\"},"
                  "{\"provider\":\"FFZ\",\"url\":\"" +
                  FfzImage(2, 2) +
                  "\",\"title\":\"Supporter\"},"
                  "{\"provider\":\"Chatterino\",\"url\":\"" +
                  ChatterinoImage("dev", 2) +
                  "\",\"title\":\"Chatterino Developer\"}],"
                  "\"200\":[{\"provider\":\"FFZ\",\"url\":\"" +
                  FfzImage(2, 2) + "\",\"title\":\"Supporter\"}]},\"errors\":[]}\n");
    EXPECT_EQ(got->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(got->headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(got->headers.Get("X-Content-Type-Options"), "nosniff");

    // A missing users parameter, an empty one or an unrelated one is not an error: the answer
    // keeps the providers and has empty badges and errors.
    for (std::string empty :
         {"/api/cosmetics", "/api/cosmetics?users=", "/api/cosmetics?other=1"}) {
      auto none = co_await get(empty);
      CO_ASSERT(none);
      EXPECT_EQ(none->status, 200);
      EXPECT_EQ(none->body,
                "{\"providers\":[\"FFZ\",\"Chatterino\"],\"badges\":{},\"errors\":[]}\n");
    }
  });
}

TEST_F(RoutesTest, FailingProviderIsNamedInErrors) {
  Run("FFZ,Chatterino", [&](core::Scope, FakeCosmetics& fake, auto get) -> Task<void> {
    // The second provider's endpoint redirects to the path where the fake serves the other
    // catalog; the test expects that to count as a failure, not to be followed.
    fake.Answer("Chatterino", Reply::Redirect(302, FakeCosmetics::kFfzPath.data()));
    const std::string target = "/api/cosmetics?users=200";
    auto got = co_await get(target);
    CO_ASSERT(got);
    // One failed provider still gives 200: its name goes into errors while the working provider's
    // badges are served.
    EXPECT_EQ(got->status, 200);
    EXPECT_NE(got->body.find("\"errors\":[\"Chatterino catalog unavailable; last good data may "
                             "be stale\"]"),
              std::string::npos)
        << got->body;
    EXPECT_NE(got->body.find("\"200\":[{\"provider\":\"FFZ\""), std::string::npos);
  });
}

// The inner reason is never shown.
TEST_F(RoutesTest, RefusedLookupsAnswer503) {
  Run("FFZ", [&](core::Scope, FakeCosmetics& fake, auto get) -> Task<void> {
    std::string many = "/api/cosmetics?users=1";
    // Starts with one ID and appends kMaxLookupIDs more, so the list holds kMaxLookupIDs + 1, one
    // past the limit.
    for (std::size_t n = 1; n <= kMaxLookupIDs; ++n) many += ",1";
    // A non-numeric ID, an empty item between commas and an encoded comma before a non-digit
    // ("1%2C2x" decodes to "1,2x") each refuse the whole lookup.
    for (std::string target :
         {many, std::string("/api/cosmetics?users=1,abc"), std::string("/api/cosmetics?users=1,,2"),
          std::string("/api/cosmetics?users=1%2C2x")}) {
      auto got = co_await get(target);
      CO_ASSERT(got);
      EXPECT_EQ(got->status, 503);
      EXPECT_EQ(got->body, kUnavailable);
    }
    // All four refusals happen before any catalog fetch.
    EXPECT_EQ(fake.Fetches("FFZ"), 0u);
  });
}

TEST_F(RoutesTest, QueryOver4096BytesIsRefused) {
  Run("FFZ", [&](core::Scope, FakeCosmetics& fake, auto get) -> Task<void> {
    std::string query = "users=200&pad=";
    // Pads the query to exactly kMaxQueryBytes; the path and the '?' are not counted.
    query += std::string(kMaxQueryBytes - query.size(), 'x');
    const std::string fits = "/api/cosmetics?" + query;
    auto ok = co_await get(fits);
    CO_ASSERT(ok);
    EXPECT_EQ(ok->status, 200);
    // One byte more is refused with 400 and a message of its own, unlike the 503 that refused
    // lookups get.
    const std::string over = fits + "x";
    auto refused = co_await get(over);
    CO_ASSERT(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "query exceeds limit\n");
    // Only the request that fit fetched a catalog; the oversize one was refused before reaching
    // the service.
    EXPECT_EQ(fake.Fetches("FFZ"), 1u);
  });
}

TEST_F(RoutesTest, LookupWhileAFetchRunsAnswers503) {
  Run("FFZ", [&](core::Scope scope, FakeCosmetics& fake, auto get) -> Task<void> {
    // Hold parks this provider's fetch, so the first request keeps the single fetch slot.
    fake.Hold("FFZ");
    core::TaskGroup group(scope);
    std::optional<core::Result<net::ClientResponse>> first;
    // get and out are passed as coroutine parameters rather than captured, because a lambda's
    // captures do not outlive the temporary lambda once its coroutine suspends.
    group.Spawn([](auto get, std::optional<core::Result<net::ClientResponse>>& out) -> Task<void> {
      const std::string target = "/api/cosmetics?users=200";
      out = co_await get(target);
    }(get, first));
    // Waits until the held fetch has really started, so the second request is sure to find the
    // slot taken.
    co_await fake.Held("FFZ");
    const std::string target = "/api/cosmetics?users=100";
    // Another user who needs the same uncached catalog is turned away at once rather than waiting.
    auto busy = co_await get(target);
    CO_ASSERT(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, kUnavailable);
    // Releasing the hold lets the first fetch finish and its request get 200.
    fake.Release("FFZ");
    co_await group.Wait();
    CO_ASSERT(first && *first);
    EXPECT_EQ((*first)->status, 200);
  });
}

}  // namespace
}  // namespace murlow::cosmetics
