// Parse runs for every line of every public chat socket.
#include <benchmark/benchmark.h>

#include <string_view>

#include "irc/message.hpp"

namespace {

constexpr std::string_view kPrivmsg =
    "@badge-info=subscriber/8;badges=subscriber/6,premium/1;client-nonce=4b5f2b1e94c34b7da1b8a1"
    "0a1e6f0c2d;color=#FF4500;display-name=Ronni;emotes=25:0-4,12-16/1902:6-10;first-msg=0;flags"
    "=;id=b34ccfc7-4977-403a-8a94-33c6bac34fb8;mod=0;returning-chatter=0;room-id=1337;subscriber"
    "=1;tmi-sent-ts=1507246572675;turbo=0;user-id=1337;user-type= :ronni!ronni@ronni.tmi.twitch."
    "tv PRIVMSG #ronni :Kappa Keepo Kappa and a few more words of chat\r\n";

constexpr std::string_view kUsernotice =
    "@badge-info=;badges=staff/1,broadcaster/1,turbo/1;color=#008000;display-name=ronni;emotes=;"
    "id=db25007f-7a18-43eb-9379-80131e44d633;login=ronni;mod=0;msg-id=resub;msg-param-cumulative"
    "-months=6;msg-param-sub-plan=Prime;room-id=12345678;subscriber=1;system-msg=ronni\\shas\\ssu"
    "bscribed\\sfor\\s6\\smonths!;tmi-sent-ts=1507246572675;user-id=87654321;user-type=staff "
    ":tmi.twitch.tv USERNOTICE #dallas :Great stream -- keep it up!";

constexpr std::string_view kJoin = ":ronni!ronni@ronni.tmi.twitch.tv JOIN #dallas";

void parse(benchmark::State& state, std::string_view line) {
  for (auto _ : state) {
    auto m = murlow::irc::Parse(line);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK_CAPTURE(parse, privmsg, kPrivmsg);
BENCHMARK_CAPTURE(parse, usernotice, kUsernotice);
BENCHMARK_CAPTURE(parse, join, kJoin);
// What the relay meets after the last CR LF of every upstream message.
BENCHMARK_CAPTURE(parse, empty_piece, std::string_view());

}  // namespace
