// The signed-in user's own messages held for review, and what became of them.
#include <algorithm>
#include <map>
#include <vector>

#include "core/json_reader.hpp"
#include "eventsub/client.hpp"
#include "privatefeed/rules.hpp"

namespace murlow::privatefeed {

namespace {

// observe compares each frame's registered subscription type with these two names to choose the
// hold path or the update path.
constexpr std::string_view kHold = "channel.chat.user_message_hold";
constexpr std::string_view kUpdate = "channel.chat.user_message_update";

// One snapshot row. eventID is the ID of the frame that last wrote the row, and at is that frame's
// time from frameTime.
struct userHoldRow {
  std::string id;
  std::string eventID;
  std::string text;
  std::string status;
  std::int64_t at = 0;
};

struct userHoldEvent {
  std::string broadcaster_user_id;
  std::string user_id;
  std::string message_id;
  std::string text;
  std::string status;
};

// Every member is optional and unknown ones are ignored, so a missing field stays empty for
// observe to reject. Decoding fails only when Finish refuses a member. Of a nested message object,
// only its text is read.
std::optional<userHoldEvent> decodeEvent(const boost::json::value& event) {
  userHoldEvent e;
  const boost::json::value* message = nullptr;
  core::ObjectReader r(event, core::UnknownMembers::kIgnore);
  r.Optional("broadcaster_user_id", e.broadcaster_user_id)
      .Optional("user_id", e.user_id)
      .Optional("message_id", e.message_id)
      .Optional("message", message)
      .Optional("status", e.status);
  if (!r.Finish()) return std::nullopt;
  if (present(message) && !core::ObjectReader(*message, core::UnknownMembers::kIgnore)
                               .Optional("text", e.text)
                               .Finish()) {
    return std::nullopt;
  }
  return e;
}

class userHoldState final : public State {
 public:
  explicit userHoldState(autoModState common) : State(Kind::kUserHolds, std::move(common)) {}

  bool observe(std::string_view data, Time now) override;
  std::string snapshot(Time now) override;
  bool expire(Time now) override { return pruneRows(rows_, now); }

 protected:
  void clear() override { rows_.clear(); }

 private:
  std::string encode() const;
  bool mayPassCap() const;

  // Keyed by the held message's ID, so a hold and its later update share one row.
  std::map<std::string, userHoldRow> rows_;  // by held message ID
};

// The frame must decode, carry a time, have an unseen frame ID and belong to this state's own
// subscription before anything else. Returns false for a rejected frame. Returns true once the
// frame is taken, even if it only invalidated the state or changed detail.
bool userHoldState::observe(std::string_view data, Time now) {
  autoModState& s = common();
  const auto f = decodeLive(s, data);
  if (!f) return false;
  const auto at = frameTime(s, *f, now);
  if (!at || !freshFrameID(s, *f) || !ownSubscription(s, *f, Kind::kUserHolds)) return false;
  const std::string& registered = *registeredType(s, *f);
  if (f->message_type == "revocation") {
    invalidate("Own-message feedback consent revoked; reconnect after granting consent");
    return true;
  }
  if (!notificationOf(*f, Kind::kUserHolds, registered)) return false;
  const auto e = decodeEvent(f->event);
  if (!e || e->broadcaster_user_id != s.broadcaster || e->user_id != s.account ||
      !eventsub::IsIdentifier(e->message_id) || !boundedText(e->text)) {
    return false;
  }
  const auto old = rows_.find(e->message_id);
  std::string status;
  if (registered == kHold) {
    // A hold must carry text and be new. A message already resolved or already held is refused, so
    // a late or repeated hold cannot reopen a decided row.
    if (e->text.empty() || s.resolved.contains(e->message_id) || old != rows_.end()) return false;
    status = "held";
  } else if (registered == kUpdate) {
    // Only these three statuses are accepted, and the status becomes the row's status.
    if (e->status != "approved" && e->status != "denied" && e->status != "invalid") return false;
    status = e->status;
  } else {
    return false;
  }
  // Checked before inserting, so neither set grows past kReplayBudget. Reaching the budget
  // invalidates the whole state rather than dropping old entries.
  if (s.seen.size() >= kReplayBudget || s.resolved.size() >= kReplayBudget) {
    invalidate("Private replay budget reached; reconnect. Earlier feedback is unavailable");
    return true;
  }
  s.seen.insert(f->message_id);
  // Recording the message as resolved makes any later hold for it fail the hold check above.
  if (registered == kUpdate) s.resolved.insert(e->message_id);

  // Expired rows are dropped first so they do not count toward kRows.
  pruneRows(rows_, now);
  auto it = rows_.find(e->message_id);
  // Only a new message is refused when the rows are full, and the frame still counts as seen. An
  // update to an existing row still replaces it.
  if (it == rows_.end() && rows_.size() >= kRows) {
    s.detail = "Private feedback full (100 rows); additional messages unavailable";
    return true;
  }
  // An update may come without the text; the held row still has it.
  std::string text = !e->text.empty() || it == rows_.end() ? e->text : std::move(it->second.text);
  userHoldRow row{.id = e->message_id,
                  .eventID = f->message_id,
                  .text = std::move(text),
                  .status = std::move(status),
                  .at = *at};
  if (it == rows_.end()) {
    it = rows_.emplace(e->message_id, std::move(row)).first;
  } else {
    it->second = std::move(row);
  }
  // mayPassCap is a cheap sum of per-row bounds, and the full encode runs only when that sum
  // passes the limit. If the real encoding is too large, the row just written is erased; for an
  // update this also drops the held row it replaced.
  if (mayPassCap() && encode().size() > kRowSnapshotLimit) {
    rows_.erase(it);
    s.detail = "Private feedback byte limit reached; additional messages unavailable";
  }
  return true;
}

std::string userHoldState::snapshot(Time now) {
  // An inactive state reports no rows and discards the ones it had.
  if (!common().active) rows_.clear();
  pruneRows(rows_, now);
  return encode();
}

// Adds the envelope bound and, for each row, kRowOverhead plus the text bounds of its four
// strings. When the total stays within kRowSnapshotLimit, observe skips the real encode.
bool userHoldState::mayPassCap() const {
  std::size_t bound = envelopeBound(common());
  for (const auto& [id, r] : rows_) {
    bound += kRowOverhead + jsonTextBound(r.id) + jsonTextBound(r.eventID) + jsonTextBound(r.text) +
             jsonTextBound(r.status);
  }
  return bound > kRowSnapshotLimit;
}

std::string userHoldState::encode() const {
  return snapshotByTime(Kind::kUserHolds, common(), rows_,
                        [](core::JsonWriter& w, const userHoldRow& row) {
                          w.BeginObject()
                              .PlainField("id", row.id)
                              .PlainField("eventID", row.eventID)
                              .Field("text", row.text)
                              .PlainField("status", row.status)
                              .Field("at", row.at)
                              .EndObject();
                        });
}

}  // namespace

std::unique_ptr<State> newUserHolds(autoModState common) {
  return std::make_unique<userHoldState>(std::move(common));
}

}  // namespace murlow::privatefeed
