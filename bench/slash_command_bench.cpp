// parseCommand runs on every slash line a user sends, twice: before the session's lock and
// again when the command is carried out.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "auth/command_grammar.hpp"

namespace {

// Command lines as moderators type them, refusals included.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = {
      "/timeout @SpamBot_42 600 posting links over and over",
      "/ban troll_account_2024 hate speech",
      "/w @BestFriend hey, are you watching the stream tonight?",
      "/announce Giveaway starts in five minutes, stay tuned!",
      "/slow 30",
      "/followers 10",
      "/delete 6b0e6f7c-1c33-4a8b-9c7f-2a9e0f6b1d2e",
      "/color #1E90FF",
      "/unban reformed_user",
      "/mod trusted_helper",
      "/shoutout friendly_streamer",
      "/emoteonlyoff",
      "/warn rude_chatter please keep it civil",
      "/settitle Ranked grind \u2014 road to the top",
      "/commercial 90",
      "/timeout user spam",
      "/whisper friend hi",
      "/me dances happily in chat",
  };
  return lines;
}

void parseCorpus(benchmark::State& state) {
  const auto& lines = corpus();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto c = murlow::auth::parseCommand(line);
      benchmark::DoNotOptimize(c);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

BENCHMARK(parseCorpus);

}  // namespace
