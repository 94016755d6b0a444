// The checks every kind makes of a frame before reading its event, and the snapshot envelope.
// Internal to the package.
#pragma once

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "eventsub/frame.hpp"
#include "privatefeed/state.hpp"

namespace murlow::privatefeed {

inline constexpr std::size_t kMaxText = 500;  // code points of a message text

std::int64_t unixMillis(Time t);
// The oldest `at` a row may have at `now`.
std::int64_t windowStart(Time now);

// The frame of an active state, or none when the state is not live, the frame is too large
// or it does not decode.
std::optional<eventsub::Frame> decodeLive(const autoModState& s, std::string_view data);
// The type the frame's subscription was verified with, or null for an unknown subscription.
const std::string* registeredType(const autoModState& s, const eventsub::Frame& f);
// The frame's time in Unix milliseconds when it lies in the window: not before the floor,
// not older than the row age, not too far ahead.
std::optional<std::int64_t> frameTime(const autoModState& s, const eventsub::Frame& f, Time now);
// A well-formed frame ID not taken before.
bool freshFrameID(const autoModState& s, const eventsub::Frame& f);
// The frame names a verified subscription of this hub, with the kind's version and condition.
bool ownSubscription(const autoModState& s, const eventsub::Frame& f, Kind kind);
// A notification written for that subscription.
bool notificationOf(const eventsub::Frame& f, Kind kind, std::string_view registered);

// A user ID of an event: digits that do not start with "0".
bool userID(std::string_view s);
// Case-insensitive 8-4-4-4-12 hexadecimal digits.
bool uuid(std::string_view s);
// `s` has min to max of [A-Za-z0-9_-].
bool token(std::string_view s, std::size_t min, std::size_t max);
// Valid UTF-8 of at most kMaxText code points.
bool boundedText(std::string_view s);
// An optional member that was present and not null.
inline bool present(const boost::json::value* v) {
  return v != nullptr && !v->is_null();
}

// Writes the envelope up to the opening of `rows`; finishSnapshot closes it.
// Texts that passed an identifier pattern are written as they are (JsonWriter::PlainField).
void beginSnapshot(core::JsonWriter& w, std::string_view format, const autoModState& s);
std::string finishSnapshot(core::JsonWriter& w);

// Bounds of an encoded snapshot, so that the byte cap is checked by encoding only when it might
// be reached: a text takes its quotes and at most six bytes per byte ("\u00XX", "\ufffd").
constexpr std::size_t jsonTextBound(std::string_view s) {
  return 2 + 6 * s.size();
}
inline constexpr std::size_t kRowOverhead = 256;  // keys, punctuation and numbers of a row
std::size_t envelopeBound(const autoModState& s);

// Deletes the rows of `rows` (a map of rows with `at`) that have left the window; true when any
// did.
template <class Map>
bool pruneRows(Map& rows, Time now) {
  const std::int64_t start = windowStart(now);
  return std::erase_if(rows, [&](const auto& entry) { return entry.second.at < start; }) > 0;
}

// The kind's snapshot of `rows` (a map of rows with `at` and `id`) by time, then by ID, each
// row written by `write`.
template <class Map, class Write>
std::string snapshotByTime(Kind kind, const autoModState& s, const Map& rows, Write write) {
  std::vector<const typename Map::mapped_type*> sorted;
  sorted.reserve(rows.size());
  for (const auto& entry : rows) sorted.push_back(&entry.second);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->at != b->at ? a->at < b->at : a->id < b->id;
  });
  core::JsonWriter w(1024 + 256 * sorted.size());
  beginSnapshot(w, Info(kind).format, s);
  for (const auto* row : sorted) write(w, *row);
  return finishSnapshot(w);
}

// The kinds beside AutoMod.
std::unique_ptr<State> newSuspicious(autoModState common);
std::unique_ptr<State> newUserHolds(autoModState common);
std::unique_ptr<State> newChatContext(autoModState common);

}  // namespace murlow::privatefeed
