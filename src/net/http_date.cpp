/*
 * Formats and parses HTTP dates with small cursor parsers, each of which consumes from the front
 * of a string_view only when it succeeds. ParseHTTPDate therefore tries each of the three layouts
 * on its own copy of the input, fills a std::tm, and reads it back as UTC with timegm.
 */
#include "net/http_date.hpp"

#include <fmt/core.h>

#include <array>
#include <ctime>

namespace murlow::net {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Reads exactly `n` digits (a leading space stands for a zero when `space_pad`).
bool number(std::string_view& s, std::size_t n, int& out, bool space_pad = false) {
  // Exactly n characters are consumed, so a single "7" in a two-digit field fails.
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    // Only the first position may be a space, which lets asctime's " 6" read as 6.
    if (space_pad && i == 0 && c == ' ') c = '0';
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, std::string_view lit) {
  // substr stops at the end, so a short input just compares unequal.
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool month(std::string_view& s, int& out) {
  for (int i = 0; i < 12; ++i) {
    if (literal(s, kMonths[i])) {
      out = i;
      return true;
    }
  }
  return false;
}

bool day(std::string_view& s, const std::array<std::string_view, 7>& names) {
  for (auto name : names) {
    if (literal(s, name)) return true;
  }
  return false;
}

bool clock(std::string_view& s, std::tm& tm) {
  return number(s, 2, tm.tm_hour) && literal(s, ":") && number(s, 2, tm.tm_min) &&
         literal(s, ":") && number(s, 2, tm.tm_sec);
}

}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The UTC fields index the name tables directly: tm_wday 0 is "Sun", tm_mon 0 is "Jan".
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  std::string_view s = text;
  int year = 0;
  bool ok = false;
  // IMF-fixdate and asctime both open with a short day name; the ", " after it picks IMF-fixdate.
  // The weekday is matched but never checked against the date.
  if (std::string_view t = s; day(t, kDays) && literal(t, ", ")) {
    // IMF-fixdate
    ok = number(t, 2, tm.tm_mday) && literal(t, " ") && month(t, tm.tm_mon) && literal(t, " ") &&
         number(t, 4, year) && literal(t, " ") && clock(t, tm) && literal(t, " GMT") && t.empty();
  } else if (std::string_view t = s; day(t, kLongDays) && literal(t, ", ")) {
    // RFC 850, two-digit year
    ok = number(t, 2, tm.tm_mday) && literal(t, "-") && month(t, tm.tm_mon) && literal(t, "-") &&
         number(t, 2, year) && literal(t, " ") && clock(t, tm) && literal(t, " GMT") && t.empty();
    // Two-digit years map to 1970–2069: "94" gives 1994, "05" gives 2005.
    year += year < 70 ? 2000 : 1900;
  } else if (std::string_view t = s; day(t, kDays) && literal(t, " ")) {
    // asctime
    ok = month(t, tm.tm_mon) && literal(t, " ") && number(t, 2, tm.tm_mday, true) &&
         literal(t, " ") && clock(t, tm) && literal(t, " ") && number(t, 4, year) && t.empty();
  }
  // A second of 60 allows a leap second; the day is checked only against 1–31, so "31 Feb" reaches
  // timegm.
  if (!ok || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  std::time_t secs = timegm(&tm);
  // Because -1 is timegm's failure value, the instant one second before the epoch is rejected too.
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace murlow::net
