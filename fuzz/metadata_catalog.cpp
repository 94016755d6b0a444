// A provider's answer in the place of every catalog of a channel at once: never a crash, and
// whatever it holds, the answer's parts are JSON with at most 2048 usable emotes per set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/json_reader.hpp"
#include "metadata/catalog.hpp"
#include "metadata/channel.hpp"

namespace {

using namespace murlow;
using namespace murlow::metadata;

void check(bool ok) {
  if (!ok) std::abort();
}

boost::json::value parsed(const std::string& text) {
  auto v = core::ParseJson(text, {.max_bytes = 1 << 30, .max_depth = 8});
  check(static_cast<bool>(v));
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  const catalogInputs in{bytes, bytes, bytes, bytes, bytes, bytes,
                         bytes, bytes, bytes, bytes, bytes, bytes};
  const catalog c = buildCatalog(in);
  const auto sets = parsed(c.emoteSets.text);
  check(sets.as_array().size() == 8);
  for (const auto& set : sets.as_array()) {
    const auto& emotes = set.at("emotes").as_object();
    check(emotes.size() <= kMaxSetEmotes);
    for (const auto& e : emotes) {
      check(!e.key().empty() && e.key().size() <= kMaxCodeBytes);
      const auto& url = e.value().at("url").as_string();
      check(url.size() <= kMaxImageBytes && std::string_view(url).starts_with("https://"));
    }
  }
  parsed(c.emotes.text);
  parsed(c.badges.text);
  parsed(c.emoteUse.text);
  if (!c.sevenTV.empty()) parsed(c.sevenTV);
  if (!c.roleBadges.empty()) parsed(c.roleBadges);
  return 0;
}
