// Private moderation hubs: one shared EventSub connection per account and view kind.
//
// A hub dials EventSub, creates and verifies its kind's two subscriptions with the token of the
// session that created it, feeds every frame to the kind's view state and wakes its views,
// which each send a snapshot of that state. It follows Twitch's reconnect hand-off without
// subscribing again and ends for good on its last view leaving, any connection or permission
// failure, or service shutdown; a view that wants more opens a new stream and so a new hub.
//
// All of it runs on the event loop: a stretch without an await is the hub's lock, so the state,
// the peers and the queues need no mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "chatlimits/budget.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/wakeup.hpp"
#include "eventsub/client.hpp"
#include "privatefeed/state.hpp"

namespace murlow::auth {

class Service;

// One attached view. It holds at most one pending wake-up, so changes between two of its
// snapshots coalesce and the hub never waits for it.
struct privatePeer {
  explicit privatePeer(const Executor& ex) : signal(ex) {}
  bool pending = false;
  core::Wakeup signal;
};

class autoModHub : public std::enable_shared_from_this<autoModHub> {
 public:
  static constexpr std::size_t kPeers = 4;
  static constexpr std::size_t kReadQueue = 4;
  static constexpr auto kSubscribeDeadline = std::chrono::seconds(8);
  // Silence beyond the welcome's keepalive by this much ends a connection.
  static constexpr auto kReadGrace = std::chrono::seconds(5);

  autoModHub(Service& service, std::shared_ptr<Session> session,
             std::unique_ptr<privatefeed::State> state, core::Scope hub_scope,
             std::optional<chatlimits::Lease> lease);

  privatefeed::Kind kind() const { return state_->kind(); }
  const privatefeed::KindInfo& info() const { return privatefeed::Info(kind()); }
  const core::Scope& lifetime() const { return lifetime_; }
  privatefeed::autoModState& common() { return state_->common(); }
  privatefeed::State& state() { return *state_; }
  // The session that created the hub, if it still exists.
  bool createdBy(const std::shared_ptr<Session>& s) const { return session_.lock() == s; }

  // A new view, or null when four are attached already.
  std::shared_ptr<privatePeer> attach();
  // Removes a view; the last one leaving ends the hub.
  void detach(const privatePeer* peer);
  // Ends the hub with `detail`, tells every view, then cancels the hub's lifetime.
  void fail(std::string_view detail);
  // The kind's snapshot as one event, encoded once per change and shared by every view; a hub
  // whose lifetime ended while live says so first.
  struct encodedSnapshot {
    std::shared_ptr<const std::string> event;  // framed for an event stream
    std::size_t json = 0;                      // bytes of the snapshot itself
  };
  encodedSnapshot snapshot();
  void invalidateLocked(std::string_view detail);
  // Offers one wake-up to every view without waiting. Every change a view may see is followed
  // by it, which is what keeps the shared snapshot current.
  void notifyLocked();

  // The hub's task, started once by the request that created it; the hub end runs when it
  // returns, whatever the path.
  static Task<void> run(std::shared_ptr<autoModHub> self);

 private:
  friend struct autoModHubTesting;
  struct connection;
  struct readResult {
    std::shared_ptr<connection> from;
    core::Result<std::string> bytes;
  };
  struct handoff {
    bool finished = false;
    core::Result<std::shared_ptr<connection>> result = core::Error("reconnect pending");
  };

  Task<void> serve();
  void end();
  std::shared_ptr<connection> adopt(eventsub::Connection c);
  void startReader(core::TaskGroup& workers, std::shared_ptr<connection> c);
  static Task<void> read(std::shared_ptr<autoModHub> self, core::Scope scope,
                         std::shared_ptr<connection> c);
  static Task<void> follow(std::shared_ptr<autoModHub> self, core::Scope scope,
                           std::shared_ptr<handoff> h, std::string url);
  Task<core::Result<std::string>> subscribe(const core::Scope& scope, std::string sessionID,
                                            std::string_view type);
  // Handles one read of the current connection; false once the hub is to end.
  bool consume(core::TaskGroup& workers, std::string_view bytes, std::shared_ptr<handoff>& pending);

  Service& service_;
  std::weak_ptr<Session> session_;
  std::unique_ptr<privatefeed::State> state_;
  core::Scope lifetime_;
  std::optional<chatlimits::Lease> lease_;
  std::vector<std::shared_ptr<privatePeer>> peers_;
  std::deque<readResult> reads_;
  core::Wakeup changed_;
  std::uint64_t version_ = 0;  // changes views were told of
  std::uint64_t encodedVersion_ = 0;
  encodedSnapshot encoded_;
};

}  // namespace murlow::auth
