// The slash command grammar: every command of the table, its values and its refusals.
#include "auth/command_grammar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace murlow::auth {
namespace {

// One line's expected parse. Aggregate initialisation fills members in order, so omitted trailing
// members keep these defaults: empty strings, and -1 for a command without a duration.
struct Parsed {
  std::string line;
  std::string name;
  std::string scope;
  std::string target = "";
  std::string reason = "";
  std::string text = "";
  std::int64_t duration = -1;
};

TEST(ParseCommand, ReadsEveryCommandOfTheTable) {
  const std::string ban = "moderator:manage:banned_users";
  const std::string settings = "moderator:manage:chat_settings";
  const std::string suspicious = "moderator:manage:suspicious_users";
  const std::string announce = "moderator:manage:announcements";
  const std::string broadcast = "channel:manage:broadcast";
  // Command names are lower-cased, a leading "@" is dropped and logins are lower-cased, and
  // /untimeout reads as /unban. Reasons have runs of spaces collapsed ("spam   bots" becomes "spam
  // bots"), while text keeps them. Defaults are /timeout 600, /slow 30, /followers 0 and
  // /commercial 30. A leading "+" on a duration is allowed, and colors are lower-cased while
  // message IDs keep their case.
  const Parsed cases[] = {
      {"/w @Friend  hello   there", "/w", "user:manage:whispers", "friend", "", "hello   there"},
      {"/me waves  twice", "/me", "chat:edit", "", "", "waves  twice"},
      {"/BAN @SomeUser spam   bots", "/ban", ban, "someuser", "spam bots"},
      {"/ban user", "/ban", ban, "user"},
      {"/timeout user", "/timeout", ban, "user", "", "", 600},
      {"/timeout user 60 too fast", "/timeout", ban, "user", "too fast", "", 60},
      {"/timeout user +1209600", "/timeout", ban, "user", "", "", 1209600},
      {"/unban user", "/unban", ban, "user"},
      {"/untimeout @User", "/unban", ban, "user"},
      {"/banid 123 evasion", "/banid", ban, "123", "evasion"},
      {"/warn user be  nice", "/warn", "moderator:manage:warnings", "user", "be nice"},
      {"/mod user", "/mod", "channel:manage:moderators", "user"},
      {"/unmod user", "/unmod", "channel:manage:moderators", "user"},
      {"/vip user", "/vip", "channel:manage:vips", "user"},
      {"/unvip user", "/unvip", "channel:manage:vips", "user"},
      {"/raid other_channel", "/raid", "channel:manage:raids", "other_channel"},
      {"/unraid", "/unraid", "channel:manage:raids"},
      {"/block user", "/block", "user:manage:blocked_users", "user"},
      {"/unblock user", "/unblock", "user:manage:blocked_users", "user"},
      {"/shoutout user", "/shoutout", "moderator:manage:shoutouts", "user"},
      {"/clear", "/clear", "moderator:manage:chat_messages"},
      {"/delete abc-123_X", "/delete", "moderator:manage:chat_messages", "abc-123_X"},
      {"/color #A1B2C3", "/color", "user:manage:chat_color", "", "", "#a1b2c3"},
      {"/color Blue", "/color", "user:manage:chat_color", "", "", "blue"},
      {"/color yellow_green", "/color", "user:manage:chat_color", "", "", "yellow_green"},
      {"/slow", "/slow", settings, "", "", "", 30},
      {"/slow 120", "/slow", settings, "", "", "", 120},
      {"/slowoff", "/slowoff", settings},
      {"/followers", "/followers", settings, "", "", "", 0},
      {"/followers 0", "/followers", settings, "", "", "", 0},
      {"/followers 129600", "/followers", settings, "", "", "", 129600},
      {"/followersoff", "/followersoff", settings},
      {"/emoteonly", "/emoteonly", settings},
      {"/emoteonlyoff", "/emoteonlyoff", settings},
      {"/subscribers", "/subscribers", settings},
      {"/subscribersoff", "/subscribersoff", settings},
      {"/uniquechat", "/uniquechat", settings},
      {"/uniquechatoff", "/uniquechatoff", settings},
      {"/r9kbeta", "/r9kbeta", settings},
      {"/r9kbetaoff", "/r9kbetaoff", settings},
      {"/shield", "/shield", "moderator:manage:shield_mode"},
      {"/shieldoff", "/shieldoff", "moderator:manage:shield_mode"},
      {"/monitor user", "/monitor", suspicious, "user"},
      {"/unmonitor user", "/unmonitor", suspicious, "user"},
      {"/restrict user", "/restrict", suspicious, "user"},
      {"/unrestrict user", "/unrestrict", suspicious, "user"},
      {"/announce hello  all", "/announce", announce, "", "", "hello  all"},
      {"/announceblue hi", "/announceblue", announce, "", "", "hi"},
      {"/announcegreen hi", "/announcegreen", announce, "", "", "hi"},
      {"/announceorange hi", "/announceorange", announce, "", "", "hi"},
      {"/announcepurple hi", "/announcepurple", announce, "", "", "hi"},
      {"/settitle A new  title", "/settitle", broadcast, "", "", "A new  title"},
      {"/setgame Just Chatting", "/setgame", broadcast, "", "", "Just Chatting"},
      {"/marker", "/marker", broadcast},
      {"/marker big play", "/marker", broadcast, "", "", "big play"},
      {"/clip", "/clip", "clips:edit"},
      {"/commercial", "/commercial", "channel:edit:commercial", "", "", "", 30},
      {"/commercial 180", "/commercial", "channel:edit:commercial", "", "", "", 180},
      // Unicode white space separates words too.
      {"/ban\u00a0user\u2003reason", "/ban", ban, "user", "reason"},
  };
  for (const Parsed& want : cases) {
    SCOPED_TRACE(want.line);
    auto got = parseCommand(want.line);
    // ASSERT_TRUE ends the whole test at the first line that fails to parse, printing the parser's
    // refusal; later cases are not run.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->name, want.name);
    EXPECT_EQ(got->scope, want.scope);
    EXPECT_EQ(got->target, want.target);
    EXPECT_EQ(got->reason, want.reason);
    EXPECT_EQ(got->text, want.text);
    // Commands without a duration must report -1.
    EXPECT_EQ(got->duration, want.duration);
  }
}

// Each refused line must produce exactly the sentence shown to the user.
TEST(ParseCommand, RefusesWithTheSentenceTheUserSees) {
  const std::string unsupported = "unsupported slash command; open Help for supported commands";
  const std::string timeoutUsage = "use /timeout username [1–1209600 seconds] [reason]";
  const std::string range = "command duration is outside the allowed range";
  const std::string title = "use a bounded plain broadcaster description/title/category";
  // Lines must start with "/" and use a name from the table, so ".w" and "/whisper" fail. Logins
  // are at most 25 characters. Timeouts lie in 1–1209600 with at most one sign, and a 20-digit
  // count gets the usage text. /banid needs digits without a leading zero and refuses 32 of them.
  // /slow refuses 2 and 121, /followers refuses above 129600, and /commercial takes multiples of
  // 30 up to 180, so 210 is a range error while 45 is a multiple error.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty command"},
      {"/", unsupported},
      {"/whisper friend hi", unsupported},
      {".w friend hi", unsupported},
      {"/w", "use /w username message"},
      {"/w friend", "use /w username message"},
      {"/w bad-name hi", "invalid whisper recipient"},
      {"/me", "specify action text"},
      {"/ban", "specify a Twitch username"},
      {"/ban @", "invalid Twitch username"},
      {"/ban aaaaaaaaaaaaaaaaaaaaaaaaaa", "invalid Twitch username"},
      // Only ASCII letters are lower-cased: the Kelvin sign never becomes a "k".
      {"/ban \u212a", "invalid Twitch username"},
      {"/timeout", "specify a Twitch username"},
      {"/timeout b@d 60", "invalid Twitch username"},
      {"/timeout user 0", timeoutUsage},
      {"/timeout user 1209601", timeoutUsage},
      {"/timeout user spam", timeoutUsage},
      {"/timeout user +-5", timeoutUsage},
      {"/timeout user 99999999999999999999", timeoutUsage},
      {"/unban", "specify a Twitch username"},
      // The user is tested before the count.
      {"/unban b@d extra", "invalid Twitch username"},
      {"/unban user extra", "use /unban username"},
      {"/banid", "use /banid numeric-user-id [reason]"},
      {"/banid 0123", "use /banid numeric-user-id [reason]"},
      {"/banid 12345678901234567890123456789012", "use /banid numeric-user-id [reason]"},
      {"/banid user", "use /banid numeric-user-id [reason]"},
      {"/warn user", "use /warn username reason"},
      {"/warn b@d reason", "invalid Twitch username"},
      {"/mod", "use /mod username"},
      {"/unvip a b", "use /unvip username"},
      {"/raid b@d", "invalid Twitch username"},
      {"/shoutout", "use /shoutout username"},
      {"/block a b", "use /block username"},
      {"/unraid now", "this command takes no arguments"},
      {"/clear all", "this command takes no arguments"},
      {"/clip now", "this command takes no arguments"},
      {"/delete", "use /delete message-id"},
      {"/delete a/b", "use /delete message-id"},
      {"/color", "use /color named-color or #RRGGBB"},
      {"/color purple", "invalid Twitch chat color"},
      {"/color #12345", "invalid Twitch chat color"},
      {"/slow 2", range},
      {"/slow 121", range},
      {"/slow fast", range},
      {"/slow 10 20", "use one numeric argument"},
      {"/followers 129601", range},
      {"/followers -1", range},
      {"/monitor", "use one Twitch username for monitor/restrict actions"},
      {"/restrict b@d", "invalid Twitch username"},
      {"/announce", "specify announcement text"},
      {"/settitle", title},
      {"/settitle " + std::string(141, 'x'), title},
      {"/setgame " + std::string(201, 'x'), title},
      {"/marker " + std::string(141, 'x'), title},
      {"/commercial 45", "commercial duration must be a multiple of 30 seconds"},
      {"/commercial 210", range},
      {"/commercial 0", range},
      {"/commercial 30 60", "use one numeric argument"},
  };
  // ASSERT_FALSE stops the test when a line parses, so got.error() is only read on a refusal.
  for (const auto& [line, refusal] : cases) {
    SCOPED_TRACE(line);
    auto got = parseCommand(line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), refusal);
  }
}

