// Sample documents and a private temporary directory shared by the device-sync tests.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/crypto.hpp"

namespace murlow::devicesync::testing {

// The smallest valid document: format, version and an empty bookmark list.
inline constexpr std::string_view kMinimal =
    R"({"format":"tavvik-device-sync","version":1,"bookmarks":[]})";

// One chat line with the given channel and timestamp.
inline std::string messageJSON(std::string_view channel = "xqc",
                               std::string_view timestamp = "1700000000000") {
  return fmt::format(
      R"({{"id":"m1","command":"PRIVMSG","channel":"{}","login":"SomeUser","text":"hi",)"
      R"("timestamp":{},"parent":"","root":"","target":"","duration":"","deleted":false}})",
      channel, timestamp);
}

// A document holding every schema of the free-form objects at least once.
inline std::string fullDocument() {
  return fmt::format(R"({{
  "activeWorkspace": "main",
  "format": "tavvik-device-sync", "version": 1,
  "workspaces": [{{
    "id": "main", "name": "Main", "channels": ["forsen", "xqc"], "target": "xqc", "focus": "log",
    "settings": {{"version": 1,
      "display": {{"colour": "dark", "size": 14, "zebra": true, "lbls": "x"}},
      "extras": {{
        "picker": {{"options": {{"emojiStyle": "twemoji", "enabled": [1, 2, 3, 4, 5]}},
                    "floating": {{"pinned": true, "open": false,
                                  "box": {{"left": 1, "top": 2, "width": 3, "height": 4}}}}}},
        "video": {{"options": {{"channel": "xqc", "volume": 0.5}}, "floating": {{"open": true}}}},
        "resources": {{"tab": "emotes", "authors": {{"info": true, "sort": "name"}},
                       "floating": {{"pinned": false}}}},
        "stats": {{"open": true, "excluded": "a,b", "windows": {{"users": 1, "links": 2}}}},
        "rail": {{"fraction": 0.25, "floating": [1, 2, 3]}},
        "presentation": {{"boldScale": 1.2, "overlayShadowRadius": 4}},
        "splits": {{"version": 1, "enabled": true, "active": "t1",
          "tabs": [{{"id": "t1", "name": "Tab", "active": true,
                     "panes": [{{"id": "p1", "target": "xqc", "channels": ["xqc"], "rules": ["r"],
                                 "reader": {{"key": "k", "offset": 3}}}}]}}],
          "closed": [{{"kind": "pane", "tab": "t1", "pane": {{"id": "p2", "reader": null}}}},
                     {{"kind": "tab", "tab": {{"id": "t2", "panes": []}}}}]}},
        "hotkeys": {{"version": 1, "bindings": {{"palette": "ctrl+k", "shortcuts": "?"}}}},
        "rules": {{"version": 1, "rules": [{{"id": "r1", "pattern": "x", "scope": "all"}}],
                   "similarity": {{"enabled": true, "threshold": 0.8}},
                   "preferences": {{"quietStart": "22:00", "muted": false}}}},
        "commands": [{{"trigger": "!hi", "name": "hi", "group": "g", "body": "hello"}}]
      }}}},
    "readers": []}}],
  "preferences": {{
    "display": {{"colour": "light"}},
    "presentation": {{"uiScale": 1}},
    "picker": {{"zoom": 2}},
    "provider": {{"version": 1, "activity": {{"BTTV": true, "7TV": false}},
                  "ffzRoleArtwork": {{"vip": true}}, "badges": {{"vanity": true}},
                  "cosmetics": {{"Chatterino": true}},
                  "providers": {{"7TV": {{"global": true}}, "Twitch": {{"live": false}}}}}},
    "links": {{"engineURL": "https://duckduckgo.com/?q=%s"}}}},
  "bookmarks": [{{"id": "b1", "kind": "conversation", "message": {},
                  "context": [{}], "created": 1700000000001, "updated": 1700000000002}}]
}})",
                     messageJSON(), messageJSON());
}

// A fresh directory (mode 0700) removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murlow-sync-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A record file's text.
struct Record {
  std::string account = "42";
  std::string document = std::string(kMinimal);  // canonical, or "null"
  std::string revision = std::string(32, 'a');
  std::string request = "req-1";
  std::string parent = "0";
  std::string updated = "1700000000000";
  std::string digest{};  // empty: computed

  std::string json() const {
    return fmt::format(
        R"({{"revision":"{}","updated":{},"document":{},"account":"{}","request":"{}",)"
        R"("parent":"{}","digest":"{}"}})",
        revision, updated, document, account, request, parent,
        digest.empty() ? core::Sha256Hex(document) : digest);
  }
};

}  // namespace murlow::devicesync::testing
