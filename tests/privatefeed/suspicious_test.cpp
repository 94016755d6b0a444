/*
 * Tests the suspicious-user kind. A low-trust message (subscription 0) or status update
 * (subscription 1) becomes one row per user, and a later frame for that user replaces the row
 * completely. Per-user ordering decides whether a second frame applies, and any malformed field
 * refuses the whole frame. Caps on users and on bytes keep existing rows. Revocation or a spent
 * replay budget empties the state, and rows appear only while the state is active and inside the
 * time window. SignalEvent holds the fields both frames share, and Message and Update build on it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "privatefeed/frames.hpp"
#include "privatefeed/state.hpp"

namespace murlow::privatefeed {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The login is "user_" plus the ID, so it stays lower case and passes the login check.
json::object SignalEvent(std::string_view user) {
  return json::object{{"broadcaster_user_id", kBroadcaster},
                      {"user_id", user},
                      {"user_login", "user_" + std::string(user)},
                      {"low_trust_status", "active_monitoring"}};
}

json::object Message(std::string_view user, Time at = kNow) {
  auto e = SignalEvent(user);
  // Holds a duplicate and an entry that is then dropped, so the row keeps only
  // ["ban_evader","manually_added"], in that order.
  e["types"] = json::array{"ban_evader", "other_type", "ban_evader", "manually_added"};
  // "077" (leading zero), "x" (not digits) and the repeated "77" are dropped, which leaves
  // ["77","88"].
  e["shared_ban_channel_ids"] = json::array{"77", "077", "x", "77", "88"};
  e["ban_evasion_evaluation"] = "likely";
  e["message"] = json::object{{"message_id", "chat_1"}, {"text", "hi all"}};
  return Notification(Kind::kSuspicious, 0, std::move(e), at);
}

json::object Update(std::string_view user, Time at = kNow) {
  auto e = SignalEvent(user);
  e["low_trust_status"] = "restricted";
  // Differs from SignalEvent only in status and subscription index, and it has no message, types,
  // shared IDs or evaluation.
  return Notification(Kind::kSuspicious, 1, std::move(e), at);
}

TEST(SuspiciousState, MessageAndUpdateRows) {
  auto s = Live(Kind::kSuspicious);
  auto m = Message("42", kNow - 3s);
  ASSERT_TRUE(Observe(*s, m));
  auto snap = Snapshot(*s);
  EXPECT_EQ(Text(snap, "format"), "tavvik-private-suspicious");
  ASSERT_EQ(Rows(snap).size(), 1u);
  // The row's eventID is the frame's metadata message_id, not the chat message's own ID.
  const std::string frame(Meta(m)["message_id"].as_string());
  // "at" is the frame timestamp, kNow - 3s, floored to milliseconds since the epoch, not the time
  // the frame was observed.
  const auto at = std::chrono::floor<std::chrono::milliseconds>(kNow - 3s).time_since_epoch();
  EXPECT_EQ(json::serialize(Rows(snap)[0]),
            R"({"userID":"42","login":"user_42","status":"active_monitoring","text":"hi all",)"
            R"("messageID":"chat_1","eventID":")" +
                frame + R"(","at":)" + std::to_string(at.count()) +
                R"(,"types":["ban_evader","manually_added"],"shared":["77","88"],)"
                R"("evaluation":"likely"})");

  // A later update replaces the row whole.
  ASSERT_TRUE(Observe(*s, Update("42", kNow - 2s)));
  // The update at kNow - 2s is newer than the message at kNow - 3s, so it takes over the row.
  snap = Snapshot(*s);
  const auto& row = Rows(snap)[0];
  EXPECT_EQ(Text(row, "status"), "restricted");
  EXPECT_EQ(Text(row, "text"), "");
  EXPECT_EQ(Text(row, "messageID"), "");
  EXPECT_TRUE(row.at("types").as_array().empty());
  EXPECT_TRUE(row.at("shared").as_array().empty());
  // Fields the update lacks go back to empty, and the evaluation shows "Unavailable" rather than
  // keeping "likely".
  EXPECT_EQ(Text(row, "evaluation"), "Unavailable");
}

// The cases show that at equal timestamps a message does not replace an update, while an update or
// another message does replace a message. An older frame never applies, and a different user's
// frame is judged on its own.
TEST(SuspiciousState, OrderingPerUser) {
  struct Case {
    const char* name;
    std::function<json::object()> first, second;
    bool second_applies;
  };
  const Case cases[] = {
      {"update then message at the same instant", [] { return Update("42"); },
       [] { return Message("42"); }, false},
      {"message then update at the same instant", [] { return Message("42"); },
       [] { return Update("42"); }, true},
      {"message then message at the same instant", [] { return Message("42"); },
       [] { return Message("42"); }, true},
      {"older frame after a newer one", [] { return Update("42"); },
       [] { return Message("42", kNow - 1s); }, false},
      {"another user", [] { return Update("42"); }, [] { return Message("43", kNow - 1s); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Live(Kind::kSuspicious);
    ASSERT_TRUE(Observe(*s, c.first()));
    auto second = c.second();
    // Observe returns false for a frame that loses to the user's existing row.
    EXPECT_EQ(Observe(*s, second), c.second_applies);
    const auto snap = Snapshot(*s);
    bool found = false;
    for (const auto& row : Rows(snap)) {
      // A row only counts as the second frame's when its eventID equals that frame's metadata
      // message_id.
      found = found || Text(row, "eventID") == Meta(second)["message_id"].as_string();
    }
    EXPECT_EQ(found, c.second_applies);
  }
}

// Each case breaks one field of an otherwise valid Message. Observe must refuse the frame and
// leave no row, so no part of a bad frame is kept.
TEST(SuspiciousState, RefusesMalformedSignals) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> spoil;
  };
  const Case cases[] = {
      {"user ID with a leading zero", [](auto& f) { Event(f)["user_id"] = "042"; }},
      {"upper-case login", [](auto& f) { Event(f)["user_login"] = "User"; }},
      {"unknown status", [](auto& f) { Event(f)["low_trust_status"] = "banned"; }},
      {"event broadcaster", [](auto& f) { Event(f)["broadcaster_user_id"] = "9"; }},
      {"condition moderator",
       [](auto& f) { Sub(f)["condition"].as_object()["moderator_user_id"] = "9"; }},
      {"subscription version", [](auto& f) { Sub(f)["version"] = "2"; }},
      {"16 minutes old", [](auto& f) { Meta(f)["message_timestamp"] = Stamp(kNow - 16min); }},
      {"6 minutes ahead", [](auto& f) { Meta(f)["message_timestamp"] = Stamp(kNow + 6min); }},
      {"message ID",
       [](auto& f) {
         Event(f)["message"] = json::object{{"message_id", "a b"}, {"text", "x"}};
       }},
      {"empty text",
       [](auto& f) {
         Event(f)["message"] = json::object{{"message_id", "m"}, {"text", ""}};
       }},
      {"eleven types",
       [](auto& f) {
         // Eleven copies of a single known type are refused, so the count is checked on the raw
         // list before duplicates are merged.
         json::array types;
         for (int i = 0; i < 11; ++i) types.emplace_back("ban_evader");
         Event(f)["types"] = types;
       }},
      {"101 shared IDs",
       [](auto& f) {
         // IDs 1 to 101 are all well formed, so only their number makes the frame fail.
         json::array ids;
         for (int i = 0; i < 101; ++i) ids.emplace_back(std::to_string(i + 1));
         Event(f)["shared_ban_channel_ids"] = ids;
       }},
      {"a type that is no text", [](auto& f) { Event(f)["types"] = json::array{1}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Live(Kind::kSuspicious);
    auto f = Message("42");
    c.spoil(f);
    EXPECT_FALSE(Observe(*s, f));
    EXPECT_TRUE(Rows(Snapshot(*s)).empty());
  }
  // Ten types and a hundred shared IDs are still taken.
  auto s = Live(Kind::kSuspicious);
  // Ten copies of one type collapse into a single entry, and the hundred distinct IDs are all
  // kept.
  auto f = Message("42");
  json::array types, ids;
  for (int i = 0; i < 10; ++i) types.emplace_back("detected_sus_chatter");
  for (int i = 0; i < 100; ++i) ids.emplace_back(std::to_string(i + 1));
  Event(f)["types"] = types;
  Event(f)["shared_ban_channel_ids"] = ids;
  EXPECT_TRUE(Observe(*s, f));
  const auto snap = Snapshot(*s);
  EXPECT_EQ(Rows(snap)[0].at("types").as_array().size(), 1u);
  EXPECT_EQ(Rows(snap)[0].at("shared").as_array().size(), 100u);
}

TEST(SuspiciousState, HundredUsersSortedByID) {
  auto s = Live(Kind::kSuspicious);
  // Users 100 to 199 fill the 100-user capacity.
  for (int i = 100; i < 200; ++i) ASSERT_TRUE(Observe(*s, Update(std::to_string(i))));
  // Observe still returns true for the 101st user, but the refusal shows only in the detail, and
  // user 99 never gets a row.
  EXPECT_TRUE(Observe(*s, Update("99")));
  EXPECT_EQ(s->common().detail,
            "Private signal capacity reached (100 users); additional signals unavailable");
  // A listed user still changes.
  EXPECT_TRUE(Observe(*s, Message("150", kNow + 1ms)));
  const auto snap = Snapshot(*s);
  ASSERT_EQ(Rows(snap).size(), 100u);
  EXPECT_EQ(Text(Rows(snap)[0], "userID"), "100");
  EXPECT_EQ(Text(Rows(snap)[99], "userID"), "199");
  // Rows run from user 100 to user 199, so index 50 is user 150, which now shows the message text.
  EXPECT_EQ(Text(Rows(snap)[50], "text"), "hi all");
}

TEST(SuspiciousState, ByteCapacityRestoresThePreviousRow) {
  auto s = Live(Kind::kSuspicious);
  const std::string text(500, '&');  // written as six bytes each
  int i = 0;
  // Users 1000, 1001 and so on are added until the detail stops showing the kind's live text. The
  // user that went over is not listed, so the row count equals i.
  for (; i < 100; ++i) {
    auto f = Message(std::to_string(1000 + i));
    Event(f)["message"] = json::object{{"message_id", "m"}, {"text", text}};
    ASSERT_TRUE(Observe(*s, f));
    if (s->common().detail != Info(Kind::kSuspicious).live) break;
  }
  ASSERT_LT(i, 100);
  EXPECT_EQ(s->common().detail,
            "Private signal byte capacity reached; additional signals unavailable");
  EXPECT_EQ(Rows(Snapshot(*s)).size(), static_cast<std::size_t>(i));
  // A bigger row for a listed user leaves the old one in place.
  const std::string first = Text(Rows(Snapshot(*s))[0], "eventID");
  // 1ms later than the first row, so only the byte cap can keep this frame from replacing it.
  auto bigger = Message("1000", kNow + 1ms);
  Event(bigger)["message"] = json::object{{"message_id", "m"}, {"text", text}};
  json::array ids;
  // Each ID is 27 nines plus a three-digit number, 30 characters long, and 100 of them make user
  // 1000's row far larger.
  for (int k = 0; k < 100; ++k) ids.emplace_back(std::string(27, '9') + std::to_string(100 + k));
  Event(bigger)["shared_ban_channel_ids"] = ids;
  // The detail is cleared so the next check proves that this frame sets the capacity message
  // again.
  s->common().detail = "";
  EXPECT_TRUE(Observe(*s, bigger));
  EXPECT_EQ(s->common().detail,
            "Private signal byte capacity reached; additional signals unavailable");
  // The refused frame leaves the user's earlier row, with its eventID, in place rather than
  // deleting it.
  EXPECT_EQ(Text(Rows(Snapshot(*s))[0], "eventID"), first);
  // The full snapshot stays within kRowSnapshotLimit bytes.
  EXPECT_LE(s->snapshot(kNow).size(), kRowSnapshotLimit);
}

TEST(SuspiciousState, RevocationAndReplayBudgetEndTheState) {
  auto s = Live(Kind::kSuspicious);
  ASSERT_TRUE(Observe(*s, Update("42")));
  // Revocation ends the state, empties the rows and gives a detail asking the user to grant
  // consent again.
  EXPECT_TRUE(Observe(*s, Revocation(Update("42", kNow - 1h))));
  auto snap = Snapshot(*s);
  EXPECT_EQ(Text(snap, "state"), "unavailable");
  EXPECT_EQ(Text(snap, "detail"),
            "Suspicious-user permission revoked; grant consent and reconnect");
  EXPECT_TRUE(Rows(snap).empty());

  s = Live(Kind::kSuspicious);
  // 1000 accepted updates for one user, each 1ms apart, use up the replay budget.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(Observe(*s, Update("42", kNow + std::chrono::milliseconds(i))));
  }
  // The next frame still returns true, but it ends the state and drops every row.
  EXPECT_TRUE(Observe(*s, Update("42", kNow + 1s)));
  snap = Snapshot(*s);
  EXPECT_EQ(Text(snap, "detail"),
            "Private replay budget reached; reconnect; earlier signals unavailable");
  EXPECT_TRUE(Rows(snap).empty());
}

TEST(SuspiciousState, RowsShowOnlyWhileLiveAndInTheWindow) {
  auto s = Live(Kind::kSuspicious);
  ASSERT_TRUE(Observe(*s, Update("42", kNow - 30s)));
  ASSERT_TRUE(Observe(*s, Update("43")));
  // At kNow + 14min45s, user 42's row (observed at kNow - 30s, 15min15s old) has left the window,
  // while user 43's row (14min45s old) remains.
  EXPECT_EQ(Rows(Snapshot(*s, kNow + 14min + 45s)).size(), 1u);
  s->common().active = false;
  const auto snap = Snapshot(*s);
  // An inactive state reports connecting and shows no rows.
  EXPECT_EQ(Text(snap, "state"), "connecting");
  EXPECT_TRUE(Rows(snap).empty());
}

}  // namespace
}  // namespace murlow::privatefeed
