// A provider's badge catalog, read as each format: never a crash, and an accepted catalog
// keeps every bound a good one has and finds each of its users.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cosmetics/catalog.hpp"

namespace {

using namespace murlow::cosmetics;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkCatalog(const Catalog& c) {
  check(c.list.size() <= kMaxBadges);
  for (const Badge& b : c.list) {
    check(!b.title.empty() && b.title.size() <= kMaxTitleBytes);
    auto again = image(b.url);
    check(again && *again == b.url);
  }
  std::size_t assignments = 0;
  for (std::size_t u = 0; u < c.users.size(); ++u) {
    const Catalog::User& user = c.users[u];
    const std::string_view id = c.IDOf(user);
    check(accountID(id));
    check(u == 0 || c.IDOf(c.users[u - 1]) < id);
    check(user.count >= 1 && user.count <= kMaxUserBadges);
    for (std::size_t i = 0; i < user.count; ++i) {
      check(user.badge[i] < c.list.size() && (i == 0 || user.badge[i - 1] <= user.badge[i]));
    }
    const auto found = c.Of(id);
    check(found.data() == user.badge.data() && found.size() == user.count);
    assignments += user.count;
  }
  check(assignments <= kMaxAssignments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view provider : {kFFZ, kChatterino}) {
    if (auto c = parseCatalog(provider, text)) checkCatalog(*c);
  }
  return 0;
}
