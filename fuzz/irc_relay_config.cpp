// The owner's IRC network file: never a crash, and a file that passes every check names only
// networks the relay could serve.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ircrelay/config.hpp"
#include "ircrelay/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murlow::ircrelay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeNetworks(text);
  if (!decoded) return 0;
  auto checked = checkNetworks(std::move(*decoded), [](const std::string& name) {
    return name == "IRC_PASS" ? std::optional<std::string>("secret") : std::nullopt;
  });
  if (!checked) return 0;
  if (checked->size() > kMaxNetworks) std::abort();
  for (const Network& n : *checked) {
    if (!identifier(n.id) || !nickname(n.nick) || n.channels.empty() ||
        n.channels.size() > kMaxChannels) {
      std::abort();
    }
  }
  return 0;
}
