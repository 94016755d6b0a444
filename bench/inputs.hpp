// Inputs the benchmarks and load drivers share: the largest sync document the rules allow,
// a photo-like image, and running the libraries' command-line tools.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "devicesync/document.hpp"

namespace murlow::bench {

inline std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes as they are, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline std::string ppm(int w, int h, const std::vector<unsigned char>& rgb) {
  // Binary PPM: a P6 header with width, height and a maximum value of 255, then raw RGB; rgb must
  // hold w × h × 3 bytes.
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  out.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
  return out;
}

// Smooth shapes of a few frequencies with film grain: compresses like a photo at quality 90.
inline std::string photo(int w, int h) {
  // One byte per channel, rows in order, three channels per pixel.
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  // Fixed seed of 1, so every call with the same size yields the same image.
  std::uint32_t noise = 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double u = x / double(w), v = y / double(h);
      for (int c = 0; c < 3; ++c) {
        // Linear congruential step, wrapping modulo 2^32 in the unsigned type.
        noise = noise * 1664525 + 1013904223;
        // Three sinusoids of rising frequency around 128, plus grain from the top four noise bits:
        // 0..15 minus 8 gives -8..+7.
        double s = 128 + 60 * std::sin(6.3 * (u * (2 + c) + v * 3)) +
                   40 * std::cos(25 * u * v + c) + 12 * std::sin(90 * (u - v) + c * 2) +
                   int(noise >> 28) - 8;
        // Pixel (x, y) channel c sits at ((y × w) + x) × 3 + c.
        rgb[(std::size_t(y) * w + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(s, 0.0, 255.0));
      }
    }
  }
  return ppm(w, h, rgb);
}

// Runs a command to its end, stdout into `out` when given.
inline void run(const std::vector<std::string>& args, const std::string& out = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) {
    // File descriptor 1 is the child's stdout; the file is created or truncated, with mode 0600
    // when created.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
}

// 45 display keys, each given a value by displaySettings.
inline constexpr std::string_view kDisplayKeys[] = {
    "colour", "variant", "shade",  "font",     "size",      "lh",     "weight",     "spacing",
    "lines",  "zebra",   "times",  "keywords", "blocked",   "hidden", "hideMode",   "pause",
    "self",   "ping",    "notify", "nbots",    "shadow",    "eonly",  "scrollback", "anim",
    "rbw",    "sub",     "clean",  "cmodes",   "autoShade", "rev",    "bartop",     "pn",
    "split",  "min",     "hfs",    "hpfs",     "lw",        "links",  "stitle",     "bauto",
    "peek",   "yt",      "lkico",  "gifsafe",  "lbls"};

inline std::string displaySettings() {
  std::string out = "{";
  for (std::size_t i = 0; i < std::size(kDisplayKeys); ++i) {
    // Values cycle by index modulo 3: a number, a boolean, then a string with angle brackets, so
    // colour gets 1.25, variant gets true and shade gets "dark <mode>".
    out += fmt::format(R"({}"{}":{})", i ? "," : "", kDisplayKeys[i],
                       i % 3 == 0   ? "1.25"
                       : i % 3 == 1 ? "true"
                                    : R"("dark <mode>")");
  }
  return out + "}";
}

inline std::string workspaceExtras() {
  // One pane, repeated six times to fill a tab that is used twice: once as the open tab and once
  // as the closed one.
  const std::string pane =
      R"({"id":"p","target":"xqc","filter":"","reverse":false,"pauseHover":true,"weight":1,)"
      R"("unread":0,"channels":["a","b","c","d","e","f"],"rules":["r1","r2"],)"
      R"("reader":{"key":"k","offset":12}})";
  std::string panes = "[" + pane;
  for (int i = 1; i < 6; ++i) panes += "," + pane;
  panes += "]";
  const std::string tab = R"({"id":"t","name":"Tab","active":true,"panes":)" + panes + "}";
  return fmt::format(
      R"({{"picker":{{"options":{{"emojiStyle":"native","enabled":[1,2,3,4,5]}},)"
      R"("floating":{{"pinned":true,"box":{{"left":1,"top":2,"width":300,"height":400}}}}}},)"
      R"("rail":{{"fraction":0.3,"floating":[1,2,3]}},)"
      R"("splits":{{"version":1,"tabs":[{}],"closed":[{{"kind":"tab","tab":{}}}]}},)"
      R"("hotkeys":{{"bindings":{{"palette":"ctrl+k","pause":"p","live":"l"}}}},)"
      R"("rules":{{"version":1,"rules":[{{"id":"r","pattern":"^hi$","regex":true}}],)"
      R"("similarity":{{"enabled":true,"threshold":0.9}}}},)"
      R"("commands":[{{"trigger":"!a","name":"a","group":"g","body":"hello & bye"}}]}})",
      tab, tab);
}

