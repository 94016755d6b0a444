// Catalog: one cosmetic provider's badge catalog, checked strictly and turned into a table
// from user ID to that user's badges.
//
// Catalogs come from outside (FFZ and Chatterino publish theirs), so reading is lenient about
// members we do not use and strict about the ones we do: every badge needs a title and an
// https image, every assignment a numeric user ID. The caps are checked while the text is
// read, and nothing is kept beyond what a good catalog holds, so a hostile 4 MiB catalog costs
// about as much memory as a good one. Anything wrong rejects the whole catalog; the caller
// keeps serving the last good one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace murlow::cosmetics {

inline constexpr std::string_view kFFZ = "FFZ";
inline constexpr std::string_view kChatterino = "Chatterino";

inline constexpr std::size_t kMaxCatalogBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxBadges = 128;
inline constexpr std::size_t kMaxUserKeys = 128;
inline constexpr std::size_t kMaxAssignments = 100'000;
inline constexpr std::size_t kMaxUserBadges = 8;
inline constexpr std::size_t kMaxTitleBytes = 200;
inline constexpr std::size_t kMaxImageBytes = 2048;
// The formats nest four deep (an FFZ badge's image map); the rest is room for members we
// ignore.
inline constexpr std::size_t kMaxCatalogDepth = 8;

inline const core::Error ErrInvalidCatalog{"invalid cosmetic catalog"};
inline const core::Error ErrInvalidFFZID{"invalid FFZ badge ID"};
inline const core::Error ErrUnknownProvider{"unknown cosmetic provider"};
inline const core::Error ErrTooManyAssignments{"cosmetic assignments exceed limit"};
inline const core::Error ErrInvalidBadge{"invalid cosmetic badge"};
inline const core::Error ErrInvalidImage{"invalid cosmetic image"};
inline const core::Error ErrInvalidAssignments{"invalid cosmetic assignments"};
inline const core::Error ErrUnknownBadge{"cosmetic assignments reference unknown badge"};
inline const core::Error ErrInvalidUserID{"invalid cosmetic user ID"};

// What browsers receive for one badge of one user.
struct Badge {
  std::string provider;
  std::string url;    // https, printed in normalised form
  std::string title;  // 1 to 200 bytes
  // The JSON object browsers receive, written once when the catalog is read.
  std::string json{};

  bool operator==(const Badge& o) const {
    return provider == o.provider && url == o.url && title == o.title;
  }
};

// The JSON object of `b`: provider, url, title.
std::string badgeJson(const Badge& b);

// One provider's badges by user. Each badge is kept once; users point at it. Up to 100,000
// users, so each is a few bytes beside its ID rather than a node of a hash map.
struct Catalog {
  struct User {
    std::uint32_t id = 0;  // where the user ID starts in `ids`
    std::uint8_t count = 0;
    std::array<std::uint8_t, kMaxUserBadges> badge{};  // indexes into `list`
  };

  std::vector<Badge> list;  // in catalog order
  std::string ids;          // user IDs, each a length byte followed by its digits
  std::vector<User> users;  // ordered by user ID

  std::string_view IDOf(const User& u) const {
    return {ids.data() + u.id + 1, static_cast<std::uint8_t>(ids[u.id])};
  }

  // Indexes into `list` of the badges of `id`, in catalog order.
  std::span<const std::uint8_t> Of(std::string_view id) const;
};

// ^[0-9]{1,32}$: the user IDs of lookups and catalogs.
bool accountID(std::string_view id);

// Reads the catalog `data` of `provider` ("FFZ" or "Chatterino"; another name fails with
// ErrUnknownProvider at its first badge).
core::Result<Catalog> parseCatalog(std::string_view provider, std::string_view data);

// The image rule: "//host/..." becomes https; the URL must parse, be at most 2048 bytes, be
// https with a host and no user information, and hold no space, tab, CR or LF. Answers the
// URL as printed after parsing.
core::Result<std::string> image(std::string_view raw);

}  // namespace murlow::cosmetics
