// 100-ID badge lookups answered from memory, against two loaded catalogs of 100,000
// assignments each (50,000 users holding two badges of each provider). Goal: under 50 µs.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <boost/asio/io_context.hpp>
#include <exception>

#include "core/json_writer.hpp"
#include "core/task_group.hpp"
#include "core/workers.hpp"
#include "cosmetics/service.hpp"
#include "net/respond.hpp"
#include "net/server.hpp"

namespace murlow::cosmetics {
namespace {

// With two badges per provider, each of the two catalogs holds 50,000 × 2 = 100,000 assignments.
constexpr std::size_t kUsers = 50'000;
constexpr int kBadgesEach = 2;

// Picks whether the timed loop only loads the badges or also writes the result out as JSON.
enum class Answer { kResult, kJson };

std::string user(std::size_t n) {
  // IDs start at 100,000,000, so every user from 0 to 49,999 is a nine-digit number of the same
  // length.
  return std::to_string(100'000'000 + n);
}

// The two catalogs in the providers' shapes: every user holds every badge.
std::string catalog(std::string_view provider) {
  // The writer is sized up front at 4 << 20 = 4,194,304 bytes.
  core::JsonWriter json(4 << 20);
  json.BeginObject().Key("badges").BeginArray();
  for (int b = 1; b <= kBadgesEach; ++b) {
    const std::string image = fmt::format("https://cdn.x.test/{}/{}/2", provider, b);
    // FFZ badges carry only id, title and urls, and their holders go in a separate top-level users
    // object keyed by badge id; Chatterino badges carry their own users array.
    if (provider == kFFZ) {
      json.BeginObject().Field("id", b).Field("title", fmt::format("Badge {}", b));
      json.Key("urls").BeginObject().Field("2", image).EndObject().EndObject();
      continue;
    }
    json.BeginObject().Field("tooltip", fmt::format("Badge {}", b)).Field("image2", image);
    json.Key("users").BeginArray();
    for (std::size_t n = 0; n < kUsers; ++n) json.String(user(n));
    json.EndArray().EndObject();
  }
  json.EndArray();
  if (provider == kFFZ) {
    json.Key("users").BeginObject();
    for (int b = 1; b <= kBadgesEach; ++b) {
      json.Key(std::to_string(b)).BeginArray();
      // FFZ holders are written raw, as JSON numbers, while Chatterino holders are written as JSON
      // strings.
      for (std::size_t n = 0; n < kUsers; ++n) json.Raw(user(n));
      json.EndArray();
    }
    json.EndObject();
  }
  json.EndObject();
  return json.TakeBody();
}

// Serves both catalogs from a loopback server, points a Service at it, warms it with one Load,
// then times further Loads of the same IDs; the service, the server and the serving group are
// closed in that order at the end.
Task<void> lookups(benchmark::State& state, core::Workers& workers, Answer answer) {
  const Executor ex = co_await asio::this_coro::executor;
  core::Scope scope(ex);
  const std::string ffz = catalog(kFFZ);
  const std::string chatterino = catalog(kChatterino);
  net::Server catalogs(scope, [&](net::ResponseWriter& w, net::Request& r) -> Task<void> {
    // Any path other than /ffz gets the Chatterino body.
    net::WriteJSON(w, 200, r.Path() == "/ffz" ? ffz : chatterino);
    co_return;
  });
  // Port 0 lets the system pick a free port, which Address() then reports for the endpoint URLs.
  if (!catalogs.Listen("127.0.0.1:0")) {
    state.SkipWithError("cannot listen");
    co_return;
  }
  core::TaskGroup serving(scope);
  // Serving runs in the task group, beside the lookups, so requests are answered while the service
  // fetches.
  serving.Spawn([](net::Server& s) -> Task<void> { (void)co_await s.Serve(); }(catalogs));
  const std::string base = "http://" + catalogs.Address();
  Config config{.Providers = "FFZ,Chatterino",
                .Endpoints = {{"FFZ", base + "/ffz"}, {"Chatterino", base + "/chatterino"}}};
  auto service = Service::New(std::move(config), workers).value();
  // Users spread over the whole catalog.
  std::vector<std::string> ids;
  for (std::size_t n = 0; n < kMaxLookupIDs; ++n) {
    // IDs are spaced kUsers / kMaxLookupIDs apart; for 100 IDs the stride is 500, giving users 0,
    // 500, …, 49,500.
    ids.push_back(user(n * (kUsers / kMaxLookupIDs)));
  }
  // The warm load fetches both catalogs, so the timed loop is answered from memory; the run is
  // skipped unless every ID came back with badges and no error.
  auto warm = co_await service->Load(scope, ids);
  if (!warm || !warm->errors.empty() || warm->badges.size() != ids.size()) {
    state.SkipWithError("catalogs did not load");
  } else {
    for (auto _ : state) {
      auto result = co_await service->Load(scope, ids);
      if (answer == Answer::kJson) {
        // A fresh 64 KiB writer per iteration, so its allocation is timed along with the encoding.
        core::JsonWriter json(64 * 1024);
        writeResult(json, *result);
        benchmark::DoNotOptimize(json.View().data());
      }
      benchmark::DoNotOptimize(result);
    }
  }
  (void)co_await service->Close(scope);
  co_await catalogs.Close();
  co_await serving.Close();
}

// One io_context on this thread drives the coroutine with a single worker; an exception is caught
// by the completion handler and rethrown once run() returns, so the benchmark sees it.
void run(benchmark::State& state, Answer answer) {
  asio::io_context ctx;
  core::Workers workers(1);
  std::exception_ptr failure;
  asio::co_spawn(ctx, lookups(state, workers, answer), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

void BM_Lookup100(benchmark::State& state) {
  run(state, Answer::kResult);
}
void BM_Lookup100Json(benchmark::State& state) {
  run(state, Answer::kJson);
}

// Microseconds, the unit of the 50 µs goal.
BENCHMARK(BM_Lookup100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lookup100Json)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murlow::cosmetics
