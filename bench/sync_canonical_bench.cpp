// CanonicalDocument runs for every sync write (twice with the parse in between) and for every
// record at start-up; ParseDocument for every PUT body. Both over the largest documents the
// rules allow: 20 full workspaces, all five preferences, 200 bookmarks of six lines each,
// texts as long as fits under 2 MiB once encoded, with characters that need escaping.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "devicesync/document.hpp"
#include "inputs.hpp"

namespace {

using namespace murlow::devicesync;

void canonical(benchmark::State& state) {
  const auto d = ParseDocument(murlow::bench::largestSyncDocument());
  if (!d) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = CanonicalDocument(*d);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["canonical_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void parse(benchmark::State& state) {
  const std::string& text = murlow::bench::largestSyncDocument();
  for (auto _ : state) {
    auto d = ParseDocument(text);
    benchmark::DoNotOptimize(d);
  }
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(canonical)->Unit(benchmark::kMillisecond);
BENCHMARK(parse)->Unit(benchmark::kMillisecond);

}  // namespace
