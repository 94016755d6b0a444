/*
 * Reads the answers of outside services: Twitch's video list, emote usage counts, Twitch's native
 * emote catalog, user profiles and user ID lookups. Each reader parses with the shared answer
 * limits and reads members through one jsonView, so a member of the wrong kind fails the whole
 * answer. It then keeps only values that pass its own range and text checks. The video, usage,
 * catalog and profile readers report failures as error codes, while the ID lookups answer with an
 * empty or missing ID. The time and duration helpers serve the video reader, and the two writers
 * put a video or profile back out as JSON.
 */
#include "metadata/readers.hpp"

#include <fmt/core.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <tuple>

#include "core/utf8.hpp"
#include "metadata/json_view.hpp"
#include "metadata/service.hpp"

namespace murlow::metadata {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::size_t kUsageEntries = 4096;
constexpr std::size_t kUsageCodes = 4096;
constexpr std::int64_t kMaxUsage = 9007199254740991;  // 2^53 - 1, exact in every JSON reader
// A Twitch catalog with more entries is refused whole rather than cut.
constexpr std::size_t kNativeEntries = 10000;
constexpr std::int64_t kMaxVodSeconds = 7 * 24 * 3600;
constexpr auto kVodClockSkew = 5min;

// Reads `n` digits at `pos` of `s`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Out of range fails before any digit is read; after a bad digit, out may hold a partial value.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// No NUL, carriage return or line feed (and with `spaces`, no tab or space either).
bool cleanText(std::string_view s, bool spaces) {
  for (char c : s) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
    if (spaces && (c == '\t' || c == ' ')) return false;
  }
  return true;
}

// Counts code points, not bytes, so kMaxCodeBytes passed as high allows 100 characters of any
// width.
bool codePointsWithin(std::string_view s, std::size_t low, std::size_t high) {
  const std::size_t n = core::CountCodePoints(s);
  return n >= low && n <= high;
}