// Limits count characters, not bytes: 140 snowmen (three UTF-8 bytes each, 420 bytes) pass, and
// 141 fail.
TEST(ParseCommand, CountsTextLimitsInCharacters) {
  const std::string snowman = "\u2603";
  std::string title;
  for (int i = 0; i < 140; ++i) title += snowman;
  EXPECT_TRUE(parseCommand("/settitle " + title));
  EXPECT_FALSE(parseCommand("/settitle " + title + snowman));
  // A control character inside the text is no plain text.
  EXPECT_FALSE(
      parseCommand("/settitle a\x7f"
                   "b"));
  // U+0085 is a C1 control character, so it makes marker text invalid even though it lies outside
  // ASCII.
  EXPECT_FALSE(parseCommand("/marker a\u0085b"));
}

// Boundaries: logins are 1–25 characters and "A" is refused; message IDs run up to 128 characters
// without spaces; request IDs are 16–64 characters; numeric IDs run up to 30 digits, with leading
// zeros allowed here, unlike /banid. hasControl flags tab and U+009F but not no-break space or
// U+2028.
TEST(IdentifierShapes, AcceptExactlyTheirPatterns) {
  EXPECT_TRUE(validLogin("a_b_9"));
  EXPECT_FALSE(validLogin("A"));
  EXPECT_FALSE(validLogin(""));
  EXPECT_TRUE(validLogin(std::string(25, 'a')));
  EXPECT_FALSE(validLogin(std::string(26, 'a')));
  EXPECT_TRUE(validMessageID(std::string(128, '-')));
  EXPECT_FALSE(validMessageID(std::string(129, 'a')));
  EXPECT_FALSE(validMessageID("a b"));
  EXPECT_TRUE(validRequestID(std::string(16, 'Z')));
  EXPECT_FALSE(validRequestID(std::string(15, 'Z')));
  EXPECT_FALSE(validRequestID(std::string(65, 'Z')));
  EXPECT_TRUE(numericID(std::string(30, '0')));
  EXPECT_FALSE(numericID(std::string(31, '1')));
  EXPECT_FALSE(numericID("12a"));
  EXPECT_TRUE(hasControl("a\tb"));
  EXPECT_TRUE(hasControl("\u009f"));
  EXPECT_FALSE(hasControl("\u00a0\u2028"));
}

}  // namespace
}  // namespace murlow::auth
