// FakeEventSub: Twitch's EventSub WebSocket on loopback.
//
// Each connection is greeted with a welcome carrying a fresh session ID and the keepalive the
// test chose (or nothing, when the test sends its own first frame). Everything after that is
// the test's script: keepalives, notifications, a session_reconnect to an address that differs
// from the configured one only in its query (as Twitch's hand-off does), revocations, repeated
// message IDs, malformed or oversized frames, or silence. Send takes any text, so every kind
// of subscription can be fed. Tests wait for connections (Next) instead of sleeping.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/scope.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/script_server.hpp"

namespace murlow::testing {

struct FakeEventSubOptions {
  // The welcome's keepalive_timeout_seconds; none: no welcome is sent on connect.
  std::optional<std::int64_t> keepalive = 10;
  // Sent as the first frame instead of the welcome when not empty.
  std::string first_frame{};
};

class FakeEventSub {
 public:
  class Session;

  explicit FakeEventSub(Executor ex, FakeEventSubOptions options = {});
  FakeEventSub(const FakeEventSub&) = delete;
  FakeEventSub& operator=(const FakeEventSub&) = delete;

  // "ws://127.0.0.1:<port>/ws", with "?<query>" when one is given.
  std::string Url(std::string_view query = {}) const;
  void SetOptions(FakeEventSubOptions options);
  // The next connection not handed out yet, once it arrives; null when `scope` ends first.
  Task<std::shared_ptr<Session>> Next(const core::Scope& scope);
  std::size_t Connections() const;
  Task<void> Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
  ScriptServer server_;
};

class FakeEventSub::Session {
 public:
  Session(net::WebSocket ws, std::string id, std::string query, std::shared_ptr<Changed> changed);

  // The session ID its welcome named.
  const std::string& ID() const { return id_; }
  // The query of the address the client dialled.
  const std::string& Query() const { return query_; }
  // One message holding `text` exactly.
  Task<core::Result<void>> Send(std::string text);
  // Ends the connection at once, without a closing handshake.
  void Drop();
  bool Ended() const { return ended_; }
  // Until the client has gone (or `scope` ended).
  Task<bool> WaitEnded(const core::Scope& scope);

  // Reads until the connection ends.
  Task<void> Run();

 private:
  std::shared_ptr<net::WebSocket> ws_;
  std::string id_;
  std::string query_;
  std::shared_ptr<Changed> changed_;
  bool ended_ = false;
};

// Frames as Twitch sends them.
namespace eventsub_frames {

// `keepalive` none writes null.
std::string Welcome(std::string_view session, std::optional<std::int64_t> keepalive,
                    std::string_view type = "session_welcome");
std::string Keepalive();
std::string Reconnect(std::string_view session, std::string_view url);
std::string Revocation(std::string_view type, std::string_view user_id);

struct Whisper {
  std::string message_id = "msg-1";
  std::string to_user_id = "1001";
  std::string from_user_id = "2002";
  std::string from_user_login = "sender";
  std::string from_user_name = "Sender";
  std::string whisper_id = "w-1";
  std::string text = "hello there";
  std::string timestamp = "2026-03-01T12:00:00.123456789Z";
  // The subscription's user; to_user_id when empty.
  std::string subscription_user_id = "";
  std::string subscription_type = "user.whisper.message";
  std::string subscription_version = "1";
};
std::string Notification(const Whisper& w);

// A frame of a private moderation subscription (AutoMod, suspicious users, held messages,
// chat context): metadata, the subscription and `event`, a JSON object as text.
struct Private {
  std::string message_id{};  // a fresh one when empty
  std::string message_type = "notification";
  std::string timestamp = "2026-03-01T12:00:01.000Z";
  std::string subscription_id = "sub-1";
  std::string type = "automod.message.hold";
  std::string version = "2";
  std::map<std::string, std::string> condition{};
  std::string event = "{}";
};
std::string PrivateFrame(const Private& p);

// The events of "automod.message.hold" and "automod.message.update".
struct AutoModHold {
  std::string broadcaster_user_id = "5005";
  std::string user_id = "2002";
  std::string user_login = "sender";
  std::string message_id = "held-1";
  std::string text = "a held message";
  std::string reason = "automod";
  std::string category = "swearing";
  std::int64_t level = 2;
};
std::string AutoModHoldEvent(const AutoModHold& h);
std::string AutoModUpdateEvent(std::string_view broadcaster, std::string_view message_id,
                               std::string_view status);
// The events of the other kinds, with the fields their views read.
std::string SuspiciousMessageEvent(std::string_view broadcaster, std::string_view user_id,
                                   std::string_view login, std::string_view message_id);
std::string SuspiciousUpdateEvent(std::string_view broadcaster, std::string_view user_id,
                                  std::string_view login, std::string_view treatment);
std::string UserHoldEvent(std::string_view broadcaster, std::string_view user_id,
                          std::string_view message_id, std::string_view text);
std::string UserHoldUpdateEvent(std::string_view broadcaster, std::string_view user_id,
                                std::string_view message_id, std::string_view status);
std::string ChatMessageEvent(std::string_view broadcaster, std::string_view user_id,
                             std::string_view login, std::string_view message_id);
std::string ChatNotificationEvent(std::string_view broadcaster, std::string_view user_id,
                                  std::string_view login, std::string_view message_id,
                                  std::string_view notice_type);

}  // namespace eventsub_frames

}  // namespace murlow::testing
