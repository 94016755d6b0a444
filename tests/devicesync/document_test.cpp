/*
 * Tests the sync document's parse, its checks and its canonical encoding, using JSON texts built
 * from field templates. The ws and bm structs hold each workspace and bookmark field as raw JSON,
 * and their defaults form a valid record, so a case overrides only the field it is about. doc,
 * workspaces and bookmarks then wrap a list in the format and version header. The cases expect
 * ParseDocument to scan first, then decode strictly, then run the record checks in a fixed order
 * and report the first that fails. CanonicalDocument re-encodes in one exact form under a size
 * limit; text, validBookmarkMessage and scalar are tested one rule at a time.
 */
#include "devicesync/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "devicesync/fixtures.hpp"
#include "devicesync/schema.hpp"

namespace murlow::devicesync {
namespace {

using testing::fullDocument;
using testing::kMinimal;
using testing::messageJSON;

// Workspace fields as JSON texts; each case changes the one it is about.
struct ws {
  // The defaults form a valid workspace: the target is one of its channels and focus is an
  // accepted value.
  std::string id = R"("w1")";
  std::string name = R"("Main")";
  std::string channels = R"(["xqc","forsen"])";
  std::string target = R"("xqc")";
  std::string focus = R"("log")";
  std::string settings = R"({"version":1})";
  std::string readers = "null";

  // {{ and }} are literal braces in fmt; each field goes in raw, so a case can put null, a number
  // or a malformed value in any slot.
  std::string json() const {
    return fmt::format(
        R"({{"id":{},"name":{},"channels":{},"target":{},"focus":{},"settings":{},"readers":{}}})",
        id, name, channels, target, focus, settings, readers);
  }
};

struct bm {
  std::string id = R"("b1")";
  std::string kind = R"("message")";
  std::string message = messageJSON();
  std::string context = "null";
  // created 1 and updated 2 keep updated not earlier than created, which the checks require.
  std::string created = "1";
  std::string updated = "2";

