// Strict reading of the largest Twitch answers the broadcaster tools accept: a followed-channel
// page of 100, the moderated-channel scan of five pages of 100, and account emote pages, each
// at three sizes to show the cost grows in step with the answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "auth/broadcast_checks.hpp"
#include "support/fake_helix_broadcast.hpp"

namespace {

using murlow::testing::FakeHelixBroadcast;

void FollowedPage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string page = FakeHelixBroadcast::FollowedPage(0, n, 1000);
  for (auto _ : state) {
    auto decoded = murlow::auth::decodeDiscovery(page, murlow::auth::discoveryKind::kFollowed);
    if (!decoded || decoded->items.size() != static_cast<std::size_t>(n))
      state.SkipWithError("refused");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(FollowedPage)->Arg(25)->Arg(50)->Arg(100);

void MembershipScan(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  std::vector<std::string> answers;
  for (int p = 0; p < pages; ++p) {
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(std::to_string(900000 + p * 100 + i));
    answers.push_back(FakeHelixBroadcast::ModeratedPage(ids, "cursor-" + std::to_string(p)));
  }
  for (auto _ : state) {
    std::size_t seen = 0;
    for (const std::string& answer : answers) {
      auto page = murlow::auth::decodeMembership(answer);
      if (!page) state.SkipWithError("refused");
      seen += page->ids.size();
    }
    benchmark::DoNotOptimize(seen);
  }
  state.counters["channels"] = pages * 100;
}
BENCHMARK(MembershipScan)->Arg(1)->Arg(3)->Arg(5);

void EmoteList(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // One answer carries at most 1,000 emotes: larger lists come in pages.
  std::vector<std::string> pages;
  for (int left = n; left > 0; left -= 1000)
    pages.push_back(FakeHelixBroadcast::EmotePage(std::min(left, 1000)));
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const std::string& body : pages) {
      auto page = murlow::auth::decodeEmotes(body);
      if (!page) state.SkipWithError("refused");
      kept += page->emotes.size();
    }
    benchmark::DoNotOptimize(kept);
  }
  state.counters["emotes"] = n;
}
BENCHMARK(EmoteList)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
