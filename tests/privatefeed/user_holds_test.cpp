/*
 * Tests the kind that tracks the account's own held chat messages. A hold (subscription 0) adds a
 * row with status held. An update (subscription 1) sets the outcome and may replace the text, and
 * an update for an unseen message adds its own row. Frames about other senders, channels or
 * condition users, or that break a check, are refused. Revocation, the row and byte caps, the
 * replay budget and the time window decide what a snapshot lists.
 */
#include <gtest/gtest.h>

#include <functional>

#include "privatefeed/frames.hpp"
#include "privatefeed/state.hpp"

namespace murlow::privatefeed {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The sender is always kAccount in kBroadcaster's channel. message_id is at the top level of the
// event, unlike the suspicious kind, where it is inside message.
json::object OwnEvent(std::string_view message_id, std::string_view text) {
  return json::object{{"broadcaster_user_id", kBroadcaster},
                      {"user_id", kAccount},
                      {"message_id", message_id},
                      {"message", json::object{{"text", text}}}};
}

json::object Hold(std::string_view id, std::string_view text = "my words", Time at = kNow) {
  return Notification(Kind::kUserHolds, 0, OwnEvent(id, text), at);
}

// Empty text by default, so without a text argument the update keeps the hold's text.
json::object Update(std::string_view id, std::string_view status, std::string_view text = "",
                    Time at = kNow) {
  auto e = OwnEvent(id, text);
  e["status"] = status;
  return Notification(Kind::kUserHolds, 1, std::move(e), at);
}

// The rows as "id:status:text".
std::vector<std::string> RowsOf(State& s, Time now = kNow) {
  std::vector<std::string> out;
  const auto snap = Snapshot(s, now);
  for (const auto& r : Rows(snap)) {
    // Keeps each row short enough to compare a whole snapshot in one vector.
    out.push_back(Text(r, "id") + ":" + Text(r, "status") + ":" + Text(r, "text"));
  }
  return out;
}

TEST(UserHoldState, HeldMessagesAndTheirOutcome) {
  auto s = Live(Kind::kUserHolds);
  auto held = Hold("m1", "first", kNow - 2s);
  ASSERT_TRUE(Observe(*s, held));
  const auto snap = Snapshot(*s);
  EXPECT_EQ(Text(snap, "format"), "tavvik-private-user-holds");
  const auto at = std::chrono::floor<std::chrono::milliseconds>(kNow - 2s).time_since_epoch();
  // Exact row layout in key order: id, eventID (the frame's metadata message_id), text, status, at
  // (the timestamp floored to milliseconds).
  EXPECT_EQ(json::serialize(Rows(snap)[0]),
            R"({"id":"m1","eventID":")" + std::string(Meta(held)["message_id"].as_string()) +
                R"(","text":"first","status":"held","at":)" + std::to_string(at.count()) + "}");

  // An update without text keeps the held text; one with text replaces it.
  ASSERT_TRUE(Observe(*s, Hold("m2", "second", kNow - 1s)));
  EXPECT_TRUE(Observe(*s, Update("m1", "approved", "", kNow - 1s)));
  EXPECT_TRUE(Observe(*s, Update("m2", "denied", "edited")));
  // A missed hold: the update alone makes the row, and the late hold is ignored.
  EXPECT_TRUE(Observe(*s, Update("m3", "invalid", "", kNow + 1s)));
  EXPECT_FALSE(Observe(*s, Hold("m3", "late", kNow + 2s)));
  // m3 keeps empty text because it came only from an update without text.
  EXPECT_EQ(RowsOf(*s),
            (std::vector<std::string>{"m1:approved:first", "m2:denied:edited", "m3:invalid:"}));
}

