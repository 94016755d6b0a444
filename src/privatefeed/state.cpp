/*
 * Holds the kind table, the common hub state shared by every kind, and the AutoMod kind's frame
 * handling and decision flow. State::New builds an autoModState and wraps it in the kind's State
 * subclass; the AutoMod subclass simply forwards to the common state, whose rows are the AutoMod
 * rows. An accepted hold frame adds a "held" row; a moderator decision calls begin to mark it
 * "pending" and finish with the provider's outcome, while update frames resolve rows directly. The
 * `seen` and `resolved` sets stop replays and are capped by kReplayBudget, after which the state
 * ends itself.
 */
#include "privatefeed/state.hpp"

#include <algorithm>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "eventsub/client.hpp"
#include "irc/message.hpp"
#include "privatefeed/rules.hpp"

namespace murlow::privatefeed {

namespace {

// Indexed by the Kind enum in Info, so entries must stay in the enum's order; each entry's fields
// follow KindInfo's declaration order.
constexpr std::array<KindInfo, 4> kKinds{{
    {"automod",
     "/api/auth/automod/events",
     "moderator:manage:automod",
     {"automod.message.hold", "automod.message.update"},
     "2",
     "moderator_user_id",
     "tavvik-private-automod",
     "Connecting private AutoMod; earlier held messages are unavailable",
     "Live private AutoMod (100 rows / 15 minutes); earlier private events are unavailable"},
    {"suspicious",
     "/api/auth/suspicious/events",
     "moderator:read:suspicious_users",
     {"channel.suspicious_user.message", "channel.suspicious_user.update"},
     "1",
     "moderator_user_id",
     "tavvik-private-suspicious",
     "Connecting private AutoMod; earlier held messages are unavailable",
     "Live private suspicious-user signals (100 users / 15 minutes); earlier/missing signals "
     "unavailable"},
    {"user-holds",
     "/api/auth/user-holds/events",
     "user:read:chat",
     {"channel.chat.user_message_hold", "channel.chat.user_message_update"},
     "1",
     "user_id",
     "tavvik-private-user-holds",
     "Connecting own-message feedback; earlier private events unavailable",
     "Live own-message feedback (100 rows / 15 minutes); earlier feedback unavailable"},
    {"chat-context",
     "/api/auth/chat-context/events",
     "user:read:chat",
     {"channel.chat.message", "channel.chat.notification"},
     "1",
     "user_id",
     "tavvik-public-context",
     "Connecting public context; earlier supplemental metadata unavailable",
     "Live public context (latest 100 relevant messages / 15 minutes, snapshots every two "
     "seconds); bodies excluded"},
}};

constexpr std::string_view kHold = "automod.message.hold";
constexpr std::string_view kUpdate = "automod.message.update";

// Returned by begin when the row is gone, the state is not live or the caller's epoch, event ID or
// user ID differ from the row.
const core::Error kChanged{
    "held message changed or is unavailable; reconnect/review before deciding"};
// Returned by begin when the row exists but is "pending" or "uncertain" rather than "held".
const core::Error kBusy{"a decision is pending or uncertain; wait for provider resolution"};

// The AutoMod fields of an event; absent members stay empty.
struct autoModEvent {
  std::string broadcaster_user_id;
  std::string user_id;
  std::string user_login;
  std::string message_id;
  std::string text;
  std::string reason;
  std::string category;
  std::optional<std::int64_t> level;
  std::string status;
};

// A present message or automod object is read for its nested members; if any member has the wrong
// type the whole event is rejected, while absent members leave fields empty.
std::optional<autoModEvent> decodeAutoModEvent(const boost::json::value& event) {
  autoModEvent e;
  const boost::json::value* message = nullptr;
  const boost::json::value* automod = nullptr;
  core::ObjectReader r(event, core::UnknownMembers::kIgnore);
  r.Optional("broadcaster_user_id", e.broadcaster_user_id)
      .Optional("user_id", e.user_id)
      .Optional("user_login", e.user_login)
      .Optional("message_id", e.message_id)
      .Optional("message", message)
      .Optional("reason", e.reason)
      .Optional("automod", automod)
      .Optional("status", e.status);
  if (!r.Finish()) return std::nullopt;
  if (present(message) && !core::ObjectReader(*message, core::UnknownMembers::kIgnore)
                               .Optional("text", e.text)
                               .Finish()) {
    return std::nullopt;
  }
  if (present(automod) && !core::ObjectReader(*automod, core::UnknownMembers::kIgnore)
                               .Optional("category", e.category)
                               .Optional("level", e.level)
                               .Finish()) {
    return std::nullopt;
  }
  return e;
}

std::string reasonOf(const autoModEvent& e) {
  // Example: reason "automod", category "spam", level 4 gives "AutoMod: spam"; level 11 or a
  // missing level falls through to the generic text.
  if (e.reason == "automod" && !e.category.empty() && e.category.size() <= 100 && e.level &&
      *e.level >= 0 && *e.level <= 10) {
    return "AutoMod: " + e.category;
  }
  if (e.reason == "blocked_term") return "Public blocked term";
  return "Provider reason unavailable";
}

// ASCII-only folding; bytes of multi-byte UTF-8 are outside A–Z and stay unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Whether the snapshot might pass the byte cap after adding a row.
bool mayPassCap(const autoModState& s) {
  // Sums a worst-case size per row, so false proves the real snapshot fits and true only means it
  // must be encoded to know.
  std::size_t bound = envelopeBound(s);
  for (const auto& [id, r] : s.rows) {
    bound += kRowOverhead + jsonTextBound(r.id) + jsonTextBound(r.eventID) +
             jsonTextBound(r.userID) + jsonTextBound(r.login) + jsonTextBound(r.text) +
             jsonTextBound(r.reason) + jsonTextBound(r.status);
  }
  return bound > kRowSnapshotLimit;
}

// The rows live in the common state, so no clear override is needed: invalidate already empties
// them.
class autoModKind final : public State {
 public:
  explicit autoModKind(autoModState common) : State(Kind::kAutoMod, std::move(common)) {}
  bool observe(std::string_view data, Time now) override { return common().observe(data, now); }
  std::string snapshot(Time now) override { return common().snapshot(now); }
  bool expire(Time now) override { return common().prune(now); }
};

}  // namespace

const KindInfo& Info(Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

autoModState::autoModState(std::string account, std::string channel, std::string broadcaster,
                           std::string epoch, Time now)
    : account(std::move(account)),
      channel(std::move(channel)),
      broadcaster(std::move(broadcaster)),
      epoch(std::move(epoch)),
      detail(Info(Kind::kAutoMod).connecting),
      floor(now) {}

void autoModState::invalidate(std::string_view why) {
  // Setting terminal makes beginSnapshot report "unavailable" instead of "connecting".
  active = false;
  terminal = true;
  detail = why;
  rows.clear();
}

bool autoModState::observe(std::string_view data, Time now) {
  const auto f = decodeLive(*this, data);
  if (!f) return false;
  const std::string* registered = registeredType(*this, *f);
  // Only a revocation of a known subscription ends the state; an unknown subscription's revocation
  // falls through and is rejected below.
  if (f->message_type == "revocation" && registered != nullptr) {
    invalidate("AutoMod permission revoked; grant consent and reconnect");
    return true;
  }
  const auto e = decodeAutoModEvent(f->event);
  const auto at = frameTime(*this, *f, now);
  // ownSubscription runs before notificationOf, so `registered` is non-null when it is
  // dereferenced.
  if (!e || !at || !freshFrameID(*this, *f) || !ownSubscription(*this, *f, Kind::kAutoMod) ||
      !notificationOf(*f, Kind::kAutoMod, *registered) || e->broadcaster_user_id != broadcaster ||
      !eventsub::IsIdentifier(e->message_id)) {
    return false;
  }
  // Checked before the frame's ID is recorded; reaching either cap ends the hub rather than
  // sliding the guard.
  if (seen.size() >= kReplayBudget || resolved.size() >= kReplayBudget) {
    invalidate("Private replay budget reached; reconnect. Earlier held messages are unavailable");
    return true;
  }
  // Recorded before the status and hold checks, so a frame rejected below still consumes its ID
  // and its replay is refused.
  seen.insert(f->message_id);
  if (*registered == kUpdate) {
    const std::string status = lower(e->status);
    if (status != "approved" && status != "denied" && status != "expired") return false;
    // Marking the message resolved makes a later or replayed hold frame for it be ignored.
    resolved.insert(e->message_id);
    rows.erase(e->message_id);
    return true;
  }
  // A hold for a message already resolved or already queued is dropped.
  if (*registered != kHold || resolved.contains(e->message_id) || rows.contains(e->message_id)) {
    return false;
  }
  if (!userID(e->user_id) || !irc::IsLogin(e->user_login) || e->text.empty() ||
      !boundedText(e->text)) {
    return false;
  }
  // Pruning first lets expired rows free room before the 100-row check.
  prune(now);
  if (rows.size() >= kRows) {
    detail = "Private queue is full (100 rows); additional held messages are unavailable";
    // Returns true because the changed detail alters the snapshot even though no row was added.
    return true;
  }
  rows.emplace(e->message_id, autoModRow{.id = e->message_id,
                                         .eventID = f->message_id,
                                         .userID = e->user_id,
                                         .login = e->user_login,
                                         .text = e->text,
                                         .reason = reasonOf(*e),
                                         .at = *at,
                                         .status = "held",
                                         .request = {}});
  // The cheap bound decides whether a full encode is needed; if the real snapshot exceeds the cap,
  // the new row is removed again.
  if (mayPassCap(*this) && snapshot(now).size() > kRowSnapshotLimit) {
    rows.erase(e->message_id);
    detail = "Private queue byte capacity reached; additional held messages are unavailable";
  }
  return true;
}

bool autoModState::prune(Time now) {
  return pruneRows(rows, now);
}

std::string autoModState::snapshot(Time now) {
  // Pruning here keeps rows older than the window out of every snapshot, even without a prior
  // expire call.
  prune(now);
  return snapshotByTime(Kind::kAutoMod, *this, rows,
                        [](core::JsonWriter& w, const autoModRow& row) {
                          w.BeginObject()
                              .PlainField("id", row.id)
                              .PlainField("eventID", row.eventID)
                              .PlainField("userID", row.userID)
                              .PlainField("login", row.login)
                              .Field("text", row.text)
                              .Field("reason", row.reason)
                              .Field("at", row.at)
                              .PlainField("status", row.status)
                              .EndObject();
                        });
}

core::Result<autoModRow> autoModState::begin(std::string_view epoch, std::string_view id,
                                             std::string_view eventID, std::string_view userID,
                                             std::string_view request, Time now) {
  prune(now);
  const auto it = rows.find(std::string(id));
  if (it == rows.end() || !active || epoch != this->epoch || it->second.eventID != eventID ||
      it->second.userID != userID) {
    return kChanged;
  }
  // Only one decision at a time: a pending or uncertain row refuses further requests.
  if (it->second.status != "held") return kBusy;
  it->second.status = "pending";
  // The request is kept so finish can ignore outcomes of any other request for this row.
  it->second.request = request;
  return it->second;
}

void autoModState::finish(std::string_view id, std::string_view request, Outcome outcome) {
  const auto it = rows.find(std::string(id));
  // An outcome for a deleted row or a superseded request is dropped.
  if (it == rows.end() || it->second.request != request) return;
  switch (outcome) {
    case Outcome::kRejected:
      // A rejected decision returns the row to "held" so it can be decided again.
      it->second.status = "held";
      it->second.request.clear();
      break;
    case Outcome::kConfirmed:
      // Marking it resolved stops a replayed hold frame from re-adding the confirmed message.
      resolved.insert(it->first);
      rows.erase(it);
      break;
    case Outcome::kUncertain:
      // The request stays set, so only this request's later finish can change the row, and begin
      // answers kBusy until then.
      it->second.status = "uncertain";
      break;
  }
}

void State::invalidate(std::string_view why) {
  common_.invalidate(why);
  // Ends the common state first, then lets the kind drop its own rows.
  clear();
}

ReconnectID State::noteReconnect(std::string_view message_id) {
  auto& seen = common_.seen;
  const bool duplicate = seen.contains(std::string(message_id));
  // Only a new ID may make room; the base freeReplayRoom does nothing, so with 1000 IDs seen every
  // reconnect gets kBudget.
  if (!duplicate) freeReplayRoom();
  // The budget is checked before the duplicate test, so a duplicate seen at a full budget still
  // reports kBudget.
  if (seen.size() >= kReplayBudget) return ReconnectID::kBudget;
  if (duplicate) return ReconnectID::kDuplicate;
  if (!eventsub::IsIdentifier(message_id)) return ReconnectID::kInvalid;
  seen.emplace(message_id);
  return ReconnectID::kTaken;
}

std::unique_ptr<State> State::New(Kind kind, std::string account, std::string channel,
                                  std::string broadcaster, std::string epoch, Time now) {
  autoModState common(std::move(account), std::move(channel), std::move(broadcaster),
                      std::move(epoch), now);
  switch (kind) {
    case Kind::kSuspicious:
      return newSuspicious(std::move(common));
    case Kind::kUserHolds:
      // These kinds replace the AutoMod connecting text with their own.
      common.detail = Info(kind).connecting;
      return newUserHolds(std::move(common));
    case Kind::kChatContext:
      common.detail = Info(kind).connecting;
      return newChatContext(std::move(common));
    case Kind::kAutoMod:
      break;
  }
  return std::make_unique<autoModKind>(std::move(common));
}

std::string Unavailable(Kind kind, std::string_view account, std::string_view channel,
                        std::string_view broadcaster, std::string_view why) {
  // A fresh random epoch and the epoch-zero floor; invalidate then makes the envelope read
  // "unavailable" with no rows.
  autoModState s{std::string(account), std::string(channel), std::string(broadcaster),
                 core::randomValue(), Time{}};
  s.invalidate(why);
  core::JsonWriter w;
  beginSnapshot(w, Info(kind).format, s);
  return finishSnapshot(w);
}

}  // namespace murlow::privatefeed
