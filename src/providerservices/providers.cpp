/*
 * Parses the comma-separated provider setting into a list and answers whether a provider is
 * enabled. Member holds the two accepted spellings, and both Parse and Allows go through it.
 */
#include "providerservices/providers.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace murlow::providerservices {
namespace {

bool Member(std::string_view provider) {
  return provider == BTTV || provider == SevenTV;
}

}  // namespace

core::Result<std::vector<Provider>> Parse(std::string_view text) {
  std::vector<Provider> list;
  if (text.empty()) return list;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view piece = core::TrimSpace(text.substr(0, comma));
    // Unknown names and repeats fail with the same error, so "bttv" or "BTTV, BTTV" fail. A
    // trailing comma leaves an empty last piece that is not a member, so "BTTV," fails too.
    if (!Member(piece) || std::find(list.begin(), list.end(), piece) != list.end()) {
      return core::Error("invalid optional provider services; use unique BTTV and/or 7TV");
    }
    list.emplace_back(piece);
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

bool Allows(const std::vector<Provider>& list, std::string_view provider) {
  return Member(provider) && std::find(list.begin(), list.end(), provider) != list.end();
}

}  // namespace murlow::providerservices
