// One answer read as a profile, a recording, usage counts, Twitch's emotes and a user ID:
// never a crash, and what is accepted keeps its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "metadata/catalog.hpp"
#include "metadata/readers.hpp"

namespace {

using namespace murlow;
using namespace murlow::metadata;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fixed instant keeps every reader's result independent of the real clock.
  const core::Clock::TimePoint now{std::chrono::seconds(1767225600)};
  // A profile must keep the login it was asked for, and its lengths are counted in code points,
  // not bytes.
  if (auto p = parseProfile(text, "somebody", now)) {
    check(p->login == "somebody");
    check(core::CountCodePoints(p->name) <= 100 && core::CountCodePoints(p->bio) <= 1000);
    check(p->image.empty() || p->image.starts_with("https://"));
    check(p->color.empty() || p->color.size() == 7);
    check(!p->followers || *p->followers >= 0);
  }
  // The outer value means the answer was accepted and the inner one that a recording is present,
  // so only the case with both is checked.
  if (auto v = parseVod(text, "12345", now); v && *v) {
    check((*v)->url.starts_with(kTwitchVideos) && core::CountCodePoints((*v)->title) <= 300);
    check(parseTime((*v)->start) && parseTime((*v)->end) && (*v)->start < (*v)->end);
  }
  if (auto u = parseUsage(text)) {
    check(u->size() <= 4096);
    for (const auto& [code, count] : *u) check(count >= 0 && count <= 9007199254740991);
  }
  EmoteSet set{"Twitch", "global"};
  if (addTwitch(set, text)) check(set.emotes.size() <= 10000);
  (void)lookupUserID(text);
  (void)helixUserID(text, "somebody");
  (void)parseDuration(text);
  // Any time that is accepted must survive formatTime and a second parse.
  if (auto t = parseTime(text)) check(parseTime(formatTime(*t)).has_value());
  // safeImage is run on every input, and it gives either an empty string or an https address.
  const std::string safe = safeImage(text);
  check(safe.empty() || safe.starts_with("https://"));
  return 0;
}