TEST(UserHoldState, RefusesFramesNotAboutTheUsersOwnMessages) {
  struct Case {
    const char* name;
    std::function<json::object()> frame;
  };
  // Each frame is refused and adds no row. Note that "held" is refused as an update status,
  // although it is the status a hold row shows.
  const Case cases[] = {
      {"hold without text", [] { return Hold("m1", ""); }},
      {"another sender",
       [] {
         auto f = Hold("m1");
         Event(f)["user_id"] = "1002";
         return f;
       }},
      {"another channel",
       [] {
         auto f = Hold("m1");
         Event(f)["broadcaster_user_id"] = "9";
         return f;
       }},
      {"condition user",
       [] {
         auto f = Hold("m1");
         Sub(f)["condition"].as_object()["user_id"] = "1002";
         return f;
       }},
      {"message ID", [] { return Hold("m 1"); }},
      {"501 code points", [] { return Hold("m1", std::string(501, 'x')); }},
      {"status in another case", [] { return Update("m1", "APPROVED"); }},
      {"unknown status", [] { return Update("m1", "held"); }},
      {"metadata version",
       [] {
         auto f = Hold("m1");
         Meta(f)["subscription_version"] = "2";
         return f;
       }},
      {"6 minutes ahead", [] { return Hold("m1", "x", kNow + 6min); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Live(Kind::kUserHolds);
    EXPECT_FALSE(Observe(*s, c.frame()));
    EXPECT_TRUE(RowsOf(*s).empty());
  }
}

TEST(UserHoldState, RevocationMustPassTheFrameChecks) {
  auto s = Live(Kind::kUserHolds);
  ASSERT_TRUE(Observe(*s, Hold("m1")));
  // A revocation goes through the same checks as other frames, so a 16-minute-old one and one for
  // another condition user are both refused, and the held row survives.
  EXPECT_FALSE(Observe(*s, Revocation(Hold("x", "x", kNow - 16min))));
  auto other = Revocation(Hold("x"));
  Sub(other)["condition"].as_object()["user_id"] = "1002";
  EXPECT_FALSE(Observe(*s, other));
  EXPECT_EQ(RowsOf(*s).size(), 1u);
  // Only a revocation that passes the checks empties the rows and marks the state unavailable.
  EXPECT_TRUE(Observe(*s, Revocation(Hold("x"))));
  const auto snap = Snapshot(*s);
  EXPECT_EQ(Text(snap, "state"), "unavailable");
  EXPECT_EQ(Text(snap, "detail"),
            "Own-message feedback consent revoked; reconnect after granting consent");
  EXPECT_TRUE(Rows(snap).empty());
}

TEST(UserHoldState, BoundsOfRowsBytesAndReplay) {
  auto s = Live(Kind::kUserHolds);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Observe(*s, Hold("m" + std::to_string(i))));
  // The 101st hold still returns true, but only the detail shows that it was not listed.
  EXPECT_TRUE(Observe(*s, Hold("extra")));
  EXPECT_EQ(s->common().detail,
            "Private feedback full (100 rows); additional messages unavailable");
  // A listed message still takes its update.
  EXPECT_TRUE(Observe(*s, Update("m5", "approved")));
  EXPECT_EQ(RowsOf(*s).size(), 100u);

  s = Live(Kind::kUserHolds);
  const std::string text(500, '>');
  int i = 0;
  for (; i < 100; ++i) {
    // Holds with 500-character texts are added until the byte limit changes the detail. The hold
    // that went over is not listed, so i rows remain.
    ASSERT_TRUE(Observe(*s, Hold("m" + std::to_string(i), text)));
    if (s->common().detail != Info(Kind::kUserHolds).live) break;
  }
  ASSERT_LT(i, 100);
  EXPECT_EQ(s->common().detail,
            "Private feedback byte limit reached; additional messages unavailable");
  EXPECT_EQ(RowsOf(*s).size(), static_cast<std::size_t>(i));

  // The replay budget counts frames of either kind. An update for an unknown ID also makes a row,
  // so both passes reach the row cap along the way.
  for (const bool updates : {false, true}) {
    SCOPED_TRACE(updates ? "resolved" : "seen");
    s = Live(Kind::kUserHolds);
    for (int k = 0; k < 1000; ++k) {
      const std::string id = "m" + std::to_string(k);
      ASSERT_TRUE(Observe(*s, updates ? Update(id, "denied") : Hold(id)));
      // The detail is reset after every frame so the final check sees only what the 1001st frame
      // set.
      s->common().detail = Info(Kind::kUserHolds).live;
    }
    EXPECT_TRUE(Observe(*s, Hold("last")));
    EXPECT_EQ(Text(Snapshot(*s), "detail"),
              "Private replay budget reached; reconnect. Earlier feedback is unavailable");
  }
}

TEST(UserHoldState, RowsShowOnlyWhileLiveAndInTheWindow) {
  auto s = Live(Kind::kUserHolds);
  // "b" is observed before "a" at the same instant, yet the listing below puts "a" first.
  ASSERT_TRUE(Observe(*s, Hold("b", "x", kNow)));
  ASSERT_TRUE(Observe(*s, Hold("a", "x", kNow)));
  ASSERT_TRUE(Observe(*s, Hold("c", "x", kNow - 50s)));
  // At kNow + 14min11s, "c" (observed at kNow - 50s) has left the window, while "a" and "b"
  // remain.
  EXPECT_EQ(RowsOf(*s, kNow + 14min + 11s), (std::vector<std::string>{"a:held:x", "b:held:x"}));
  s->common().active = false;
  EXPECT_TRUE(RowsOf(*s).empty());
}

}  // namespace
}  // namespace murlow::privatefeed
