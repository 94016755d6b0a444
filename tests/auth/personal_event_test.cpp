// The frames personal chat and whisper views receive.
#include "auth/personal_event.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace murlow::auth {
namespace {

// Checks the exact JSON text of frames sent to personal chat and whisper views. A status frame
// drops its state or detail member when that text is empty, and escapes quotes. A message frame
// wraps exactly what the parsed line writes through the shared JSON writer.
TEST(PersonalEvent, StatusLeavesOutEmptyParts) {
  EXPECT_EQ(StatusEvent("connected", "Personal chat state connected"),
            R"({"type":"status","state":"connected","detail":"Personal chat state connected"})");
  EXPECT_EQ(StatusEvent("", "say \"hi\""), R"({"type":"status","detail":"say \"hi\""})");
  EXPECT_EQ(StatusEvent("", ""), R"({"type":"status"})");
}

TEST(PersonalEvent, MessageCarriesTheLineAsPublicChatDoes) {
  auto line = irc::Parse("@id=abc;tmi-sent-ts=1700000000000 :a!a@a.tmi.twitch.tv WHISPER b :hey");
  ASSERT_TRUE(line);
  core::JsonWriter json;
  line->WriteJson(json);
  EXPECT_EQ(MessageEvent(*line),
            R"({"type":"message","message":)" + std::string(json.View()) + "}");
}

}  // namespace
}  // namespace murlow::auth
