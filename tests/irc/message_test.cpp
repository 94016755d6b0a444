/*
 * Tests irc::Parse, which turns one Twitch IRC line into a Message: command, channel (first middle
 * parameter minus one leading '#'), login, text, ID, tmi-sent-ts timestamp, and tags unescaped,
 * de-duplicated with the last value winning, and sorted by key. Every field is a view into the
 * message's own copy of the line. The same messages are checked through WriteJson, and IsLogin is
 * checked against the login pattern.
 */
#include "irc/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.hpp"

namespace murlow::irc {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Tags iterate in key order, so this list is sorted and can be compared whole against a sorted
// expectation.
Tags tagsOf(const Message& m) {
  Tags out;
  for (Tag t : m.Tags()) out.emplace_back(t.key, t.value);
  return out;
}

// Fields left unset expect the empty value; a timestamp of 0 also stands for "no tmi-sent-ts", as
// the empty-tag case shows.
struct Want {
  std::string_view command;
  std::string_view channel = "";
  std::string_view login = "";
  std::string_view text = "";
  std::string_view id = "";
  std::int64_t timestamp = 0;
  // Checked with Find; every tag when `allTags` is set.
  Tags tags = {};
  // With allTags the expected list must be in key order, because it is compared to tagsOf as a
  // whole.
  bool allTags = false;
};

struct Case {
  std::string_view name;
  std::string_view line;
  Want want;
};

// ASSERT_TRUE only returns from this helper, so a failed parse skips the field checks of that case
// alone.
void expectParsed(const Case& c) {
  SCOPED_TRACE(c.name);
  auto got = Parse(c.line);
  ASSERT_TRUE(got) << got.error().Text();
  const Message& m = *got;
  EXPECT_EQ(m.Command(), c.want.command);
  EXPECT_EQ(m.Channel(), c.want.channel);
  EXPECT_EQ(m.Login(), c.want.login);
  EXPECT_EQ(m.Text(), c.want.text);
  EXPECT_EQ(m.ID(), c.want.id);
  EXPECT_EQ(m.Timestamp(), c.want.timestamp);
  if (c.want.allTags) {
    EXPECT_EQ(tagsOf(m), c.want.tags);
  }
  // Each wanted tag is also looked up with Find, so partial lists still check individual keys.
  for (const auto& [key, value] : c.want.tags) {
    EXPECT_EQ(m.Tags().Find(key), std::optional<std::string_view>(value)) << key;
  }
}

TEST(ParseTest, EdgeCases) {
  // Rules these cases pin: text is the trailing parameter, or for CLEARCHAT alone the second
  // middle one; login comes from a prefix up to its first '!', and only USERNOTICE falls back to a
  // lower-case login tag; parameters split on runs of spaces, tabs and the Unicode spaces shown;
  // one line ending of CRLF, LF or CR is dropped; timestamps are signed decimal up to
  // 9223372036854775807.
  const Case cases[] = {
      {"privmsg with tags and full prefix",
       "@display-name=Abc;id=9f1e;tmi-sent-ts=1700000000123 :abc!abc@abc.tmi.twitch.tv PRIVMSG "
       "#abc :hello world",
       {.command = "PRIVMSG",
        .channel = "abc",
        .login = "abc",
        .text = "hello world",
        .id = "9f1e",
        .timestamp = 1700000000123,
        .tags = {{"display-name", "Abc"}, {"id", "9f1e"}, {"tmi-sent-ts", "1700000000123"}},
        .allTags = true}},
      {"escapes for semicolon, space, backslash, CR, LF and others",
       R"(@a=x\:y\sz\\w;b=end\;c=\r\n;d=\q\\\ CMD)",
       {.command = "CMD",
        .tags = {{"a", "x;y z\\w"}, {"b", "end"}, {"c", "\r\n"}, {"d", "q\\"}},
        .allTags = true}},
      {"ping", "PING :tmi.twitch.tv", {.command = "PING", .text = "tmi.twitch.tv"}},
      {"clearchat target as middle parameter",
       ":tmi.twitch.tv CLEARCHAT #abc someone",
       {.command = "CLEARCHAT", .channel = "abc", .text = "someone"}},
      {"clearchat with an empty trailing takes the middle target",
       ":tmi.twitch.tv CLEARCHAT #abc someone :",
       {.command = "CLEARCHAT", .channel = "abc", .text = "someone"}},
      {"clearchat of the whole room",
       ":tmi.twitch.tv CLEARCHAT #abc",
       {.command = "CLEARCHAT", .channel = "abc"}},
      {"third field means nothing to other commands",
       ":tmi.twitch.tv CLEARMSG #abc someone",
       {.command = "CLEARMSG", .channel = "abc"}},
      {"usernotice login from tag",
       "@login=someone_1 USERNOTICE #abc",
       {.command = "USERNOTICE", .channel = "abc", .login = "someone_1"}},
      {"usernotice upper-case login tag ignored",
       "@login=SomeOne USERNOTICE #abc",
       {.command = "USERNOTICE", .channel = "abc"}},
      {"usernotice prefix login wins over tag",
       "@login=other :nick!nick@h USERNOTICE #abc",
       {.command = "USERNOTICE", .channel = "abc", .login = "nick"}},
      {"login tag only counts for usernotice",
       "@login=someone PRIVMSG #abc :x",
       {.command = "PRIVMSG", .channel = "abc", .text = "x"}},
      {"empty tmi-sent-ts is no timestamp",
       "@tmi-sent-ts= PRIVMSG #abc :x",
       {.command = "PRIVMSG", .channel = "abc", .text = "x"}},
      {"signed timestamps", "@tmi-sent-ts=-42 CMD", {.command = "CMD", .timestamp = -42}},
      {"plus sign", "@tmi-sent-ts=+42 CMD", {.command = "CMD", .timestamp = 42}},
      {"largest timestamp",
       "@tmi-sent-ts=9223372036854775807 CMD",
       {.command = "CMD", .timestamp = 9223372036854775807}},
      {"crlf ending", "PING :x\r\n", {.command = "PING", .text = "x"}},
      {"lf ending", "PING :x\n", {.command = "PING", .text = "x"}},
      {"cr ending", "PING :x\r", {.command = "PING", .text = "x"}},
      {"later tag replaces earlier",
       "@a=1;b=2;a=3 CMD",
       {.command = "CMD", .tags = {{"a", "3"}, {"b", "2"}}, .allTags = true}},
      {"empty items and items without =",
       "@;k;=v CMD",
       {.command = "CMD", .tags = {{"", "v"}, {"k", ""}}, .allTags = true}},
      {"empty tag section", "@ CMD", {.command = "CMD", .tags = {{"", ""}}, .allTags = true}},
      {"runs of spaces everywhere",
       "@a=1   :n!n@h   PRIVMSG    #abc   :  two  spaces ",
       {.command = "PRIVMSG", .channel = "abc", .login = "n", .text = "  two  spaces "}},
      {"tabs and Unicode spaces split parameters",
       "PRIVMSG\t#abc\xC2\xA0x\xE3\x80\x80y :z",
       {.command = "PRIVMSG", .channel = "abc", .text = "z"}},
      {"only one # removed", "JOIN ##abc", {.command = "JOIN", .channel = "#abc"}},
      {"server prefix gives no login",
       ":tmi.twitch.tv 001 justinfan1 :Welcome, GLHF!",
       {.command = "001", .channel = "justinfan1", .text = "Welcome, GLHF!"}},
      {"login stops at the first !",
       ":a!b!c@h JOIN #abc",
       {.command = "JOIN", .channel = "abc", .login = "a"}},
      {"! after the prefix does not count",
       ":server JOIN #a!b",
       {.command = "JOIN", .channel = "a!b"}},
      {"trailing starts at the first space-colon",
       ":n!n@h PRIVMSG #abc :hi :) there",
       {.command = "PRIVMSG", .channel = "abc", .login = "n", .text = "hi :) there"}},
      {"command case kept",
       "privmsg #abc :x",
       {.command = "privmsg", .channel = "abc", .text = "x"}},
  };
  for (const Case& c : cases) expectParsed(c);
}

// "@a=b" with no space gives "tags without command", while "@a=b " gives "missing command";
// timestamps with letters, a dot, two signs or beyond the int64 range are refused; NUL anywhere,
// and CR or LF anywhere but one final line ending, refuse the line.
TEST(ParseTest, Errors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"@a=b", "tags without command"},
      {"@a=b;c=d", "tags without command"},
      {":nick!nick@host", "prefix without command"},
      {"@a=b :nick!nick@host", "prefix without command"},
      {"", "missing command"},
      {"\r\n", "missing command"},
      {"@a=b ", "missing command"},
      {":prefix ", "missing command"},
      {"   ", "missing command"},
      {" :only trailing", "missing command"},
      {"@tmi-sent-ts=12ab PRIVMSG #abc :x", "invalid message timestamp"},
      {"@tmi-sent-ts=abc PRIVMSG #abc :x", "invalid message timestamp"},
      {"@tmi-sent-ts=9223372036854775808 CMD", "invalid message timestamp"},
      {"@tmi-sent-ts=+-1 CMD", "invalid message timestamp"},
      {"@tmi-sent-ts=1.5 CMD", "invalid message timestamp"},
      {"@tmi-sent-ts=\\s1 CMD", "invalid message timestamp"},
      {std::string_view("PRIVMSG #abc :a\0b", 17), "invalid IRC line"},
      {std::string_view("\0", 1), "invalid IRC line"},
      {"PRIVMSG #abc :a\rb", "invalid IRC line"},
      {"PRIVMSG #abc :a\nb", "invalid IRC line"},
      {"PING :x\n\n", "invalid IRC line"},
      {"PING :x\n\r", "invalid IRC line"},
  };
  // The lines with a NUL are built with explicit lengths, since a plain C string would stop at the
  // NUL.
  for (const auto& [line, want] : cases) {
    auto got = Parse(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().Text(), want) << line;
  }
}

