/*
 * Tests behaviour that every private feed kind shares. A new state starts out connecting with a
 * detail text for its kind, and Unavailable builds a standalone unavailable snapshot with a new
 * epoch on each call. invalidate drops every row and marks the state terminal, even if the state
 * is later made active again. noteReconnect sorts reconnect IDs into taken, duplicate, invalid or
 * over budget, and the chat-context kind instead frees room in its replay set.
 */
#include "privatefeed/state.hpp"

#include <gtest/gtest.h>

#include "privatefeed/frames.hpp"

namespace murlow::privatefeed {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The order matters: the test at 16 pairs kKinds[i] with connecting[i] by index.
constexpr Kind kKinds[] = {Kind::kAutoMod, Kind::kSuspicious, Kind::kUserHolds, Kind::kChatContext};

TEST(PrivateState, NewStateIsConnectingWithTheKindsText) {
  // The first two entries are the same, so the test expects the AutoMod and suspicious kinds to
  // share one connecting text.
  const char* connecting[] = {
      "Connecting private AutoMod; earlier held messages are unavailable",
      "Connecting private AutoMod; earlier held messages are unavailable",
      "Connecting own-message feedback; earlier private events unavailable",
      "Connecting public context; earlier supplemental metadata unavailable",
  };
  for (std::size_t i = 0; i < 4; ++i) {
    // The arguments show up in the snapshot as account, channel, broadcasterID and epoch, and the
    // last one becomes the common floor.
    auto s = State::New(kKinds[i], "1001", "chan", "2002", "epoch_1", kNow);
    EXPECT_EQ(s->kind(), kKinds[i]);
    EXPECT_EQ(s->common().floor, kNow);
    // This compares exact strings, so key order is part of the format: format, account, channel,
    // broadcasterID, epoch, state, active, detail, rows. A new state is inactive and has an empty
    // rows array.
    EXPECT_EQ(s->snapshot(kNow),
              std::string(R"({"format":")") + std::string(Info(kKinds[i]).format) +
                  R"(","account":"1001","channel":"chan","broadcasterID":"2002",)"
                  R"("epoch":"epoch_1","state":"connecting","active":false,)"
                  R"("detail":")" +
                  connecting[i] + R"(","rows":[]})");
  }
}

TEST(PrivateState, UnavailableSnapshotHasAFreshEpoch) {
  // The two calls get the same arguments, so any difference between a and b can only come from
  // Unavailable itself.
  const auto a = json::parse(Unavailable(Kind::kUserHolds, "1001", "chan", "2002", "gone <now>"));
  const auto b = json::parse(Unavailable(Kind::kUserHolds, "1001", "chan", "2002", "gone <now>"));
  EXPECT_EQ(Text(a, "format"), "tavvik-private-user-holds");
  EXPECT_EQ(Text(a, "state"), "unavailable");
  EXPECT_EQ(Text(a, "detail"), "gone <now>");
  EXPECT_FALSE(a.at("active").as_bool());
  EXPECT_TRUE(Rows(a).empty());
  // Only the epoch's length of 35 and its difference between two calls are checked, not its
  // content.
  EXPECT_EQ(Text(a, "epoch").size(), 35u);
  EXPECT_NE(Text(a, "epoch"), Text(b, "epoch"));
}

