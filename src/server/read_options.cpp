/*
 * Parses the options of a public chat socket from its query, and holds small helpers the relay
 * uses for each upstream line: the default channel list, which IRC commands reach the browser, and
 * the JSON form of an event. Option errors are returned as core errors, not thrown.
 */
#include <array>
#include <charconv>

#include "chatlimits/channels.hpp"
#include "core/json_writer.hpp"
#include "irc/message.hpp"
#include "server/chat.hpp"

namespace murlow::server {

namespace {

constexpr int kDefaultHistoryLimit = 200;
constexpr int kMaxHistoryLimit = 800;

}  // namespace

// The membership and history flags may each appear at most once, as "0" or "1". historyLimit must
// be one integer from 1 to 800 and defaults to 200.
core::Result<readOptions> parseReadOptions(const net::QueryValues& query) {
  for (std::string_view name : {"membership", "history"}) {
    if (!query.Has(name)) continue;
    const auto& values = query.Values(name);
    if (values.size() != 1 || (values[0] != "0" && values[0] != "1")) {
      return core::Errorf("invalid {} read option", name);
    }
  }
  readOptions out{.membership = query.Get("membership") == "1"};
  out.historyLimit = kDefaultHistoryLimit;
  if (query.Has("historyLimit")) {
    const auto& values = query.Values("historyLimit");
    if (values.size() != 1) return core::Error("invalid history limit");
    std::string_view text = values[0];
    // A decimal integer with an optional sign; anything else reads as out of range.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // An empty value, trailing text such as "12a", or overflow makes this false.
    bool number = !text.empty() && ec == std::errc() && end == text.data() + text.size();
    if (!number || n < 1 || n > kMaxHistoryLimit) {
      return core::Error("history limit must be 1–800");
    }
    out.historyLimit = n;
  }
  // This runs after the limit check, so "historyLimit=900&history=0" is still an error, while
  // "historyLimit=50&history=0" gives a limit of 0 and turns replay off.
  if (query.Has("history") && query.Get("history") == "0") out.historyLimit = 0;
  return out;
}

core::Result<std::vector<std::string>> workspaceChannels(std::string_view raw, int limit) {
  // An empty list falls back to kDefaultChannel before `limit` is applied.
  return chatlimits::Parse(raw.empty() ? kDefaultChannel : raw, limit);
}

bool displayCommand(std::string_view command) {
  static constexpr std::array<std::string_view, 7> kShown = {
      "NOTICE", "PRIVMSG", "CLEARMSG", "CLEARCHAT", "ROOMSTATE", "USERSTATE", "USERNOTICE"};
  for (std::string_view c : kShown) {
    if (c == command) return true;
  }
  return false;
}

std::string EncodeEvent(const event& e) {
  // The buffer is reserved as 96 bytes plus the message's own size hint.
  core::JsonWriter json(96 + (e.Message != nullptr ? e.Message->JsonSizeHint() : 0));
  json.BeginObject().Field("type", e.Type);
  if (!e.State.empty()) json.Field("state", e.State);
  if (!e.Detail.empty()) json.Field("detail", e.Detail);
  if (e.Message != nullptr) {
    json.Key("message");
    e.Message->WriteJson(json);
  }
  // "replay" is written only when true and is absent otherwise.
  if (e.Replay) json.Field("replay", true);
  json.EndObject();
  return json.TakeBody();
}

}  // namespace murlow::server
