// Parse runs for every line of every public chat socket, and each kept line is encoded as a
// message event for the browser.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "irc/message.hpp"
#include "server/chat.hpp"

namespace {

// A tagged PRIVMSG ending in CR LF, with emotes at two ranges and a tag whose value is empty.
constexpr std::string_view kPrivmsg =
    "@badge-info=subscriber/8;badges=subscriber/6,premium/1;client-nonce=4b5f2b1e94c34b7da1b8a1"
    "0a1e6f0c2d;color=#FF4500;display-name=Ronni;emotes=25:0-4,12-16/1902:6-10;first-msg=0;flags"
    "=;id=b34ccfc7-4977-403a-8a94-33c6bac34fb8;mod=0;returning-chatter=0;room-id=1337;subscriber"
    "=1;tmi-sent-ts=1507246572675;turbo=0;user-id=1337;user-type= :ronni!ronni@ronni.tmi.twitch."
    "tv PRIVMSG #ronni :Kappa Keepo Kappa and a few more words of chat\r\n";

// USERNOTICE whose system-msg tag carries \s escapes; unlike the PRIVMSG it has no CR LF at its
// end.
constexpr std::string_view kUsernotice =
    "@badge-info=;badges=staff/1,broadcaster/1,turbo/1;color=#008000;display-name=ronni;emotes=;"
    "id=db25007f-7a18-43eb-9379-80131e44d633;login=ronni;mod=0;msg-id=resub;msg-param-cumulative"
    "-months=6;msg-param-sub-plan=Prime;room-id=12345678;subscriber=1;system-msg=ronni\\shas\\ssu"
    "bscribed\\sfor\\s6\\smonths!;tmi-sent-ts=1507246572675;user-id=87654321;user-type=staff "
    ":tmi.twitch.tv USERNOTICE #dallas :Great stream -- keep it up!";

// An untagged JOIN: only a prefix, a command and a channel.
constexpr std::string_view kJoin = ":ronni!ronni@ronni.tmi.twitch.tv JOIN #dallas";

void parse(benchmark::State& state, std::string_view line) {
  for (auto _ : state) {
    auto m = murlow::irc::Parse(line);
    benchmark::DoNotOptimize(m);
  }
  // Bytes are iterations × line length, so the report shows parse throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK_CAPTURE(parse, privmsg, kPrivmsg);
BENCHMARK_CAPTURE(parse, usernotice, kUsernotice);
BENCHMARK_CAPTURE(parse, join, kJoin);
// What the relay meets after the last CR LF of every upstream message.
BENCHMARK_CAPTURE(parse, empty_piece, std::string_view());

// Chat as it comes: about fifteen tags and 300 bytes a line, names, colours, emotes and texts
// varying from line to line.
std::vector<std::string> chatCorpus() {
  // 1024 lines, walked in a cycle by the corpus benchmarks.
  std::vector<std::string> lines;
  const char* words[] = {"Kappa", "hello", "PogChamp",      "what a play",     "LUL",
                         "gg wp", "<3",    "is this live?", "first time here", "\\o/"};
  for (int i = 0; i < 1024; ++i) {
    std::string text;
    // Texts grow to at least 20 + (i % 5) × 8 characters, 20 to 52; the word index (i × 7 +
    // text.size()) % 10 shifts both with the line and as the text grows.
    while (text.size() < static_cast<std::size_t>(20 + (i % 5) * 8)) {
      text += words[(i * 7 + text.size()) % 10];
      text += ' ';
    }
    // Per line: a 16-digit hex nonce, a colour masked to 24 bits and written as six hex digits,
    // emotes on every third line only, and 24 rotating badge versions and channels.
    lines.push_back(fmt::format(
        "@badge-info=subscriber/{0};badges=subscriber/{1},premium/1;client-nonce={2:016x};"
        "color=#{3:06X};display-name=Viewer{0};emotes={4};first-msg=0;id={2:08x}-4977-403a-8a94;"
        "mod=0;room-id=22484632;subscriber=1;tmi-sent-ts={5};turbo=0;user-id={6};user-type= "
        ":viewer{0}!viewer{0}@viewer{0}.tmi.twitch.tv PRIVMSG #channel{7} :{8}",
        i, i % 24, 0x9e3779b97f4a7c15ULL * (i + 1), (i * 2654435761U) & 0xFFFFFF,
        i % 3 == 0 ? "25:0-4" : "", 1700000000000 + i * 37, 100000 + i * 13, i % 24, text));
  }
  return lines;
}

void countLines(benchmark::State& state, const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Each iteration handles one line, so items equal iterations, and bytes use the corpus's mean
  // line length, rounded down by integer division.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (bytes / lines.size())));
  state.counters["line_bytes"] = static_cast<double>(bytes) / static_cast<double>(lines.size());
}

murlow::server::event messageEvent(const murlow::irc::Message& m) {
  // The event keeps a pointer to the message, so the message must stay alive until EncodeEvent has
  // run.
  return {.Type = "message", .Message = &m};
}

// The relay's work per forwarded line: parse, then the event text written on the socket.
void parseAndEncode(benchmark::State& state) {
  const std::vector<std::string> lines = chatCorpus();
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = murlow::irc::Parse(lines[i]);
    std::string text = murlow::server::EncodeEvent(messageEvent(*m));
    benchmark::DoNotOptimize(text);
    i = (i + 1) % lines.size();
  }
  countLines(state, lines);
}

// The two halves of parseAndEncode apart, to see where its time goes.
void parseCorpus(benchmark::State& state) {
  const std::vector<std::string> lines = chatCorpus();
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = murlow::irc::Parse(lines[i]);
    benchmark::DoNotOptimize(m);
    i = (i + 1) % lines.size();
  }
  countLines(state, lines);
}

void encodeCorpus(benchmark::State& state) {
  const std::vector<std::string> lines = chatCorpus();
  std::vector<murlow::irc::Message> messages;
  // Parsing happens before timing starts, so only the encoding is measured.
  for (const auto& l : lines) messages.push_back(*murlow::irc::Parse(l));
  std::size_t i = 0;
  for (auto _ : state) {
    std::string text = murlow::server::EncodeEvent(messageEvent(messages[i]));
    benchmark::DoNotOptimize(text);
    i = (i + 1) % messages.size();
  }
  countLines(state, lines);
}

BENCHMARK(parseAndEncode);
BENCHMARK(parseCorpus);
BENCHMARK(encodeCorpus);

}  // namespace
