/*
 * Table test for ParseRfc3339: accepted texts give their milliseconds since the epoch, and
 * rejected ones give no value.
 */
#include "core/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace murlow::core {
namespace {

TEST(Rfc3339Test, ReadsTimesToTheMillisecond) {
  const struct {
    const char* text;
    // nullopt marks a text that must be rejected.
    std::optional<std::int64_t> millis;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20.123456789Z", 1700000000123},
      {"2023-11-14T22:13:20.1Z", 1700000000100},
      {"2023-11-14T23:13:20+01:00", 1700000000000},
      {"2023-11-14T21:13:20.5-01:00", 1700000000500},
      {"1969-12-31T23:59:59Z", -1000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A +01:00 offset is subtracted, so 23:13:20+01:00 equals 22:13:20Z. Fraction digits beyond
    // the third are dropped, so .123456789 gives 123. Times before 1970 are negative.
    auto t = ParseRfc3339(c.text);
    EXPECT_EQ(t.has_value(), c.millis.has_value()) << c.text;
    if (t && c.millis) {
      // Rejected texts include 29 February in a non-leap year, a missing zone, an empty fraction,
      // a space in place of T, hour 24 and data after the zone.
      EXPECT_EQ(t->time_since_epoch().count(), *c.millis) << c.text;
    }
  }
}

}  // namespace
}  // namespace murlow::core
