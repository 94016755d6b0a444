// Frames as Twitch sends them to a live view state, built from a valid notification that a
// test then spoils one member at a time.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "privatefeed/state.hpp"
#include "privatefeed/testing.hpp"

namespace murlow::privatefeed::testing {

namespace json = boost::json;

// RFC 3339 with milliseconds, as Twitch writes its times.
inline std::string Stamp(Time t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

// A state of `kind` made live at `kNow` minus a minute.
inline std::unique_ptr<State> Live(Kind kind) {
  return Live(kind, kNow - std::chrono::minutes(1));
}

// A notification of the kind's subscription `type` (0 or 1) carrying `event`.
inline json::object Notification(Kind kind, std::size_t type, json::object event, Time at = kNow) {
  static int serial = 0;
  const KindInfo& info = Info(kind);
  json::object condition{{"broadcaster_user_id", kBroadcaster}};
  condition[info.condition_key] = kAccount;
  json::object metadata{{"message_id", "frame_" + std::to_string(++serial)},
                        {"message_type", "notification"},
                        {"message_timestamp", Stamp(at)},
                        {"subscription_type", info.types[type]},
                        {"subscription_version", info.version}};
  json::object subscription{{"id", SubscriptionID(type)},
                            {"type", info.types[type]},
                            {"version", info.version},
                            {"condition", std::move(condition)}};
  return json::object{
      {"metadata", std::move(metadata)},
      {"payload", json::object{{"subscription", std::move(subscription)}, {"event", event}}}};
}

inline json::object& Meta(json::object& f) {
  return f["metadata"].as_object();
}
inline json::object& Sub(json::object& f) {
  return f["payload"].as_object()["subscription"].as_object();
}
inline json::object& Event(json::object& f) {
  return f["payload"].as_object()["event"].as_object();
}

// The frame as a revocation of the same subscription.
inline json::object Revocation(json::object f) {
  Meta(f)["message_type"] = "revocation";
  f["payload"].as_object().erase("event");
  return f;
}

inline bool Observe(State& s, const json::object& f, Time now = kNow) {
  return s.observe(json::serialize(f), now);
}

inline json::value Snapshot(State& s, Time now = kNow) {
  return json::parse(s.snapshot(now));
}

inline std::string Text(const json::value& v, std::string_view key) {
  return std::string(v.at(key).as_string());
}

inline const json::array& Rows(const json::value& snapshot) {
  return snapshot.at("rows").as_array();
}

}  // namespace murlow::privatefeed::testing
