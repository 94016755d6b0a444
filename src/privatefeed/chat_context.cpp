// Public chat context: the metadata of chat lines that plain chat does not carry (shared-chat
// source, rewards, message effects, watch streaks), never the message bodies. Its replay
// guard slides over the IDs it took itself, so a busy channel does not end the hub.
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <string>

#include "core/identifiers.hpp"
#include "core/json_reader.hpp"
#include "irc/message.hpp"
#include "privatefeed/rules.hpp"

namespace murlow::privatefeed {

namespace {

// The two accepted subscription types: the first becomes PRIVMSG rows, the second USERNOTICE rows.
constexpr std::string_view kMessage = "channel.chat.message";
constexpr std::string_view kNotification = "channel.chat.notification";
constexpr std::size_t kRowLimit = 2048;  // bytes of one encoded row
constexpr std::size_t kMaxBadges = 32;
constexpr std::size_t kBadgesLimit = 1024;  // bytes of the joined badge list
constexpr std::int64_t kMaxStreak = 1000000;
constexpr std::int64_t kMaxPoints = 1000000000;
// Only these message types are copied into the eventsub-message-type tag; any other type is left
// out.
constexpr std::array<std::string_view, 5> kMessageTypes{
    "user_intro", "channel_points_sub_only", "power_ups_message_effect",
    "channel_points_highlighted", "power_ups_gigantified_emote"};

// One stored row, keyed in rows_ by chat message ID. eventID is the frame's own ID and at is the
// frame time.
struct chatContextRow {
  std::string id;
  std::string eventID;
  std::string userID;
  // Points only at the string literals chosen in observe, so it never refers to freed text.
  std::string_view command;
  std::int64_t at = 0;
  std::map<std::string, std::string> tags;
};

struct chatContextEvent {
  std::string broadcaster_user_id;
  std::string chatter_user_id;
  std::string message_id;
  std::string message_type;
  std::string notice_type;
  std::string channel_points_custom_reward_id;
  std::string source_broadcaster_user_id;
  std::string source_broadcaster_user_login;
  std::string source_message_id;
  // Points into the JSON given to decodeEvent, so it is read only within the same observe call.
  const boost::json::array* source_badges = nullptr;
  std::optional<bool> is_source_only;
  std::optional<std::int64_t> streak_count;
  std::optional<std::int64_t> channel_points_awarded;
};

std::optional<chatContextEvent> decodeEvent(const boost::json::value& event) {
  chatContextEvent e;
  const boost::json::value* streak = nullptr;
  // Unknown members are ignored; a failed read, reported by Finish, drops the whole event.
  core::ObjectReader r(event, core::UnknownMembers::kIgnore);
  r.Optional("broadcaster_user_id", e.broadcaster_user_id)
      .Optional("chatter_user_id", e.chatter_user_id)
      .Optional("message_id", e.message_id)
      .Optional("message_type", e.message_type)
      .Optional("notice_type", e.notice_type)
      .Optional("channel_points_custom_reward_id", e.channel_points_custom_reward_id)
      .Optional("source_broadcaster_user_id", e.source_broadcaster_user_id)
      .Optional("source_broadcaster_user_login", e.source_broadcaster_user_login)
      .Optional("source_message_id", e.source_message_id)
      .Optional("source_badges", e.source_badges)
      .Optional("is_source_only", e.is_source_only)
      .Optional("watch_streak", streak);
  if (!r.Finish()) return std::nullopt;
  // watch_streak is read as a nested object only when present, and both of its counters are
  // optional.
  if (present(streak) && !core::ObjectReader(*streak, core::UnknownMembers::kIgnore)
                              .Optional("streak_count", e.streak_count)
                              .Optional("channel_points_awarded", e.channel_points_awarded)
                              .Finish()) {
    return std::nullopt;
  }
  return e;
}

// "set/id,set/id", or none when a badge is malformed or the list too long.
std::optional<std::string> badgeList(const boost::json::array& badges) {
  // Example: [{set_id:"subscriber",id:"12"},{set_id:"vip",id:"1"}] gives "subscriber/12,vip/1".
  // More than kMaxBadges entries, any entry failing the token check, or output over kBadgesLimit
  // bytes yields none.
  if (badges.size() > kMaxBadges) return std::nullopt;
  std::string out;
  for (const auto& badge : badges) {
    const auto* o = badge.if_object();
    const auto* set = o != nullptr ? o->if_contains("set_id") : nullptr;
    const auto* id = o != nullptr ? o->if_contains("id") : nullptr;
    if (set == nullptr || id == nullptr || !set->is_string() || !id->is_string() ||
        !token(set->get_string(), 1, 100) || !token(id->get_string(), 1, 100)) {
      return std::nullopt;
    }
    if (!out.empty()) out += ',';
    out.append(set->get_string()).append("/").append(id->get_string());
  }
  if (out.size() > kBadgesLimit) return std::nullopt;
  return out;
}

std::map<std::string, std::string> tagsOf(const chatContextEvent& e, bool message) {
  std::map<std::string, std::string> tags;
  if (message) {
    if (std::find(kMessageTypes.begin(), kMessageTypes.end(), e.message_type) !=
        kMessageTypes.end()) {
      tags.emplace("eventsub-message-type", e.message_type);
    }
    if (token(e.channel_points_custom_reward_id, 1, 100)) {
      tags.emplace("custom-reward-id", e.channel_points_custom_reward_id);
    }
  } else if (e.notice_type == "watch_streak" && e.streak_count && *e.streak_count >= 1 &&
             *e.streak_count <= kMaxStreak) {
    tags.emplace("eventsub-streak-count", std::to_string(*e.streak_count));
    if (e.channel_points_awarded && *e.channel_points_awarded >= 0 &&
        *e.channel_points_awarded <= kMaxPoints) {
      tags.emplace("eventsub-streak-points", std::to_string(*e.channel_points_awarded));
    }
  }
  // A shared-chat line names its source room and message.
  if (core::numericID(e.source_broadcaster_user_id) && uuid(e.source_message_id)) {
    tags.emplace("source-room-id", e.source_broadcaster_user_id);
    tags.emplace("source-id", e.source_message_id);
    if (irc::IsLogin(e.source_broadcaster_user_login)) {
      tags.emplace("source-login", e.source_broadcaster_user_login);
    }
    if (e.is_source_only) tags.emplace("source-only", *e.is_source_only ? "1" : "0");
    if (e.source_badges != nullptr) {
      if (auto badges = badgeList(*e.source_badges)) {
        tags.emplace("source-badges", std::move(*badges));
      }
    }
  }
  return tags;
}

void writeRow(core::JsonWriter& w, const chatContextRow& row) {
  // Every text of a row passed a pattern or is one of ours.
  w.BeginObject()
      .PlainField("id", row.id)
      .PlainField("eventID", row.eventID)
      .PlainField("userID", row.userID)
      .PlainField("command", row.command)
      .Field("at", row.at)
      .Key("tags")
      .BeginObject();
  // Tags come out in key order, because rows keep them in a std::map.
  for (const auto& [key, value] : row.tags) w.PlainField(key, value);
  w.EndObject().EndObject();
}

class chatContextState final : public State {
 public:
  explicit chatContextState(autoModState common) : State(Kind::kChatContext, std::move(common)) {}

