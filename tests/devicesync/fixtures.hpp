// Sample documents and record files shared by the device-sync tests.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/json_reader.hpp"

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

// The tokens of a JSON text as the structure scan counts them.
inline std::size_t countTokens(std::string_view json) {
  struct counter final : core::JsonVisitor {
    std::size_t n = 0;
    core::Result<void> OnObjectBegin() override { return ++n, core::Ok(); }
    core::Result<void> OnObjectEnd(std::size_t) override { return ++n, core::Ok(); }
    core::Result<void> OnArrayBegin() override { return ++n, core::Ok(); }
    core::Result<void> OnArrayEnd(std::size_t) override { return ++n, core::Ok(); }
    core::Result<void> OnKey(std::string_view) override { return ++n, core::Ok(); }
    core::Result<void> OnString(std::string_view) override { return ++n, core::Ok(); }
    core::Result<void> OnNumber(std::string_view) override { return ++n, core::Ok(); }
    core::Result<void> OnBool(bool) override { return ++n, core::Ok(); }
    core::Result<void> OnNull() override { return ++n, core::Ok(); }
  } c;
  (void)core::VisitJson(json, {.max_bytes = json.size()}, c);
  return c.n;
}

// A valid document of exactly 50,000 tokens whose canonical form holds many more: 200
// bookmarks that leave out every member they may, and workspaces whose panes carry rule
// lists filled until the count is reached.
inline std::string documentAtTokenLimit() {
  std::string bookmarks;
  for (int b = 0; b < 200; ++b) {
    bookmarks += fmt::format(
        R"({}{{"id":"b{}","kind":"message","message":{{"channel":"c","command":"NOTICE"}}}})",
        b ? "," : "", b);
  }
  // 20 workspaces of 8 open and 8 closed tabs of 6 panes each, 32 rules at most per pane.
  constexpr int kPanes = 20 * 16 * 6;
  auto build = [&](int rules) {
    std::string workspaces;
    int pane = 0;
    auto panes = [&] {
      std::string out;
      for (int p = 0; p < 6; ++p, ++pane) {
        const int n = std::clamp(rules - pane * 32, 0, 32);
        std::string list;
        for (int i = 0; i < n; ++i) list += i ? ",1" : "1";
        out += fmt::format(R"({}{{"rules":[{}]}})", p ? "," : "", list);
      }
      return out;
    };
    for (int w = 0; w < 20; ++w) {
      std::string tabs, closed;
      for (int t = 0; t < 8; ++t)
        tabs += fmt::format(R"({}{{"panes":[{}]}})", t ? "," : "", panes());
      for (int t = 0; t < 8; ++t) {
        closed +=
            fmt::format(R"({}{{"kind":"tab","tab":{{"panes":[{}]}}}})", t ? "," : "", panes());
      }
      workspaces += fmt::format(
          R"({}{{"id":"w{}","name":"n","channels":["c"],"target":"c","focus":"log",)"
          R"("settings":{{"version":1,"extras":{{"splits":{{"tabs":[{}],"closed":[{}]}}}}}}}})",
          w ? "," : "", w, tabs, closed);
    }
    return fmt::format(
        R"({{"format":"tavvik-device-sync","version":1,"workspaces":[{}],"bookmarks":[{}]}})",
        workspaces, bookmarks);
  };
  const std::size_t base = countTokens(build(0));
  const int rules = static_cast<int>(50'000 - base);
  if (base > 50'000 || rules > kPanes * 32) return {};
  return build(rules);
}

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
