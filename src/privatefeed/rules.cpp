/*
 * Implements the per-frame checks shared by every view kind and the JSON envelope of their
 * snapshots. A kind's observe typically calls decodeLive, then registeredType, frameTime,
 * freshFrameID, ownSubscription and notificationOf, in an order where ownSubscription rejects a
 * null registered type before notificationOf dereferences it. The small validators (userID, uuid,
 * token, boundedText) check event fields. beginSnapshot and finishSnapshot must bracket the row
 * writes on the same JsonWriter.
 */
#include "privatefeed/rules.hpp"

#include <algorithm>

#include "core/identifiers.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"
#include "eventsub/client.hpp"

namespace murlow::privatefeed {

namespace {

// ASCII hexadecimal in either case; an empty view passes, so callers fix the lengths themselves.
bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::int64_t unixMillis(Time t) {
  // floor rounds toward the past, so a time 0.5 ms before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::int64_t windowStart(Time now) {
  // At now = 10:00:00 this is the Unix milliseconds of 09:45:00.
  return unixMillis(now - kWindow);
}

std::optional<eventsub::Frame> decodeLive(const autoModState& s, std::string_view data) {
  // The size is checked before decoding so an oversized frame is never parsed; an inactive state
  // drops every frame.
  if (!s.active || data.size() > kFrameLimit) return std::nullopt;
  auto f = eventsub::DecodeFrame(data, kFrameLimit);
  if (!f) return std::nullopt;
  return std::move(*f);
}

const std::string* registeredType(const autoModState& s, const eventsub::Frame& f) {
  const auto it = s.subscriptions.find(f.subscription_id);
  // The pointer points into `subscriptions` and stays valid only until that map is changed.
  return it == s.subscriptions.end() ? nullptr : &it->second;
}

// Example: floor 09:50, now 10:00 accepts times from 09:50 (the later of floor and 09:45) up to
// 10:05 inclusive.
std::optional<std::int64_t> frameTime(const autoModState& s, const eventsub::Frame& f, Time now) {
  const auto at = core::ParseRfc3339(f.message_timestamp);
  if (!at) return std::nullopt;
  // The count is compared with Unix-millisecond bounds below and returned as the row's `at`.
  const std::int64_t ms = at->time_since_epoch().count();
  const std::int64_t ahead = std::chrono::milliseconds(kFuture).count();
  if (ms < unixMillis(s.floor) || ms < windowStart(now) || ms > unixMillis(now) + ahead) {
    return std::nullopt;
  }
  return ms;
}

// Only checks; recording the ID in `seen` is left to the caller once the frame is accepted.
bool freshFrameID(const autoModState& s, const eventsub::Frame& f) {
  return eventsub::IsIdentifier(f.message_id) && !s.seen.contains(f.message_id);
}

bool ownSubscription(const autoModState& s, const eventsub::Frame& f, Kind kind) {
  const std::string* registered = registeredType(s, f);
  const KindInfo& info = Info(kind);
  // The kind's condition_key selects whether the frame's user or moderator ID must equal the hub's
  // account.
  const std::string& second =
      info.condition_key == "user_id" ? f.condition.user_id : f.condition.moderator_user_id;
  // The registered type must equal the frame's own type, so a frame cannot claim another
  // subscription's type.
  return registered != nullptr && *registered == f.type && f.version == info.version &&
         f.condition.broadcaster_user_id == s.broadcaster && second == s.account;
}

bool notificationOf(const eventsub::Frame& f, Kind kind, std::string_view registered) {
  return f.message_type == "notification" && f.subscription_version == Info(kind).version &&
         f.subscription_type == registered;
}

bool userID(std::string_view s) {
  // Rejects a leading zero, so "0" and "0123" both fail.
  return core::numericID(s) && s.front() != '0';
}

bool uuid(std::string_view s) {
  // 36 = 32 hex digits plus dashes at offsets 8, 13, 18 and 23.
  if (s.size() != 36) return false;
  for (std::size_t dash : {8u, 13u, 18u, 23u}) {
    if (s[dash] != '-') return false;
  }
  return hexDigits(s.substr(0, 8)) && hexDigits(s.substr(9, 4)) && hexDigits(s.substr(14, 4)) &&
         hexDigits(s.substr(19, 4)) && hexDigits(s.substr(24));
}

bool token(std::string_view s, std::size_t min, std::size_t max) {
  // Bytes outside [A-Za-z0-9_-], including any non-ASCII byte, fail; min = 0 admits the empty
  // string.
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

bool boundedText(std::string_view s) {
  // Counts code points, not bytes: 500 code points of 4-byte UTF-8 are 2000 bytes.
  return core::ValidUtf8(s) && core::CountCodePoints(s) <= kMaxText;
}

void beginSnapshot(core::JsonWriter& w, std::string_view format, const autoModState& s) {
  // Active wins over terminal; a state neither active nor terminal reads "connecting".
  const std::string_view state = s.active ? "live" : s.terminal ? "unavailable" : "connecting";
  w.BeginObject()
      .Field("format", format)
      .Field("account", s.account)
      .Field("channel", s.channel)
      .Field("broadcasterID", s.broadcaster)
      .Field("epoch", s.epoch)
      .Field("state", state)
      .Field("active", s.active)
      .Field("detail", s.detail)
      .Key("rows")
      .BeginArray();
}

std::string finishSnapshot(core::JsonWriter& w) {
  // Closes the `rows` array and the envelope object opened by beginSnapshot.
  w.EndArray().EndObject();
  return w.TakeText();
}

}  // namespace murlow::privatefeed
