// The service against the fake catalogs: provider lists, lookups, the cache's lifetimes, the
// single fetch slot and the faults of a fetch.
#include "cosmetics/service.hpp"

#include <gtest/gtest.h>

#include "cosmetics/fixture.hpp"

namespace murlow::cosmetics {
namespace {

using namespace testing;
using ::testing::Test;

// A user who, in the standard catalogs, has badges from both providers (three in all, per the
// tests below).
const std::vector<std::string> kOne = {"100"};
const std::vector<std::string> kNoIDs;
// Suffix of each per-provider error; the tests prepend the provider's name to it.
const std::string kStale = " catalog unavailable; last good data may be stale";

TEST(ProviderListTest, AcceptsKnownNamesOnce) {
  core::Workers workers(1);
  // The endpoints only have to be present; no lookup runs in this test.
  const std::map<std::string, std::string> endpoints = {{"FFZ", "http://127.0.0.1:9/ffz"},
                                                        {"Chatterino", "http://127.0.0.1:9/c"}};
  // Items are trimmed of spaces and tabs and kept in the given order; an empty string means no
  // providers.
  const std::vector<std::pair<std::string, std::vector<std::string>>> good = {
      {"", {}},
      {"FFZ", {"FFZ"}},
      {"FFZ, Chatterino", {"FFZ", "Chatterino"}},
      {" Chatterino\t,FFZ ", {"Chatterino", "FFZ"}},
  };
  for (const auto& [list, want] : good) {
    SCOPED_TRACE(list);
    auto s = Service::New({.Providers = list, .Endpoints = endpoints}, workers);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->Providers(), want);
  }
  // Refused: a repeated name, wrong letter case, an empty item from a stray or doubled comma, a
  // list of only a comma or a space, an unknown name, and names joined by a space. " " is refused
  // even though "" is accepted.
  for (const char* list : {"FFZ,FFZ", "ffz", "CHATTERINO", "FFZ,", ",FFZ", ",", " ",
                           "FFZ,,Chatterino", "7TV", "FFZ Chatterino"}) {
    SCOPED_TRACE(list);
    auto s = Service::New({.Providers = list, .Endpoints = endpoints}, workers);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrInvalidProviders));
    EXPECT_EQ(s.error().Text(), "invalid cosmetic provider list");
  }
}

// Start-up names every catalog; a listed provider without one is a fault of its settings.
TEST(ProviderListTest, EveryListedProviderNeedsAnEndpoint) {
  core::Workers workers(1);
  // Having no map, a map missing the second provider, or an empty URL for it all count as having
  // no endpoint.
  for (const auto& endpoints : std::vector<std::map<std::string, std::string>>{
           {},
           {{"FFZ", "http://127.0.0.1:9/ffz"}},
           {{"FFZ", "http://127.0.0.1:9/ffz"}, {"Chatterino", ""}}}) {
    auto s = Service::New({.Providers = "FFZ,Chatterino", .Endpoints = endpoints}, workers);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrNoEndpoint));
  }
  // Only listed providers need an endpoint: a list naming a single provider succeeds with just
  // that one entry.
  EXPECT_TRUE(Service::New(
      {.Providers = "Chatterino", .Endpoints = {{"Chatterino", "http://127.0.0.1:9/c"}}}, workers));
}

// Calls Load directly, with no listener or router, against the same fake catalogs the route tests
// use.
class LoadTest : public ServiceFixture {
 protected:
  // One Load on a fresh loop with the fakes serving the standard catalogs.
  template <class Body>
  void Run(Body body) {
    RunLoop([&](Executor ex) -> Task<void> {
      core::Scope scope(ex);
      FakeCosmetics fake(ex);
      fake.Serve("FFZ", ffzCatalog());
      fake.Serve("Chatterino", chatterinoCatalog());
      co_await body(scope, fake);
      co_await fake.Close();
    });
  }
};

TEST_F(LoadTest, RefusesBadRequestsBeforeFetching) {
  Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
    auto service = Make(fake, "FFZ");
    // kMaxLookupIDs + 1 IDs, one over the limit.
    std::vector<std::string> many(kMaxLookupIDs + 1, "1");
    auto tooMany = co_await service->Load(scope, many);
    CO_ASSERT(!tooMany);
    EXPECT_TRUE(tooMany.error().Is(ErrTooManyIDs));
    // Each bad ID comes second, after a good one, so one bad item refuses the whole list:
    // non-digits, empty, a sign, spaces on either side, 33 digits, a decimal.
    for (const std::string& bad :
         std::vector<std::string>{"abc", "", "-1", " 1", "1 ", std::string(33, '1'), "1.0"}) {
      std::vector<std::string> ids = {"1", bad};
      auto got = co_await service->Load(scope, ids);
      CO_ASSERT(!got);
      EXPECT_TRUE(got.error().Is(ErrInvalidID)) << bad;
    }
    // Every check above finished before any fetch.
    EXPECT_EQ(fake.Fetches("FFZ"), 0u);
    // 100 IDs of 32 digits are fine.
    std::vector<std::string> most(kMaxLookupIDs, std::string(32, '9'));
    auto full = co_await service->Load(scope, most);
    EXPECT_TRUE(full);
  });
}

