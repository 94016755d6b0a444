// EventSub frames: the JSON messages Twitch sends on an EventSub WebSocket.
//
// A frame is decoded once, in the fields every consumer shares (metadata, the session and the
// subscription); the event stays an undecoded JSON value, so each kind of subscription reads
// its own fields from it.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace murlow::eventsub {

// A frame may nest this deep: events carry fragment lists with objects inside.
inline constexpr std::size_t kFrameDepth = 16;

struct Condition {
  std::string broadcaster_user_id;
  std::string moderator_user_id;
  std::string user_id;
};

struct Frame {
  // metadata
  std::string message_id;
  std::string message_type;
  std::string message_timestamp;
  std::string subscription_type;
  std::string subscription_version;
  // payload.session; keepalive is absent when the frame carries none (or null)
  std::string session_id;
  std::optional<std::int64_t> keepalive_timeout_seconds;
  std::string reconnect_url;
  // payload.subscription
  std::string subscription_id;
  std::string type;
  std::string version;
  Condition condition;
  // payload.event, null when absent
  boost::json::value event;
};

// Decodes one frame of at most `max_bytes`. A member of the wrong type makes the frame
// undecodable; absent and null members are left empty.
core::Result<Frame> DecodeFrame(std::string_view text, std::size_t max_bytes);

}  // namespace murlow::eventsub
