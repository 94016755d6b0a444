// A hub applies every frame to its view state and then sends each view a fresh snapshot, so
// one frame costs a frame check, a row insert with its byte-cap encode, and a snapshot.
// Measured on full states: 100 rows is the bound, and the worst case.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <string>
#include <vector>

#include "privatefeed/state.hpp"
#include "privatefeed/testing.hpp"

namespace {

namespace privatefeed = murlow::privatefeed;
using privatefeed::Kind;

using privatefeed::testing::kNow;
constexpr std::string_view kStamp = "2027-01-15T08:00:00.000000000Z";

std::unique_ptr<privatefeed::State> live(Kind kind) {
  return privatefeed::testing::Live(kind, kNow - std::chrono::minutes(1));
}

std::string frame(Kind kind, std::string_view frame_id, std::string_view event) {
  const auto& info = privatefeed::Info(kind);
  return fmt::format(
      R"({{"metadata":{{"message_id":"{}","message_type":"notification",)"
      R"("message_timestamp":"{}","subscription_type":"{}","subscription_version":"{}"}},)"
      R"("payload":{{"subscription":{{"id":"sub_0","type":"{}","version":"{}","condition":)"
      R"({{"broadcaster_user_id":"2002","{}":"1001"}},"transport":{{"method":"websocket",)"
      R"("session_id":"AQoQexAWVYKSTIu4ec_2VAxyuhAB"}},"created_at":"{}"}},"event":{}}}}})",
      frame_id, kStamp, info.types[0], info.version, info.types[0], info.version,
      info.condition_key, kStamp, event);
}

std::string hold(int n) {
  return frame(Kind::kAutoMod, fmt::format("frame_{:08d}", n),
               fmt::format(R"({{"broadcaster_user_id":"2002","broadcaster_user_login":)"
                           R"("somechannel","user_id":"{}","user_login":"chatter_{}",)"
                           R"("message_id":"held_{:08d}","message":{{"text":"this is a )"
                           R"(fairly ordinary chat line that AutoMod decided to hold for )"
                           R"(review, number {}","fragments":[]}},"reason":"automod",)"
                           R"("automod":{{"category":"swearing","level":2}},)"
                           R"("held_at":"{}"}})",
                           300000 + n, n, n, n, kStamp));
}

std::string chatLine(int n) {
  return frame(Kind::kChatContext, fmt::format("frame_{:08d}", n),
               fmt::format(R"({{"broadcaster_user_id":"2002","chatter_user_id":"{}",)"
                           R"("message_id":"00000000-0000-4000-8000-{:012d}",)"
                           R"("message":{{"text":"hello from the other room"}},)"
                           R"("message_type":"text","source_broadcaster_user_id":"555",)"
                           R"("source_broadcaster_user_login":"other_room",)"
                           R"("source_message_id":"00000000-0000-4000-9000-{:012d}",)"
                           R"("is_source_only":false,"source_badges":[{{"set_id":)"
                           R"("subscriber","id":"12"}},{{"set_id":"vip","id":"1"}}]}})",
                           300000 + n, n, n));
}

// A held message joins a queue of 99 and every view gets the snapshot; the row and its frame
// ID are then taken back so that the queue stays at the bound.
void autoModFrameAndSnapshot(benchmark::State& state) {
  auto s = live(Kind::kAutoMod);
  for (int i = 0; i < 99; ++i) {
    if (!s->observe(hold(i), kNow)) state.SkipWithError("hold refused");
  }
  const std::string next = hold(99);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!s->observe(next, kNow)) state.SkipWithError("hold refused");
    const std::string snapshot = s->snapshot(kNow);
    bytes = snapshot.size();
    benchmark::DoNotOptimize(snapshot.data());
    s->common().rows.erase("held_00000099");
    s->common().seen.erase("frame_00000099");
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(autoModFrameAndSnapshot);

// The snapshot alone, as every further view of the same hub gets it.
void autoModSnapshot(benchmark::State& state) {
  auto s = live(Kind::kAutoMod);
  for (int i = 0; i < 100; ++i) {
    if (!s->observe(hold(i), kNow)) state.SkipWithError("hold refused");
  }
  for (auto _ : state) {
    const std::string snapshot = s->snapshot(kNow);
    benchmark::DoNotOptimize(snapshot.data());
  }
}
BENCHMARK(autoModSnapshot);

// Chat context at its bound: each tagged line evicts the oldest of 100 rows and slides the
// replay guard. The lines share one time, so the state starts over when they run out.
void chatContextFrameAndSnapshot(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) lines.push_back(chatLine(i));
  std::unique_ptr<privatefeed::State> s;
  std::size_t n = lines.size();
  for (auto _ : state) {
    if (n == lines.size()) {
      state.PauseTiming();
      s = live(Kind::kChatContext);
      for (n = 0; n < privatefeed::kRows; ++n) (void)s->observe(lines[n], kNow);
      state.ResumeTiming();
    }
    if (!s->observe(lines[n++], kNow)) state.SkipWithError("line refused");
    const std::string snapshot = s->snapshot(kNow);
    benchmark::DoNotOptimize(snapshot.data());
  }
}
BENCHMARK(chatContextFrameAndSnapshot);

}  // namespace
