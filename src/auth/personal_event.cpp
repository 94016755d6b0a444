/*
 * Builds the JSON text frames sent to personal views: a status object whose state and detail
 * appear only when non-empty, or one message object nesting the line's own JSON under "message".
 */
#include "auth/personal_event.hpp"

#include "core/json_writer.hpp"

namespace murlow::auth {

std::string StatusEvent(std::string_view state, std::string_view detail) {
  core::JsonWriter json;
  json.BeginObject().Field("type", std::string_view("status"));
  if (!state.empty()) json.Field("state", state);
  if (!detail.empty()) json.Field("detail", detail);
  json.EndObject();
  return json.TakeText();
}

std::string MessageEvent(const irc::Message& message) {
  core::JsonWriter json;
  json.BeginObject().Field("type", std::string_view("message")).Key("message");
  message.WriteJson(json);
  json.EndObject();
  return json.TakeText();
}

}  // namespace murlow::auth
