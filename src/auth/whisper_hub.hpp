// Incoming whispers: one hub per Twitch user, shared by every whisper view of that user.
//
// A hub holds one EventSub connection with one "user.whisper.message" subscription and fans
// each whisper out to its views. Its run task connects, subscribes with the token of any view
// whose session is still good, follows Twitch's reconnect hand-off without subscribing again,
// and reconnects after any loss with pauses that grow to 30 seconds. Each view's handler task
// drains the view's own queue of frames, what waits in one socket write; the hub never waits
// on a view: one that leaves 32 frames unread is ended. A revocation leaves the hub idle until its
// last view has gone.
//
// All of it runs on the event loop, so the members, the status and the whisper IDs seen need
// no lock: broadcasts are stretches without an await.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "auth/session.hpp"
#include "core/asio.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/wakeup.hpp"
#include "eventsub/frame.hpp"
#include "net/websocket.hpp"

namespace murlow::auth {

class Service;

// A whisper as its views receive it: the whisper's ID and the frame's text.
struct whisperFrame {
  std::string id;
  std::string text;
};

// The whisper a notification frame carries for `user`, or none when it does not hold one
// that is valid in every field.
std::optional<whisperFrame> whisperMessage(std::string_view user, const eventsub::Frame& f);

// One attached view; `key` finds its request's session again (Service::sessionKey).
struct whisperMember {
  whisperMember(core::Scope view_scope, std::optional<core::Sha256Digest> session_key,
                std::shared_ptr<Session> s)
      : scope(std::move(view_scope)),
        key(session_key),
        session(std::move(s)),
        changed(scope.GetExecutor()) {}
  std::deque<std::shared_ptr<const std::string>> events;
  core::Scope scope;
  std::optional<core::Sha256Digest> key;
  std::shared_ptr<Session> session;
  core::Wakeup changed;
};

class whisperHub : public std::enable_shared_from_this<whisperHub> {
 public:
  static constexpr std::size_t kViewQueue = 32;
  static constexpr std::size_t kSocketQueue = 64;
  static constexpr std::size_t kRemembered = 2000;

  whisperHub(Service& service, std::string user, core::Scope scope);

  const core::Scope& Lifetime() const { return scope_; }
  // Adds a view and queues the hub's current status for it.
  void attach(std::shared_ptr<whisperMember> member);
  // Removes a view; true when none is left.
  bool detach(const whisperMember* member);
  // The hub's task: connects, consumes and reconnects until the hub ends.
  static Task<void> run(std::shared_ptr<whisperHub> self);
  // Writes the view's frames to `ws` until the view ends.
  Task<void> serve(std::shared_ptr<whisperMember> member, net::WebSocket& ws);

 private:
  friend struct whisperHubTesting;
  struct eventSubSocket;
  struct handoff;

  Task<core::Result<std::shared_ptr<eventSubSocket>>> connect(std::string url);
  static Task<void> read(std::shared_ptr<whisperHub> self, std::shared_ptr<eventSubSocket> s);
  static Task<void> follow(std::shared_ptr<whisperHub> self, std::shared_ptr<handoff> h,
                           std::string url);
  // Consumes connections until one is lost; true after a revocation.
  Task<bool> consume(std::shared_ptr<eventSubSocket> current);
  Task<bool> subscribe(std::string sessionID);
  Task<bool> active(whisperMember& member);
  static Task<void> watch(std::shared_ptr<whisperHub> self, std::shared_ptr<whisperMember> m);
  Task<std::shared_ptr<Session>> credential();
  bool reconnectAllowed(std::string_view url) const;
  void close(eventSubSocket& s);
  void broadcastStatus(std::string_view state, std::string_view detail);
  void broadcastWhisper(whisperFrame w);
  void offer(const std::shared_ptr<const std::string>& event);

  Service& service_;
  std::string user_;
  core::Scope scope_;
  std::vector<std::shared_ptr<whisperMember>> members_;
  std::shared_ptr<const std::string> status_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
  core::Wakeup changed_;
};

}  // namespace murlow::auth
