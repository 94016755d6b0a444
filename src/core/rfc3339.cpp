/*
 * Parses an RFC 3339 timestamp whose date and time fields sit at fixed offsets into a UTC time
 * point to the millisecond. An optional fraction and a required zone follow those fields. Any
 * leftover byte, missing piece or out-of-range field gives none.
 */
#include "core/rfc3339.hpp"

namespace murlow::core {

std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseRfc3339(std::string_view s) {
  // Reads `n` decimal digits starting at `at`; a text too short for them gives none instead of
  // reading past the end.
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
             minute = digits(14, 2), second = digits(17, 2);
  // The fields are checked before the separators, so once the seconds are read the text has at
  // least 19 bytes and every indexed separator is in range.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t millis = 0;
  // Only the first three fraction digits count and shorter fractions are scaled up: ".5" gives 500
  // ms and ".123456" gives 123 ms.
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (i - start < 3) millis = millis * 10 + (s[i] - '0');
    }
    if (i == start) return std::nullopt;
    for (std::size_t n = i - start; n < 3; ++n) millis *= 10;
  }
  std::chrono::minutes offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // Reading the minutes at i + 4 first proves that s[i + 3] exists.
    const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // A leap second "60" is refused along with any impossible date.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00Z.
  const auto at = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                  std::chrono::minutes(*minute) + std::chrono::seconds(*second) - offset;
  return std::chrono::time_point_cast<std::chrono::milliseconds>(at) +
         std::chrono::milliseconds(millis);
}

}  // namespace murlow::core
