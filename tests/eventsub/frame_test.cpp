/*
 * Tests DecodeFrame, which parses one EventSub frame no longer than a given byte limit into flat
 * fields (metadata, subscription type, version and ID, condition, session ID, keepalive, reconnect
 * URL) and keeps the event as JSON. A wrong type in any field it reads, text after the object, or
 * a root that is not an object makes the whole frame fail, and so do very deep nesting and text
 * over the limit.
 */
#include "eventsub/frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_eventsub.hpp"

namespace murlow::eventsub {
namespace {

namespace frames = testing::eventsub_frames;

TEST(FrameTest, DecodesTheSharedFieldsAndKeepsTheEvent) {
  // The Notification helper's defaults supply subscription ID "sub-1", version "1" and whisper_id
  // "w-1"; only the message ID and recipient are set here.
  auto f = DecodeFrame(frames::Notification({.message_id = "abc", .to_user_id = "77"}), 65536);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->message_id, "abc");
  EXPECT_EQ(f->message_type, "notification");
  EXPECT_EQ(f->subscription_type, "user.whisper.message");
  EXPECT_EQ(f->subscription_version, "1");
  EXPECT_EQ(f->subscription_id, "sub-1");
  EXPECT_EQ(f->type, "user.whisper.message");
  EXPECT_EQ(f->condition.user_id, "77");
  ASSERT_TRUE(f->event.is_object());
  EXPECT_EQ(f->event.as_object().at("whisper_id").as_string(), "w-1");

  auto welcome = DecodeFrame(frames::Welcome("s1", 10), 65536);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->session_id, "s1");
  EXPECT_EQ(welcome->keepalive_timeout_seconds, 10);
  EXPECT_TRUE(welcome->reconnect_url.empty());
  // Frames without an event leave it null instead of an empty object.
  EXPECT_TRUE(welcome->event.is_null());

  // Twitch sends the keepalive as null in a reconnect frame.
  auto reconnect = DecodeFrame(frames::Reconnect("s1", "wss://x.test/ws?r=1"), 65536);
  ASSERT_TRUE(reconnect);
  // The keepalive is optional, so a null decodes as an empty value rather than zero.
  EXPECT_FALSE(reconnect->keepalive_timeout_seconds);
  EXPECT_EQ(reconnect->reconnect_url, "wss://x.test/ws?r=1");
}

TEST(FrameTest, RefusesWhatDoesNotDecode) {
  // 100000 levels of nested arrays are refused even under a 1 MiB limit, so nesting is bounded
  // apart from size.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string big = R"({"metadata":{"message_id":")" + std::string(70000, 'a') + R"("}})";
  const char* cases[] = {
      "",
      "[]",
      "null",
      R"({"metadata":[]})",
      R"({"metadata":{"message_type":5}})",
      R"({"payload":{"session":{"keepalive_timeout_seconds":"10"}}})",
      R"({"payload":{"session":{"keepalive_timeout_seconds":10.5}}})",
      R"({"payload":{"subscription":{"condition":{"user_id":1}}}})",
      R"({"payload":{"subscription":"x"}})",
      R"({"metadata":{}} trailing)",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeFrame(c, 65536)) << c;
  EXPECT_FALSE(DecodeFrame(deep, 1 << 20));
  EXPECT_FALSE(DecodeFrame(big, 65536));
  // The same 70000-byte frame fails at 65536 and passes at 131072, so the limit applies to the
  // frame's whole length.
  EXPECT_TRUE(DecodeFrame(big, 131072));
}

}  // namespace
}  // namespace murlow::eventsub