TEST_F(LoadTest, NoIDsOrNoProvidersFetchNothing) {
  Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
    auto both = Make(fake, "FFZ,Chatterino");
    // No IDs means no fetch, yet the configured providers are still listed.
    auto none = co_await both->Load(scope, kNoIDs);
    CO_ASSERT(none);
    EXPECT_EQ(none->providers, (std::vector<std::string>{"FFZ", "Chatterino"}));
    EXPECT_TRUE(none->badges.empty());
    EXPECT_TRUE(none->errors.empty());

    auto off = Make(fake, "");
    // With no providers, even a real ID gives empty providers and badges.
    auto nobody = co_await off->Load(scope, kOne);
    CO_ASSERT(nobody);
    EXPECT_TRUE(nobody->providers.empty());
    EXPECT_TRUE(nobody->badges.empty());
    EXPECT_EQ(fake.Fetches("FFZ") + fake.Fetches("Chatterino"), 0u);
  });
}

// Providers in configured order, each user once, users without badges left out.
TEST_F(LoadTest, MergesProvidersInConfiguredOrder) {
  Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
    auto service = Make(fake, "Chatterino,FFZ");
    // 200 comes first and 100 twice; results are keyed by user, so the repeat collapses and 300,
    // having no badges, is absent.
    const std::vector<std::string> ids = {"200", "100", "100", "300"};
    auto got = co_await service->Load(scope, ids);
    CO_ASSERT(got);
    EXPECT_EQ(got->providers, (std::vector<std::string>{"Chatterino", "FFZ"}));
    // For user 100 the first configured provider's badge comes first, then the other provider's
    // two.
    EXPECT_EQ(badgesOf(*got), (std::map<std::string, std::vector<Badge>>{
                                  {"100", {kChatterinoDeveloper, kFfzDeveloper, kFfzSupporter}},
                                  {"200", {kFfzSupporter}},
                              }));
    EXPECT_TRUE(got->errors.empty());
    // One request per provider; the repeated ID adds no fetch.
    CO_ASSERT(fake.Server().Requests().size() == 2u);
    for (const auto& request : fake.Server().Requests()) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.headers.Get("Accept"), "application/json");
    }
    // Fetches start in configured order: the first recorded request went to the path of the
    // provider listed first.
    EXPECT_EQ(fake.Server().Requests()[0].path, FakeCosmetics::kChatterinoPath);
  });
}

TEST_F(LoadTest, GoodCatalogsStayFreshForTenMinutes) {
  Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
    auto service = Make(fake, "FFZ,Chatterino");
    auto first = co_await service->Load(scope, kOne);
    CO_ASSERT(first);
    // One nanosecond short of ten minutes, both catalogs are still fresh, so neither is fetched
    // again.
    clock_.Advance(10min - 1ns);
    auto again = co_await service->Load(scope, kOne);
    CO_ASSERT(again);
    EXPECT_EQ(fake.Fetches("FFZ"), 1u);
    EXPECT_EQ(fake.Fetches("Chatterino"), 1u);
    // At exactly ten minutes both entries expire, and the new catalog served now must be read.
    clock_.Advance(1ns);
    fake.Serve("FFZ", FfzCatalog({{.id = 9, .title = "New", .users = {"100"}}}));
    auto fresh = co_await service->Load(scope, kOne);
    CO_ASSERT(fresh);
    EXPECT_EQ(fake.Fetches("FFZ"), 2u);
    EXPECT_EQ(fake.Fetches("Chatterino"), 2u);
    // The refreshed catalog replaces the old badges: only the new badge from that provider, none
    // of its earlier two.
    EXPECT_EQ(badgesOf(*fresh).at("100"),
              (std::vector<Badge>{{"FFZ", FfzImage(9, 2), "New"}, kChatterinoDeveloper}));
  });
}