TEST(PrivateState, InvalidateClearsEveryKindsRows) {
  // One minimal accepted frame per kind. The suspicious frame uses subscription index 1, a status
  // update, while the others use index 0. The user-holds frame is sent by kAccount because that
  // kind only takes the account's own messages.
  const std::pair<Kind, json::object> frames[] = {
      {Kind::kAutoMod, Notification(Kind::kAutoMod, 0,
                                    {{"broadcaster_user_id", kBroadcaster},
                                     {"user_id", "3"},
                                     {"user_login", "u"},
                                     {"message_id", "m"},
                                     {"message", json::object{{"text", "t"}}}})},
      {Kind::kSuspicious, Notification(Kind::kSuspicious, 1,
                                       {{"broadcaster_user_id", kBroadcaster},
                                        {"user_id", "3"},
                                        {"user_login", "u"},
                                        {"low_trust_status", "restricted"}})},
      {Kind::kUserHolds, Notification(Kind::kUserHolds, 0,
                                      {{"broadcaster_user_id", kBroadcaster},
                                       {"user_id", kAccount},
                                       {"message_id", "m"},
                                       {"message", json::object{{"text", "t"}}}})},
      {Kind::kChatContext, Notification(Kind::kChatContext, 0,
                                        {{"broadcaster_user_id", kBroadcaster},
                                         {"chatter_user_id", "3"},
                                         {"message_id", "0f9e8d7c-6b5a-4321-9abc-def012345678"},
                                         {"message_type", "user_intro"}})},
  };
  for (const auto& [kind, frame] : frames) {
    SCOPED_TRACE(Info(kind).name);
    auto s = Live(kind);
    ASSERT_TRUE(Observe(*s, frame));
    // Each frame must give exactly one row before invalidation, or the emptiness check after it
    // would prove nothing.
    ASSERT_EQ(Rows(Snapshot(*s)).size(), 1u);
    s->invalidate("Private stream ended");
    // Made live again, the view must not show rows of the ended state.
    s->common().active = true;
    const auto snap = Snapshot(*s);
    EXPECT_TRUE(Rows(snap).empty());
    // The reason given to invalidate becomes the snapshot detail.
    EXPECT_EQ(Text(snap, "detail"), "Private stream ended");
    EXPECT_TRUE(s->common().terminal);
  }
}

TEST(PrivateState, ReconnectFrameIDs) {
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(Info(kind).name);
    auto s = Live(kind);
    // The same ID is refused as a duplicate the second time. An ID with a space, an empty ID and a
    // 129-character ID are all invalid.
    EXPECT_EQ(s->noteReconnect("reconnect_1"), ReconnectID::kTaken);
    EXPECT_EQ(s->noteReconnect("reconnect_1"), ReconnectID::kDuplicate);
    EXPECT_EQ(s->noteReconnect("bad id"), ReconnectID::kInvalid);
    EXPECT_EQ(s->noteReconnect(""), ReconnectID::kInvalid);
    EXPECT_EQ(s->noteReconnect(std::string(129, 'a')), ReconnectID::kInvalid);
    // IDs f1 to f998 go straight into the seen set. That leaves room for exactly one more
    // reconnect ID (reconnect_2) before reconnect_3 reports the budget as spent.
    for (int i = 1; i < 999; ++i) s->common().seen.insert("f" + std::to_string(i));
    EXPECT_EQ(s->noteReconnect("reconnect_2"), ReconnectID::kTaken);
    EXPECT_EQ(s->noteReconnect("reconnect_3"), ReconnectID::kBudget);
    // A spent budget is reported before a duplicate.
    EXPECT_EQ(s->noteReconnect("reconnect_1"), ReconnectID::kBudget);
  }
}

// For chat context, the seen set stays at kReplayBudget after 1000 frames, and a reconnect ID
// still gets in. The size stays the same, so an older entry has to give way to it.
TEST(PrivateState, ChatContextFreesReplayRoomForAReconnect) {
  auto s = Live(Kind::kChatContext);
  for (int i = 0; i < 1000; ++i) {
    // Each frame carries the same event but a timestamp i milliseconds later, so every frame is
    // accepted.
    ASSERT_TRUE(Observe(*s, Notification(Kind::kChatContext, 0,
                                         {{"broadcaster_user_id", kBroadcaster},
                                          {"chatter_user_id", "3"},
                                          {"message_id", "0f9e8d7c-6b5a-4321-9abc-def012345678"},
                                          {"message_type", "user_intro"}},
                                         kNow + std::chrono::milliseconds(i))));
  }
  ASSERT_EQ(s->common().seen.size(), kReplayBudget);
  EXPECT_EQ(s->noteReconnect("reconnect_1"), ReconnectID::kTaken);
  // Same size before and after, while the next line shows the new ID is present.
  EXPECT_EQ(s->common().seen.size(), kReplayBudget);
  EXPECT_TRUE(s->common().seen.contains("reconnect_1"));
}

}  // namespace
}  // namespace murlow::privatefeed
