/*
 * Checks the AutoMod view state, where hold notifications become rows, update notifications close
 * them, and snapshot renders the live rows as JSON. Each test builds a fresh state with Live,
 * feeds frames made by Hold and Update through Observe, and then checks either the accepted flag
 * or the shared fields behind common(): rows, seen, resolved, detail, active and terminal. The
 * tests cover the frame checks, the row and byte caps, the replay budget and revocation. They also
 * cover the begin/finish pair, which marks a row pending while a moderation request is out and
 * then applies that request's outcome.
 */
#include <gtest/gtest.h>

#include <functional>

#include "eventsub/frame.hpp"
#include "privatefeed/frames.hpp"
#include "privatefeed/state.hpp"

namespace murlow::privatefeed {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A valid hold event. Its automod block has a category and a level inside the ranges that
// ReasonText probes, so the row's reason comes out as "AutoMod: swearing".
json::object HoldEvent(std::string_view message_id, std::string_view text = "hello there") {
  return json::object{{"broadcaster_user_id", kBroadcaster},
                      {"user_id", "3003"},
                      {"user_login", "chatter_1"},
                      {"message_id", message_id},
                      {"message", json::object{{"text", text}}},
                      {"reason", "automod"},
                      {"automod", json::object{{"category", "swearing"}, {"level", 4}}}};
}

// A hold uses subscription type 0 of the AutoMod kind. The frame's own metadata message_id is a
// separate serial, and the row keeps it as eventID.
json::object Hold(std::string_view message_id, Time at = kNow) {
  return Notification(Kind::kAutoMod, 0, HoldEvent(message_id), at);
}

// An update uses type 1 and carries only the broadcaster, the message ID and the status.
// UpdatesCloseTheCaseForGood shows that DENIED and Expired close a row just as lower-case statuses
// do.
json::object Update(std::string_view message_id, std::string_view status, Time at = kNow) {
  return Notification(
      Kind::kAutoMod, 1,
      json::object{
          {"broadcaster_user_id", kBroadcaster}, {"message_id", message_id}, {"status", status}},
      at);
}

TEST(AutoModState, HoldBecomesARowInTheSnapshot) {
  auto s = Live(Kind::kAutoMod);
  auto f = Hold("msg_1", kNow - 2s);
  EXPECT_TRUE(Observe(*s, f));
  // The row stores the frame's metadata message_id as eventID, which is distinct from the held
  // message's own id "msg_1".
  const std::string frame_id(Meta(f)["message_id"].as_string());
  // at is whole milliseconds since the epoch, floored, so the expected text derives it the same
  // way from the hold time.
  const std::string at = std::to_string(
      std::chrono::floor<std::chrono::milliseconds>(kNow - 2s).time_since_epoch().count());
  // The snapshot is compared as exact text, so key order and the detail wording are both fixed; a
  // change to either breaks this test.
  EXPECT_EQ(s->snapshot(kNow),
            R"({"format":"tavvik-private-automod","account":"1001","channel":"somechannel",)"
            R"("broadcasterID":"2002","epoch":"epoch_0123456789abcdef","state":"live",)"
            R"("active":true,"detail":"Live private AutoMod (100 rows / 15 minutes); earlier )"
            R"(private events are unavailable","rows":[{"id":"msg_1","eventID":")" +
                frame_id +
                R"(","userID":"3003","login":"chatter_1","text":"hello there",)"
                R"("reason":"AutoMod: swearing","at":)" +
                at + R"(,"status":"held"}]})");
}

TEST(AutoModState, RefusesFramesThatFailAnyCheck) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> spoil;
  };
  // 501 single-byte characters, which is one code point over the 500 that
  // AcceptsTheEdgesOfEveryBound shows is still accepted.
  const std::string long_text(501, 'a');
  // Each case spoils one member of an otherwise valid hold. Two minutes back is refused as before
  // the floor, sixteen minutes back is outside the 15-minute age window, and six minutes ahead is
  // past the five minutes ahead that is still accepted.
  const Case cases[] = {
      {"unparsable time", [](auto& f) { Meta(f)["message_timestamp"] = "yesterday"; }},
      {"before the floor", [](auto& f) { Meta(f)["message_timestamp"] = Stamp(kNow - 2min); }},
      {"16 minutes old", [](auto& f) { Meta(f)["message_timestamp"] = Stamp(kNow - 16min); }},
      {"6 minutes ahead", [](auto& f) { Meta(f)["message_timestamp"] = Stamp(kNow + 6min); }},
      {"frame ID pattern", [](auto& f) { Meta(f)["message_id"] = "bad id"; }},
      {"frame ID too long", [](auto& f) { Meta(f)["message_id"] = std::string(129, 'a'); }},
      {"unknown subscription", [](auto& f) { Sub(f)["id"] = "sub_other"; }},
      {"type differs from the verified one",
       [](auto& f) { Sub(f)["type"] = "automod.message.update"; }},
      {"condition broadcaster",
       [](auto& f) { Sub(f)["condition"].as_object()["broadcaster_user_id"] = "9"; }},
      {"condition moderator",
       [](auto& f) { Sub(f)["condition"].as_object()["moderator_user_id"] = "9"; }},
      {"subscription version", [](auto& f) { Sub(f)["version"] = "1"; }},
      {"keepalive", [](auto& f) { Meta(f)["message_type"] = "session_keepalive"; }},
      {"metadata version", [](auto& f) { Meta(f)["subscription_version"] = "1"; }},
      {"metadata type", [](auto& f) { Meta(f)["subscription_type"] = "automod.message.update"; }},
      {"event broadcaster", [](auto& f) { Event(f)["broadcaster_user_id"] = "9"; }},
      {"event message ID", [](auto& f) { Event(f)["message_id"] = "a/b"; }},
      {"user ID with a leading zero", [](auto& f) { Event(f)["user_id"] = "0123"; }},
      {"user ID not digits", [](auto& f) { Event(f)["user_id"] = "12a"; }},
      {"upper-case login", [](auto& f) { Event(f)["user_login"] = "Chatter"; }},
      {"empty text",
       [](auto& f) {
         // Empty text is refused rather than stored as a blank row.
         Event(f)["message"] = json::object{{"text", ""}};
       }},
      {"501 code points",
       [&](auto& f) {
         Event(f)["message"] = json::object{{"text", long_text}};
       }},
      {"invalid UTF-8",
       [](auto& f) {
         // The byte 0xff never occurs in UTF-8, so this text is invalid whatever surrounds it.
         Event(f)["message"] = json::object{{"text", "a\xff"}};
       }},
      {"level of the wrong type",
       [](auto& f) {
         // level must be a JSON number, and the string "4" refuses the whole frame. ReasonText
         // shows that a number out of range only replaces the reason text.
         Event(f)["automod"] = json::object{{"category", "x"}, {"level", "4"}};
       }},
      {"event not an object", [](auto& f) { f["payload"].as_object()["event"] = 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a fresh state, because each one reuses msg_1 and an earlier accepted hold
    // would otherwise already occupy it.
    auto s = Live(Kind::kAutoMod);
    auto f = Hold("msg_1");
    c.spoil(f);
    EXPECT_FALSE(Observe(*s, f));
    // A refusal must leave no row behind, not just return false.
    EXPECT_TRUE(s->common().rows.empty());
  }
}

TEST(AutoModState, AcceptsTheEdgesOfEveryBound) {
  auto s = Live(Kind::kAutoMod);
  // With the floor an hour back, the 15-minute age limit is the only lower bound on the next
  // frame's time.
  s->common().floor = kNow - 1h;
  // 15 minutes less 1 ms is the oldest accepted age. Together with the 500-code-point text, both
  // upper edges pass in the same frame.
  auto f = Hold("msg_1", kNow - 15min + 1ms);
  Event(f)["message"] = json::object{{"text", std::string(500, 'a')}};
  EXPECT_TRUE(Observe(*s, f));
  // Exactly five minutes ahead is still accepted.
  EXPECT_TRUE(Observe(*s, Hold("msg_2", kNow + 5min)));
  // The floor itself is inside the window.
  s->common().floor = kNow - 1min;
  EXPECT_TRUE(Observe(*s, Hold("msg_3", kNow - 1min)));
  EXPECT_EQ(s->common().rows.size(), 3u);
}

TEST(AutoModState, RefusesEverythingUntilLiveAndFramesOverTheLimit) {
  auto s = Live(Kind::kAutoMod);
  // With active cleared, even a fully valid hold is refused.
  s->common().active = false;
  EXPECT_FALSE(Observe(*s, Hold("msg_1")));
  s->common().active = true;
  auto big = Hold("msg_1");
  // The padding member alone pushes the serialized frame past kFrameLimit bytes.
  big["padding"] = std::string(kFrameLimit, ' ');
  EXPECT_FALSE(Observe(*s, big));
  // Raw text goes straight to observe. An unterminated JSON value, and nesting one level deeper
  // than eventsub::kFrameDepth, are both refused.
  EXPECT_FALSE(s->observe("{", kNow));
  EXPECT_FALSE(s->observe(std::string(eventsub::kFrameDepth + 1, '['), kNow));
  // After all those refusals msg_1 is still accepted, so a refused frame does not mark its message
  // as seen.
  EXPECT_TRUE(Observe(*s, Hold("msg_1")));
}

TEST(AutoModState, ReasonText) {
  struct Case {
    json::value reason;
    json::value automod;
    std::string want;
  };
  // The reason is "AutoMod: " plus the category only when the category has 1 to 100 characters and
  // the level is 0 to 10. Any other automod block, or none, gives the generic text. blocked_term
  // with no automod block has its own fixed text.
  const Case cases[] = {
      {"automod", json::object{{"category", std::string(100, 'c')}, {"level", 10}},
       "AutoMod: " + std::string(100, 'c')},
      {"automod", json::object{{"category", "x"}, {"level", 0}}, "AutoMod: x"},
      {"automod", json::object{{"category", std::string(101, 'c')}, {"level", 1}},
       "Provider reason unavailable"},
      {"automod", json::object{{"category", "x"}, {"level", 11}}, "Provider reason unavailable"},
      {"automod", json::object{{"category", "x"}, {"level", -1}}, "Provider reason unavailable"},
      {"automod", json::object{{"category", ""}, {"level", 1}}, "Provider reason unavailable"},
      {"automod", nullptr, "Provider reason unavailable"},
      {"blocked_term", nullptr, "Public blocked term"},
      {"other", nullptr, "Provider reason unavailable"},
      {nullptr, nullptr, "Provider reason unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = Live(Kind::kAutoMod);
    auto f = Hold("msg_1");
    Event(f)["reason"] = c.reason;
    Event(f)["automod"] = c.automod;
    // ASSERT because an odd or missing reason never costs the row; only the reason text changes.
    ASSERT_TRUE(Observe(*s, f));
    EXPECT_EQ(s->common().rows.at("msg_1").reason, c.want);
  }
}

TEST(AutoModState, UpdatesCloseTheCaseForGood) {
  auto s = Live(Kind::kAutoMod);
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(Observe(*s, Hold(id)));
  // Approved, DENIED and Expired each close and remove their row, whatever the letter case.
  // "allowed" is not a closing status and is refused, leaving d held.
  EXPECT_TRUE(Observe(*s, Update("a", "approved")));
  EXPECT_TRUE(Observe(*s, Update("b", "DENIED")));
  EXPECT_TRUE(Observe(*s, Update("c", "Expired")));
  EXPECT_FALSE(Observe(*s, Update("d", "allowed")));
  EXPECT_EQ(s->common().rows.size(), 1u);
  EXPECT_TRUE(s->common().rows.contains("d"));
  // A closed case never comes back; an open one is not held twice.
  EXPECT_FALSE(Observe(*s, Hold("a")));
  EXPECT_FALSE(Observe(*s, Hold("d")));
  // An update for a message never seen still closes it.
  EXPECT_TRUE(Observe(*s, Update("e", "denied")));
  // Once e is closed, a later hold for it is refused like any other closed case.
  EXPECT_FALSE(Observe(*s, Hold("e")));
}

TEST(AutoModState, DuplicateFrameChangesNothing) {
  auto s = Live(Kind::kAutoMod);
  auto f = Hold("msg_1");
  ASSERT_TRUE(Observe(*s, f));
  // Clearing rows leaves the state's replay memory intact, so the refusal of the identical frame
  // comes from that memory, not from an existing row.
  s->common().rows.clear();
  EXPECT_FALSE(Observe(*s, f));
  EXPECT_TRUE(s->common().rows.empty());
}

TEST(AutoModState, ReplayBudgetEndsTheState) {
  // Runs once filling the budget through the resolved set and once through seen alone.
  for (const bool by_resolved : {false, true}) {
    SCOPED_TRACE(by_resolved ? "resolved" : "seen");
    auto s = Live(Kind::kAutoMod);
    // 1000 distinct IDs bring the replay memory to the budget without ending the state; the next
    // frame is the one that ends it.
    for (int i = 0; i < 1000; ++i) {
      const std::string id = "m" + std::to_string(i);
      // Approved updates fill both sets; others only `seen`.
      ASSERT_EQ(Observe(*s, Update(id, by_resolved ? "approved" : "unknown")), by_resolved);
    }
    if (!by_resolved) s->common().rows.clear();
    // Observe still reports true for the frame that goes past the budget, but the state is then
    // inactive and terminal.
    EXPECT_TRUE(Observe(*s, Hold("last")));
    EXPECT_FALSE(s->common().active);
    EXPECT_TRUE(s->common().terminal);
    // The snapshot turns unavailable, drops every row and carries the reconnect text.
    const auto snap = Snapshot(*s);
    EXPECT_EQ(Text(snap, "state"), "unavailable");
    EXPECT_EQ(Text(snap, "detail"),
              "Private replay budget reached; reconnect. Earlier held messages are unavailable");
    EXPECT_TRUE(Rows(snap).empty());
    // A terminal state is permanent, so even a valid hold is refused.
    EXPECT_FALSE(Observe(*s, Hold("after")));
  }
}

TEST(AutoModState, HundredFirstRowIsRefusedAndTheTextStays) {
  auto s = Live(Kind::kAutoMod);
  // 100 rows fill the row cap exactly.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Observe(*s, Hold("m" + std::to_string(i))));
  // The 101st hold is accepted as a frame but adds no row; it only sets the full-queue detail.
  EXPECT_TRUE(Observe(*s, Hold("extra")));
  EXPECT_EQ(s->common().rows.size(), 100u);
  EXPECT_FALSE(s->common().rows.contains("extra"));
  const std::string full =
      "Private queue is full (100 rows); additional held messages are unavailable";
  EXPECT_EQ(s->common().detail, full);
  // Room again, and still the same text.
  ASSERT_TRUE(Observe(*s, Update("m0", "approved")));
  // later takes the slot m0 freed, keeping the count at 100. detail does not go back to the live
  // text once it has been set.
  EXPECT_TRUE(Observe(*s, Hold("later")));
  EXPECT_EQ(s->common().rows.size(), 100u);
  EXPECT_EQ(Text(Snapshot(*s), "detail"), full);
}

TEST(AutoModState, ByteCapacityKeepsTheSnapshotSmall) {
  auto s = Live(Kind::kAutoMod);
  // "<" is written as six bytes, so 100 such rows would pass the cap.
  const std::string text(500, '<');
  // added tracks the row count after each accepted hold. The loop stops at the first hold that is
  // accepted but adds no row, which is the byte cap taking effect.
  std::size_t added = 0;
  for (int i = 0; i < 100; ++i) {
    auto f = Hold("m" + std::to_string(i));
    Event(f)["message"] = json::object{{"text", text}};
    ASSERT_TRUE(Observe(*s, f));
    if (s->common().rows.size() == added) break;
    added = s->common().rows.size();
  }
  // Each row escapes its text to about 500 × 6 = 3000 bytes, so the byte cap stops the rows
  // somewhere between 71 and 99, before the 100-row cap.
  EXPECT_LT(added, 100u);
  EXPECT_GT(added, 70u);
  EXPECT_EQ(s->common().detail,
            "Private queue byte capacity reached; additional held messages are unavailable");
  // The rendered snapshot stays within kRowSnapshotLimit bytes.
  EXPECT_LE(s->snapshot(kNow).size(), kRowSnapshotLimit);
}

TEST(AutoModState, RevocationOfAKnownSubscriptionEndsTheState) {
  auto s = Live(Kind::kAutoMod);
  ASSERT_TRUE(Observe(*s, Hold("msg_1")));
  // Revocation keeps the hold's subscription, so only the changed subscription ID makes this one
  // unknown.
  auto unknown = Revocation(Hold("x"));
  Sub(unknown)["id"] = "sub_other";
  // A revocation for an unknown subscription is refused, and the state keeps running.
  EXPECT_FALSE(Observe(*s, unknown));
  // No other check applies: even a stale revocation counts.
  EXPECT_TRUE(Observe(*s, Revocation(Hold("x", kNow - 1h))));
  // A known revocation ends the state for good, drops every row and sets the consent text.
  EXPECT_TRUE(s->common().terminal);
  EXPECT_TRUE(s->common().rows.empty());
  EXPECT_EQ(s->common().detail, "AutoMod permission revoked; grant consent and reconnect");
}

TEST(AutoModState, RowsAgeOutAndSortByTimeThenID) {
  auto s = Live(Kind::kAutoMod);
  ASSERT_TRUE(Observe(*s, Hold("b", kNow)));
  ASSERT_TRUE(Observe(*s, Hold("c", kNow - 30s)));
  ASSERT_TRUE(Observe(*s, Hold("a", kNow)));
  ASSERT_TRUE(Observe(*s, Hold("z", kNow - 59s)));
  std::vector<std::string> ids;
  // At 14 min 30 s after kNow, c is exactly 15 minutes old and is kept, while z is 15 min 29 s old
  // and has aged out.
  const auto snap = Snapshot(*s, kNow + 14min + 30s);
  for (const auto& r : Rows(snap)) {
    ids.emplace_back(r.at("id").as_string());
  }
  // c is the earliest; a and b share a time, so they sort by ID.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(AutoModState, BeginRefusesAnythingButTheHeldRowAsSeen) {
  struct Case {
    const char* name;
    std::function<void(autoModState&)> prepare;
    std::string epoch, id, event, user;
    const char* want;  // null: accepted
  };
  // begin gives the changed text for any mismatch of epoch, message, frame or sender, and for an
  // ended state. It gives the busy text when the row already has a request in flight or an
  // uncertain outcome.
  const char* changed = "held message changed or is unavailable; reconnect/review before deciding";
  const char* busy = "a decision is pending or uncertain; wait for provider resolution";
  auto none = [](autoModState&) {};
  const std::string e(kEpoch);
  // Each case differs from the held row in one field. An empty event means the hold frame's own ID
  // is used.
  const Case cases[] = {
      {"held row", none, e, "msg_1", "", "3003", nullptr},
      {"old epoch", none, "epoch_other_0123456", "msg_1", "", "3003", changed},
      {"another row", none, e, "msg_2", "", "3003", changed},
      {"another frame", none, e, "msg_1", "frame_x", "3003", changed},
      {"another sender", none, e, "msg_1", "", "3004", changed},
      {"state ended", [](autoModState& s) { s.invalidate("gone"); }, e, "msg_1", "", "3003",
       changed},
      {"pending", [](autoModState& s) { s.rows.at("msg_1").status = "pending"; }, e, "msg_1", "",
       "3003", busy},
      {"uncertain", [](autoModState& s) { s.rows.at("msg_1").status = "uncertain"; }, e, "msg_1",
       "", "3003", busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Live(Kind::kAutoMod);
    auto f = Hold("msg_1");
    ASSERT_TRUE(Observe(*s, f));
    const std::string event =
        c.event.empty() ? std::string(Meta(f)["message_id"].as_string()) : c.event;
    // prepare edits the state after the hold is stored, so pending and uncertain rows are reached
    // without sending a real request.
    c.prepare(s->common());
    // On success begin returns the row set to pending and records the request ID on it. On failure
    // the error's Text is one of the two texts above.
    auto row = s->common().begin(c.epoch, c.id, event, c.user, "request_0123456789", kNow);
    if (c.want == nullptr) {
      ASSERT_TRUE(row);
      EXPECT_EQ(row->status, "pending");
      EXPECT_EQ(s->common().rows.at("msg_1").request, "request_0123456789");
      EXPECT_EQ(Text(Rows(Snapshot(*s))[0], "status"), "pending");
    } else {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error().Text(), c.want);
    }
  }
}

TEST(AutoModState, FinishAppliesTheOutcomeOfItsOwnRequest) {
  auto s = Live(Kind::kAutoMod);
  auto f = Hold("msg_1");
  ASSERT_TRUE(Observe(*s, f));
  const std::string event(Meta(f)["message_id"].as_string());
  auto& state = s->common();
  auto begin = [&](std::string_view request) {
    return state.begin(kEpoch, "msg_1", event, "3003", request, kNow);
  };

  ASSERT_TRUE(begin("first_request_000"));
  // finish ignores an outcome whose request ID differs from the one begin stored, so a stale
  // response cannot move the row.
  state.finish("msg_1", "other_request_000", Outcome::kConfirmed);
  EXPECT_EQ(state.rows.at("msg_1").status, "pending");
  // Rejected puts the row back to held and clears its request, so a new begin is allowed.
  state.finish("msg_1", "first_request_000", Outcome::kRejected);
  EXPECT_EQ(state.rows.at("msg_1").status, "held");
  EXPECT_EQ(state.rows.at("msg_1").request, "");

  ASSERT_TRUE(begin("second_request_00"));
  // Uncertain keeps the row but blocks any further begin until an update from the provider settles
  // it.
  state.finish("msg_1", "second_request_00", Outcome::kUncertain);
  EXPECT_EQ(state.rows.at("msg_1").status, "uncertain");
  EXPECT_FALSE(begin("third_request_000"));
  // Twitch's update closes an uncertain case.
  EXPECT_TRUE(Observe(*s, Update("msg_1", "approved")));
  // The update removes the row even though its outcome was uncertain.
  EXPECT_TRUE(state.rows.empty());

  ASSERT_TRUE(Observe(*s, Hold("msg_2")));
  const std::string event2 = state.rows.at("msg_2").eventID;
  ASSERT_TRUE(state.begin(kEpoch, "msg_2", event2, "3003", "fourth_request_00", kNow));
  // Confirmed removes the row and records its ID as resolved, so a replayed hold of msg_2 is
  // refused.
  state.finish("msg_2", "fourth_request_00", Outcome::kConfirmed);
  EXPECT_TRUE(state.rows.empty());
  EXPECT_TRUE(state.resolved.contains("msg_2"));
  EXPECT_FALSE(Observe(*s, Hold("msg_2")));
}

TEST(AutoModState, BeginDropsRowsThatAgedOut) {
  auto s = Live(Kind::kAutoMod);
  ASSERT_TRUE(Observe(*s, Hold("msg_1")));
  const std::string event = s->common().rows.at("msg_1").eventID;
  // 15 min 1 ms after the hold, the row is past the age window, so begin refuses and removes the
  // row instead of marking it pending.
  EXPECT_FALSE(
      s->common().begin(kEpoch, "msg_1", event, "3003", "request_0123456789", kNow + 15min + 1ms));
  EXPECT_TRUE(s->common().rows.empty());
}

}  // namespace
}  // namespace murlow::privatefeed
