// Every page without a provider is read from its head: the costliest head the reader takes
// (128 KiB with 200 meta tags) into a card.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "preview/guard.hpp"
#include "preview/internal.hpp"

namespace {

std::string bigHead() {
  std::string head = "<!doctype html><html><head><title>A page with a heavy head</title>";
  for (int i = 0; i < 200; ++i) {
    head +=
        fmt::format(R"(<meta property="og:key{}" content="value number {} of the page">)", i, i);
  }
  head += R"(<meta property="og:image" content="/img/cover.png"><link rel="icon" href="/f.ico">)";
  head += "<script>";
  while (head.size() < murlow::preview::kMaxPageBytes - 64) head += "var x = 'padding padding';\n";
  head += "</script></head><body>";
  return head;
}

void pageHead(benchmark::State& state) {
  const std::string html = bigHead();
  const auto base = murlow::preview::Target("https://news.example.com/a/story").value();
  for (auto _ : state) {
    const auto h = murlow::preview::readHead(html, base);
    auto card = murlow::preview::pageCard(base, "text/html", &h);
    benchmark::DoNotOptimize(card);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// The costliest head found for the reader: every byte a parse error (a bare "&" in a title).
void hostileHead(benchmark::State& state) {
  std::string html = "<!doctype html><html><head><title>";
  html.resize(murlow::preview::kMaxPageBytes, '&');
  const auto base = murlow::preview::Target("https://news.example.com/a/story").value();
  for (auto _ : state) {
    const auto h = murlow::preview::readHead(html, base);
    auto card = murlow::preview::pageCard(base, "text/html", &h);
    benchmark::DoNotOptimize(card);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

BENCHMARK(pageHead)->Unit(benchmark::kMicrosecond);
BENCHMARK(hostileHead)->Unit(benchmark::kMicrosecond);

}  // namespace