inline std::string bookmarkLine(std::size_t text_points) {
  std::string text;
  // Plain letters, a two-byte letter and characters written as \u escapes.
  constexpr std::string_view kPattern[] = {"h", "e",        "l", "l", "o", " ",
                                           "<", "\xC3\xA9", ">", " ", "&", "w"};
  // Each step adds one code point; the é is two bytes, so 12 points make "hello <é> &w", 13 bytes.
  for (std::size_t i = 0; i < text_points; ++i) text += kPattern[i % std::size(kPattern)];
  return fmt::format(
      R"({{"id":"{}","command":"PRIVMSG","channel":"xqc","login":"SomeUser","text":"{}",)"
      R"("timestamp":1700000000000,"parent":"p","root":"r","target":"","duration":"","deleted":false}})",
      std::string(36, 'i'), text);
}

// Twenty workspaces, each with full display settings and extras, and 200 bookmarks that each hold
// the line six times (message plus five context), so 1,200 copies of the text set most of the
// size.
inline std::string syncDocument(std::size_t text_points) {
  std::string workspaces;
  for (int w = 0; w < 20; ++w) {
    workspaces += fmt::format(
        R"({}{{"id":"w{}","name":"Workspace {}","channels":["xqc","forsen","a_b"],)"
        R"("target":"xqc","focus":"log","settings":{{"version":1,"display":{},"extras":{}}},)"
        R"("readers":[]}})",
        w ? "," : "", w, w, displaySettings(), workspaceExtras());
  }
  const std::string line = bookmarkLine(text_points);
  std::string bookmarks;
  for (int b = 0; b < 200; ++b) {
    bookmarks += fmt::format(
        R"({}{{"id":"b{}","kind":"conversation","message":{},"context":[{},{},{},{},{}],)"
        R"("created":1700000000000,"updated":1700000000001}})",
        b ? "," : "", b, line, line, line, line, line, line);
  }
  return fmt::format(
      R"({{"activeWorkspace":"w0","format":"tavvik-device-sync","version":1,"workspaces":[{}],)"
      R"("preferences":{{"display":{},"presentation":{{"uiScale":1}},"picker":{{"zoom":2}},)"
      R"("provider":{{"providers":{{"7TV":{{"global":true}}}}}},"links":{{"enabled":true}}}},)"
      R"("bookmarks":[{}]}})",
      workspaces, displaySettings(), bookmarks);
}

// The longest texts for which the document still passes the gate.
inline const std::string& largestSyncDocument() {
  // Computed once, on first call; it finds the largest text length in 0..1000 that ParseDocument
  // still accepts, relying on acceptance falling off at a single length.
  static const std::string text = [] {
    std::size_t lo = 0;
    std::size_t hi = 1000;
    while (lo < hi) {
      // Rounding mid up keeps the loop moving: with lo = 4 and hi = 5, mid is 5, so either lo
      // becomes 5 or hi becomes 4.
      const std::size_t mid = (lo + hi + 1) / 2;
      if (devicesync::ParseDocument(syncDocument(mid))) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    std::string out = syncDocument(lo);
    // Only fails when even the length the search settled on, possibly 0, is refused; the error is
    // printed and the process aborts.
    if (auto r = devicesync::ParseDocument(out); !r) {
      fmt::print(stderr, "no valid document: {}\n", r.error().Text());
      std::abort();
    }
    return out;
  }();
  return text;
}

}  // namespace murlow::bench