// Real lines as Twitch sends them, with the tags the relays and the browser rely on.
TEST(ParseTest, TwitchLines) {
  // Twitch tag escapes ("\s" for space, "\:" for ';') are undone in values, CTCP \x01 bytes stay
  // in the text, CLEARMSG's login tag does not set the login, and "*" counts as the channel of a
  // CAP line.
  const Case cases[] = {
      {"privmsg",
       "@badge-info=subscriber/8;badges=subscriber/6,premium/1;client-nonce=4b5f2b1e94c34b7d;"
       "color=#FF4500;display-name=Ronni\\sB;emotes=25:0-4,12-16/1902:6-10;first-msg=0;flags=;"
       "id=b34ccfc7-4977-403a-8a94-33c6bac34fb8;mod=0;reply-parent-msg-body=hi\\sthere\\:)"
       ";returning-chatter=0;room-id=1337;subscriber=1;tmi-sent-ts=1507246572675;turbo=0;"
       "user-id=1337;user-type= :ronni!ronni@ronni.tmi.twitch.tv PRIVMSG #ronni :Kappa Keepo "
       "Kappa",
       {.command = "PRIVMSG",
        .channel = "ronni",
        .login = "ronni",
        .text = "Kappa Keepo Kappa",
        .id = "b34ccfc7-4977-403a-8a94-33c6bac34fb8",
        .timestamp = 1507246572675,
        .tags = {{"display-name", "Ronni B"},
                 {"emotes", "25:0-4,12-16/1902:6-10"},
                 {"flags", ""},
                 {"reply-parent-msg-body", "hi there;)"},
                 {"user-type", ""}}}},
      {"action",
       "@id=1;tmi-sent-ts=1 :a_b!a_b@a_b.tmi.twitch.tv PRIVMSG #c :\x01"
       "ACTION waves\x01",
       {.command = "PRIVMSG",
        .channel = "c",
        .login = "a_b",
        .text = "\x01"
                "ACTION waves\x01",
        .id = "1",
        .timestamp = 1}},
      {"usernotice resub",
       "@badge-info=;badges=staff/1,broadcaster/1,turbo/1;color=#008000;display-name=ronni;"
       "emotes=;id=db25007f-7a18-43eb-9379-80131e44d633;login=ronni;mod=0;msg-id=resub;"
       "msg-param-cumulative-months=6;msg-param-sub-plan=Prime;room-id=12345678;subscriber=1;"
       "system-msg=ronni\\shas\\ssubscribed\\sfor\\s6\\smonths!;tmi-sent-ts=1507246572675;"
       "user-id=87654321;user-type=staff :tmi.twitch.tv USERNOTICE #dallas :Great stream -- "
       "keep it up!",
       {.command = "USERNOTICE",
        .channel = "dallas",
        .login = "ronni",
        .text = "Great stream -- keep it up!",
        .id = "db25007f-7a18-43eb-9379-80131e44d633",
        .timestamp = 1507246572675,
        .tags = {{"msg-id", "resub"}, {"system-msg", "ronni has subscribed for 6 months!"}}}},
      {"usernotice without text",
       "@id=5;login=gifter;msg-id=subgift;system-msg=gifter\\sgifted\\sa\\ssub!;tmi-sent-ts=9 "
       ":tmi.twitch.tv USERNOTICE #dallas",
       {.command = "USERNOTICE",
        .channel = "dallas",
        .login = "gifter",
        .id = "5",
        .timestamp = 9}},
      {"clearchat ban",
       "@ban-duration=350;room-id=12345678;target-user-id=87654321;tmi-sent-ts=1642715756806 "
       ":tmi.twitch.tv CLEARCHAT #dallas :ronni",
       {.command = "CLEARCHAT",
        .channel = "dallas",
        .text = "ronni",
        .timestamp = 1642715756806,
        .tags = {{"ban-duration", "350"}, {"target-user-id", "87654321"}}}},
      {"clearchat room",
       "@room-id=12345678;tmi-sent-ts=1642715695392 :tmi.twitch.tv CLEARCHAT #dallas",
       {.command = "CLEARCHAT", .channel = "dallas", .timestamp = 1642715695392}},
      {"clearmsg",
       "@login=ronni;room-id=;target-msg-id=abc-123-def;tmi-sent-ts=1642720582342 "
       ":tmi.twitch.tv CLEARMSG #dallas :HeyGuys",
       {.command = "CLEARMSG",
        .channel = "dallas",
        .text = "HeyGuys",
        .timestamp = 1642720582342,
        .tags = {{"login", "ronni"}, {"room-id", ""}, {"target-msg-id", "abc-123-def"}}}},
      {"roomstate",
       "@emote-only=0;followers-only=-1;r9k=0;room-id=12345678;slow=0;subs-only=0 "
       ":tmi.twitch.tv ROOMSTATE #bar",
       {.command = "ROOMSTATE",
        .channel = "bar",
        .tags = {{"emote-only", "0"},
                 {"followers-only", "-1"},
                 {"r9k", "0"},
                 {"room-id", "12345678"},
                 {"slow", "0"},
                 {"subs-only", "0"}},
        .allTags = true}},
      {"notice",
       "@msg-id=msg_banned :tmi.twitch.tv NOTICE #bar :You are permanently banned from "
       "talking in bar.",
       {.command = "NOTICE",
        .channel = "bar",
        .text = "You are permanently banned from talking in bar.",
        .tags = {{"msg-id", "msg_banned"}}}},
      {"ping", "PING :tmi.twitch.tv\r\n", {.command = "PING", .text = "tmi.twitch.tv"}},
      {"join",
       ":ronni!ronni@ronni.tmi.twitch.tv JOIN #dallas",
       {.command = "JOIN", .channel = "dallas", .login = "ronni"}},
      {"part",
       ":ronni!ronni@ronni.tmi.twitch.tv PART #dallas",
       {.command = "PART", .channel = "dallas", .login = "ronni"}},
      {"welcome",
       ":tmi.twitch.tv 001 justinfan12345 :Welcome, GLHF!",
       {.command = "001", .channel = "justinfan12345", .text = "Welcome, GLHF!"}},
      {"capability ack",
       ":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands",
       {.command = "CAP", .channel = "*", .text = "twitch.tv/tags twitch.tv/commands"}},
      {"reconnect", ":tmi.twitch.tv RECONNECT", {.command = "RECONNECT"}},
      {"globaluserstate",
       "@badge-info=;badges=;color=;display-name=justinfan1;emote-sets=0;user-id=1;user-type= "
       ":tmi.twitch.tv GLOBALUSERSTATE",
       {.command = "GLOBALUSERSTATE", .tags = {{"emote-sets", "0"}}}},
  };
  for (const Case& c : cases) expectParsed(c);
}

