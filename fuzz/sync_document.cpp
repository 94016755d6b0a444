// The device-sync gate on bodies from browsers: never a crash, and an accepted document's
// canonical bytes pass the gate again and encode to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devicesync/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murlow::devicesync;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto d = ParseDocument(text);
  if (!d) return 0;
  const auto canonical = CanonicalDocument(*d);
  if (!canonical) std::abort();
  const auto again = ParseCanonical(*canonical, *d);
  if (!again) std::abort();
  const auto twice = CanonicalDocument(*again);
  if (!twice || *twice != *canonical) std::abort();
  return 0;
}