bool chatColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char h : c.substr(1)) {
    if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Accepts YYYY-MM-DDThh:mm:ss, an optional fraction of one or more digits, then Z or a ±hh:mm
// offset, and nothing after it. The 20-byte minimum makes the read of s[19] below safe to index.
std::optional<core::Clock::TimePoint> parseTime(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    // The first fraction digit is worth 100 ms. After nine digits scale reaches 0, so further
    // digits are read but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += std::chrono::nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so 10:00 at +02:00 becomes 08:00 UTC.
    offset = std::chrono::minutes(oh * 60 + om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // year_month_day::ok rejects impossible dates such as month 13 or February 30; a seconds value
  // of 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto t = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) - offset;
  return std::chrono::time_point_cast<core::Clock::TimePoint::duration>(t + fraction);
}

std::string formatTime(core::Clock::TimePoint t) {
  // Drops any fraction of a second and always writes UTC with a trailing Z.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{secs - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Reads up to three parts in the order h, m, s, each one optional. In "1h5s", the 5 is skipped by
// the m pass and read by the s pass. Hours take at most 3 digits, minutes and seconds 2, and any
// text left over, as in "5s3m", fails.
std::optional<durationParts> parseDuration(std::string_view s) {
  durationParts out;
  std::size_t pos = 0;
  for (auto [unit, width, into] : {std::tuple{'h', 3, &out.hours}, std::tuple{'m', 2, &out.minutes},
                                   std::tuple{'s', 2, &out.seconds}}) {
    std::size_t end = pos;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    const std::size_t n = end - pos;
    if (n == 0 || end == s.size() || s[end] != unit) continue;
    if (n > static_cast<std::size_t>(width) || !digits(s, pos, n, *into)) return std::nullopt;
    pos = end + 1;
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

core::Result<std::optional<Vod>> parseVod(std::string_view bytes, std::string_view userID,
                                          core::Clock::TimePoint now) {
  auto parsed = core::ParseJson(bytes, kAnswerLimits);
  if (!parsed) return ErrInvalidVodResponse;
  jsonView v;
  const json::array* data = v.array(v.object(&*parsed), "data");
  if (!v.ok) return ErrInvalidVodResponse;
  struct video {
    std::string_view id, user, created, duration, title, type;
  };
  std::vector<video> videos;
  // Only the first video is used, but every item is read, so one of the wrong kind spoils the
  // answer. No data or an empty list means no video, not an error.
  if (data != nullptr) {
    for (const json::value& item : *data) {
      const json::object* o = v.object(&item);
      videos.push_back({v.text(o, "id"), v.text(o, "user_id"), v.text(o, "created_at"),
                        v.text(o, "duration"), v.text(o, "title"), v.text(o, "type")});
    }
  }
  if (!v.ok) return ErrInvalidVodResponse;
  if (videos.empty()) return std::optional<Vod>();
  const video& f = videos.front();
  auto created = parseTime(f.created);
  auto length = parseDuration(f.duration);
  // The first video must be an archive of this user, start no more than five minutes after now,
  // and have a valid ID and duration. Any miss is reported as a timing error.
  if (!created || *created > now + kVodClockSkew || !ValidVideoID(f.id) || f.user != userID ||
      f.type != "archive" || !length) {
    return ErrInvalidVodTiming;
  }
  const std::int64_t seconds =
      std::int64_t{length->hours} * 3600 + length->minutes * 60 + length->seconds;
  // parseDuration accepts 90m, but it is refused here because minutes must be under 60; a zero
  // length is refused too.
  if (seconds < 1 || seconds > kMaxVodSeconds || length->minutes >= 60 || length->seconds >= 60) {
    return ErrInvalidVodDuration;
  }
  // end is start plus the length, both written by formatTime; the title keeps at most 300 code
  // points.
  return std::optional<Vod>(Vod{.start = formatTime(*created),
                                .end = formatTime(*created + std::chrono::seconds(seconds)),
                                .url = std::string(kTwitchVideos) + std::string(f.id),
                                .title = std::string(core::CutCodePoints(f.title, 300))});
}

core::Result<usageCounts> parseUsage(std::string_view bytes) {
  auto parsed = core::ParseJson(bytes, kAnswerLimits);
  if (!parsed || !parsed->is_object()) return ErrInvalidUsageData;
  const json::object& root = parsed->get_object();
  usageCounts totals;
  // Counts from all four lists are summed under the same code; a missing or null list is skipped.
  for (std::string_view key : {"bttvEmotes", "ffzEmotes", "twitchEmotes", "sevenTVEmotes"}) {
    jsonView v;
    const json::array* list = v.array(jsonView::member(&root, key));
    if (!v.ok) return ErrInvalidUsageEntries;
    if (list == nullptr) continue;
    struct entry {
      std::string_view code;
      std::int64_t amount;
    };
    std::vector<entry> entries;
    entries.reserve(std::min(list->size(), kUsageEntries));
    for (const json::value& item : *list) {
      const json::object* o = v.object(&item);
      entry e{v.text(o, "emote"), v.integer(o, "amount")};
      if (!v.ok) return ErrInvalidUsageEntries;
      // All items are still checked for kind, but only the first 4096 of each list are counted.
      if (entries.size() < kUsageEntries) entries.push_back(e);
    }
    for (const entry& e : entries) {
      // Codes must be 1 to 100 code points with no space, tab, NUL, CR or LF. A null item reads as
      // an empty code and is skipped here.
      if (!codePointsWithin(e.code, 1, kMaxCodeBytes) || !cleanText(e.code, true) || e.amount < 0) {
        continue;
      }
      auto found = totals.find(e.code);
      if (found == totals.end()) {
        // Once 4096 codes are known, new codes are dropped while known ones keep adding up.
        if (totals.size() >= kUsageCodes) continue;
        found = totals.emplace(std::string(e.code), 0).first;
      }
      // A sum that would pass 2^53 - 1 skips the entry and keeps the old total, e.g. a total of
      // 2^53 - 2 plus 5.
      if (found->second > kMaxUsage - e.amount) continue;
      found->second += e.amount;
    }
  }
  return totals;
}

core::Result<void> addTwitch(EmoteSet& set, std::string_view bytes) {
  auto parsed = core::ParseJson(bytes, kAnswerLimits);
  if (!parsed) return ErrInvalidNativeCatalog;
  jsonView v;
  const json::array* data = v.array(v.object(&*parsed), "data");
  if (!v.ok) return ErrInvalidNativeCatalog;
  // No data member means an empty catalog, not an error.
  if (data == nullptr) return core::Ok();
  struct native {
    std::string_view id, name;
    bool animated;
  };
  std::vector<native> list;
  list.reserve(std::min(data->size(), kNativeEntries + 1));
  for (const json::value& item : *data) {
    const json::object* o = v.object(&item);
    native n{v.text(o, "id"), v.text(o, "name"), false};
    if (const json::array* formats = v.array(o, "format")) {
      for (const json::value& f : *formats) {
        if (!f.is_string()) {
          // Null format entries are ignored; any other non-string clears ok.
          v.ok = f.is_null() && v.ok;
          continue;
        }
        if (f.get_string() == "animated") n.animated = true;
      }
    }
    if (!v.ok) return ErrInvalidNativeCatalog;
    list.push_back(n);
  }
  // The size check runs before anything is added, so a refused catalog leaves the set as it was.
  if (list.size() > kNativeEntries) return ErrNativeCatalogTooLarge;
  for (const native& n : list) {
    // A bad ID or name skips only that emote; names may contain spaces, unlike usage codes.
    if (!providerID(n.id) || !codePointsWithin(n.name, 1, kMaxCodeBytes) ||
        !cleanText(n.name, false)) {
      continue;
    }
    const std::string base = fmt::format("{}/emoticons/v2/{}/", kTwitchImages, n.id);
    // A repeated name replaces the earlier emote. url ends in animated/dark/2.0 for animated
    // emotes and static/dark/2.0 otherwise, while staticUrl always uses static.
    set.emotes.insert_or_assign(
        std::string(n.name), Emote{.code = std::string(n.name),
                                   .url = base + (n.animated ? "animated" : "static") + "/dark/2.0",
                                   .staticUrl = base + "static/dark/2.0",
                                   .source = "Twitch",
                                   .animated = n.animated});
  }
  return core::Ok();
}

core::Result<Profile> parseProfile(std::string_view bytes, std::string_view login,
                                   core::Clock::TimePoint now) {
  auto parsed = core::ParseJson(bytes, kAnswerLimits);
  if (!parsed) return ErrInvalidProfileData;
  jsonView v;
  const json::array* users = v.array(&*parsed);
  if (!v.ok || users == nullptr || users->size() != 1) return ErrInvalidProfileData;
  const json::object* u = v.object(&users->front());
  // Exactly one user is required, and member names are matched regardless of letter case.
  constexpr bool kFold = true;
  std::string_view userLogin = v.text(u, "Login", kFold);
  std::string_view id = v.text(u, "ID", kFold);
  std::string_view name = v.text(u, "DisplayName", kFold);
  std::string_view bio = v.text(u, "Bio", kFold);
  std::string_view logo = v.text(u, "Logo", kFold);
  std::string_view color = v.text(u, "ChatColor", kFold);
  std::string_view created = v.text(u, "CreatedAt", kFold);
  bool hasFollowers = false;
  std::int64_t followers = v.integer(u, "Followers", kFold, &hasFollowers);
  const json::object* roles = v.object(u, "Roles", kFold);
  bool partner = v.flag(roles, "IsPartner", kFold);
  bool affiliate = v.flag(roles, "IsAffiliate", kFold);
  // The login must match the requested one exactly, case included.
  if (!v.ok || userLogin != login) return ErrInvalidProfileData;

  Profile p;
  // The ID is kept only when it is at most 32 digits; otherwise it is written as empty.
  p.id = id.size() <= 32 && allDigits(id) ? std::string(id) : "";
  p.login = std::string(login);
  p.name = name.empty() ? std::string(login) : std::string(core::CutCodePoints(name, 100));
  p.bio = std::string(core::CutCodePoints(bio, 1000));
  // An image address over 2048 bytes is dropped before safeImage looks at it.
  p.image = logo.size() > kMaxImageBytes ? "" : safeImage(logo);
  p.color = chatColor(color) ? std::string(color) : "";
  // A creation time in the future is left out, as is a negative or missing follower count.
  if (auto t = parseTime(created); t && *t < now) p.created = formatTime(*t);
  if (hasFollowers && followers >= 0) p.followers = followers;
  p.partner = partner;
  p.affiliate = affiliate;
  return p;
}

std::optional<std::string> lookupUserID(std::string_view bytes) {
  auto parsed = core::ParseJson(bytes, kAnswerLimits);
  if (!parsed) return std::nullopt;
  jsonView list;
  // First tries an array of users, taking the first one's id; an empty array or a null answer
  // yields "" rather than no result.
  if (const json::array* users = list.array(&*parsed); list.ok) {
    std::string_view id = users == nullptr || users->empty()
                              ? std::string_view()
                              : list.text(list.object(&users->front()), "id");
    if (list.ok) return std::string(id);
  }
  // A fresh view, so the failed array read does not spoil the single-object reading.
  jsonView one;
  std::string_view id = one.text(one.object(&*parsed), "id");
  if (!one.ok) return std::nullopt;
  return std::string(id);
}

std::string helixUserID(std::string_view bytes, std::string_view login) {
  auto parsed = core::ParseJson(bytes, kAnswerLimits);
  if (!parsed) return {};
  jsonView v;
  const json::array* data = v.array(v.object(&*parsed), "data");
  // Any answer other than exactly one user with the requested login and a valid provider ID gives
  // "".
  if (!v.ok || data == nullptr || data->size() != 1) return {};
  const json::object* u = v.object(&data->front());
  std::string_view found = v.text(u, "login");
  std::string_view id = v.text(u, "id");
  if (!v.ok || found != login || !providerID(id)) return {};
  return std::string(id);
}

void WriteVod(core::JsonWriter& json, const Vod& vod) {
  json.BeginObject()
      .Field("start", vod.start)
      .Field("end", vod.end)
      .Field("url", vod.url)
      .Field("title", vod.title)
      .EndObject();
}

void WriteProfile(core::JsonWriter& json, const Profile& p) {
  json.BeginObject()
      .Field("id", p.id)
      .Field("login", p.login)
      .Field("name", p.name)
      .Field("bio", p.bio)
      .Field("image", p.image)
      .Field("color", p.color)
      .Field("created", p.created)
      .Key("followers");
  // An unset follower count is written as null, not 0.
  if (p.followers) {
    json.Int(*p.followers);
  } else {
    json.Null();
  }
  json.Field("partner", p.partner).Field("affiliate", p.affiliate).EndObject();
}

}  // namespace murlow::metadata