// The fields are views into the message's own copy of the line: copies and moves must carry
// them along, and the caller's buffer may go away.
TEST(MessageTest, OwnsItsText) {
  std::string line = "@id=x;tmi-sent-ts=5 :abc!abc@h PRIVMSG #chan :hi";
  auto parsed = Parse(line);
  ASSERT_TRUE(parsed);
  // Overwriting the source after parsing shows the message holds its own copy of the line.
  line.assign(line.size(), '?');

  // The copy and the move must both point their views into their own buffer; a copy that kept the
  // parsed message's pointers would read moved-from memory.
  Message copy = *parsed;
  Message moved = std::move(*parsed);
  for (const Message* m : {&copy, &moved}) {
    EXPECT_EQ(m->Command(), "PRIVMSG");
    EXPECT_EQ(m->Channel(), "chan");
    EXPECT_EQ(m->Login(), "abc");
    EXPECT_EQ(m->Text(), "hi");
    EXPECT_EQ(m->ID(), "x");
    EXPECT_EQ(tagsOf(*m), (Tags{{"id", "x"}, {"tmi-sent-ts", "5"}}));
  }
  // Setting the copy's timestamp leaves the moved message at 5, so the two share no state.
  copy.SetTimestamp(99);
  EXPECT_EQ(copy.Timestamp(), 99);
  EXPECT_EQ(moved.Timestamp(), 5);
}

