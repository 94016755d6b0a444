// CanonicalDocument runs for every sync write (twice with the parse in between) and for every
// record at start-up; ParseDocument for every PUT body. Both over the largest documents the
// rules allow: 20 full workspaces, all five preferences, 200 bookmarks of six lines each,
// texts as long as fits under 2 MiB once encoded, with characters that need escaping.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "devicesync/document.hpp"

namespace {

using namespace murlow::devicesync;

constexpr std::string_view kDisplayKeys[] = {
    "colour", "variant", "shade",  "font",     "size",      "lh",     "weight",     "spacing",
    "lines",  "zebra",   "times",  "keywords", "blocked",   "hidden", "hideMode",   "pause",
    "self",   "ping",    "notify", "nbots",    "shadow",    "eonly",  "scrollback", "anim",
    "rbw",    "sub",     "clean",  "cmodes",   "autoShade", "rev",    "bartop",     "pn",
    "split",  "min",     "hfs",    "hpfs",     "lw",        "links",  "stitle",     "bauto",
    "peek",   "yt",      "lkico",  "gifsafe",  "lbls"};

std::string display() {
  std::string out = "{";
  for (std::size_t i = 0; i < std::size(kDisplayKeys); ++i) {
    out += fmt::format(R"({}"{}":{})", i ? "," : "", kDisplayKeys[i],
                       i % 3 == 0   ? "1.25"
                       : i % 3 == 1 ? "true"
                                    : R"("dark <mode>")");
  }
  return out + "}";
}

std::string extras() {
  const std::string pane =
      R"({"id":"p","target":"xqc","filter":"","reverse":false,"pauseHover":true,"weight":1,)"
      R"("unread":0,"channels":["a","b","c","d","e","f"],"rules":["r1","r2"],)"
      R"("reader":{"key":"k","offset":12}})";
  std::string panes = "[" + pane;
  for (int i = 1; i < 6; ++i) panes += "," + pane;
  panes += "]";
  const std::string tab = R"({"id":"t","name":"Tab","active":true,"panes":)" + panes + "}";
  return fmt::format(
      R"({{"picker":{{"options":{{"emojiStyle":"native","enabled":[1,2,3,4,5]}},)"
      R"("floating":{{"pinned":true,"box":{{"left":1,"top":2,"width":300,"height":400}}}}}},)"
      R"("rail":{{"fraction":0.3,"floating":[1,2,3]}},)"
      R"("splits":{{"version":1,"tabs":[{}],"closed":[{{"kind":"tab","tab":{}}}]}},)"
      R"("hotkeys":{{"bindings":{{"palette":"ctrl+k","pause":"p","live":"l"}}}},)"
      R"("rules":{{"version":1,"rules":[{{"id":"r","pattern":"^hi$","regex":true}}],)"
      R"("similarity":{{"enabled":true,"threshold":0.9}}}},)"
      R"("commands":[{{"trigger":"!a","name":"a","group":"g","body":"hello & bye"}}]}})",
      tab, tab);
}

std::string message(std::size_t text_points) {
  std::string text;
  // Plain letters, a two-byte letter and characters written as \u escapes.
  constexpr std::string_view kPattern[] = {"h", "e",        "l", "l", "o", " ",
                                           "<", "\xC3\xA9", ">", " ", "&", "w"};
  for (std::size_t i = 0; i < text_points; ++i) text += kPattern[i % std::size(kPattern)];
  return fmt::format(
      R"({{"id":"{}","command":"PRIVMSG","channel":"xqc","login":"SomeUser","text":"{}",)"
      R"("timestamp":1700000000000,"parent":"p","root":"r","target":"","duration":"","deleted":false}})",
      std::string(36, 'i'), text);
}

std::string document(std::size_t text_points) {
  std::string workspaces;
  for (int w = 0; w < 20; ++w) {
    workspaces += fmt::format(
        R"({}{{"id":"w{}","name":"Workspace {}","channels":["xqc","forsen","a_b"],)"
        R"("target":"xqc","focus":"log","settings":{{"version":1,"display":{},"extras":{}}},)"
        R"("readers":[]}})",
        w ? "," : "", w, w, display(), extras());
  }
  const std::string line = message(text_points);
  std::string bookmarks;
  for (int b = 0; b < 200; ++b) {
    bookmarks += fmt::format(
        R"({}{{"id":"b{}","kind":"conversation","message":{},"context":[{},{},{},{},{}],)"
        R"("created":1700000000000,"updated":1700000000001}})",
        b ? "," : "", b, line, line, line, line, line, line);
  }
  return fmt::format(
      R"({{"activeWorkspace":"w0","format":"tavvik-device-sync","version":1,"workspaces":[{}],)"
      R"("preferences":{{"display":{},"presentation":{{"uiScale":1}},"picker":{{"zoom":2}},)"
      R"("provider":{{"providers":{{"7TV":{{"global":true}}}}}},"links":{{"enabled":true}}}},)"
      R"("bookmarks":[{}]}})",
      workspaces, display(), bookmarks);
}

// The longest texts for which the document still passes the gate.
const std::string& largest() {
  static const std::string text = [] {
    std::size_t lo = 0;
    std::size_t hi = 1000;
    while (lo < hi) {
      const std::size_t mid = (lo + hi + 1) / 2;
      if (ParseDocument(document(mid))) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    std::string out = document(lo);
    if (auto r = ParseDocument(out); !r) {
      fmt::print(stderr, "no valid document: {}\n", r.error().Text());
      std::abort();
    }
    return out;
  }();
  return text;
}

void canonical(benchmark::State& state) {
  const auto d = ParseDocument(largest());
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
  const std::string& text = largest();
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