TEST_F(LoadTest, FailedRefreshKeepsLastGoodBadgesForAMinute) {
  Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
    auto service = Make(fake, "FFZ,Chatterino");
    auto good = co_await service->Load(scope, kOne);
    CO_ASSERT(good);
    // Ten minutes on, both entries are due for a refresh.
    clock_.Advance(10min);
    // One provider answers 500 and the other sends truncated JSON, so both refreshes fail.
    fake.Answer("FFZ", Reply::Text(500, "down"));
    fake.Serve("Chatterino", "{\"badges\":");
    // Round 0 refetches and fails; round 1, 59 s later, reuses the failed entries. Both rounds
    // show the last good badges and both errors.
    for (int round = 0; round < 2; ++round) {
      const std::vector<std::string> ids = {"100", "200"};
      auto stale = co_await service->Load(scope, ids);
      CO_ASSERT(stale);
      EXPECT_EQ(badgesOf(*stale).at("100"),
                (std::vector<Badge>{kFfzDeveloper, kFfzSupporter, kChatterinoDeveloper}));
      EXPECT_EQ(stale->errors, (std::vector<std::string>{"FFZ" + kStale, "Chatterino" + kStale}));
      EXPECT_EQ(fake.Fetches("FFZ"), 2u);  // the second round is served from the failed entry
      clock_.Advance(59s);
    }
    // 59 + 59 + 1 = 119 s have now passed since the failure, past the failed entry's minute, so
    // this lookup fetches again (the third fetch).
    clock_.Advance(1s);
    fake.Serve("FFZ", ffzCatalog());
    fake.Serve("Chatterino", chatterinoCatalog());
    auto healed = co_await service->Load(scope, kOne);
    CO_ASSERT(healed);
    EXPECT_EQ(fake.Fetches("FFZ"), 3u);
    EXPECT_TRUE(healed->errors.empty());
  });
}

// Every fault of a fetch or a catalog leaves the provider failed, with nothing to show yet.
TEST_F(LoadTest, FaultyAnswersMakeTheProviderFailed) {
  Reply declared = Reply::Json(200, ffzCatalog());
  // Content-Length claims one byte over the limit while the body is a small valid catalog, so only
  // the declared length can refuse it.
  declared.content_length = kMaxCatalogBytes + 1;
  Reply huge = Reply::Json(200, std::string(kMaxCatalogBytes + 1, ' '));
  // Chunked, so no length is declared and the limit has to be found while reading.
  huge.framing = Reply::Framing::kChunked;
  std::vector<std::pair<std::string, Reply>> cases = {
      {"server error", Reply::Text(500, "down")},
      {"not found", Reply::Text(404, "")},
      {"redirect", Reply::Redirect(302, "/elsewhere")},
      {"declared too large", declared},
      {"too large", huge},
      {"malformed JSON", Reply::Json(200, "{\"badges\":[{]}")},
      {"http image",
       Reply::Json(
           200,
           R"({"badges":[{"id":1,"title":"T","urls":{"1":"http://x.test/1"}}],"users":{"1":["100"]}})")},
      {"dropped", Reply{.stall = Reply::Stall::kDrop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
      // /elsewhere serves a valid catalog, so a followed redirect would succeed; the loop at the
      // end checks it was never requested.
      fake.Server().Handle("/elsewhere", Reply::Json(200, ffzCatalog()));
      fake.Answer("FFZ", c.second);
      auto service = Make(fake, "FFZ");
      auto got = co_await service->Load(scope, kOne);
      CO_ASSERT(got);
      // A first fetch that fails leaves nothing to fall back on: no badges and exactly one error.
      EXPECT_TRUE(got->badges.empty());
      EXPECT_EQ(got->errors, std::vector<std::string>{"FFZ" + kStale});
      for (const auto& request : fake.Server().Requests()) EXPECT_NE(request.path, "/elsewhere");
    });
  }
}

// A catalog trickled in small pieces is read whole.
TEST_F(LoadTest, ReadsSlowAnswers) {
  Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
    Reply slow = Reply::Json(200, ffzCatalog());
    // The body is sent in chunks of 16, each a separate piece on the wire.
    slow.piece = 16;
    slow.framing = Reply::Framing::kChunked;
    fake.Answer("FFZ", slow);
    auto service = Make(fake, "FFZ");
    const std::vector<std::string> ids = {"200"};
    auto got = co_await service->Load(scope, ids);
    CO_ASSERT(got);
    EXPECT_EQ(badgesOf(*got).at("200"), std::vector<Badge>{kFfzSupporter});
  });
}