  std::string json() const {
    return fmt::format(
        R"({{"id":{},"kind":{},"message":{},"context":{},"created":{},"updated":{}}})", id, kind,
        message, context, created, updated);
  }
};

template <class T>
std::string list(const std::vector<T>& items) {
  std::string out = "[";
  for (const T& i : items) {
    // out.size() > 1 means an item already follows the opening bracket, so commas go only between
    // items.
    if (out.size() > 1) out += ',';
    out += i.json();
  }
  return out + "]";
}

template <class T>
std::vector<T> copies(std::size_t n, const T& item) {
  return std::vector<T>(n, item);
}

// A document of format, version and the given members.
std::string doc(std::string_view members) {
  // This format string with version 1 is the only header accepted; WrongFormat and WrongVersion
  // below refuse any other.
  return fmt::format(R"({{"format":"tavvik-device-sync","version":1,{}}})", members);
}

std::string workspaces(const std::vector<ws>& items) {
  return doc(R"("workspaces":)" + list(items));
}

std::string bookmarks(const std::vector<bm>& items) {
  return doc(R"("bookmarks":)" + list(items));
}

std::vector<ws> numbered(std::size_t n) {
  std::vector<ws> out;
  // Distinct ids w0, w1 and so on, since repeated workspace ids are refused.
  for (std::size_t i = 0; i < n; ++i) out.push_back(ws{.id = fmt::format(R"("w{}")", i)});
  return out;
}

std::vector<bm> numberedBookmarks(std::size_t n) {
  std::vector<bm> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(bm{.id = fmt::format(R"("b{}")", i)});
  return out;
}

std::string quote(std::string_view s) {
  return fmt::format(R"("{}")", s);
}

// Distinct lower-case names c0 to c{n-1}, used to probe the channel count limit.
std::string channelList(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += fmt::format(R"({}"c{}")", i ? "," : "", i);
  return out + "]";
}

// n copies of one message in the given channel, used as bookmark context lines.
std::string messageList(std::size_t n, std::string_view channel = "xqc") {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + messageJSON(channel);
  return out + "]";
}

struct Refusal {
  std::string name;
  std::string json;
  std::string message;
};

class ParseDocumentRefusal : public ::testing::TestWithParam<Refusal> {};

// Each case names the check that must fail first; only the error text is compared.
TEST_P(ParseDocumentRefusal, AnswersTheFirstFailedCheck) {
  const auto r = ParseDocument(GetParam().json);
  ASSERT_FALSE(r) << GetParam().json;
  EXPECT_EQ(r.error().Text(), GetParam().message);
}

// Settings at version 1 with the given display and extras objects; both may be null.
std::string withSettings(std::string_view display, std::string_view extras = "null") {
  return fmt::format(R"({{"version":1,"display":{},"extras":{}}})", display, extras);
}

// The cases trace the order of checks: scan limits first, then format, version and at least one
// record kind with content (21 workspaces fail here too), then each workspace's own fields, its
// channels, target and focus, then the active workspace, preferences and bookmarks. Preferences
// refuse an empty object and one with four members. Bookmark timestamps must be at least 0,
// updated must not precede created, and context is limited to five lines in the bookmark's
// channel.
INSTANTIATE_TEST_SUITE_P(
    Checks, ParseDocumentRefusal,
    ::testing::Values(
        Refusal{"WrongFormat", R"({"format":"tavvik","version":1,"bookmarks":[]})",
                "select supported sync records"},
        Refusal{"WrongVersion", R"({"format":"tavvik-device-sync","version":2,"bookmarks":[]})",
                "select supported sync records"},
        Refusal{"NoRecordKind", R"({"format":"tavvik-device-sync","version":1})",
                "select supported sync records"},
        Refusal{"OnlyEmptyWorkspaces", doc(R"("workspaces":[])"), "select supported sync records"},
        Refusal{"NullPreferencesAndBookmarks", doc(R"("preferences":null,"bookmarks":null)"),
                "select supported sync records"},
        // Counted before any workspace is looked at, broken ones included.
        Refusal{"TwentyOneWorkspaces", workspaces(copies(21, ws{.id = R"("bad id")"})),
                "select supported sync records"},
        Refusal{"WorkspaceID", workspaces({ws{.id = R"("a b")"}}), "invalid portable workspace"},
        Refusal{"WorkspaceIDTooLong", workspaces({ws{.id = quote(std::string(81, 'a'))}}),
                "invalid portable workspace"},
        Refusal{"RepeatedWorkspaceID", workspaces({ws{}, ws{}}), "invalid portable workspace"},
        Refusal{"NameTooLong", workspaces({ws{.name = quote(std::string(61, 'n'))}}),
                "invalid portable workspace"},
        Refusal{"BlankName", workspaces({ws{.name = R"(" \t\u3000\u00a0 ")"}}),
                "invalid portable workspace"},
        Refusal{"NameWithControl", workspaces({ws{.name = R"("a\u0001")"}}),
                "invalid portable workspace"},
        Refusal{"NoChannels", workspaces({ws{.channels = "[]"}}), "invalid portable workspace"},
        Refusal{"TwentyFiveChannels",
                workspaces({ws{.channels = channelList(25), .target = R"("c0")"}}),
                "invalid portable workspace"},
        Refusal{"ReaderEntry", workspaces({ws{.readers = "[{}]"}}), "invalid portable workspace"},
        Refusal{"SettingsVersion", workspaces({ws{.settings = R"({"version":2})"}}),
                "invalid portable workspace"},
        Refusal{"MissingSettings", workspaces({ws{.settings = "null"}}),
                "invalid portable workspace"},
        Refusal{"DisplayKey", workspaces({ws{.settings = withSettings(R"({"nope":1})")}}),
                "invalid portable workspace"},
        Refusal{"ExtrasKey", workspaces({ws{.settings = withSettings("{}", R"({"nope":1})")}}),
                "invalid portable workspace"},
        // The workspace's own checks come before its channels.
        Refusal{
            "DisplayBeforeChannels",
            workspaces({ws{.channels = R"(["BAD"])", .settings = withSettings(R"({"nope":1})")}}),
            "invalid portable workspace"},
        Refusal{"ChannelName", workspaces({ws{.channels = R"(["xqc","Forsen"])"}}),
                "invalid workspace channels"},
        Refusal{"RepeatedChannel", workspaces({ws{.channels = R"(["xqc","forsen","xqc"])"}}),
                "invalid workspace channels"},
        Refusal{"ChannelsBeforeFocus",
                workspaces({ws{.channels = R"(["xqc","xqc"])", .focus = R"("x")"}}),
                "invalid workspace channels"},
        Refusal{"Target", workspaces({ws{.target = R"("other")"}}), "invalid workspace target"},
        Refusal{"Focus", workspaces({ws{.focus = R"("chat")"}}), "invalid workspace focus"},
        // A later workspace fails after an earlier one passed.
        Refusal{"SecondWorkspaceFocus", workspaces({ws{}, ws{.id = R"("w2")", .focus = "null"}}),
                "invalid workspace focus"},
        Refusal{"ActiveWorkspace",
                doc(R"("activeWorkspace":"w9","workspaces":)" + list<ws>({ws{}})),
                "active workspace is not selected"},
        Refusal{"ActiveBeforePreferences",
                doc(R"("activeWorkspace":"w9","preferences":{},"bookmarks":[])"),
                "active workspace is not selected"},
        Refusal{"EmptyPreferences", doc(R"("preferences":{})"), "invalid portable preferences"},
        Refusal{"FourPreferences",
                doc(R"("preferences":{"display":{},"presentation":{},"picker":{},"links":{}})"),
                "invalid portable preferences"},
        Refusal{"PreferencesBeforeBookmarks",
                doc(R"("preferences":{},"bookmarks":)" + list<bm>({bm{.id = "null"}})),
                "invalid portable preferences"},
        Refusal{"BookmarkID", bookmarks({bm{.id = R"("")"}}), "invalid public bookmark"},
        Refusal{"RepeatedBookmarkID", bookmarks({bm{}, bm{}}), "invalid public bookmark"},
        Refusal{"BookmarkKind", bookmarks({bm{.kind = R"("thread")"}}), "invalid public bookmark"},
        Refusal{"NegativeTimestamp", bookmarks({bm{.message = messageJSON("xqc", "-1")}}),
                "invalid public bookmark"},
        Refusal{"SixContextLines", bookmarks({bm{.context = messageList(6)}}),
                "invalid public bookmark"},
        Refusal{"NegativeCreated", bookmarks({bm{.created = "-1", .updated = "0"}}),
                "invalid public bookmark"},
        Refusal{"UpdatedBeforeCreated", bookmarks({bm{.created = "5", .updated = "4"}}),
                "invalid public bookmark"},
        Refusal{"UpdatedPastMax", bookmarks({bm{.updated = "8640000000000001"}}),
                "invalid public bookmark"},
        Refusal{"ContextChannel", bookmarks({bm{.context = messageList(1, "forsen")}}),
                "invalid public bookmark context"},
        Refusal{"ContextLine", bookmarks({bm{.context = "[" + messageJSON("xqc", "-5") + "]"}}),
                "invalid public bookmark context"},
        // Limits of the scan come before any record check.
        Refusal{"ScanBeforeRecords", R"({"format":"x","deep":[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]})",
                "sync structure exceeds depth limit"},
        Refusal{"SecondValue", std::string(kMinimal) + " {}", "one JSON value required"},
        Refusal{"SecondScalar", std::string(kMinimal) + "\n1", "one JSON value required"}),
    [](const auto& info) { return info.param.name; });

// 201 bookmarks never pass the scan (arrays hold 200); a record read from disk is not
// scanned, so the count is checked all the same.
TEST(CanonicalDocument, BookmarkLimitComesBeforeEachBookmark) {
  Document d;
  // decode reads without the record checks, so 201 bookmarks with bad ids still load.
  ASSERT_TRUE(decode(bookmarks(copies(201, bm{.id = R"("bad id")"})), d));
  // The count is checked first: with 201 the error is the limit, not the bad id.
  EXPECT_EQ(CanonicalDocument(d).error().Text(), "bookmark limit");
  // At 200 the limit passes and the first bookmark's bad id is what gets reported.
  d.bookmarks->pop_back();
  EXPECT_EQ(CanonicalDocument(d).error().Text(), "invalid public bookmark");
}

TEST(ParseDocument, SizeGateIsTwoMiB) {
  std::string padded(kMinimal);
  // Pads with spaces to exactly kMaxDocumentBytes, which is still accepted; one more byte is
  // refused.
  padded.append(kMaxDocumentBytes - padded.size(), ' ');
  EXPECT_TRUE(ParseDocument(padded));
  padded += ' ';
  const auto r = ParseDocument(padded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sync document exceeds two MiB");
}

TEST(ParseDocument, CanonicalEncodingOverTwoMiBIsRefused) {
  // "<" takes six bytes once escaped: about 1.2 MB in, 7 MB out.
  const std::string text = quote(std::string(1000, '<'));
  const std::string line =
      fmt::format(R"({{"channel":"xqc","command":"PRIVMSG","text":{}}})", text);
  std::string context = "[";
  for (int i = 0; i < 5; ++i) context += (i ? "," : "") + line;
  context += "]";
  std::vector<bm> items = numberedBookmarks(200);
  for (bm& b : items) {
    // Each bookmark carries the line as its message and five copies as context, the most context
    // lines allowed.
    b.message = line;
    b.context = context;
  }
  const std::string json = bookmarks(items);
  // The input has to fit, so that the refusal can only come from the canonical encoding.
  ASSERT_LT(json.size(), kMaxDocumentBytes);
  const auto r = ParseDocument(json);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sync document exceeds two MiB");
}

TEST(ParseDocument, DecodingIsStrict) {
  struct Case {
    std::string json;
    core::Error sentinel;
  };
  // Unknown members (including a key in the wrong letter case), a number sent as a string or as
  // 1.0 or 1e0, an out-of-range integer, wrong container kinds and a non-object top level each
  // fail with their own sentinel before any record check. colour is unknown at the settings level
  // even though display accepts free-form keys.
  const std::vector<Case> cases = {
      {doc(R"("bookmarks":[],"extra":1)"), core::ErrJsonUnknownMember},
      {doc(R"("Bookmarks":[])"), core::ErrJsonUnknownMember},
      {workspaces({ws{.settings = R"({"version":1,"colour":"x"})"}}), core::ErrJsonUnknownMember},
      {bookmarks({bm{.message = R"({"channel":"xqc","tags":{}})"}}), core::ErrJsonUnknownMember},
      {R"({"format":"tavvik-device-sync","version":"1","bookmarks":[]})", core::ErrJsonType},
      {R"({"format":"tavvik-device-sync","version":1.0,"bookmarks":[]})", core::ErrJsonType},
      {R"({"format":"tavvik-device-sync","version":1e0,"bookmarks":[]})", core::ErrJsonType},
      {R"({"format":"tavvik-device-sync","version":1,"bookmarks":{}})", core::ErrJsonType},
      {bookmarks({bm{.created = "99999999999999999999"}}), core::ErrJsonRange},
      {workspaces({ws{.channels = "[1]"}}), core::ErrJsonType},
      {workspaces({ws{.readers = "{}"}}), core::ErrJsonType},
      {workspaces({ws{.settings = withSettings("[]")}}), core::ErrJsonType},
      {doc(R"("preferences":"all")"), core::ErrJsonType},
      {bookmarks({bm{.message = R"({"deleted":"yes"})"}}), core::ErrJsonType},
      {"[]", core::ErrJsonType},
  };
  for (const Case& c : cases) {
    const auto r = ParseDocument(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().Is(c.sentinel)) << c.json << " -> " << r.error().Text();
  }
}

TEST(ParseDocument, AcceptsWhatTheRulesAllow) {
  // Passing limits: 20 workspaces, 24 channels, 60-character names, 200 bookmarks, 5 context
  // lines, and 0 and 8640000000000000 as time values.
  const std::vector<std::string> accepted = {
      std::string(kMinimal),
      fullDocument(),
      // Null record members keep their zero values.
      doc(R"("activeWorkspace":null,"workspaces":null,"preferences":null,"bookmarks":[])"),
      workspaces(numbered(20)),
      workspaces({ws{.channels = channelList(24), .target = R"("c23")"}}),
      workspaces({ws{.name = quote(std::string(60, 'n'))}}),
      // 60 code points in 240 bytes.
      workspaces({ws{.name = quote([] {
                       std::string s;
                       for (int i = 0; i < 60; ++i) s += "\xF0\x9F\x98\x80";
                       return s;
                     }())}}),
      workspaces({ws{.focus = R"("video-open")", .readers = "[]"}}),
      workspaces({ws{.settings = withSettings("null", "null")}}),
      bookmarks(numberedBookmarks(200)),
      bookmarks({bm{.context = messageList(5)}}),
      bookmarks({bm{.context = "[]"}}),
      bookmarks({bm{.created = "0", .updated = "8640000000000000"}}),
      bookmarks({bm{.message = messageJSON("xqc", "8640000000000000")}}),
      bookmarks({bm{.message = messageJSON("xqc", "0")}}),
  };
  for (const std::string& json : accepted) {
    const auto r = ParseDocument(json);
    EXPECT_TRUE(r) << json << " -> " << (r ? "" : r.error().Text());
  }
}

TEST(ParseDocument, EmptyBookmarkListIsKept) {
  const auto d = ParseDocument(kMinimal);
  ASSERT_TRUE(d);
  // bookmarks is present and empty, not left absent.
  ASSERT_TRUE(d->bookmarks);
  EXPECT_TRUE(d->bookmarks->empty());
  // kMinimal is already canonical: encoding its parse gives back the same text.
  EXPECT_EQ(*CanonicalDocument(*d), kMinimal);
}

TEST(ParseDocument, LoginKeepsItsCapitals) {
  const auto d = ParseDocument(bookmarks({bm{}}));
  ASSERT_TRUE(d);
  // The login is stored with its capitals, whereas channel names must be lower case.
  EXPECT_EQ(d->bookmarks->front().message.login, "SomeUser");
}

TEST(CanonicalDocument, WritesOneExactForm) {
  // Members out of order, free-form keys unsorted, numbers in unusual forms, escapes.
  const std::string in = R"({"version":1,"bookmarks":[{"updated":0,"created":0,
    "message":{"text":"<a & b>\u2028\t\"\\","command":"NOTICE","channel":"c"},"kind":"message",
    "id":"b"}],"workspaces":[{"readers":[],"settings":{"display":{"size":1.50,"colour":"x",
    "pause":-0,"lines":1E2},"version":1},"focus":"log","target":"c","channels":["c"],
    "name":"N","id":"w"}],"format":"tavvik-device-sync"})";
  const auto d = ParseDocument(in);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*CanonicalDocument(*d),
            R"({"format":"tavvik-device-sync","version":1,"workspaces":[{"id":"w","name":"N",)"
            R"("channels":["c"],"target":"c","focus":"log","settings":{"version":1,"display":)"
            R"({"colour":"x","lines":1E2,"pause":-0,"size":1.50},"extras":null},"readers":[]}],)"
            R"("bookmarks":[{"id":"b","kind":"message","message":{"id":"","command":"NOTICE",)"
            R"("channel":"c","login":"","text":"\u003ca \u0026 b\u003e\u2028\t\"\\",)"
            R"("timestamp":0,"parent":"","root":"","target":"","duration":"","deleted":false},)"
            R"("context":null,"created":0,"updated":0}]})");
}

