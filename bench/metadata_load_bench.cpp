// Load of a channel whose every source is cached, answer JSON included: 8 emote sets of n
// emotes each and 60 * n / 2048 badge sets, at a quarter, half and the full 2048. Goal: under
// 3 ms at 2048, growing linearly.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <exception>

#include "metadata/channel.hpp"
#include "metadata/service.hpp"
#include "net/compression.hpp"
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

Task<core::Result<Channel>> loadChannel(Service& svc, const core::Scope& scope) {
  co_return co_await svc.Load(scope, "somechannel");
}

// Fills every source of "somechannel" with 8 emote sets of `n` emotes and calls `use` with the
// service once a warm load succeeded; false when it did not.
template <class F>
bool withCachedChannel(std::size_t n, F use) {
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
  bool ok = false;
  if (built) {
    Service& svc = **built;
    auto warm = runOne(ctx, loadChannel(svc, root));
    ok = warm && warm->errors.empty();
    if (ok) use([&] { return runOne(ctx, loadChannel(svc, root)); });
  }
  runOne(ctx, [](FakeProviders& f) -> Task<bool> {
    co_await f.Close();
    co_return true;
  }(fake));
  return ok;
}

void BM_CachedLoad(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t bytes = 0;
  const bool ok = withCachedChannel(n, [&](auto load) {
    for (auto _ : state) {
      auto body = ChannelBody(*load());
      bytes = body.size();
      benchmark::DoNotOptimize(body);
    }
  });
  if (!ok) return state.SkipWithError("the warm-up load failed");
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["emotes"] = static_cast<double>(8 * n);
}

// The full answer (2048 emotes a set) compressed as the route does, per coding and level:
// 0 is brotli at quality `level`, 1 gzip at `level` over the whole body, 2 the gzip stream
// the route sends, its catalog parts compressed ahead and the rest at `level`. Goal: under
// 5 ms.
void BM_CompressAnswer(benchmark::State& state) {
  std::optional<Channel> channel;
  if (!withCachedChannel(2048, [&](auto load) { channel = *load(); })) {
    return state.SkipWithError("the warm-up load failed");
  }
  const std::string body = ChannelBody(*channel);
  const int coding = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  std::size_t packed = 0;
  for (auto _ : state) {
    std::string out = coding == 2   ? ChannelAnswer(*channel).Gzip(level)
                      : coding == 1 ? net::GzipEncode(body, level)
                                    : net::BrotliEncode(body, level, 20);
    packed = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(body.size());
  state.counters["compressed_bytes"] = static_cast<double>(packed);
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(body.size());
}

// Compressing the catalog parts ahead, once per catalog, at `level`.
void BM_DeflateAhead(benchmark::State& state) {
  std::optional<Channel> channel;
  if (!withCachedChannel(2048, [&](auto load) { channel = *load(); })) {
    return state.SkipWithError("the warm-up load failed");
  }
  const catalog& parts = *channel->catalogs;
  const int level = static_cast<int>(state.range(0));
  std::size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const net::Deflated* d :
         {&parts.emoteSets, &parts.emoteUse, &parts.emotes, &parts.badges}) {
      packed += net::DeflateAhead(d->text, level).packed.size();
    }
    benchmark::DoNotOptimize(packed);
  }
  state.counters["compressed_bytes"] = static_cast<double>(packed);
}

BENCHMARK(BM_CachedLoad)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressAnswer)
    ->ArgsProduct({{0}, {0, 1, 3, 5}})
    ->ArgsProduct({{1}, {1, 3, 6}})
    ->ArgsProduct({{2}, {1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateAhead)->Arg(1)->Arg(4)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murlow::metadata
