#include "eventsub/frame.hpp"

#include <chrono>

#include "core/json_reader.hpp"

namespace murlow::eventsub {

namespace {

using boost::json::value;
using core::ObjectReader;
using core::UnknownMembers;

// Reads the object member `name` of `parent` (absent or null: nothing to read) with `read`.
template <class Read>
core::Result<void> readObject(const value* parent, std::string_view name, Read read) {
  if (parent == nullptr) return core::Ok();
  const value* v = nullptr;
  ObjectReader r(*parent, UnknownMembers::kIgnore);
  r.Optional(name, v);
  if (auto done = r.Finish(); !done) return done.error();
  if (v == nullptr || v->is_null()) return core::Ok();
  if (!v->is_object()) return core::Errorf("member \"{}\": wrong JSON type", name);
  return read(*v);
}

}  // namespace

core::Result<Frame> DecodeFrame(std::string_view text, std::size_t max_bytes) {
  auto parsed = core::ParseJson(text, {.max_bytes = max_bytes, .max_depth = kFrameDepth});
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return core::ErrJsonType;
  Frame f;
  const value* root = &*parsed;
  auto metadata = readObject(root, "metadata", [&](const value& m) {
    return ObjectReader(m, UnknownMembers::kIgnore)
        .Optional("message_id", f.message_id)
        .Optional("message_type", f.message_type)
        .Optional("message_timestamp", f.message_timestamp)
        .Optional("subscription_type", f.subscription_type)
        .Optional("subscription_version", f.subscription_version)
        .Finish();
  });
  if (!metadata) return metadata.error();
  const value* event = nullptr;
  auto payload = readObject(root, "payload", [&](const value& p) -> core::Result<void> {
    ObjectReader r(p, UnknownMembers::kIgnore);
    r.Optional("event", event);
    if (auto done = r.Finish(); !done) return done.error();
    auto session = readObject(&p, "session", [&](const value& s) {
      return ObjectReader(s, UnknownMembers::kIgnore)
          .Optional("id", f.session_id)
          .Optional("keepalive_timeout_seconds", f.keepalive_timeout_seconds)
          .Optional("reconnect_url", f.reconnect_url)
          .Finish();
    });
    if (!session) return session.error();
    return readObject(&p, "subscription", [&](const value& s) -> core::Result<void> {
      auto own = ObjectReader(s, UnknownMembers::kIgnore)
                     .Optional("id", f.subscription_id)
                     .Optional("type", f.type)
                     .Optional("version", f.version)
                     .Finish();
      if (!own) return own.error();
      return readObject(&s, "condition", [&](const value& c) {
        return ObjectReader(c, UnknownMembers::kIgnore)
            .Optional("broadcaster_user_id", f.condition.broadcaster_user_id)
            .Optional("moderator_user_id", f.condition.moderator_user_id)
            .Optional("user_id", f.condition.user_id)
            .Finish();
      });
    });
  });
  if (!payload) return payload.error();
  if (event != nullptr) f.event = *event;
  return f;
}

std::optional<std::int64_t> ParseTimestamp(std::string_view s) {
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
             minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (i - start < 3) millis = millis * 10 + (s[i] - '0');
    }
    if (i == start) return std::nullopt;
    for (std::size_t n = i - start; n < 3; ++n) millis *= 10;
  }
  std::chrono::minutes offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto at = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                  std::chrono::minutes(*minute) + std::chrono::seconds(*second) - offset;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() +
         millis;
}

}  // namespace murlow::eventsub