TEST(MessageTest, TagsComeSortedWhateverTheLineOrder) {
  auto m = Parse("@zz=1;a=2;m=3;a=4;b=;zz=5 CMD");
  ASSERT_TRUE(m);
  // "a" appears twice and takes the later "4", "zz" takes "5", and the empty value of "b" is kept.
  EXPECT_EQ(tagsOf(*m), (Tags{{"a", "4"}, {"b", ""}, {"m", "3"}, {"zz", "5"}}));
  EXPECT_FALSE(m->Tags().Find("c"));
  // Find("") fails here because no item had an empty key, unlike "@;k;=v".
  EXPECT_FALSE(m->Tags().Find(""));
  auto none = Parse("PING :x");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Tags().empty());
}

// Tag sections are scanned sixteen bytes at a time: separators and escapes at every offset of
// a block, lines that end a few bytes after the section, more tags than the parser gathers at
// once, and long sections out of order with repeated keys.
TEST(MessageTest, TagSectionsOfEveryShape) {
  // Lengthening the first key by shift bytes moves every later separator and escape through each
  // of the 16 offsets of a block.
  for (std::size_t shift = 0; shift < 16; ++shift) {
    // Counts lie on either side of 32 and well above it.
    for (std::size_t count : {1, 2, 31, 32, 33, 70}) {
      for (bool reversed : {false, true}) {
        for (std::string_view rest :
             {" X=;\\", " :n!n@h PRIVMSG #c :a=b;c\\d, long enough to read past"}) {
          // The first key starts with '_', which sorts before 't', and the four-digit keys "t1000"
          // onward sort in numeric order, so want is already sorted.
          Tags want = {{"_" + std::string(shift, 's'), ""}};
          std::vector<std::string> items = {want[0].first};
          for (std::size_t i = 0; i < count; ++i) {
            const std::string key = "t" + std::to_string(1000 + i);
            // For i = 0 all three escapes apply: raw is "\s\:b\\\" and the value is " ;b\"; the
            // lone final backslash is dropped, as "\" followed by ';' or a space gives nothing.
            std::string raw(i % 7, 'a'), value(i % 7, 'a');
            if (i % 3 == 0) raw += "\\s", value += ' ';
            if (i % 5 == 0) raw += "\\:b\\\\", value += ";b\\";
            if (i % 4 == 0) raw += "\\", value += "";
            want.emplace_back(key, value);
            if (reversed) items.push_back(key + "=old");
            items.push_back(key + "=" + raw);
          }
          // Reversing every item after the first puts each key's "=old" item after its real one,
          // so "old" is the last value and wins.
          if (reversed) std::reverse(items.begin() + 1, items.end());
          std::string line = "@";
          for (const std::string& item : items) line += item + ";";
          // Drops the ';' left after the final item.
          line.pop_back();
          line += rest;
          SCOPED_TRACE(line);
          auto m = Parse(line);
          ASSERT_TRUE(m);
          if (!reversed) {
            EXPECT_EQ(tagsOf(*m), want);
            continue;
          }
          // Reversed, each key's "old" comes after its real value and wins.
          for (std::size_t i = 1; i < want.size(); ++i) want[i].second = "old";
          EXPECT_EQ(tagsOf(*m), want);
        }
      }
    }
  }
}

