// Load of a channel whose every source is cached, answer JSON included: 8 emote sets of n
// emotes each and 60 * n / 2048 badge sets, at a quarter, half and the full 2048. Goal: under
// 3 ms at 2048, growing linearly.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <exception>

#include "metadata/service.hpp"
#include "support/fake_providers.hpp"
#include "support/manual_clock.hpp"

namespace murlow::metadata {
namespace {

using namespace murlow::testing;

// Runs `task` on `ctx` until it is done (the fake's listener keeps the loop busy for ever).
template <class T>
T runOne(asio::io_context& ctx, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    out.emplace(std::move(value));
  });
  while (!out && !failure) ctx.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

Task<core::Result<std::string>> loadBody(Service& svc, const core::Scope& scope) {
  auto got = co_await svc.Load(scope, "somechannel");
  if (!got) co_return got.error();
  co_return ChannelBody(*got);
}

void BM_CachedLoad(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  asio::io_context ctx;
  core::Scope root(ctx.get_executor());
  ManualClock clock;
  FakeProviders fake(ctx.get_executor());
  fake.ServeGlobals(n, 60 * n / 2048);
  fake.ServeChannel(
      {.login = "somechannel", .id = "12345", .emotes = n - 5, .badgeSets = 60 * n / 2048});
  const std::string twitchGlobal = HelixEmotes(ManyHelixEmotes("tg", n));
  const std::string twitchChannel = HelixEmotes(ManyHelixEmotes("tc", n));
  Reader helix = [&](const core::Scope&, std::string path) -> Task<core::Result<std::string>> {
    if (path == "/chat/emotes/global") co_return twitchGlobal;
    if (path.starts_with("/chat/emotes?")) co_return twitchChannel;
    co_return std::string(R"({"data":[]})");
  };
  auto built =
      Service::New({.Endpoint = {.SevenTV = fake.Url(FakeProviders::kSevenTV),
                                 .BTTV = fake.Url(FakeProviders::kBTTV),
                                 .FFZ = fake.Url(FakeProviders::kFFZ),
                                 .IVR = fake.Url(FakeProviders::kIVR),
                                 .DecAPI = fake.Url(FakeProviders::kDecAPI),
                                 .StreamElements = fake.Url(FakeProviders::kStreamElements)},
                    .PublicRead = helix,
                    .Clock = clock.clock()});
  if (!built) {
    state.SkipWithError("service");
    return;
  }
  Service& svc = **built;
  auto warm = runOne(ctx, loadBody(svc, root));
  if (!warm || warm->find("truncated") != std::string::npos ||
      warm->find("\"errors\":[]") == std::string::npos) {
    state.SkipWithError("the warm-up load failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = runOne(ctx, loadBody(svc, root));
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["emotes"] = static_cast<double>(8 * n);
  runOne(ctx, [](FakeProviders& f) -> Task<bool> {
    co_await f.Close();
    co_return true;
  }(fake));
}

BENCHMARK(BM_CachedLoad)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murlow::metadata
