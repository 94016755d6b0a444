// Strict readers of Twitch's answers for the broadcaster tools, discovery and account emotes,
// and the text rules they share.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <cstring>
#include <span>

#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"
#include "core/json_reader.hpp"
#include "core/json_records.hpp"
#include "core/utf8.hpp"

namespace murlow::auth {

namespace {

// {"data": [entry], "pagination": {...}} where an entry holds lists of texts.
constexpr std::size_t kPageDepth = 4;
constexpr std::size_t kMaxCategories = 20;
constexpr std::size_t kMaxDiscoveryItems = 100;
constexpr std::size_t kMaxEmotes = 1000;
constexpr std::size_t kMaxMemberships = 100;
constexpr std::size_t kMaxCursor = 512;
constexpr std::int64_t kMaxSettingDuration = 129600;

// True only when n ASCII digits start at offset at; the size check comes first so the scan never
// runs past the end, e.g. "12" with at 1 and n 2 needs three bytes and fails.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (s.size() < at + n) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                     s.begin() + static_cast<std::ptrdiff_t>(at + n),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Reads digits already vetted by digits() and does no checking of its own: "2024" builds 2, 20,
// 202, 2024.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The lower-case partner of a capital letter of the scripts folded here.
char32_t foldRune(char32_t c) {
  // ASCII capitals, the Latin-1 capitals 0xC0 to 0xDE without 0xD7, the Greek capitals 0x391 to
  // 0x3AB without 0x3A2, and the Cyrillic 0x410 to 0x42F all have their small letter 0x20 higher,
  // e.g. 'A' 0x41 gives 0x61.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
      (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  // These Cyrillic capitals have their small letters 0x50 higher, e.g. 0x400 gives 0x450.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  // Both sigma forms fold to the same code point so they compare equal.
  if (c == 0x3C2) return 0x3C3;  // final sigma
  // Latin Extended-A and the Cyrillic supplement pair capitals and small letters side by side.
  if (((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x460 && c <= 0x481) ||
       (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) &&
      c % 2 == 0) {
    // In these ranges a capital sits at an even code point with its small letter next to it, e.g.
    // 0x100 gives 0x101, while odd code points are already small and are returned as they are.
    return c + 1;
  }
  // Here the pairing is shifted by one, so the capitals are odd, e.g. 0x139 gives 0x13A; anything
  // matched by no rule comes back unchanged and is compared exactly.
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
  return c;
}

// Yields the "data" array of a top-level object, or null when the value is not an object, data is
// missing or not an array, or it holds more than max entries; each caller treats null as a refusal
// of the whole page.
const boost::json::array* dataOf(const boost::json::value& v, std::size_t max) {
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return nullptr;
  const boost::json::value* data = o->if_contains("data");
  if (data == nullptr || !data->is_array() || data->get_array().size() > max) return nullptr;
  return &data->get_array();
}

// The page's cursor: absent and empty read as ""; another shape is none.
std::optional<std::string> cursorOf(const boost::json::value& v) {
  // get_object assumes an object; decodeDiscovery calls this only after dataOf has returned
  // non-null, and dataOf has already checked that.
  const boost::json::value* p = v.get_object().if_contains("pagination");
  if (p == nullptr || p->is_null()) return std::string();
  if (!p->is_object()) return std::nullopt;
  std::string cursor;
  core::ObjectReader r(*p, core::UnknownMembers::kIgnore);
  r.Optional("cursor", cursor);
  // A cursor member that the reader refuses, or one that fails validCursor, makes the whole page
  // none instead of being dropped.
  if (!r.Finish() || !validCursor(cursor)) return std::nullopt;
  return cursor;
}

// A name must be non-empty, at most 100 code points and free of control and space characters.
bool emoteName(std::string_view s) {
  // Nearly every name is short printable ASCII: one pass decides it.
  if (s.size() <= 100 &&
      std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    // The fast path has already excluded spaces and control bytes, so only the empty name is left
    // to refuse.
    return !s.empty();
  }
  // The slow path counts code points, not bytes, so a multibyte name longer than 100 bytes can
  // still pass.
  if (s.empty() || !core::ValidUtf8(s) || core::CountCodePoints(s) > 100 || hasControl(s)) {
    return false;
  }
  // Every byte offset is probed, and any offset where core::SpaceAt reports a nonzero result
  // refuses the name.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (core::SpaceAt(s, i) != 0) return false;
  }
  return true;
}

// Exact byte comparison; case and spacing are not folded.
bool listed(std::span<const std::string_view> list, std::string_view want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

// Sums the sizes first so the result is allocated once.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  return out;
}

// Account emote pages run to a thousand entries: read straight from the text, no tree.
enum emoteMember : std::size_t { kEmoteID, kEmoteName, kEmoteFormat, kEmoteScale, kEmoteTheme };
// The order must match the emoteMember enum, because records are read by index. id and name are
// single texts; format, scale and theme_mode are lists.
constexpr std::array<core::JsonMember, 5> kEmoteMembers{{{"id", core::JsonField::kText},
                                                         {"name", core::JsonField::kText},
                                                         {"format", core::JsonField::kTexts},
                                                         {"scale", core::JsonField::kTexts},
                                                         {"theme_mode", core::JsonField::kTexts}}};
// Only the cursor is read from the "pagination" object; OnExtra reads it as index 0.
constexpr std::array<core::JsonMember, 1> kCursorMembers{{{"cursor", core::JsonField::kText}}};

// ReadJsonRecords drives this sink: OnList when the data list opens, OnRecord for each entry and
// OnExtra for pagination. The result builds up in page.
class emoteSink final : public core::JsonRecordSink {
 public:
  // Clears entries but keeps the capacity that decodeEmotes reserved.
  void OnList() override { page.emotes.clear(); }
  void OnRecord(const core::JsonRecord& r) override {
    const std::string_view id = r.Text(kEmoteID), name = r.Text(kEmoteName);
    // An entry with a bad id or name is skipped silently; the page still succeeds.
    if (!validMessageID(id) || !emoteName(name)) return;
    const auto theme = r.Texts(kEmoteTheme);
    // Scale 2.0 is used when it is offered, otherwise 1.0.
    const std::string_view size = listed(r.Texts(kEmoteScale), "2.0") ? "2.0" : "1.0";
    // Dark is preferred, then light; an empty or unknown theme list falls back to dark, e.g.
    // ["light"] gives light and [] gives dark.
    const std::string_view mode = listed(theme, "dark")    ? "dark"
                                  : listed(theme, "light") ? "light"
                                                           : "dark";
    accountEmote& e = page.emotes.emplace_back();
    // With id 25, mode dark and size 2.0 this is kEmoteImageBase followed by "25/static/dark/2.0".
    e.staticUrl = joined({kEmoteImageBase, id, "/static/", mode, "/", size});
    e.animated = listed(r.Texts(kEmoteFormat), "animated");
    // Only an emote whose formats include "animated" gets a separate animated URL; otherwise url
    // repeats the static one.
    e.url = e.animated ? joined({kEmoteImageBase, id, "/animated/", mode, "/", size}) : e.staticUrl;
    e.code = name;
  }
  // The cursor is stored unchecked here; decodeEmotes runs validCursor on it afterwards.
  void OnExtra(const core::JsonRecord& r) override { page.after = r.Text(0); }

  emotePage page;
};

}  // namespace

// Accepts YYYY-MM-DDTHH:MM:SS, then an optional fraction, then either Z or ±HH:MM. The minimum
// size of 20 makes sure at least one byte follows the seconds.
std::optional<TwitchTime> parseTwitchTime(std::string_view s) {
  if (s.size() < 20 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
      s[16] != ':' || !digits(s, 17, 2)) {
    return std::nullopt;
  }
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  const int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses impossible days such as the 30th of February, and second > 59 refuses leap
  // seconds.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::string_view rest = s.substr(19);
  std::chrono::nanoseconds fraction{0};
  // Each digit is weighted from 100 ms downward, so ".25" gives 2×10^8 + 5×10^7 = 250000000 ns;
  // past the ninth digit the scale is 0, so further digits add nothing.
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    std::int64_t nanos = 0, scale = 100000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    // A dot with no digits after it is refused.
    if (n == 1) return std::nullopt;
    fraction = std::chrono::nanoseconds(nanos);
    rest.remove_prefix(n);
  }
  std::chrono::minutes offset{0};
  // Anything other than exactly "Z" must be exactly six bytes of ±HH:MM, e.g. "+02:30" gives 150
  // minutes.
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !digits(rest, 1, 2) ||
        rest[3] != ':' || !digits(rest, 4, 2) || number(rest, 1, 2) > 23 ||
        number(rest, 4, 2) > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(number(rest, 1, 2)) + std::chrono::minutes(number(rest, 4, 2));
    if (rest[0] == '-') offset = -offset;
  }
  // Subtracting the offset gives UTC: 12:00 at +02:00 becomes 10:00.
  return TwitchTime(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second) + fraction - offset;
}

