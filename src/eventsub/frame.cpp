/*
 * Decodes one EventSub frame from JSON text into a Frame. The text is parsed once with a byte and
 * depth bound, and the root must be an object. Then metadata, payload.session,
 * payload.subscription and its condition are each read into the Frame's fields, with unknown
 * members ignored. readObject handles every nested level the same way: an absent or null member is
 * skipped, a non-object member is an error, and anything else goes to the callback. The first
 * error at any depth passes back out through the nested lambdas.
 */
#include "eventsub/frame.hpp"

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
  // The reader looks only at `name`, so any other members of the parent pass unread.
  ObjectReader r(*parent, UnknownMembers::kIgnore);
  r.Optional(name, v);
  if (auto done = r.Finish(); !done) return done.error();
  // Null counts the same as absent, so `"session": null` leaves every session field empty.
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
  // `event` points into `parsed`. That tree lives until this function returns, so the pointer
  // stays valid until it is copied below.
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
    // Session and subscription are both optional. A subscription is read only after the session
    // succeeded.
    return readObject(&p, "subscription", [&](const value& s) -> core::Result<void> {
      auto own = ObjectReader(s, UnknownMembers::kIgnore)
                     .Optional("id", f.subscription_id)
                     .Optional("type", f.type)
                     .Optional("version", f.version)
                     .Finish();
      if (!own) return own.error();
      // The condition is read only once the subscription's own members decoded without error.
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
  // The event is copied only after every other member succeeded. When it is absent or null,
  // `f.event` keeps its default.
  if (event != nullptr) f.event = *event;
  return f;
}

}  // namespace murlow::eventsub