TEST(MessageTest, JsonFormKeepsEveryKey) {
  struct JsonCase {
    std::string_view line;
    std::string_view want;
  };
  const JsonCase cases[] = {
      {"@tmi-sent-ts=12;id=a;b=x\\sy;c=<&> :n!n@h PRIVMSG #abc :hi \"there\"",
       R"({"id":"a","command":"PRIVMSG","channel":"abc","login":"n","text":"hi \"there\"",)"
       R"("timestamp":12,"tags":{"b":"x y","c":"\u003c\u0026\u003e","id":"a","tmi-sent-ts":"12"}})"},
      {"PING :tmi.twitch.tv",
       R"({"id":"","command":"PING","channel":"","login":"","text":"tmi.twitch.tv",)"
       R"("timestamp":0,"tags":{}})"},
      // Tags without a byte to escape are copied as they are, but unescaping can make one.
      {"@b=x\\sy\\:;id=a;k CMD :<3",
       R"({"id":"a","command":"CMD","channel":"","login":"","text":"\u003c3",)"
       R"("timestamp":0,"tags":{"b":"x y;","id":"a","k":""}})"},
      {"@a=x\\ny\\\\;b=\\r CMD", R"({"id":"","command":"CMD","channel":"","login":"","text":"",)"
                                 R"("timestamp":0,"tags":{"a":"x\ny\\","b":"\r"}})"},
  };
  for (const JsonCase& c : cases) {
    auto m = Parse(c.line);
    ASSERT_TRUE(m) << c.line;
    // Each case writes into a fresh JsonWriter, so TakeText holds only that message.
    core::JsonWriter w;
    m->WriteJson(w);
    EXPECT_EQ(w.TakeText(), c.want);
  }
}

// A login is 1 to 25 characters of lower-case ASCII letters, digits and '_'; 26 characters, upper
// case, '-', a space, a newline or non-ASCII bytes fail.
TEST(IsLoginTest, MatchesTheLoginPattern) {
  for (std::string_view ok : {"a", "abc_123", "_", "aaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_TRUE(IsLogin(ok)) << ok;
  }
  for (std::string_view bad :
       {"", "Abc", "a-b", "a b", "abc\n", "aaaaaaaaaaaaaaaaaaaaaaaaaa", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_FALSE(IsLogin(bad)) << bad;
  }
}

}  // namespace
}  // namespace murlow::irc