// Flooring to days and then to seconds works for times before the epoch too, and it drops
// fractions, so 10:00:00.750 prints as 10:00:00Z.
std::string formatUTC(TwitchTime t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(t - days));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Compares one decoded code point from each side at a time, so the byte lengths may differ.
// Invalid UTF-8 on either side gives false, and the result is true only when both texts end
// together.
bool foldEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const core::Rune x = core::DecodeRune(a), y = core::DecodeRune(b);
    if (!x.valid || !y.valid || foldRune(x.value) != foldRune(y.value)) return false;
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  return a.empty() && b.empty();
}

// At most kMaxCursor bytes with no C0 control byte or DEL. The hasControl test applies only when
// the text is valid UTF-8.
bool validCursor(std::string_view s) {
  return s.size() <= kMaxCursor &&
         std::none_of(s.begin(), s.end(),
                      [](char c) {
                        const auto u = static_cast<unsigned char>(c);
                        return u < 0x20 || u == 0x7F;
                      }) &&
         (!core::ValidUtf8(s) || !hasControl(s));
}

// limit counts code points, not bytes.
bool discoveryText(std::string_view s, std::size_t limit) {
  return core::ValidUtf8(s) && core::CountCodePoints(s) <= limit && !hasControl(s);
}

// Gives back the normalized URL only when it is https to the clip host with no port, userinfo,
// query or fragment, and the path is exactly "/<id>/edit"; otherwise it gives back an empty
// string.
std::string clipEditURL(std::string_view raw, std::string_view id) {
  auto parsed = boost::urls::parse_absolute_uri(raw);
  if (!parsed) return {};
  boost::urls::url url(*parsed);
  // normalize() lowercases the scheme and host and decodes unreserved percent-escapes before the
  // comparisons.
  url.normalize();
  const std::string_view base = kClipPageBase.substr(std::string_view("https://").size());
  const std::string_view host = base.substr(0, base.size() - 1);
  if (url.scheme() != "https" || url.encoded_host() != host || url.has_port() ||
      url.has_userinfo() || url.has_query() || url.has_fragment() ||
      url.encoded_path() != "/" + std::string(id) + "/edit") {
    return {};
  }
  return std::string(url.buffer());
}

