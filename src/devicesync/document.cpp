/*
 * Turns a document from outside into checked records and one canonical byte form. parseDocument
 * runs the checks from cheapest to dearest: byte size, then the token scan of boundedJSON, then
 * decoding. Decoding builds a Value tree with parseValue and maps it onto the structs through
 * readField overloads, which refuse unknown keys. CanonicalDocument then checks records in a fixed
 * order and writes compact JSON into a buffer sized from estimate. ParseCanonical repeats the gate
 * on that output with a larger token budget from canonicalRoom, since canonical output writes out
 * every member that was left out.
 */
#include "devicesync/document.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/utf8.hpp"
#include "devicesync/record.hpp"
#include "devicesync/schema.hpp"

namespace murlow::devicesync {
namespace {

// Only the first failing check's error is returned, so the order of checks in CanonicalDocument
// decides which one a caller sees.
const core::Error errRecords{"select supported sync records"};
const core::Error errWorkspace{"invalid portable workspace"};
const core::Error errChannels{"invalid workspace channels"};
const core::Error errTarget{"invalid workspace target"};
const core::Error errFocus{"invalid workspace focus"};
const core::Error errActive{"active workspace is not selected"};
const core::Error errPreferences{"invalid portable preferences"};
const core::Error errBookmarkLimit{"bookmark limit"};
const core::Error errBookmark{"invalid public bookmark"};
const core::Error errContext{"invalid public bookmark context"};

constexpr std::size_t kMaxWorkspaces = 20;
constexpr std::size_t kMaxChannels = 24;
constexpr std::size_t kMaxBookmarks = 200;
// Most context messages a single bookmark may carry.
constexpr std::size_t kMaxContext = 5;

constexpr std::array<std::string_view, 6> kFocus = {"log",          "message",      "picker-open",
                                                    "archive-open", "display-open", "video-open"};
constexpr std::array<std::string_view, 5> kCommands = {"PRIVMSG", "USERNOTICE", "NOTICE",
                                                       "CLEARCHAT", "CLEARMSG"};

// A linear search, used only on short lists: at most 24 channels, 20 workspace IDs, and the fixed
// tables above.
template <class List, class T>
bool contains(const List& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Unicode white space, as a trimmed name must not be made of only.
bool space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// An empty string counts as blank. An invalid sequence stops the walk and counts as not blank,
// though text() has already refused invalid UTF-8 for names before this runs.
bool blank(std::string_view s) {
  while (!s.empty()) {
    const core::Rune r = core::DecodeRune(s);
    if (!r.valid || !space(r.value)) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// The lower-case form of a login matches channelPattern. Besides ASCII capitals, only two
// code points lower-case into that set: U+0130 to "i" and the Kelvin sign U+212A to "k".
bool validLogin(std::string_view login) {
  std::size_t n = 0;
  while (!login.empty()) {
    const core::Rune r = core::DecodeRune(login);
    login.remove_prefix(r.size);
    char32_t c = r.value;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x130) c = 'i';
    if (c == 0x212A) c = 'k';
    // Validity is tested after the rune is consumed, so any invalid sequence refuses the whole
    // login.
    if (!r.valid || c >= 0x80 || !chars::channel(static_cast<char>(c))) return false;
    ++n;
  }
  return n >= 1 && n <= channelPattern.max;
}

// The readers of a workspace must hold nothing: null or an empty array.
bool emptyList(const Value& v) {
  return v.IsNull() || (v.kind == Value::Kind::kArray && v.elements.empty());
}

bool freeFormOK(const Value& v, const validator& schema) {
  return v.IsNull() || schema(v);
}

// seen collects IDs both to find duplicates here and for the active-workspace check in
// CanonicalDocument. The views point into d, so d must outlive seen.
core::Result<void> checkWorkspaces(const Document& d, std::vector<std::string_view>& seen) {
  for (const Workspace& ws : d.workspaces) {
    if (!recordID.Match(ws.id) || contains(seen, std::string_view(ws.id)) || !text(ws.name, 60) ||
        blank(ws.name) || ws.channels.empty() || ws.channels.size() > kMaxChannels ||
        !emptyList(ws.readers) || ws.settings.version != 1 ||
        !freeFormOK(ws.settings.display, displaySchema) ||
        !freeFormOK(ws.settings.extras, extrasSchema)) {
      return errWorkspace;
    }
    seen.push_back(ws.id);
    for (auto it = ws.channels.begin(); it != ws.channels.end(); ++it) {
      // A duplicate is found by searching the channels before it, which stays cheap because there
      // are at most 24.
      if (!channelPattern.Match(*it) || std::find(ws.channels.begin(), it, *it) != it) {
        return errChannels;
      }
    }
    if (!contains(ws.channels, ws.target)) return errTarget;
    if (!contains(kFocus, ws.focus)) return errFocus;
  }
  return core::Ok();
}

// seen holds views into the bookmarks' IDs, which stay alive for the whole loop.
core::Result<void> checkBookmarks(const std::vector<PublicBookmark>& bookmarks) {
  if (bookmarks.size() > kMaxBookmarks) return errBookmarkLimit;
  std::unordered_set<std::string_view> seen;
  for (const PublicBookmark& b : bookmarks) {
    // Times must satisfy 0 ≤ created ≤ updated ≤ kMaxMillis.
    if (!recordID.Match(b.id) || seen.count(b.id) != 0 ||
        (b.kind != "message" && b.kind != "conversation") || !validBookmarkMessage(b.message) ||
        (b.context && b.context->size() > kMaxContext) || b.created < 0 || b.updated < b.created ||
        b.updated > kMaxMillis) {
      return errBookmark;
    }
    seen.insert(b.id);
    if (!b.context) continue;
    for (const BookmarkMessage& m : *b.context) {
      // Every context message must come from the same channel as the bookmark's own message.
      if (!validBookmarkMessage(m) || m.channel != b.message.channel) return errContext;
    }
  }
  return core::Ok();
}

// About the encoding's length, so that its buffer is allocated once: fresh pages of a growing
// buffer cost more than the encoding itself.
std::size_t estimate(const Value& v) {
  // The 8 bytes per value cover quotes, separators and brackets around it.
  std::size_t n = v.text.size() + 8;
  for (const Value& e : v.elements) n += estimate(e);
  for (const Member& m : v.members) n += m.key.size() + estimate(m.value);
  return n;
}

// A flat 160 bytes per message covers its eleven field names and punctuation.
std::size_t estimate(const BookmarkMessage& m) {
  return 160 + m.id.size() + m.login.size() + m.text.size() + m.parent.size() + m.root.size() +
         m.target.size();
}

std::size_t estimate(const Document& d) {
  std::size_t n = 128 + estimate(d.preferences);
  for (const Workspace& ws : d.workspaces) {
    n += 160 + ws.name.size() + 32 * ws.channels.size() + estimate(ws.settings.display) +
         estimate(ws.settings.extras);
  }
  if (d.bookmarks) {
    for (const PublicBookmark& b : *d.bookmarks) {
      n += 160 + estimate(b.message);
      if (b.context) {
        for (const BookmarkMessage& m : *b.context) n += estimate(m);
      }
    }
  }
  // Escapes make the text longer; a little room avoids a second allocation in most cases.
  return n + n / 8;
}

// All eleven fields are always written, in declared order, so a member missing from the input
// still appears in the output.
void writeMessage(core::JsonWriter& w, const BookmarkMessage& m) {
  w.BeginObject()
      .Field("id", m.id)
      .Field("command", m.command)
      .Field("channel", m.channel)
      .Field("login", m.login)
      .Field("text", m.text)
      .Field("timestamp", m.timestamp)
      .Field("parent", m.parent)
      .Field("root", m.root)
      .Field("target", m.target)
      .Field("duration", m.duration)
      .Field("deleted", m.deleted)
      .EndObject();
}

// display, extras and readers are written even when null.
void writeWorkspace(core::JsonWriter& w, const Workspace& ws) {
  w.BeginObject().Field("id", ws.id).Field("name", ws.name).Key("channels").BeginArray();
  for (const std::string& c : ws.channels) w.String(c);
  w.EndArray().Field("target", ws.target).Field("focus", ws.focus);
  w.Key("settings").BeginObject().Field("version", ws.settings.version).Key("display");
  writeValue(w, ws.settings.display);
  w.Key("extras");
  writeValue(w, ws.settings.extras);
  w.EndObject().Key("readers");
  writeValue(w, ws.readers);
  w.EndObject();
}

void writeBookmark(core::JsonWriter& w, const PublicBookmark& b) {
  w.BeginObject().Field("id", b.id).Field("kind", b.kind).Key("message");
  writeMessage(w, b.message);
  w.Key("context");
  if (b.context) {
    w.BeginArray();
    for (const BookmarkMessage& m : *b.context) writeMessage(w, m);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("created", b.created).Field("updated", b.updated).EndObject();
}

}  // namespace

// Record readers: every member by its key, anything else refused. Outside the anonymous
// namespace so that the list readers of record.hpp find them.

core::Result<void> readField(Value& v, BookmarkMessage& m) {
  // readObject passes each member to the lambda. A key not listed ends decoding with
  // ErrJsonUnknownMember.
  return readObject(v, [&m](std::string_view key, Value& x) -> core::Result<void> {
    if (key == "id") return readField(x, m.id);
    if (key == "command") return readField(x, m.command);
    if (key == "channel") return readField(x, m.channel);
    if (key == "login") return readField(x, m.login);
    if (key == "text") return readField(x, m.text);
    if (key == "timestamp") return readField(x, m.timestamp);
    if (key == "parent") return readField(x, m.parent);
    if (key == "root") return readField(x, m.root);
    if (key == "target") return readField(x, m.target);
    if (key == "duration") return readField(x, m.duration);
    if (key == "deleted") return readField(x, m.deleted);
    return core::ErrJsonUnknownMember;
  });
}

core::Result<void> readField(Value& v, PublicBookmark& b) {
  return readObject(v, [&b](std::string_view key, Value& x) -> core::Result<void> {
    if (key == "id") return readField(x, b.id);
    if (key == "kind") return readField(x, b.kind);
    if (key == "message") return readField(x, b.message);
    if (key == "context") return readField(x, b.context);
    if (key == "created") return readField(x, b.created);
    if (key == "updated") return readField(x, b.updated);
    return core::ErrJsonUnknownMember;
  });
}

core::Result<void> readField(Value& v, Settings& s) {
  return readObject(v, [&s](std::string_view key, Value& x) -> core::Result<void> {
    if (key == "version") return readField(x, s.version);
    // The free-form settings keep their raw Value trees; their shape is judged later by the
    // schemas in checkWorkspaces.
    if (key == "display") return readObjectValue(x, s.display);
    if (key == "extras") return readObjectValue(x, s.extras);
    return core::ErrJsonUnknownMember;
  });
}

core::Result<void> readField(Value& v, Workspace& ws) {
  return readObject(v, [&ws](std::string_view key, Value& x) -> core::Result<void> {
    if (key == "id") return readField(x, ws.id);
    if (key == "name") return readField(x, ws.name);
    if (key == "channels") return readField(x, ws.channels);
    if (key == "target") return readField(x, ws.target);
    if (key == "focus") return readField(x, ws.focus);
    if (key == "settings") return readField(x, ws.settings);
    if (key == "readers") return readArrayValue(x, ws.readers);
    return core::ErrJsonUnknownMember;
  });
}

core::Result<void> readField(Value& v, Document& d) {
  return readObject(v, [&d](std::string_view key, Value& x) -> core::Result<void> {
    if (key == "activeWorkspace") return readField(x, d.activeWorkspace);
    if (key == "format") return readField(x, d.format);
    if (key == "version") return readField(x, d.version);
    if (key == "workspaces") return readField(x, d.workspaces);
    if (key == "preferences") return readObjectValue(x, d.preferences);
    if (key == "bookmarks") return readField(x, d.bookmarks);
    return core::ErrJsonUnknownMember;
  });
}

// A UTF-8 code point takes at most 4 bytes, so more than 4 × max bytes can never fit. At or below
// max bytes, the code points can't exceed max, so counting is skipped. For max 60, a 70-byte name
// of 35 two-byte characters is counted and passes.
bool text(std::string_view s, std::size_t max) {
  if (s.size() > 4 * max) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass this loop; ValidUtf8 judges them next.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
  }
  if (!core::ValidUtf8(s)) return false;
  return s.size() <= max || core::CountCodePoints(s) <= max;
}

bool validBookmarkMessage(const BookmarkMessage& m) {
  return text(m.id, 200) && text(m.parent, 200) && text(m.root, 200) && text(m.target, 200) &&
         channelPattern.Match(m.channel) && (m.login.empty() || validLogin(m.login)) &&
         text(m.text, 1000) &&
         static_cast<std::uint64_t>(m.timestamp) <= static_cast<std::uint64_t>(kMaxMillis) &&
         m.duration.size() <= 8 && contains(kCommands, m.command);
}

// target is reset first, so members missing from data keep their zero values.
core::Result<void> decode(std::string_view data, Document& target) {
  target = Document{};
  auto root = parseValue(data, kDocumentDepth);
  if (!root) return root.error();
  return readField(*root, target);
}

// format and version are always written. activeWorkspace, workspaces and preferences are left out
// when empty (preferences when null or {}). bookmarks is written whenever present, even as [],
// because absent and empty differ.
void writeDocument(core::JsonWriter& w, const Document& d) {
  w.BeginObject();
  if (!d.activeWorkspace.empty()) w.Field("activeWorkspace", d.activeWorkspace);
  w.Field("format", d.format).Field("version", d.version);
  if (!d.workspaces.empty()) {
    w.Key("workspaces").BeginArray();
    for (const Workspace& ws : d.workspaces) writeWorkspace(w, ws);
    w.EndArray();
  }
  if (!d.preferences.IsNull() && !(d.preferences.IsObject() && d.preferences.members.empty())) {
    w.Key("preferences");
    writeValue(w, d.preferences);
  }
  if (d.bookmarks) {
    w.Key("bookmarks").BeginArray();
    for (const PublicBookmark& b : *d.bookmarks) writeBookmark(w, b);
    w.EndArray();
  }
  w.EndObject();
}

core::Result<std::string> CanonicalDocument(const Document& d) {
  // A present but empty bookmarks list counts as a record; an empty workspace list and null
  // preferences do not.
  const bool some_record = !d.workspaces.empty() || !d.preferences.IsNull() || d.bookmarks;
  if (d.format != kFormat || d.version != 1 || d.workspaces.size() > kMaxWorkspaces ||
      !some_record) {
    return errRecords;
  }
  std::vector<std::string_view> seen;
  if (auto r = checkWorkspaces(d, seen); !r) return r.error();
  if (!d.activeWorkspace.empty() && !contains(seen, std::string_view(d.activeWorkspace))) {
    return errActive;
  }
  // Preferences, when present, must be an object of exactly five members that passes
  // preferencesSchema, so {} is refused.
  if (!d.preferences.IsNull() && !(d.preferences.IsObject() && d.preferences.members.size() == 5 &&
                                   preferencesSchema(d.preferences))) {
    return errPreferences;
  }
  if (d.bookmarks) {
    if (auto r = checkBookmarks(*d.bookmarks); !r) return r.error();
  }
  // The estimate is capped so that a large document never reserves more than one byte past the
  // limit.
  core::JsonWriter w(std::min(estimate(d), kMaxDocumentBytes + 1));
  writeDocument(w, d);
  // Size is judged on the written bytes, since escaping and estimation can differ from the input's
  // length.
  if (w.View().size() > kMaxDocumentBytes) return ErrDocumentSize;
  return w.TakeText();
}

namespace {

// CanonicalDocument runs here only for its checks; its bytes are dropped.
core::Result<Document> parseDocument(std::string_view data, std::size_t max_tokens) {
  if (data.size() > kMaxDocumentBytes) return ErrDocumentSize;
  if (auto r = boundedJSON(data, max_tokens); !r) return r.error();
  Document d;
  if (auto r = decode(data, d); !r) return r.error();
  if (auto r = CanonicalDocument(d); !r) return r.error();
  return d;
}

// Tokens canonical encoding may add to a record: a key and a value for each of its members,
// and the braces of a nested record that was left out.
constexpr std::size_t room(std::size_t members, std::size_t nested_records) {
  return 2 * members + 2 * nested_records;
}
// With room() doubling its arguments: message 22, bookmark 14 + 22 = 36, workspace 16 + 6 = 22,
// document 12.
constexpr std::size_t kMessageRoom = room(11, 0);
constexpr std::size_t kBookmarkRoom = room(6, 1) + kMessageRoom;
constexpr std::size_t kWorkspaceRoom = room(7, 1) + room(3, 0);
constexpr std::size_t kDocumentRoom = room(6, 0);

// For one workspace and one bookmark with three context messages: 12 + 22 + 36 + 3 × 24 = 142
// extra tokens.
std::size_t canonicalRoom(const Document& d) {
  std::size_t n = kDocumentRoom + d.workspaces.size() * kWorkspaceRoom;
  if (d.bookmarks) {
    for (const PublicBookmark& b : *d.bookmarks) {
      n += kBookmarkRoom + (b.context ? b.context->size() * (kMessageRoom + 2) : 0);
    }
  }
  return n;
}

}  // namespace

// The gate for bytes from outside, with the fixed budget of 50,000 tokens.
core::Result<Document> ParseDocument(std::string_view data) {
  return parseDocument(data, kMaxTokens);
}

// The extra room comes from from's records, which must be the records canonical was written from.
core::Result<Document> ParseCanonical(std::string_view canonical, const Document& from) {
  return parseDocument(canonical, kMaxTokens + canonicalRoom(from));
}

}  // namespace murlow::devicesync
