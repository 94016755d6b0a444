#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>

namespace murlow::config {
namespace {

// An optional sign, then decimal digits only: no spaces, no base prefixes.
std::optional<long long> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars would take a second sign ("+-1").
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  long long n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

}  // namespace

std::string Get(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

core::Result<int> Int(std::string_view name, int fallback, int low, int high) {
  std::string text = Get(name, "");
  if (text.empty()) return fallback;
  std::optional<long long> n = ParseDecimal(text);
  if (!n || *n < low || *n > high) {
    return core::Errorf("{} must be an integer from {} to {}", name, low, high);
  }
  return static_cast<int>(*n);
}

}  // namespace murlow::config