  bool observe(std::string_view data, Time now) override;
  std::string snapshot(Time now) override;
  bool expire(Time now) override { return pruneRows(rows_, now); }

 protected:
  void clear() override {
    rows_.clear();
    order_.clear();
  }
  void freeReplayRoom() override {
    auto& seen = common().seen;
    // Removes only IDs this state added to the shared seen set, oldest first, until below
    // kReplayBudget or until none of its own remain. IDs added by other states stay.
    while (seen.size() >= kReplayBudget && !order_.empty()) {
      seen.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::map<std::string, chatContextRow> rows_;  // by chat message ID
  std::deque<std::string> order_;               // frame IDs this state added to `seen`
};

bool chatContextState::observe(std::string_view data, Time now) {
  autoModState& s = common();
  const auto f = decodeLive(s, data);
  if (!f) return false;
  const auto at = frameTime(s, *f, now);
  // Time, frame-ID freshness and subscription ownership are checked before the event is decoded.
  if (!at || !freshFrameID(s, *f) || !ownSubscription(s, *f, Kind::kChatContext)) return false;
  const std::string& registered = *registeredType(s, *f);
  if (registered != kMessage && registered != kNotification) return false;
  // Revocation invalidates the state and still counts as handled.
  if (f->message_type == "revocation") {
    invalidate("Public context read consent revoked; reconnect after granting consent");
    return true;
  }
  if (!notificationOf(*f, Kind::kChatContext, registered)) return false;
  const auto e = decodeEvent(f->event);
  // The event must belong to this broadcaster and carry a numeric chatter ID and a UUID message
  // ID.
  if (!e || e->broadcaster_user_id != s.broadcaster || !core::numericID(e->chatter_user_id) ||
      !uuid(e->message_id)) {
    return false;
  }
  const bool message = registered == kMessage;
  chatContextRow row{.id = e->message_id,
                     .eventID = f->message_id,
                     .userID = e->chatter_user_id,
                     .command = message ? "PRIVMSG" : "USERNOTICE",
                     .at = *at,
                     .tags = tagsOf(*e, message)};
  // A line without context tags adds nothing to plain chat and is dropped.
  if (row.tags.empty()) return false;
  core::JsonWriter w(512);
  writeRow(w, row);
  // The row is encoded here only to measure it against kRowLimit.
  if (w.View().size() > kRowLimit) return false;
  // For the same message ID, only a strictly later frame time replaces the stored row, so replayed
  // or reordered frames keep the newest.
  if (const auto old = rows_.find(row.id); old != rows_.end() && old->second.at >= row.at) {
    return false;
  }

  // Rejections above all return before this point, so within this method a dropped frame neither
  // evicts nor adds replay IDs.
  freeReplayRoom();
  // A budget still full here is held by other states' IDs, so the state is invalidated and the
  // replay guard stays intact.
  if (s.seen.size() >= kReplayBudget) {
    invalidate("Public context replay budget reached; reconnect");
    return true;
  }
  s.seen.insert(f->message_id);
  order_.push_back(f->message_id);
  pruneRows(rows_, now);
  // With kRows rows after pruning, a new message ID evicts the row with the earliest time, with
  // ties going to the smaller ID. Replacing an existing ID evicts nothing.
  if (rows_.size() >= kRows && !rows_.contains(row.id)) {
    const auto oldest = std::min_element(rows_.begin(), rows_.end(), [](auto& a, auto& b) {
      return a.second.at != b.second.at ? a.second.at < b.second.at : a.first < b.first;
    });
    rows_.erase(oldest);
  }
  rows_.insert_or_assign(row.id, std::move(row));
  return true;
}

std::string chatContextState::snapshot(Time now) {
  // An inactive state drops its rows before building the snapshot.
  if (!common().active) clear();
  pruneRows(rows_, now);
  return snapshotByTime(Kind::kChatContext, common(), rows_, writeRow);
}

}  // namespace

std::unique_ptr<State> newChatContext(autoModState common) {
  return std::make_unique<chatContextState>(std::move(common));
}

}  // namespace murlow::privatefeed
