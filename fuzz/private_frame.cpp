// EventSub frames reach the private views from Twitch: any bytes must leave every kind's state
// bounded and its snapshot valid JSON. The input is read as lines, one frame each, so that a
// run can build rows up and then update, replay or revoke them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_reader.hpp"
#include "privatefeed/state.hpp"
#include "privatefeed/testing.hpp"

namespace {

namespace privatefeed = murlow::privatefeed;

using privatefeed::testing::kNow;
constexpr std::size_t kMaxFrames = 64;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto kind : {privatefeed::Kind::kAutoMod, privatefeed::Kind::kSuspicious,
                          privatefeed::Kind::kUserHolds, privatefeed::Kind::kChatContext}) {
    auto s = privatefeed::testing::Live(kind, kNow - std::chrono::minutes(1));
    std::string_view rest = input;
    for (std::size_t n = 0; n < kMaxFrames && !rest.empty(); ++n) {
      const std::size_t end = rest.find('\n');
      (void)s->observe(rest.substr(0, end), kNow + std::chrono::milliseconds(n));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (n % 8 == 7) (void)s->noteReconnect(rest.substr(0, rest.find('\n')));
    }
    const std::string snapshot = s->snapshot(kNow);
    check(snapshot.size() <= privatefeed::kSnapshotLimit);
    auto parsed = murlow::core::ParseJson(snapshot, {.max_bytes = snapshot.size(), .max_depth = 4});
    check(parsed && parsed->is_object());
    const auto& rows = parsed->as_object().at("rows").as_array();
    check(rows.size() <= privatefeed::kRows);
    check(s->common().seen.size() <= privatefeed::kReplayBudget);
    check(s->common().resolved.size() <= privatefeed::kReplayBudget);
  }
  return 0;
}
