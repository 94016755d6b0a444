// Twitch cards: clips and recordings through Helix, channels through the public lookup
// service.
#include <fmt/core.h>
#include <re2/re2.h>

#include <cmath>
#include <set>

#include "core/json_reader.hpp"
#include "preview/internal.hpp"
#include "preview/service.hpp"

namespace murlow::preview {

namespace urls = boost::urls;

namespace {

// Helix bodies above this size are dropped before parsing, and the parser is given the same cap.
constexpr std::size_t kMaxHelixBytes = 1 << 20;

// A member matched without regard to letter case, as the lookup service's keys vary.
const boost::json::value* memberFold(const boost::json::value* v, std::string_view key) {
  // Null or non-object input yields null, so nested lookups chain through missing levels without
  // checks.
  if (v == nullptr || !v->is_object()) return nullptr;
  for (const auto& kv : v->as_object()) {
    // Both names are lowered for each comparison, and the first match in object order wins.
    if (lowerText(std::string(kv.key())) == lowerText(std::string(key))) return &kv.value();
  }
  return nullptr;
}

// Seconds as hours, minutes and seconds with unit letters: 90 is "1m30s", 12.5 is "12.5s".
std::string durationText(double seconds) {
  // Flooring keeps the remainder non-negative. Example: 12.5 has minutes 0 and prints "12.5s"; 600
  // has minutes 10 and rest 0 and prints "10m0s".
  const auto minutes = static_cast<long>(std::floor(seconds / 60));
  const double rest = seconds - static_cast<double>(minutes) * 60;
  if (minutes == 0) return fmt::format("{}s", rest);
  return fmt::format("{}m{}s", minutes, rest);
}

// Only a JSON true counts; a missing, non-boolean or false value is false.
bool trueAt(const boost::json::value* v) {
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

// Classifies the path into one of three routes. Clips and recordings go through Helix: a lone slug
// on the clips host, <login>/clip/<slug>, or videos/<numeric id>. Any other single segment off the
// clips host is a channel and goes to twitchChannel. Every other path returns nothing, leaving it
// to the page reader.
Task<std::optional<Card>> Service::twitch(const core::Scope& scope, const urls::url& address) {
  static const RE2 slug("^[a-zA-Z0-9_-]{1,100}$");
  static const RE2 login("^[a-z0-9_]{1,25}$");
  static const RE2 item("^[1-9][0-9]{0,18}$");
  const auto parts = pathSegments(address.path());
  const bool clipsHost = hostOf(address) == "clips.twitch.tv";
  std::string id;
  bool clip = false;
  if (clipsHost && parts.size() == 1 && RE2::FullMatch(parts[0], slug)) {
    id = parts[0];
    clip = true;
  } else if (parts.size() == 3 && RE2::FullMatch(lowerText(parts[0]), login) &&
             parts[1] == "clip" && RE2::FullMatch(parts[2], slug)) {
    id = parts[2];
    clip = true;
  } else if (parts.size() == 2 && parts[0] == "videos" && RE2::FullMatch(parts[1], item)) {
    id = parts[1];
  } else if (parts.size() == 1 && !clipsHost) {
    const std::string name = lowerText(parts[0]);
    // Reserved site paths also fit the login pattern, so they are named here and kept out of
    // channel lookups.
    if (!RE2::FullMatch(name, login) ||
        std::set<std::string>{"p", "jobs", "login", "store", "turbo", "signup", "videos",
                              "settings", "directory", "downloads"}
            .contains(name)) {
      co_return std::nullopt;
    }
    co_return co_await twitchChannel(scope, address, name);
  } else {
    co_return std::nullopt;
  }

  // Without a Helix reader, clips and recordings are left to the page reader.
  if (!cfg_.PublicRead) co_return std::nullopt;
  auto body = co_await cfg_.PublicRead(scope, (clip ? "/clips?id=" : "/videos?id=") + escape(id));
  if (!body || body->size() > kMaxHelixBytes) co_return std::nullopt;
  auto v = core::ParseJson(*body, {.max_bytes = kMaxHelixBytes, .max_depth = 8});
  if (!v) co_return std::nullopt;
  const auto* data = member(&*v, "data");
  // Exactly one item is required; zero or several items means the ID did not resolve to one clip
  // or recording.
  if (data == nullptr || !data->is_array() || data->as_array().size() != 1) co_return std::nullopt;
  const boost::json::value* e = &data->as_array()[0];
  Card card{.url = std::string(address.buffer()),
            .title = clean(textOf(member(e, "title")), 300),
            .site = clip ? "Twitch clip" : "Twitch VOD",
            .contentType = "text/html",
            .ttl = 300};
  // The returned ID must equal the requested one and the title must be non-empty, or the address
  // falls back to the page reader.
  if (textOf(member(e, "id")) != id || card.title.empty()) co_return std::nullopt;
  std::string d = clean(textOf(member(e, clip ? "broadcaster_name" : "user_name")), 100);
  if (auto views = intOf(member(e, "view_count")); views && *views >= 0) {
    joinPart(d, countText(*views) + " views");
  }
  std::string duration;
  const auto* dur = member(e, "duration");
  if (dur != nullptr && dur->is_string()) {
    duration = textOf(dur);
  } else if (auto secs = numberOf(dur); secs && *secs > 0 && *secs <= 600) {
    duration = durationText(*secs);
  }
  if (!duration.empty() && duration.size() <= 30) joinPart(d, duration);
  card.description = d;
  if (auto t = parseTime(textOf(member(e, "created_at")))) card.published = formatTime(*t);
  std::string thumb = textOf(member(e, "thumbnail_url"));
  // Thumbnail templates carry size placeholders. Every occurrence is replaced, and each search
  // resumes at the replacement point.
  for (auto [from, to] : {std::pair{"%{width}", "640"}, std::pair{"%{height}", "360"}}) {
    for (auto at = thumb.find(from); at != std::string::npos; at = thumb.find(from, at)) {
      thumb.replace(at, std::string_view(from).size(), to);
    }
  }
  card.image = asset(address, thumb);
  if (clip) {
    if (auto creator = clean(textOf(member(e, "creator_name")), 100); !creator.empty()) {
      card.author = "clipped by " + creator;
    }
  }
  co_return card;
}

Task<std::optional<Card>> Service::twitchChannel(const core::Scope& scope, const urls::url& address,
                                                 std::string login) {
  // Nesting is capped at 8 levels. The answer must be an array of exactly one user whose login
  // matches case-insensitively and whose display name is non-empty.
  auto v = co_await providerJSON(scope, cfg_.IVRURL + "/user?login=" + escape(login), 8);
  if (!v || !v->is_array() || v->as_array().size() != 1) co_return std::nullopt;
  const boost::json::value* user = &v->as_array()[0];
  const std::string display = clean(textOf(memberFold(user, "displayName")), 100);
  if (lowerText(textOf(memberFold(user, "login"))) != login || display.empty())
    co_return std::nullopt;
  std::string d = clean(textOf(memberFold(user, "bio")), 600);
  const auto* stream = memberFold(user, "stream");
  if (stream != nullptr && stream->is_object()) {
    // A present stream object means the channel is live; a missing or negative viewer count shows
    // as 0.
    const auto viewers = intOf(memberFold(stream, "viewersCount")).value_or(0);
    joinPart(d, "live · " + countText(viewers < 0 ? 0 : viewers) + " viewers");
    joinPart(d, clean(textOf(memberFold(stream, "title")), 300));
    joinPart(d, clean(textOf(memberFold(memberFold(stream, "game"), "displayName")), 100));
  } else {
    joinPart(d, "observed offline");
  }
  if (auto followers = intOf(memberFold(user, "followers")); followers && *followers >= 0) {
    joinPart(d, countText(*followers) + " followers");
  }
  const auto* roles = memberFold(user, "roles");
  // Partner wins over affiliate when both flags are true.
  if (trueAt(memberFold(roles, "isPartner"))) {
    joinPart(d, "partner");
  } else if (trueAt(memberFold(roles, "isAffiliate"))) {
    joinPart(d, "affiliate");
  }
  if (auto t = parseTime(textOf(memberFold(user, "createdAt"))))
    joinPart(d, "joined " + formatDate(*t));
  co_return Card{.url = std::string(address.buffer()),
                 .title = display,
                 .description = clean(d, 1000),
                 .site = "Twitch",
                 .image = asset(address, textOf(memberFold(user, "logo"))),
                 .contentType = "text/html",
                 .ttl = 300};
}

}  // namespace murlow::preview
