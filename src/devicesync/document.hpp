// The device-sync document: one account's portable workspaces, preferences and bookmarks,
// format "tavvik-device-sync" version 1.
//
// ParseDocument is the whole gate for a document from outside (size, structure scan, strict
// decoding, every record and schema check); CanonicalDocument checks a decoded document and
// gives the one byte form the store digests and keeps. Everything here is pure: no I/O, no
// locks, no clock, so both may run on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "devicesync/value.hpp"

namespace murlow::devicesync {

inline constexpr std::string_view kFormat = "tavvik-device-sync";
inline constexpr std::size_t kMaxDocumentBytes = 2'097'152;
// Open containers at once: the scan judges up to kScanDepth; the schemas accept at most
// kDocumentDepth (a pane's reader inside a closed tab of a workspace's splits).
inline constexpr std::size_t kScanDepth = 16;
inline constexpr std::size_t kDocumentDepth = 12;
// The largest Unix millisecond time a JavaScript Date holds.
inline constexpr std::int64_t kMaxMillis = 8'640'000'000'000'000;

// One chat line held by a bookmark.
struct BookmarkMessage {
  std::string id;
  std::string command;
  std::string channel;
  std::string login;  // kept as received, capitals included
  std::string text;
  std::int64_t timestamp = 0;
  std::string parent;
  std::string root;
  std::string target;
  std::string duration;
  bool deleted = false;
};

struct PublicBookmark {
  std::string id;
  std::string kind;
  BookmarkMessage message;
  std::optional<std::vector<BookmarkMessage>> context;  // absent/null is written as null
  std::int64_t created = 0;
  std::int64_t updated = 0;
};

struct Settings {
  std::int64_t version = 0;
  Value display;  // null when absent
  Value extras;   // null when absent
};

struct Workspace {
  std::string id;
  std::string name;
  std::vector<std::string> channels;
  std::string target;
  std::string focus;
  Settings settings;
  Value readers;  // null when absent, else an array; must hold nothing
};

struct Document {
  std::string activeWorkspace;
  std::string format;
  std::int64_t version = 0;
  std::vector<Workspace> workspaces;
  Value preferences;                                     // null when absent
  std::optional<std::vector<PublicBookmark>> bookmarks;  // absent differs from empty
};

// Character-class patterns of identifiers, matched without a regular-expression engine.
struct Pattern {
  bool (*first)(char);
  bool (*rest)(char);
  std::size_t min;
  std::size_t max;

  bool Match(std::string_view s) const {
    if (s.size() < min || s.size() > max) return false;
    if (!s.empty() && !first(s[0])) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (!rest(s[i])) return false;
    }
    return true;
  }
};

namespace chars {
constexpr bool digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool nonZero(char c) {
  return c >= '1' && c <= '9';
}
constexpr bool lowerHex(char c) {
  return digit(c) || (c >= 'a' && c <= 'f');
}
constexpr bool channel(char c) {
  return (c >= 'a' && c <= 'z') || digit(c) || c == '_';
}
constexpr bool record(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '_' || c == '-';
}
}  // namespace chars

// ^[a-z0-9_]{1,25}$
inline constexpr Pattern channelPattern{chars::channel, chars::channel, 1, 25};
// ^[A-Za-z0-9_-]{1,80}$
inline constexpr Pattern recordID{chars::record, chars::record, 1, 80};
// ^[1-9][0-9]{0,31}$
inline constexpr Pattern accountPattern{chars::nonZero, chars::digit, 1, 32};
// ^[a-f0-9]{32}$
inline constexpr Pattern revisionPattern{chars::lowerHex, chars::lowerHex, 32, 32};
// ^[A-Za-z0-9_-]{1,80}$
inline constexpr Pattern requestPattern{chars::record, chars::record, 1, 80};

inline const core::Error ErrDocumentSize{"sync document exceeds two MiB"};
inline const core::Error ErrTokenLimit{"sync structure exceeds token limit"};
inline const core::Error ErrStringLimit{"sync string exceeds limit"};
inline const core::Error ErrDepthLimit{"sync structure exceeds depth limit"};
inline const core::Error ErrCollectionLimit{"sync collection exceeds limit"};

// Size gate, boundedJSON, decode, then CanonicalDocument (its bytes are dropped).
core::Result<Document> ParseDocument(std::string_view data);
// ParseDocument of the canonical bytes of `from`, a document the gate accepted. Canonical
// encoding writes out every record member that was left out, so the token limit grows by that
// room: whatever passed the gate once passes again.
core::Result<Document> ParseCanonical(std::string_view canonical, const Document& from);

// Checks in a fixed order, stopping at the first failure, and returns the canonical
// encoding: compact, record members in declared order, free-form keys sorted, numbers as
// received.
core::Result<std::string> CanonicalDocument(const Document& d);

// Strict decoding: one JSON value, no unknown members, a record member that is null keeps
// its zero value, numbers of free-form objects kept as text.
core::Result<void> decode(std::string_view data, Document& target);

inline constexpr std::size_t kMaxTokens = 50'000;

// The token scan that runs before any decoding: at most `max_tokens` tokens, strings and keys
// of at most 16,000 bytes, 16 open containers, objects of 128 members and arrays of 200
// elements. A stream of several values is scanned whole; decode refuses it later.
core::Result<void> boundedJSON(std::string_view data, std::size_t max_tokens = kMaxTokens);

// Valid UTF-8, at most `max` code points and 4 x `max` bytes, no control byte other than
// tab, line feed and carriage return.
bool text(std::string_view s, std::size_t max);

bool validBookmarkMessage(const BookmarkMessage& m);

// Writes a checked document in its canonical form (CanonicalDocument's bytes).
void writeDocument(core::JsonWriter& w, const Document& d);

}  // namespace murlow::devicesync
