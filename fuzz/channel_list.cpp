// Channel lists come straight from a browser's query: any bytes at all must give a valid list
// within the limit or one of the two refusals.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chatlimits/channels.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validName(std::string_view s) {
  return !s.empty() && s.size() <= 25 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the limit, as the workspace setting would (1 to 24, and beyond).
  const int limit = size > 0 ? data[0] % 30 : 12;
  const std::string_view raw(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                             size > 0 ? size - 1 : 0);
  auto parsed = murlow::chatlimits::Parse(raw, limit);
  if (!parsed) {
    const std::string text = parsed.error().Text();
    check(text == "invalid channel name" || text.starts_with("choose at most "));
    return 0;
  }
  const auto& names = *parsed;
  check(!names.empty());
  check(names.size() <= 24 && static_cast<int>(names.size()) <= limit);
  for (std::size_t i = 0; i < names.size(); ++i) {
    check(validName(names[i]));
    for (std::size_t j = 0; j < i; ++j) check(names[i] != names[j]);
  }
  return 0;
}
