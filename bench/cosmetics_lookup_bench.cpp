// 100-ID badge lookups answered from memory, against two loaded catalogs of 100,000
// assignments each (50,000 users holding two badges of each provider). Goal: under 50 µs.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <exception>

#include "core/json_writer.hpp"
#include "core/workers.hpp"
#include "cosmetics/service.hpp"
#include "support/fake_cosmetics.hpp"

namespace murlow::cosmetics {
namespace {

constexpr std::size_t kUsers = 50'000;

enum class Answer { kResult, kJson };

Task<void> lookups(benchmark::State& state, core::Workers& workers, Answer answer) {
  const Executor ex = co_await asio::this_coro::executor;
  core::Scope scope(ex);
  testing::FakeCosmetics fake(ex);
  fake.Serve("FFZ", testing::LargeFfzCatalog(kUsers, 2));
  fake.Serve("Chatterino", testing::LargeChatterinoCatalog(kUsers, 2));
  auto service =
      Service::New({.Providers = "FFZ,Chatterino", .Endpoints = fake.Endpoints()}, workers).value();
  // Users spread over the whole catalog.
  std::vector<std::string> ids;
  for (std::size_t n = 0; n < kMaxLookupIDs; ++n) {
    ids.push_back(testing::LargeCatalogUser(n * (kUsers / kMaxLookupIDs)));
  }
  auto warm = co_await service->Load(scope, ids);
  if (!warm || !warm->errors.empty() || warm->badges.size() != ids.size()) {
    state.SkipWithError("catalogs did not load");
  } else {
    for (auto _ : state) {
      auto result = co_await service->Load(scope, ids);
      if (answer == Answer::kJson) {
        core::JsonWriter json(64 * 1024);
        writeResult(json, *result);
        benchmark::DoNotOptimize(json.View().data());
      }
      benchmark::DoNotOptimize(result);
    }
  }
  service->Close();
  co_await fake.Close();
}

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

BENCHMARK(BM_Lookup100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lookup100Json)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murlow::cosmetics
