// Twitch's answers to the broadcaster tools, discovery and account emotes: any bytes give a
// checked result or a refusal, and whatever is accepted keeps the shapes the routes pass on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"

namespace {

// Aborting rather than returning turns any broken bound into a crash that the fuzzer records and
// keeps as a failing input.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murlow::auth;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Every decoder reads the same body, and a refusal passes silently, so only an accepted result
  // is checked: each poll or prediction needs a valid ID and at least two options.
  if (auto polls = decodePolls(body, "1001", 20)) {
    for (const auto& p : *polls) check(validMessageID(p.id) && p.optionIDs.size() >= 2);
  }
  if (auto predictions = decodePredictions(body, "1001", 20)) {
    for (const auto& p : *predictions) check(validMessageID(p.id) && p.optionIDs.size() >= 2);
  }
  if (auto categories = decodeCategories(body)) {
    // A category ID of "0" passes numericID, so it is refused separately.
    for (const auto& c : *categories) check(numericID(c.id) && c.id != "0");
  }
  // One body may be accepted under one discovery kind and refused under another, so each kind is
  // tried in turn.
  for (discoveryKind kind :
       {discoveryKind::kFollowed, discoveryKind::kLive, discoveryKind::kChatters}) {
    if (auto page = decodeDiscovery(body, kind)) {
      check(validCursor(page->after) && page->total >= 0 && page->items.size() <= 100);
      for (const auto& item : page->items) {
        check(numericID(item.id) && validLogin(item.login) && item.viewers >= 0);
      }
    }
  }
  if (auto emotes = decodeEmotes(body)) {
    for (const auto& e : emotes->emotes) {
      check(!e.code.empty() && e.url.starts_with(kEmoteImageBase));
    }
  }
  if (auto page = decodeMembership(body)) {
    for (const auto& id : page->ids) check(numericID(id));
  }
  (void)decodeChatSettings(body, "1001");
  return 0;
}
