// EventSub frames come from Twitch (or whoever answers at a reconnect address): any bytes at
// all must decode to a frame or fail, and what a hub then reads from a frame (its time, its
// reconnect address) must be handled without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/rfc3339.hpp"
#include "eventsub/client.hpp"
#include "eventsub/frame.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace eventsub = murlow::eventsub;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t limit :
       {eventsub::PrivateRules().read_limit, eventsub::WhisperRules().read_limit}) {
    auto frame = eventsub::DecodeFrame(text, limit);
    if (!frame) continue;
    check(size <= limit);
    check(frame->message_type.size() + frame->session_id.size() + frame->reconnect_url.size() <=
          size);
    (void)murlow::core::ParseRfc3339(frame->message_timestamp);
    for (auto rule : {eventsub::PathRule::kCompared, eventsub::PathRule::kIgnored}) {
      (void)eventsub::AllowedURL("wss://eventsub.wss.twitch.tv/ws", frame->reconnect_url, rule);
      (void)eventsub::AllowedURL(frame->reconnect_url, frame->reconnect_url, rule);
    }
  }
  return 0;
}
