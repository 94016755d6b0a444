/*
 * Checks the chat-context view state, which turns chat-message frames (type 0) and
 * chat-notification frames (type 1) into rows carrying a command and a small map of tags. TagsOf
 * runs one frame through a fresh state and reads back the tags of its single row, so the table in
 * TagsOfChatLines shows which event members become tags and which are dropped. The other tests
 * cover the exact row shape, refusal of spoiled frames, keeping one row per message at its newest
 * time with the oldest rows evicted past 100, the sliding replay guard, and revocation.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "privatefeed/frames.hpp"
#include "privatefeed/state.hpp"

namespace murlow::privatefeed {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Tags = std::map<std::string, std::string>;

// A lower-case UUID used as a valid message ID. kSourceUuid mixes letter cases, and the expected
// source-id tag keeps it unchanged.
constexpr std::string_view kUuid = "0f9e8d7c-6b5a-4321-9abc-def012345678";
constexpr std::string_view kSourceUuid = "ABCDEF01-2345-6789-abcd-ef0123456789";

// The number is zero-padded to twelve digits, so MessageID(3) is
// "00000000-0000-4000-8000-000000000003". IDs built this way are valid UUIDs whose text order
// matches their numeric order.
std::string MessageID(int n) {
  return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

json::object LineEvent(std::string_view id = kUuid) {
  return json::object{
      {"broadcaster_user_id", kBroadcaster}, {"chatter_user_id", "3003"}, {"message_id", id}};
}

// A chat message (type 0) or notification (type 1) whose event has `extra` merged in.
json::object Line(std::size_t type, json::object extra, std::string_view id = kUuid,
                  Time at = kNow) {
  auto e = LineEvent(id);
  // Members of extra overwrite the base event, so a test can also replace the chatter or the
  // message ID.
  for (auto& [k, v] : extra) e[k] = v;
  return Notification(Kind::kChatContext, type, std::move(e), at);
}

// A plain line with no tag is refused, so a reward ID is what turns this into an accepted line for
// the tests that need one.
json::object Reward(std::string_view id, Time at = kNow) {
  return Line(0, {{"channel_points_custom_reward_id", "reward-1"}}, id, at);
}

// The tags of the one row the frame made, or none.
std::optional<Tags> TagsOf(const json::object& frame) {
  // Each call uses its own state, so cases never share replay memory or rows.
  auto s = Live(Kind::kChatContext);
  // nullopt means the frame was refused. As the table shows, this includes any line whose members
  // yield no valid tag at all.
  if (!Observe(*s, frame)) return std::nullopt;
  const auto snap = Snapshot(*s);
  Tags out;
  // at(0) is the only row, because the state started empty.
  for (const auto& [k, v] : Rows(snap).at(0).at("tags").as_object()) {
    out.emplace(k, v.as_string());
  }
  return out;
}

// n identical badges of one set, each with id 12.
json::array Badges(int n, std::string_view set = "subscriber") {
  json::array out;
  for (int i = 0; i < n; ++i) out.emplace_back(json::object{{"set_id", set}, {"id", "12"}});
  return out;
}

TEST(ChatContextState, TagsOfChatLines) {
  const json::object shared{{"source_broadcaster_user_id", "555"},
                            {"source_message_id", kSourceUuid}};
  // Merges more into a copy of base; keys in more win.
  auto with = [](json::object base, json::object more) {
    for (auto& [k, v] : more) base[k] = v;
    return base;
  };
  const std::string long_id(100, 'b');
  struct Case {
    const char* name;
    std::size_t type;
    json::object extra;
    std::optional<Tags> want;
  };
  // An invalid optional member is dropped while the others still give tags, and a frame with
  // nothing valid left is refused. message_type is read only on type 0 and only for listed values.
  // Streak tags need a type 1 watch_streak notice, with a count of 1 to 1,000,000 and points of 0
  // to 1,000,000,000. Source badges join as set/id with commas, and more than 32 badges, one bad
  // badge, or over 1024 bytes drops the whole tag.
  const Case cases[] = {
      {"plain line", 0, {}, std::nullopt},
      {"listed message type", 0, {{"message_type", "power_ups_gigantified_emote"}},
       Tags{{"eventsub-message-type", "power_ups_gigantified_emote"}}},
      {"unlisted message type", 0, {{"message_type", "text"}}, std::nullopt},
      {"reward", 0, {{"channel_points_custom_reward_id", "a_B-9"}},
       Tags{{"custom-reward-id", "a_B-9"}}},
      {"reward ID with a space", 0, {{"channel_points_custom_reward_id", "a b"}}, std::nullopt},
      {"reward ID of 101 bytes", 0,
       {{"channel_points_custom_reward_id", std::string(101, 'r')}}, std::nullopt},
      {"message type on a notification", 1, {{"message_type", "user_intro"}}, std::nullopt},
      {"watch streak", 1,
       {{"notice_type", "watch_streak"},
        {"watch_streak", json::object{{"streak_count", 1000000}, {"channel_points_awarded", 0}}}},
       Tags{{"eventsub-streak-count", "1000000"}, {"eventsub-streak-points", "0"}}},
      {"streak of 0", 1,
       {{"notice_type", "watch_streak"}, {"watch_streak", json::object{{"streak_count", 0}}}},
       std::nullopt},
      {"streak above a million", 1,
       {{"notice_type", "watch_streak"},
        {"watch_streak", json::object{{"streak_count", 1000001}}}},
       std::nullopt},
      {"points above a billion", 1,
       {{"notice_type", "watch_streak"},
        {"watch_streak",
         json::object{{"streak_count", 3}, {"channel_points_awarded", 1000000001}}}},
       Tags{{"eventsub-streak-count", "3"}}},
      {"streak on another notice", 1,
       {{"notice_type", "sub"}, {"watch_streak", json::object{{"streak_count", 3}}}},
       std::nullopt},
      {"streak on a chat message", 0,
       {{"notice_type", "watch_streak"}, {"watch_streak", json::object{{"streak_count", 3}}}},
       std::nullopt},
      {"shared chat, all tags", 1,
       with(shared, {{"source_broadcaster_user_login", "other_chan"},
                     {"is_source_only", false},
                     {"source_badges", json::array{json::object{{"set_id", "vip"}, {"id", "1"}},
                                                   json::object{{"set_id", "sub"}, {"id", "12"}}}}}),
       Tags{{"source-room-id", "555"},
            {"source-id", std::string(kSourceUuid)},
            {"source-login", "other_chan"},
            {"source-only", "0"},
            {"source-badges", "vip/1,sub/12"}}},
      {"shared chat, 33 badges", 0,
       with(shared, {{"is_source_only", true}, {"source_badges", Badges(33)}}),
       Tags{{"source-room-id", "555"}, {"source-id", std::string(kSourceUuid)},
            {"source-only", "1"}}},
      {"shared chat, 32 badges", 0, with(shared, {{"source_badges", Badges(32)}}),
       Tags{{"source-room-id", "555"},
            {"source-id", std::string(kSourceUuid)},
            {"source-badges", [] {
               std::string s;
               // 32 entries of "subscriber/12" joined by commas, one entry under the count that
               // drops the tag.
               for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::string("subscriber/12");
               return s;
             }()}}},
      {"shared chat, a badge with a space", 0,
       with(shared, {{"source_badges", Badges(1, "sub scriber")}}),
       Tags{{"source-room-id", "555"}, {"source-id", std::string(kSourceUuid)}}},
      {"shared chat, badges over 1024 bytes", 0, with(shared, {{"source_badges", [&] {
                                                                   // Six badges of 100-byte set and id come to 201
                                                                   // bytes each as set/id, or 1211 bytes with their
                                                                   // five commas, which is past 1024.
                                                                   json::array a;
                                                                   for (int i = 0; i < 6; ++i) {
                                                                     a.emplace_back(json::object{
                                                                         {"set_id", long_id},
                                                                         {"id", long_id}});
                                                                   }
                                                                   return a;
                                                                 }()}}),
       Tags{{"source-room-id", "555"}, {"source-id", std::string(kSourceUuid)}}},
      {"shared chat, upper-case login", 0,
       with(shared, {{"source_broadcaster_user_login", "Other"}}),
       Tags{{"source-room-id", "555"}, {"source-id", std::string(kSourceUuid)}}},
      {"source message ID no UUID", 0,
       {{"source_broadcaster_user_id", "555"},
        {"source_message_id", "not-a-uuid"},
        {"source_broadcaster_user_login", "other_chan"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole optional checks both that the frame is accepted and that no unexpected
    // tag appears.
    EXPECT_EQ(TagsOf(Line(c.type, c.extra)), c.want);
  }
}

TEST(ChatContextState, RowShapeAndRefusals) {
  auto s = Live(Kind::kChatContext);
  auto f = Line(
      1, {{"notice_type", "watch_streak"}, {"watch_streak", json::object{{"streak_count", 7}}}},
      kUuid, kNow - 1s);
  ASSERT_TRUE(Observe(*s, f));
  const auto snap = Snapshot(*s);
  // This format name differs from the AutoMod snapshot's, so a consumer can tell the two feeds
  // apart.
  EXPECT_EQ(Text(snap, "format"), "tavvik-public-context");
  const auto at = std::chrono::floor<std::chrono::milliseconds>(kNow - 1s).time_since_epoch();
  // Serialized text fixes the key order. A type 1 frame gives the USERNOTICE command, and at is
  // floored milliseconds as in AutoMod.
  EXPECT_EQ(json::serialize(Rows(snap)[0]),
            R"({"id":")" + std::string(kUuid) + R"(","eventID":")" +
                std::string(Meta(f)["message_id"].as_string()) +
                R"(","userID":"3003","command":"USERNOTICE","at":)" + std::to_string(at.count()) +
                R"(,"tags":{"eventsub-streak-count":"7"}})");

  struct Case {
    const char* name;
    std::function<void(json::object&)> spoil;
  };
  // Each case spoils one member of a valid reward line. A reward ID that is not a string refuses
  // the whole frame, whereas a malformed string reward ID is only dropped.
  const Case cases[] = {
      {"chatter not numeric", [](auto& f) { Event(f)["chatter_user_id"] = "abc"; }},
      {"message ID no UUID", [](auto& f) { Event(f)["message_id"] = "msg_1"; }},
      {"event broadcaster", [](auto& f) { Event(f)["broadcaster_user_id"] = "9"; }},
      {"condition user", [](auto& f) { Sub(f)["condition"].as_object()["user_id"] = "9"; }},
      {"16 minutes old", [](auto& f) { Meta(f)["message_timestamp"] = Stamp(kNow - 16min); }},
      {"reward of the wrong type",
       [](auto& f) { Event(f)["channel_points_custom_reward_id"] = 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = Live(Kind::kChatContext);
    auto g = Reward(MessageID(1));
    c.spoil(g);
    EXPECT_FALSE(Observe(*fresh, g));
  }
  // A subscription of another type, even if verified, is not read.
  auto other = Live(Kind::kChatContext);
  // sub_0 is registered under the hold type, so the subscription counts as known even though its
  // type is not one this kind reads.
  other->common().subscriptions["sub_0"] = "channel.chat.user_message_hold";
  auto g = Reward(MessageID(1));
  // Both the subscription type and the metadata type are changed, so the only mismatch left is the
  // type against the kind.
  Sub(g)["type"] = Meta(g)["subscription_type"] = "channel.chat.user_message_hold";
  EXPECT_FALSE(Observe(*other, g));
}

TEST(ChatContextState, LatestRowPerMessageAndOldestEvicted) {
  auto s = Live(Kind::kChatContext);
  ASSERT_TRUE(Observe(*s, Reward(MessageID(1), kNow)));
  // The same ID with the same or an earlier time is refused. Only a strictly newer time replaces
  // the row.
  EXPECT_FALSE(Observe(*s, Reward(MessageID(1), kNow)));
  EXPECT_FALSE(Observe(*s, Reward(MessageID(1), kNow - 1s)));
  auto newer = Reward(MessageID(1), kNow + 1s);
  EXPECT_TRUE(Observe(*s, newer));

  // 99 more rows at kNow minus 10 s bring the total to 100, the row cap.
  for (int i = 2; i <= 100; ++i) ASSERT_TRUE(Observe(*s, Reward(MessageID(i), kNow - 10s)));
  // The oldest is the smallest ID among the earliest lines.
  EXPECT_TRUE(Observe(*s, Reward(MessageID(101), kNow + 2s)));
  const auto snap = Snapshot(*s);
  ASSERT_EQ(Rows(snap).size(), 100u);
  // MessageID(2) was evicted, so 3 comes first. Rows sort by time then ID, so 3 to 100 fill
  // indices 0 to 97, the replaced message 1 at kNow plus 1 s is at 98, and 101 is last.
  EXPECT_EQ(Text(Rows(snap)[0], "id"), MessageID(3));
  EXPECT_EQ(Text(Rows(snap)[98], "eventID"), Meta(newer)["message_id"].as_string());
  EXPECT_EQ(Text(Rows(snap)[99], "id"), MessageID(101));
}

TEST(ChatContextState, ReplayGuardSlides) {
  auto s = Live(Kind::kChatContext);
  // 1500 distinct IDs go past kReplayBudget without ending the state, because the guard keeps only
  // its newest entries.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(Observe(*s, Reward(MessageID(i), kNow + std::chrono::milliseconds(i))));
  }
  EXPECT_TRUE(s->common().active);
  EXPECT_EQ(s->common().seen.size(), kReplayBudget);
  // At kNow plus 2 s all 1500 lines are still inside the window. Only the newest 100 remain as
  // rows, starting at 1500 − 100 = 1400.
  const auto snap = Snapshot(*s, kNow + 2s);
  ASSERT_EQ(Rows(snap).size(), 100u);
  EXPECT_EQ(Text(Rows(snap)[0], "id"), MessageID(1400));

  // IDs taken by reconnect frames do not slide: once they fill the guard, the state ends.
  s = Live(Kind::kChatContext);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(s->noteReconnect("r" + std::to_string(i)), ReconnectID::kTaken);
  }
  // The line is accepted, but it is the one that ends the state, because the guard is already
  // full.
  EXPECT_TRUE(Observe(*s, Reward(MessageID(1))));
  EXPECT_EQ(Text(Snapshot(*s), "detail"), "Public context replay budget reached; reconnect");
  EXPECT_TRUE(s->common().terminal);
}

TEST(ChatContextState, RevocationMustPassTheFrameChecks) {
  auto s = Live(Kind::kChatContext);
  ASSERT_TRUE(Observe(*s, Reward(MessageID(1))));
  // Unlike AutoMod revocations, a chat-context revocation must pass the frame checks, so one
  // stamped six minutes ahead is refused.
  EXPECT_FALSE(Observe(*s, Revocation(Reward(MessageID(2), kNow + 6min))));
  // A valid revocation ends the state, and its snapshot has no rows.
  EXPECT_TRUE(Observe(*s, Revocation(Reward(MessageID(2)))));
  const auto snap = Snapshot(*s);
  EXPECT_EQ(Text(snap, "detail"),
            "Public context read consent revoked; reconnect after granting consent");
  EXPECT_TRUE(Rows(snap).empty());
}

}  // namespace
}  // namespace murlow::privatefeed
