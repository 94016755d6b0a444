// The body of POST /api/irc/action: never a crash; a decoded action came from at most 4 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ircrelay/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murlow::ircrelay;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto action = decodeAction(body);
  if (action && body.size() > kMaxActionBytes) std::abort();
  return 0;
}
