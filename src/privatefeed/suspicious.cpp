// Suspicious-user signals: one row per user, the latest frame about that user replacing the
// row whole.
#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "core/json_reader.hpp"
#include "eventsub/client.hpp"
#include "irc/message.hpp"
#include "privatefeed/rules.hpp"

namespace murlow::privatefeed {

namespace {

// Both types must match the kind's table entry, which orders them message then update.
constexpr std::string_view kMessage = "channel.suspicious_user.message";
constexpr std::string_view kUpdate = "channel.suspicious_user.update";
// Caps on the raw arrays of a message event, checked before deduplication.
constexpr std::size_t kMaxTypes = 10;
constexpr std::size_t kMaxShared = 100;
constexpr std::array<std::string_view, 3> kStatuses{"no_treatment", "active_monitoring",
                                                    "restricted"};
constexpr std::array<std::string_view, 4> kTypes{
    "manually_added", "ban_evader", "banned_in_shared_channel", "detected_sus_chatter"};
constexpr std::array<std::string_view, 3> kEvaluations{"unknown", "possible", "likely"};

// Exact, case-sensitive membership in a fixed list.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& values, std::string_view s) {
  return std::find(values.begin(), values.end(), s) != values.end();
}

struct suspiciousRow {
  std::string userID;
  std::string login;
  std::string status;
  std::string text;
  // Empty on rows written by an update frame, as are text, types and shared.
  std::string messageID;
  std::string eventID;
  std::int64_t at = 0;
  std::vector<std::string> types;
  std::vector<std::string> shared;
  std::string evaluation;
  // Compared when frames about the same user carry the same time.
  std::string kind;  // the subscription type that wrote the row
};

struct suspiciousEvent {
  std::string broadcaster_user_id;
  std::string user_id;
  std::string user_login;
  std::string low_trust_status;
  std::vector<std::string> types;
  std::vector<std::string> shared_ban_channel_ids;
  std::string ban_evasion_evaluation;
  std::string message_id;
  std::string text;
};

// A present message object is read for message_id and text; a wrong-typed member rejects the
// event, absent members stay empty.
std::optional<suspiciousEvent> decodeEvent(const boost::json::value& event) {
  suspiciousEvent e;
  const boost::json::value* message = nullptr;
  core::ObjectReader r(event, core::UnknownMembers::kIgnore);
  r.Optional("broadcaster_user_id", e.broadcaster_user_id)
      .Optional("user_id", e.user_id)
      .Optional("user_login", e.user_login)
      .Optional("low_trust_status", e.low_trust_status)
      .Optional("types", e.types)
      .Optional("shared_ban_channel_ids", e.shared_ban_channel_ids)
      .Optional("ban_evasion_evaluation", e.ban_evasion_evaluation)
      .Optional("message", message);
  if (!r.Finish()) return std::nullopt;
  if (present(message) && !core::ObjectReader(*message, core::UnknownMembers::kIgnore)
                               .Optional("message_id", e.message_id)
                               .Optional("text", e.text)
                               .Finish()) {
    return std::nullopt;
  }
  return e;
}

// Each of `from` that passes `keep`, once, in arrival order.
template <class Keep>
std::vector<std::string> distinct(const std::vector<std::string>& from, Keep keep) {
  // Linear search for duplicates, so the cost grows with the square of the input, bounded by
  // kMaxTypes or kMaxShared.
  std::vector<std::string> out;
  for (const auto& s : from) {
    if (keep(s) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

class suspiciousState final : public State {
 public:
  explicit suspiciousState(autoModState common) : State(Kind::kSuspicious, std::move(common)) {}

  bool observe(std::string_view data, Time now) override;
  std::string snapshot(Time now) override;
  bool expire(Time now) override { return pruneRows(rows_, now); }

 protected:
  void clear() override { rows_.clear(); }

 private:
  std::string encode();
  bool mayPassCap() const;

  std::map<std::string, suspiciousRow> rows_;  // by user ID
};

bool suspiciousState::observe(std::string_view data, Time now) {
  autoModState& s = common();
  const auto f = decodeLive(s, data);
  if (!f) return false;
  const std::string* registered = registeredType(s, *f);
  // A revocation of a known subscription ends the state and clears rows_ through clear().
  if (f->message_type == "revocation" && registered != nullptr) {
    invalidate("Suspicious-user permission revoked; grant consent and reconnect");
    return true;
  }
  const auto at = frameTime(s, *f, now);
  // ownSubscription rejects a null `registered` before notificationOf dereferences it.
  if (!at || !freshFrameID(s, *f) || !ownSubscription(s, *f, Kind::kSuspicious) ||
      !notificationOf(*f, Kind::kSuspicious, *registered)) {
    return false;
  }
  const auto e = decodeEvent(f->event);
  if (!e || e->broadcaster_user_id != s.broadcaster || !userID(e->user_id) ||
      !irc::IsLogin(e->user_login) || !oneOf(kStatuses, e->low_trust_status)) {
    return false;
  }
  // Only `seen` is capped here; this kind keeps no resolved set.
  if (s.seen.size() >= kReplayBudget) {
    invalidate("Private replay budget reached; reconnect; earlier signals unavailable");
    return true;
  }
  // Recorded before the ordering and content checks, so a stale or malformed frame still consumes
  // its ID.
  s.seen.insert(f->message_id);

  const auto old = rows_.find(e->user_id);
  if (old != rows_.end()) {
    // Frames about one user may arrive out of order; at the same instant the update wins.
    const suspiciousRow& was = old->second;
    // Example: a row written by an update at 1000 ms is kept against a message at 1000 ms, but a
    // message row at 1000 ms is replaced by an update at 1000 ms.
    if (was.at > *at || (was.at == *at && was.kind == kUpdate && *registered == kMessage)) {
      return false;
    }
  }
  suspiciousRow row{.userID = e->user_id,
                    .login = e->user_login,
                    .status = e->low_trust_status,
                    .text = {},
                    .messageID = {},
                    .eventID = f->message_id,
                    .at = *at,
                    .types = {},
                    .shared = {},
                    .evaluation = "Unavailable",
                    .kind = *registered};
  if (*registered == kMessage) {
    if (!eventsub::IsIdentifier(e->message_id) || e->text.empty() || !boundedText(e->text) ||
        e->types.size() > kMaxTypes || e->shared_ban_channel_ids.size() > kMaxShared) {
      return false;
    }
    row.text = e->text;
    row.messageID = e->message_id;
    // Unknown type names are dropped and repeats kept once, in arrival order.
    row.types = distinct(e->types, [](std::string_view t) { return oneOf(kTypes, t); });
    // Shared channel IDs must pass the same digit rule as user IDs.
    row.shared = distinct(e->shared_ban_channel_ids, userID);
    if (oneOf(kEvaluations, e->ban_evasion_evaluation)) row.evaluation = e->ban_evasion_evaluation;
  } else if (*registered != kUpdate) {
    return false;
  }

  // Pruning before the capacity check lets expired users free room.
  pruneRows(rows_, now);
  auto it = rows_.find(e->user_id);
  // Replacing an existing user's row needs no room; only a new user can hit the 100-row cap.
  if (it == rows_.end() && rows_.size() >= kRows) {
    s.detail = "Private signal capacity reached (100 users); additional signals unavailable";
    return true;
  }
  std::optional<suspiciousRow> previous;
  if (it == rows_.end()) {
    it = rows_.emplace(e->user_id, std::move(row)).first;
  } else {
    previous = std::exchange(it->second, std::move(row));
  }
  // If the real encoding exceeds the cap, the previous row is restored or the new one removed, and
  // only the detail changes.
  if (mayPassCap() && encode().size() > kRowSnapshotLimit) {
    if (previous) {
      it->second = std::move(*previous);
    } else {
      rows_.erase(it);
    }
    s.detail = "Private signal byte capacity reached; additional signals unavailable";
  }
  return true;
}

std::string suspiciousState::snapshot(Time now) {
  if (!common().active) {
    // An ended state shows no rows regardless of their age.
    rows_.clear();
  } else {
    pruneRows(rows_, now);
  }
  return encode();
}

bool suspiciousState::mayPassCap() const {
  std::size_t bound = envelopeBound(common());
  for (const auto& [id, r] : rows_) {
    bound += kRowOverhead + jsonTextBound(r.userID) + jsonTextBound(r.login) +
             jsonTextBound(r.status) + jsonTextBound(r.text) + jsonTextBound(r.messageID) +
             jsonTextBound(r.eventID) + jsonTextBound(r.evaluation);
    // The extra byte covers the comma between array elements.
    for (const auto& t : r.types) bound += 1 + jsonTextBound(t);
    for (const auto& c : r.shared) bound += 1 + jsonTextBound(c);
  }
  return bound > kRowSnapshotLimit;
}

std::string suspiciousState::encode() {
  // The capacity is only an initial reserve estimate of 320 bytes per row.
  core::JsonWriter w(1024 + 320 * rows_.size());
  beginSnapshot(w, Info(Kind::kSuspicious).format, common());
  // The map's order is the user IDs' byte order.
  for (const auto& [id, row] : rows_) {
    w.BeginObject()
        .PlainField("userID", row.userID)
        .PlainField("login", row.login)
        .PlainField("status", row.status)
        .Field("text", row.text)
        .PlainField("messageID", row.messageID)
        .PlainField("eventID", row.eventID)
        .Field("at", row.at)
        .Key("types")
        .BeginArray();
    for (const auto& t : row.types) w.String(t);
    w.EndArray().Key("shared").BeginArray();
    for (const auto& c : row.shared) w.String(c);
    w.EndArray().PlainField("evaluation", row.evaluation).EndObject();
  }
  return finishSnapshot(w);
}

}  // namespace

std::unique_ptr<State> newSuspicious(autoModState common) {
  return std::make_unique<suspiciousState>(std::move(common));
}

}  // namespace murlow::privatefeed
