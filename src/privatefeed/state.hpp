// Private moderation views: what one hub knows of a channel, built from its EventSub frames.
//
// A hub (one per account and kind) feeds every frame other than welcome and reconnect to its
// State, which checks it strictly and keeps a bounded, time-limited set of rows: held AutoMod
// messages, suspicious-user signals, the user's own held messages, or supplemental metadata of
// public chat lines. Nothing is persisted: a snapshot shows only what arrived while the hub was
// live. A State is not thread-safe; the hub guards it with its own lock. Every operation that
// depends on the time takes `now`, so tests choose it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/error.hpp"

namespace murlow::privatefeed {

using Time = std::chrono::system_clock::time_point;

// The four view kinds (`privateFeed`).
enum class Kind { kAutoMod, kSuspicious, kUserHolds, kChatContext };

// What a kind fixes: its route, consent, subscriptions, texts and snapshot format.
struct KindInfo {
  std::string_view name;  // "automod", "suspicious", "user-holds", "chat-context"
  std::string_view route;
  std::string_view scope;
  std::array<std::string_view, 2> types;  // subscription types, in the order they are created
  std::string_view version;
  std::string_view condition_key;  // the condition's second key: moderator or user
  std::string_view format;
  std::string_view connecting;
  std::string_view live;
};
const KindInfo& Info(Kind kind);

// Bounds shared by every kind.
inline constexpr std::size_t kRows = 100;
inline constexpr std::size_t kReplayBudget = 1000;
inline constexpr std::size_t kFrameLimit = 65536;
inline constexpr std::size_t kRowSnapshotLimit = 245760;  // after adding a row
inline constexpr std::size_t kSnapshotLimit = 262144;     // any snapshot written to a view
inline constexpr auto kWindow = std::chrono::minutes(15);
inline constexpr auto kFuture = std::chrono::minutes(5);

// A held AutoMod message (`autoModRow`).
struct autoModRow {
  std::string id;
  std::string eventID;
  std::string userID;
  std::string login;
  std::string text;
  std::string reason;
  std::int64_t at = 0;  // Unix milliseconds
  std::string status;   // "held", "pending", "uncertain"
  std::string request;  // not serialised
};

// The outcome of a decision sent to Twitch.
enum class Outcome { kConfirmed, kRejected, kUncertain };

// How a reconnect frame's message ID was taken.
enum class ReconnectID {
  kTaken,      // valid and new: follow the reconnect
  kDuplicate,  // already seen: ignore the frame
  kInvalid,    // not an EventSub identifier: the hub fails ("reconnect target unavailable")
  kBudget,     // the replay budget is spent: the hub fails with the replay text
};

// The common state of every hub (`autoModState`), and the AutoMod rows.
struct autoModState {
  autoModState(std::string account, std::string channel, std::string broadcaster, std::string epoch,
               Time now);

  std::string account;
  std::string channel;
  std::string broadcaster;
  std::string epoch;
  std::string detail;
  bool active = false;
  bool terminal = false;
  Time floor;
  std::map<std::string, autoModRow> rows;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> resolved;
  std::map<std::string, std::string> subscriptions;  // subscription ID to type

  // Ends the state for good with `detail`; the rows are cleared.
  void invalidate(std::string_view why);
  // The AutoMod kind's frame rules; true when the view changed.
  bool observe(std::string_view data, Time now);
  // Deletes the rows that left the window; true when any did.
  bool prune(Time now);
  // The AutoMod snapshot (JSON, no trailing line feed).
  std::string snapshot(Time now);
  // Moves a held row to "pending" for `request`; a copy of it, or the refusal text.
  core::Result<autoModRow> begin(std::string_view epoch, std::string_view id,
                                 std::string_view eventID, std::string_view userID,
                                 std::string_view request, Time now);
  void finish(std::string_view id, std::string_view request, Outcome outcome);
};

// One hub's view state: the common state and the kind's own rows. The hub calls every member
// with its lock held.
class State {
 public:
  virtual ~State() = default;
  static std::unique_ptr<State> New(Kind kind, std::string account, std::string channel,
                                    std::string broadcaster, std::string epoch, Time now);

  Kind kind() const { return kind_; }
  autoModState& common() { return common_; }
  const autoModState& common() const { return common_; }

  // Checks and applies one frame (not a welcome or reconnect); true when the view changed.
  // The state may end itself (revocation, replay budget): `common().active` then reads false.
  virtual bool observe(std::string_view data, Time now) = 0;
  // The kind's snapshot, JSON without a trailing line feed; rows out of the window are dropped.
  virtual std::string snapshot(Time now) = 0;
  // Deletes the kind's rows that left the window; true when any did, so that a snapshot taken
  // before is stale.
  virtual bool expire(Time now) = 0;
  // Ends the state with `why` and clears every row (`invalidateLocked`).
  virtual void invalidate(std::string_view why);
  // Records a reconnect frame's message ID in the replay guard.
  virtual ReconnectID noteReconnect(std::string_view message_id);

 protected:
  State(Kind kind, autoModState common) : kind_(kind), common_(std::move(common)) {}
  // Drops the kind's rows (and anything kept beside them) when the state ends.
  virtual void clear() {}
  // Makes room in the replay guard before a reconnect frame's ID is taken, where the kind's
  // guard slides instead of ending the hub.
  virtual void freeReplayRoom() {}

 private:
  Kind kind_;
  autoModState common_;
};

// The snapshot of a hub that never started, ended with `why`: the kind's envelope with a
// fresh epoch and no rows.
std::string Unavailable(Kind kind, std::string_view account, std::string_view channel,
                        std::string_view broadcaster, std::string_view why);

}  // namespace murlow::privatefeed