core::Result<std::vector<categoryOption>> decodeCategories(std::string_view body) {
  const core::Error unavailable("category search unavailable");
  // The byte limit equals the body size, so only the depth limit can refuse a parse.
  auto v = core::ParseJson(body, {.max_bytes = body.size(), .max_depth = kPageDepth});
  if (!v) return unavailable;
  const boost::json::array* data = dataOf(*v, kMaxCategories);
  if (data == nullptr) return unavailable;
  std::vector<categoryOption> out;
  for (const boost::json::value& entry : *data) {
    categoryOption c;
    core::ObjectReader r(entry, core::UnknownMembers::kIgnore);
    r.Optional("id", c.id).Optional("name", c.name);
    if (!r.Finish()) return unavailable;
    // A repeated id refuses the page; the linear search is bounded by the 20-entry cap.
    const bool repeated =
        std::any_of(out.begin(), out.end(), [&](const categoryOption& o) { return o.id == c.id; });
    // Identity problems get their own error text; the id "0" is refused, and names are checked
    // against a 200 limit.
    if (!numericID(c.id) || c.id == "0" || repeated || !pollText(c.name, 200)) {
      return core::Error("category search identity unavailable");
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<discoveryPage> decodeDiscovery(std::string_view body, discoveryKind kind) {
  auto v = core::ParseJson(body, {.max_bytes = body.size(), .max_depth = kPageDepth});
  if (!v) return std::nullopt;
  const boost::json::array* data = dataOf(*v, kMaxDiscoveryItems);
  if (data == nullptr) return std::nullopt;
  discoveryPage page;
  auto cursor = cursorOf(*v);
  if (!cursor) return std::nullopt;
  page.after = std::move(*cursor);
  core::ObjectReader top(*v, core::UnknownMembers::kIgnore);
  // total is optional but must not be negative.
  top.Optional("total", page.total, {.min = 0, .max = INT64_MAX});
  if (!top.Finish()) return std::nullopt;
  // Followed lists name the channel with broadcaster_* keys, and the other kinds use user_*.
  const bool followed = kind == discoveryKind::kFollowed;
  const std::string_view idKey = followed ? "broadcaster_id" : "user_id";
  const std::string_view loginKey = followed ? "broadcaster_login" : "user_login";
  const std::string_view nameKey = followed ? "broadcaster_name" : "user_name";
  for (const boost::json::value& entry : *data) {
    discoveryItem item;
    std::string gameName, title;
    core::ObjectReader r(entry, core::UnknownMembers::kIgnore);
    r.Optional(idKey, item.id).Optional(loginKey, item.login).Optional(nameKey, item.name);
    // Only live pages read title, game and viewers; other kinds leave title and game empty, and
    // those must still pass discoveryText.
    if (kind == discoveryKind::kLive) {
      r.Optional("title", title)
          .Optional("game_name", gameName)
          .Optional("viewer_count", item.viewers, {.min = 0, .max = INT64_MAX});
    }
    // One bad entry refuses the whole page.
    if (!r.Finish() || !numericID(item.id) || !validLogin(item.login) ||
        !discoveryText(item.name, 100) || !discoveryText(title, 500) ||
        !discoveryText(gameName, 100)) {
      return std::nullopt;
    }
    item.title = std::move(title);
    item.category = std::move(gameName);
    page.items.push_back(std::move(item));
  }
  return page;
}

std::optional<emotePage> decodeEmotes(std::string_view body) {
  emoteSink sink;
  // Twitch's entries take about 250 bytes: room for a whole page at once, little for a short one.
  sink.page.emotes.reserve(std::min(kMaxEmotes, body.size() / 64));
  const core::JsonRecordShape shape{.list = "data",
                                    .max_records = kMaxEmotes,
                                    .members = kEmoteMembers,
                                    .extra = "pagination",
                                    .extra_members = kCursorMembers};
  // A bad shape or more than kMaxEmotes records refuses the page, and so does an invalid cursor.
  if (!core::ReadJsonRecords(body, {.max_bytes = body.size(), .max_depth = kPageDepth}, shape,
                             sink) ||
      !validCursor(sink.page.after)) {
    return std::nullopt;
  }
  return std::move(sink.page);
}

std::optional<membershipPage> decodeMembership(std::string_view body) {
  auto v = core::ParseJson(body, {.max_bytes = body.size(), .max_depth = kPageDepth});
  if (!v) return std::nullopt;
  const boost::json::array* data = dataOf(*v, kMaxMemberships);
  if (data == nullptr) return std::nullopt;
  membershipPage page;
  // The object access is safe because dataOf has already confirmed that v is an object.
  const boost::json::value* p = v->get_object().if_contains("pagination");
  if (p != nullptr && !p->is_null()) {
    core::ObjectReader r(*p, core::UnknownMembers::kIgnore);
    r.Optional("cursor", page.cursor);
    if (!p->is_object() || !r.Finish()) return std::nullopt;
  }
  for (const boost::json::value& entry : *data) {
    std::string id;
    core::ObjectReader r(entry, core::UnknownMembers::kIgnore);
    r.Optional("broadcaster_id", id);
    if (!r.Finish()) return std::nullopt;
    // A bad id stops the scan and flags the page, which keeps the ids read so far;
    // moderationContext then reports the role as unknown.
    if (!numericID(id)) {
      page.malformed = true;
      break;
    }
    page.ids.push_back(std::move(id));
  }
  return page;
}

boost::json::object decodeChatSettings(std::string_view body, std::string_view channelID) {
  boost::json::object out;
  auto v = core::ParseJson(body, {.max_bytes = body.size(), .max_depth = kPageDepth});
  if (!v) return out;
  const boost::json::array* data = dataOf(*v, 1);
  // Anything but one object entry belonging to channelID gives an empty object.
  if (data == nullptr || data->size() != 1 || !(*data)[0].is_object()) return out;
  const boost::json::object& entry = (*data)[0].get_object();
  const boost::json::value* owner = entry.if_contains("broadcaster_id");
  if (owner == nullptr || !owner->is_string() || owner->get_string() != channelID) return out;
  constexpr std::array<std::string_view, 5> kFlags = {
      "slow_mode", "follower_mode", "subscriber_mode", "emote_mode", "unique_chat_mode"};
  for (std::string_view key : kFlags) {
    const boost::json::value* flag = entry.if_contains(key);
    // A flag is copied only when it is a boolean; other types are left out.
    if (flag != nullptr && flag->is_bool()) out[key] = flag->get_bool();
  }
  for (std::string_view key : {"slow_mode_wait_time", "follower_mode_duration"}) {
    const boost::json::value* n = entry.if_contains(key);
    std::optional<std::int64_t> whole;
    if (n != nullptr && n->is_int64()) whole = n->get_int64();
    // Whole-valued doubles are accepted; the std::abs bound keeps the cast in range, so 30.0 gives
    // 30 while 30.5 and out-of-range values are dropped.
    if (n != nullptr && n->is_double() && std::trunc(n->get_double()) == n->get_double() &&
        std::abs(n->get_double()) <= kMaxSettingDuration) {
      whole = static_cast<std::int64_t>(n->get_double());
    }
    // Negative values and values above kMaxSettingDuration are left out.
    if (whole && *whole >= 0 && *whole <= kMaxSettingDuration) out[key] = *whole;
  }
  return out;
}

}  // namespace murlow::auth