TEST_F(LoadTest, SecondFetchWhileOneRunsIsBusy) {
  Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
    auto service = Make(fake, "FFZ,Chatterino");
    // Only the second provider is held, so the first finishes and is cached while the slot stays
    // taken.
    fake.Hold("Chatterino");
    core::TaskGroup group(scope);
    std::optional<core::Result<Result>> first;
    group.Spawn(loadInto(*service, scope, kOne, first));
    co_await fake.Held("Chatterino");

    // FFZ is fresh by now, Chatterino is not: the lookup would need the slot.
    auto busy = co_await service->Load(scope, kOne);
    // This lookup needs the held catalog, so it is refused with ErrBusy instead of waiting for the
    // slot.
    CO_ASSERT(!busy);
    EXPECT_TRUE(busy.error().Is(ErrBusy));
    EXPECT_EQ(busy.error().Text(), "cosmetic catalog busy");
    // A lookup with no IDs needs no catalog and succeeds even while the slot is taken.
    auto idle = co_await service->Load(scope, kNoIDs);
    EXPECT_TRUE(idle);

    fake.Release("Chatterino");
    co_await group.Wait();
    CO_ASSERT(first && *first);
    EXPECT_EQ((*first)->badges.at("100").size(), 3u);
    // Fresh caches answer without the slot.
    auto cachedLoad = co_await service->Load(scope, kOne);
    CO_ASSERT(cachedLoad);
    // Each count is still 1: the held fetch's result was cached and served the later lookup.
    EXPECT_EQ(fake.Fetches("Chatterino"), 1u);
    EXPECT_EQ(fake.Fetches("FFZ"), 1u);
  });
}

TEST_F(LoadTest, CallerThatLeavesLeavesTheCacheAsItWas) {
  Run([&](core::Scope scope, FakeCosmetics& fake) -> Task<void> {
    auto service = Make(fake, "FFZ");
    fake.Hold("FFZ");
    core::TaskGroup group(scope);
    // A child scope, so canceling it ends only this lookup and not the test's own scope.
    core::Scope caller = scope.Child();
    std::optional<core::Result<Result>> gone;
    group.Spawn(loadInto(*service, caller, kOne, gone));
    co_await fake.Held("FFZ");
    // Canceled while the fetch is still held.
    caller.Cancel();
    co_await group.Wait();
    CO_ASSERT(gone && !*gone);
    EXPECT_TRUE(gone->error().Is(core::ErrCanceled));

    // Neither cached nor marked failed: the next lookup fetches at once.
    fake.Release("FFZ");
    auto next = co_await service->Load(scope, kOne);
    CO_ASSERT(next);
    // Two fetches: the canceled one counted once, and this lookup fetched anew.
    EXPECT_EQ(fake.Fetches("FFZ"), 2u);
    EXPECT_TRUE(next->errors.empty());
    // Two badges: the standard catalog's two for user 100 from the one configured provider.
    EXPECT_EQ(next->badges.at("100").size(), 2u);
  });
}

// One scripted answer of the test server and the error read must report for it.
struct ReadCase {
  std::string name;
  Reply reply;
  const core::Error* want;  // null: the body is answered
};

TEST(ReadTest, ChecksStatusAndSize) {
  Reply declared = Reply::Json(200, "{}");
  declared.content_length = kMaxCatalogBytes + 1;
  Reply chunked = Reply::Json(200, std::string(kMaxCatalogBytes + 1, ' '));
  chunked.framing = Reply::Framing::kChunked;
  Reply untilClose = Reply::Json(200, std::string(kMaxCatalogBytes + 1, ' '));
  untilClose.framing = Reply::Framing::kUntilClose;
  // A body of exactly kMaxCatalogBytes passes; any status other than 200, even 201 or a redirect,
  // is ErrUnavailable.
  const std::vector<ReadCase> cases = {
      {"largest body", Reply::Json(200, std::string(kMaxCatalogBytes, ' ')), nullptr},
      {"created", Reply::Json(201, "{}"), &ErrUnavailable},
      {"moved", Reply::Redirect(301, "/"), &ErrUnavailable},
      {"server error", Reply::Text(503, "later"), &ErrUnavailable},
      {"declared over 4 MiB", declared, &ErrUnavailable},
      {"chunked over 4 MiB", chunked, &ErrTooLarge},
      {"over 4 MiB until close", untilClose, &ErrTooLarge},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](Executor ex) -> Task<void> {
      core::Scope scope(ex);
      ScriptServer server(ex);
      server.Handle("/badges", c.reply);
      const net::Client client = net::Client::New(clientOptions()).value();
      const std::string url = server.Url("/badges");
      // read is called directly on the catalog URL, without a service.
      auto got = co_await read(client, scope, url);
      if (c.want == nullptr) {
        CO_ASSERT(got);
        // All kMaxCatalogBytes of spaces come back whole.
        EXPECT_EQ(got->size(), kMaxCatalogBytes);
      } else {
        CO_ASSERT(!got);
        EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Text();
      }
      co_await server.Close();
    });
  }
}

}  // namespace
}  // namespace murlow::cosmetics