TEST(CanonicalDocument, KeyOrderDoesNotMatter) {
  const auto a = ParseDocument(
      workspaces({ws{.settings = withSettings(R"({"colour":"x","size":2,"zebra":true})")}}));
  const auto b = ParseDocument(
      workspaces({ws{.settings = withSettings(R"({"zebra":true,"size":2,"colour":"x"})")}}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Free-form keys are sorted when encoded, so their input order leaves no trace.
  EXPECT_EQ(*CanonicalDocument(*a), *CanonicalDocument(*b));
}

TEST(CanonicalDocument, ParsingTheEncodingGivesItBack) {
  const auto d = ParseDocument(fullDocument());
  ASSERT_TRUE(d) << d.error().Text();
  const auto first = CanonicalDocument(*d);
  ASSERT_TRUE(first);
  const auto again = ParseDocument(*first);
  ASSERT_TRUE(again);
  // Encoding, parsing that encoding and encoding again gives the same text: the canonical form is
  // a fixed point.
  EXPECT_EQ(*CanonicalDocument(*again), *first);
}

TEST(CanonicalDocument, RepeatedFreeFormKeyKeepsTheLast) {
  const auto d =
      ParseDocument(workspaces({ws{.settings = withSettings(R"({"size":1,"size":"big"})")}}));
  ASSERT_TRUE(d);
  // Of the repeated keys the last value, "big", is kept, and display holds only that one member.
  EXPECT_NE(CanonicalDocument(*d)->find(R"("display":{"size":"big"})"), std::string::npos);
}

TEST(CanonicalDocument, ChecksDocumentsBuiltInCode) {
  // Built by hand without parsing, so CanonicalDocument has to run the record checks itself.
  Document d;
  d.format = kFormat;
  d.version = 1;
  // An empty bookmark list is enough of a record kind to pass.
  d.bookmarks.emplace();
  EXPECT_TRUE(CanonicalDocument(d));
  d.activeWorkspace = "w";
  EXPECT_EQ(CanonicalDocument(d).error().Text(), "active workspace is not selected");
  d.activeWorkspace.clear();
  // Preferences holding an array are refused.
  d.preferences.kind = Value::Kind::kArray;
  EXPECT_EQ(CanonicalDocument(d).error().Text(), "invalid portable preferences");
}

TEST(Text, Rules) {
  struct Case {
    std::string s;
    std::size_t max;
    bool ok;
  };
  const std::string smile = "\xF0\x9F\x98\x80";
  // max counts code points, not bytes. Tab, newline and carriage return are allowed, but NUL, the
  // other control bytes tried here and DEL are refused, as are invalid UTF-8 and surrogates.
  const std::vector<Case> cases = {
      {"", 0, true},
      {"abc", 3, true},
      {"abcd", 3, false},
      {smile + smile + smile, 3, true},  // 3 code points in 12 bytes
      {smile + smile + smile + "a", 3, false},
      {"a\tb\nc\rd", 10, true},
      {std::string("a\0b", 3), 10, false},
      {"a\x08", 10, false},
      {"a\x0B", 10, false},
      {"a\x0C", 10, false},
      {"a\x0E", 10, false},
      {"a\x1F", 10, false},
      {"a\x7F", 10, false},
      {"\xC3\x28", 10, false},      // invalid UTF-8
      {"\xED\xA0\x80", 10, false},  // surrogate
      {"\xC2\x85", 10, true},       // U+0085 is not a control byte
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.s, c.max), c.ok) << c.s << " max " << c.max;
}

TEST(ValidBookmarkMessage, EachRule) {
  // A baseline that passes; each case below changes one field of a copy of it.
  BookmarkMessage valid;
  valid.id = "1";
  valid.command = "PRIVMSG";
  valid.channel = "xqc";
  valid.login = "Someone";
  valid.text = "hi";
  valid.timestamp = 1;
  ASSERT_TRUE(validBookmarkMessage(valid));
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*change)(BookmarkMessage&);
    bool ok;
  };
  // id, parent, root and target allow 200 characters and id may be empty. The channel must be
  // non-empty, lower case and under 26. The login may be empty and take up to 25 capitals, but not
  // punctuation or the umlaut, though the Kelvin-sign case passes. Text allows 1000, duration 8,
  // and the command is upper case from a fixed set that takes PRIVMSG and CLEARMSG but not JOIN.
  const std::vector<Case> cases = {
      {"id 200", [](BookmarkMessage& m) { m.id.assign(200, 'i'); }, true},
      {"id 201", [](BookmarkMessage& m) { m.id.assign(201, 'i'); }, false},
      {"empty id", [](BookmarkMessage& m) { m.id.clear(); }, true},
      {"parent 201", [](BookmarkMessage& m) { m.parent.assign(201, 'p'); }, false},
      {"root 201", [](BookmarkMessage& m) { m.root.assign(201, 'r'); }, false},
      {"target 201", [](BookmarkMessage& m) { m.target.assign(201, 't'); }, false},
      {"empty channel", [](BookmarkMessage& m) { m.channel.clear(); }, false},
      {"channel capitals", [](BookmarkMessage& m) { m.channel = "Xqc"; }, false},
      {"channel 26", [](BookmarkMessage& m) { m.channel.assign(26, 'c'); }, false},
      {"empty login", [](BookmarkMessage& m) { m.login.clear(); }, true},
      {"login 25 capitals", [](BookmarkMessage& m) { m.login.assign(25, 'L'); }, true},
      {"login 26", [](BookmarkMessage& m) { m.login.assign(26, 'l'); }, false},
      {"login punctuation", [](BookmarkMessage& m) { m.login = "a.b"; }, false},
      {"login umlaut", [](BookmarkMessage& m) { m.login = "\xC3\x84"; }, false},
      {"login Kelvin sign",
       [](BookmarkMessage& m) {
         m.login =
             "\xE2\x84\xAA"
             "appa";
       },
       true},
      {"text 1000", [](BookmarkMessage& m) { m.text.assign(1000, 'x'); }, true},
      {"text 1001", [](BookmarkMessage& m) { m.text.assign(1001, 'x'); }, false},
      {"timestamp max", [](BookmarkMessage& m) { m.timestamp = kMaxMillis; }, true},
      {"timestamp past max", [](BookmarkMessage& m) { m.timestamp = kMaxMillis + 1; }, false},
      {"timestamp -1", [](BookmarkMessage& m) { m.timestamp = -1; }, false},
      {"duration 8", [](BookmarkMessage& m) { m.duration = "12345678"; }, true},
      {"duration 9", [](BookmarkMessage& m) { m.duration = "123456789"; }, false},
      {"command CLEARMSG", [](BookmarkMessage& m) { m.command = "CLEARMSG"; }, true},
      {"command lower", [](BookmarkMessage& m) { m.command = "privmsg"; }, false},
      {"command JOIN", [](BookmarkMessage& m) { m.command = "JOIN"; }, false},
  };
  for (const Case& c : cases) {
    BookmarkMessage m = valid;
    c.change(m);
    EXPECT_EQ(validBookmarkMessage(m), c.ok) << c.name;
  }
}

TEST(Scalar, Kinds) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Scalars are strings of up to 4000 without NUL, booleans, and numbers within ±8640000000000000
  // by value, so 8.64e15 passes while 1e16 and 1e400 fail and 1e-400 passes; null, objects and
  // arrays are not scalars.
  const std::vector<Case> cases = {
      {R"("text")", true},
      {quote(std::string(4000, 's')), true},
      {quote(std::string(4001, 's')), false},
      {R"("a\u0000")", false},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-0.5e-3", true},
      {"8640000000000000", true},
      {"-8640000000000000", true},
      {"8.64e15", true},
      {"8640000000000001", false},
      {"1e16", false},
      {"1e400", false},
      {"1e-400", true},
      {"null", false},
      {"{}", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    const auto v = parseValue(c.json, kDocumentDepth);
    // parseValue must accept each text, so only scalar decides the outcome.
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(scalar(*v), c.ok) << c.json;
  }
}

}  // namespace
}  // namespace murlow::devicesync
