// Site providers: cards from the sites' own APIs and feeds where their pages say little.
#include <fmt/chrono.h>
#include <fmt/core.h>
#include <re2/re2.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cmath>

#include "core/json_reader.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"
#include "preview/internal.hpp"
#include "preview/service.hpp"

namespace murlow::preview {

namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

// Cap on any provider response body, used both as the request body limit in providerData and as
// the JSON parser's byte limit in providerJSON.
constexpr std::size_t kMaxProviderBytes = 512 * 1024;
// Deadline for a provider call as a whole, applied through the scope made in provider; the YouTube
// page fetch gets its own shorter limit on top of it.
constexpr auto kProviderLimit = 3s;
constexpr auto kYouTubePageLimit = 2s;

// Returned by providerData for any status other than 200; the site handlers turn every failed
// result into no card.
const core::Error ErrProviderUnavailable{"provider unavailable"};
const core::Error ErrProviderTooLarge{"provider response too large"};

std::string_view stripPrefix(std::string_view host, std::string_view prefix) {
  return host.starts_with(prefix) ? host.substr(prefix.size()) : host;
}

// Strips every leading and trailing slash, so "//a/b/" becomes "a/b" and "/" becomes empty.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "https://host" of a base address, for addresses built on the same site.
std::string origin(std::string_view base) {
  // An unparsable base gives an empty string, so youtube's watch address becomes relative, fails
  // parse_uri and skips the page fetch.
  auto u = urls::parse_uri(base);
  if (!u) return {};
  return fmt::format("{}://{}", u->scheme(), u->encoded_host_and_port());
}

// Exact whole-host comparison, with no subdomain matching.
bool in(std::string_view host, std::initializer_list<std::string_view> hosts) {
  for (auto h : hosts) {
    if (host == h) return true;
  }
  return false;
}

}  // namespace

// Lowers ASCII letters only, byte for byte, so offsets in the result match those in the input,
// which readContent relies on when cutting text.
std::string lowerText(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Splits on '/' after trimming outer slashes; inner empty segments are kept, so "/a//b/" gives
// "a", "", "b" and "/" gives none.
std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out;
  path = trimSlashes(path);
  if (path.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    // On the last segment slash is npos, so slash - start is huge and substr takes the rest.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Empty parts add nothing, so a missing count or date never leaves a dangling " · ".
void joinPart(std::string& out, std::string_view part) {
  if (part.empty()) return;
  if (!out.empty()) out += " · ";
  out += part;
}

// Percent-encodes everything but unreserved characters, so a "/" or "?" in a title or name stays
// inside one path segment or query value.
std::string escape(std::string_view text) {
  return urls::encode(text, urls::unreserved_chars);
}

// Drops fractional seconds, so 03:04:05.9 becomes 03:04:05.
std::optional<std::chrono::sys_seconds> parseTime(std::string_view s) {
  auto t = core::ParseRfc3339(s);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

std::string formatTime(std::chrono::sys_seconds t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", t);
}
std::string formatDate(std::chrono::sys_seconds t) {
  return fmt::format("{:%Y-%m-%d}", t);
}

std::string htmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const auto semi = text.find(';', i);
    // Only an ampersand with a semicolon at most ten characters later is tried as an entity; any
    // other '&' is copied as text.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += text[i++];
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    std::optional<char32_t> c;
    if (name == "amp")
      c = '&';
    else if (name == "lt")
      c = '<';
    else if (name == "gt")
      c = '>';
    else if (name == "quot")
      c = '"';
    else if (name == "apos")
      c = '\'';
    else if (name == "nbsp")
      c = 0xA0;
    else if (name.size() > 1 && name[0] == '#') {
      // "#x41" and "#X41" are read as hex and "#65" as decimal; both give 'A'.
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits(name.substr(hex ? 2 : 1));
      if (!digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                          : "0123456789") == std::string::npos) {
        // At most seven digits are read, so stoul cannot overflow; zero, values past 0x10FFFF and
        // surrogates become U+FFFD.
        const unsigned long v = std::stoul(digits.substr(0, 7), nullptr, hex ? 16 : 10);
        c = v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? char32_t{0xFFFD} : char32_t(v);
      }
    }
    // Unknown names and malformed numbers keep the '&' as text, and scanning resumes at the next
    // byte.
    if (!c) {
      out += text[i++];
      continue;
    }
    const char32_t v = *c;
    // UTF-8 encoding by code point range; e.g. 0xE9 becomes 0xC3 0xA9 and nbsp 0xA0 becomes 0xC2
    // 0xA0.
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      out += static_cast<char>(0xE0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (v >> 18));
      out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
    i = semi + 1;
  }
  return out;
}

// Tolerates null and non-objects, so chains like member(member(v, "owner"), "avatar_url") give
// null at the first missing step.
const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

// Non-strings, numbers included, read as empty text.
std::string textOf(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

// Accepts signed values, unsigned ones up to INT64_MAX, and finite integral doubles below 9e15 in
// magnitude, so 42.0 gives 42 while 42.5, 1e16 and strings give nothing.
std::optional<std::int64_t> intOf(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  if (v->is_double() && std::isfinite(v->as_double()) &&
      std::trunc(v->as_double()) == v->as_double() && std::fabs(v->as_double()) < 9e15) {
    return static_cast<std::int64_t>(v->as_double());
  }
  return std::nullopt;
}

// Doubles pass through; integers convert via intOf, so unsigned values above INT64_MAX give
// nothing.
std::optional<double> numberOf(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (auto i = intOf(v)) return static_cast<double>(*i);
  return std::nullopt;
}

// After prefix stripping, "m.youtube.com" and "music.youtube.com" match; other subdomains do not.
bool youtubeHost(std::string_view host) {
  host = stripPrefix(stripPrefix(stripPrefix(host, "www."), "m."), "music.");
  return host == "youtube.com" || host == "youtu.be" || host == "youtube-nocookie.com";
}

// Finds the video id in youtu.be/<id>, /watch?v=<id>, or /shorts, /live, /embed and /v paths; any
// id that is not exactly 11 of [A-Za-z0-9_-] yields empty.
std::string youtubeID(const urls::url_view& address) {
  static const RE2 videoPath("^/(?:shorts|live|embed|v)/([A-Za-z0-9_-]{11})/?$");
  static const RE2 videoID("^[A-Za-z0-9_-]{11}$");
  const std::string lowered = hostOf(address);
  const std::string_view host =
      stripPrefix(stripPrefix(stripPrefix(lowered, "www."), "m."), "music.");
  std::string id;
  const std::string path = address.path();
  if (host == "youtu.be") {
    id = std::string(trimSlashes(path));
  } else if (host == "youtube.com" || host == "youtube-nocookie.com") {
    if (path == "/watch") {
      auto v = address.params().find("v");
      // Only the first v parameter is used.
      if (v != address.params().end()) id = (*v).value;
    } else {
      RE2::FullMatch(path, videoPath, &id);
    }
  }
  return RE2::FullMatch(id, videoID) ? id : std::string();
}

// Returns the numeric status id from a post path on the listed hosts, allowing a trailing /photo/N
// or /video/N with N from 1 to 4; anything else yields empty.
std::string twitterID(const urls::url_view& address) {
  static const RE2 statusPost(
      "^/[A-Za-z0-9_]{1,15}/status/([0-9]{1,20})(?:/(?:photo|video)/[1-4])?/?$");
  if (!in(hostOf(address), {"x.com", "www.x.com", "mobile.x.com", "twitter.com", "www.twitter.com",
                            "mobile.twitter.com"})) {
    return {};
  }
  std::string id;
  if (!RE2::FullMatch(address.path(), statusPost, &id)) return {};
  return id;
}

Task<core::Result<std::string>> Service::providerData(const core::Scope& scope, std::string address,
                                                      std::string_view accept) {
  net::ClientRequest request;
  request.url = std::move(address);
  request.headers.Set("User-Agent", fmt::format("murlow-preview/1.0 (+{})", cfg_.SiteURL));
  request.headers.Set("Accept", accept);
  // The API version header is added only when the target host is api.github.com.
  if (auto u = urls::parse_uri(request.url); u && hostOf(*u) == "api.github.com") {
    request.headers.Set("X-GitHub-Api-Version", "2022-11-28");
  }
  request.body_limit = kMaxProviderBytes;
  auto resp = co_await client_.Do(scope, std::move(request));
  if (!resp) {
    // A body over body_limit surfaces as ErrResponseTooLarge and is reported as the provider's own
    // too-large error.
    if (resp.error().Is(net::ErrResponseTooLarge)) co_return ErrProviderTooLarge;
    co_return core::Error::Wrap("provider request", resp.error());
  }
  // Redirects, 404s and every other non-200 reply count as unavailable.
  if (resp->status != 200) co_return ErrProviderUnavailable;
  co_return std::move(resp->body);
}

Task<core::Result<boost::json::value>> Service::providerJSON(const core::Scope& scope,
                                                             std::string address,
                                                             std::size_t depth) {
  auto body = co_await providerData(scope, std::move(address), "application/json");
  if (!body) co_return body.error();
  // depth bounds JSON nesting; each caller here passes 8.
  auto v = core::ParseJson(*body, {.max_bytes = kMaxProviderBytes, .max_depth = depth});
  if (!v) co_return core::Error::Wrap("provider JSON", v.error());
  co_return std::move(*v);
}

Task<std::optional<Card>> Service::provider(const core::Scope& parent, const urls::url& address) {
  static const RE2 wikipediaHost("^[a-z][a-z-]{0,31}\\.wikipedia\\.org$");
  static const RE2 itemNumber("^[1-9][0-9]{0,18}$");
  // Every handler below runs under this one deadline.
  const core::Scope scope = parent.WithTimeout(kProviderLimit);
  const std::string host = hostOf(address);
  // Handlers are tried in this fixed order and the first host match wins, even if that handler
  // then returns no card.
  if (in(host, {"twitch.tv", "www.twitch.tv", "clips.twitch.tv"}))
    co_return co_await twitch(scope, address);
  if (in(host, {"reddit.com", "www.reddit.com", "old.reddit.com", "np.reddit.com", "m.reddit.com",
                "redd.it"})) {
    co_return co_await reddit(scope, address);
  }
  if (in(host, {"instagram.com", "www.instagram.com"}))
    co_return co_await instagram(scope, address);
  if (in(host, {"imgur.com", "www.imgur.com", "m.imgur.com", "i.imgur.com"})) {
    co_return co_await imgur(scope, address);
  }
  // Any wikipedia.org subdomain of lowercase letters and hyphens, but only /wiki/ article paths.
  if (RE2::FullMatch(host, wikipediaHost) && address.path().starts_with("/wiki/")) {
    co_return co_await wikipedia(scope, address);
  }
  // YouTube is recognised by a parsed video id rather than by host, so channel and other pages
  // fall through.
  if (auto id = youtubeID(address); !id.empty()) co_return co_await youtube(scope, address, id);
  if (in(host, {"github.com", "www.github.com"}))
    co_return co_await repository(scope, address, false);
  // A Gitea host is handled only when the configured GiteaURL parses, and then by exact host
  // match.
  if (auto gitea = urls::parse_uri(cfg_.GiteaURL); gitea && host == hostOf(*gitea)) {
    co_return co_await repository(scope, address, true);
  }
  if (host == "news.ycombinator.com" && address.path() == "/item") {
    const auto params = urls::url_view(address).params();
    auto id = params.find("id");
    // itemNumber forbids leading zeros, which hackerNews would reject anyway since it compares the
    // returned id's decimal text with this one.
    if (id != params.end() && RE2::FullMatch((*id).value, itemNumber)) {
      co_return co_await hackerNews(scope, address, (*id).value);
    }
  }
  co_return std::nullopt;
}

Task<std::optional<Card>> Service::youtube(const core::Scope& scope, const urls::url& address,
                                           std::string id) {
  // The watch address is rebuilt on the oEmbed endpoint's own origin, whatever form the shared
  // link took.
  const std::string watch = origin(cfg_.YouTubeOEmbedURL) + "/watch?v=" + id;
  auto v =
      co_await providerJSON(scope, cfg_.YouTubeOEmbedURL + "?format=json&url=" + escape(watch), 8);
  if (!v) co_return std::nullopt;
  const std::string provider = textOf(member(&*v, "provider_name"));
  Card card{.url = std::string(address.buffer()),
            .title = clean(textOf(member(&*v, "title")), 300),
            .site = "YouTube",
            .image = asset(address, textOf(member(&*v, "thumbnail_url"))),
            .author = clean(textOf(member(&*v, "author_name")), 200),
            .contentType = "text/html",
            .ttl = 600};
  // Requires a video-type reply, a provider named YouTube or unnamed, and a non-empty cleaned
  // title.
  if (textOf(member(&*v, "type")) != "video" || (!provider.empty() && provider != "YouTube") ||
      card.title.empty()) {
    co_return std::nullopt;
  }
  if (!card.author.empty()) card.description = "by " + card.author;
  auto watchURL = urls::parse_uri(watch);
  if (watchURL) {
    // The page fetch is bounded by kYouTubePageLimit within the provider scope; if it fails the
    // oEmbed card is returned without date or views.
    const core::Scope pageScope = scope.WithTimeout(kYouTubePageLimit);
    if (auto p = co_await page(pageScope, urls::url(*watchURL))) {
      card.published = p->published;
      card.views = p->views;
      // E.g. author "A" with views gives "by A · " followed by countText of the views and "
      // views".
      if (card.views > 0) joinPart(card.description, countText(card.views) + " views");
    }
  }
  co_return card;
}

Task<std::optional<Card>> Service::repository(const core::Scope& scope, const urls::url& address,
                                              bool gitea) {
  // Owner and repo must be 1 to 100 of these characters and must not start with a dot.
  static const RE2 part("^[A-Za-z0-9_.-]{1,100}$");
  const auto parts = pathSegments(address.path());
  if (parts.size() < 2) co_return std::nullopt;
  const std::string& owner = parts[0];
  const std::string& repo = parts[1];
  if (!RE2::FullMatch(owner, part) || !RE2::FullMatch(repo, part) || owner.starts_with('.') ||
      repo.starts_with('.') ||
      in(lowerText(owner), {"orgs", "topics", "features", "settings", "sponsors", "marketplace"})) {
    co_return std::nullopt;
  }
  const std::string api = gitea ? cfg_.GiteaURL + "/api/v1/repos/" : cfg_.GitHubAPIURL + "/repos/";
  auto v = co_await providerJSON(scope, api + escape(owner) + "/" + escape(repo), 8);
  if (!v) co_return std::nullopt;
  const std::string fullName = textOf(member(&*v, "full_name"));
  // A reply naming a different repository, ignoring ASCII case, gives no card.
  if (lowerText(fullName) != lowerText(owner + "/" + repo)) co_return std::nullopt;
  // Clipped to 900 first, leaving room for the stars and dates appended before the final 1000 cut.
  std::string d = clean(textOf(member(&*v, "description")), 900);
  const auto stars = intOf(member(&*v, gitea ? "stars_count" : "stargazers_count"));
  // A count of 1 reads "1 star", any other nonnegative count is plural, and a negative or absent
  // count is skipped.
  if (stars && *stars >= 0) joinPart(d, countText(*stars) + (*stars == 1 ? " star" : " stars"));
  for (auto [word, key] : {std::pair{"started", "created_at"},
                           std::pair{"updated", gitea ? "updated_at" : "pushed_at"}}) {
    if (auto t = parseTime(textOf(member(&*v, key))))
      joinPart(d, fmt::format("{} {}", word, formatDate(*t)));
  }
  co_return Card{.url = std::string(address.buffer()),
                 .title = clean(fullName, 300),
                 .description = clean(d, 1000),
                 .site = gitea ? "Gitea" : "GitHub",
                 .image = asset(address, textOf(member(member(&*v, "owner"), "avatar_url"))),
                 .contentType = "text/html",
                 .ttl = 600};
}

Task<std::optional<Card>> Service::hackerNews(const core::Scope& scope, const urls::url& address,
                                              std::string id) {
  // id is digits only, as checked in provider, so it goes into the path unescaped.
  auto v = co_await providerJSON(scope, cfg_.HackerNewsAPIURL + "/v0/item/" + id + ".json", 8);
  if (!v) co_return std::nullopt;
  const auto itemID = intOf(member(&*v, "id"));
  const std::string title = clean(htmlUnescape(textOf(member(&*v, "title"))), 300);
  const auto flag = [&](std::string_view key) {
    const auto* b = member(&*v, key);
    return b != nullptr && b->is_bool() && b->as_bool();
  };
  // The returned id must equal the requested one; dead, deleted or untitled items give no card.
  if (!itemID || std::to_string(*itemID) != id || title.empty() || flag("dead") ||
      flag("deleted")) {
    co_return std::nullopt;
  }
  std::string d;
  if (auto score = intOf(member(&*v, "score")); score && *score >= 0)
    joinPart(d, countText(*score) + " points");
  if (auto n = intOf(member(&*v, "descendants")); n && *n >= 0)
    joinPart(d, countText(*n) + " comments");
  if (auto link = Target(textOf(member(&*v, "url")))) {
    joinPart(d, std::string(stripPrefix(hostOf(*link), "www.")));
  }
  Card card{.url = std::string(address.buffer()),
            .title = title,
            .description = d,
            .site = "Hacker News",
            .icon = cfg_.HackerNewsIcon,
            .author = clean(textOf(member(&*v, "by")), 200),
            .contentType = "text/html",
            .ttl = 600};
  // Rejects zero, negatives and anything after 253402300799, which is 9999-12-31T23:59:59Z, so the
  // formatted year keeps four digits.
  if (auto t = intOf(member(&*v, "time")); t && *t >= 1 && *t <= 253402300799) {
    card.published = formatTime(std::chrono::sys_seconds(std::chrono::seconds(*t)));
  }
  co_return card;
}

Task<std::optional<Card>> Service::wikipedia(const core::Scope& scope, const urls::url& address) {
  // path() is decoded, so the title is re-encoded by escape below; a slash inside a title becomes
  // %2F.
  const std::string title = address.path().substr(std::string_view("/wiki/").size());
  if (core::TrimSpace(title).empty()) co_return std::nullopt;
  const std::string host = hostOf(address);
  // The summary is fetched from the same language host as the shared link.
  auto v = co_await providerJSON(
      scope, "https://" + host + "/api/rest_v1/page/summary/" + escape(title), 8);
  if (!v) co_return std::nullopt;
  const std::string type = textOf(member(&*v, "type"));
  Card card{.url = std::string(address.buffer()),
            .title = clean(textOf(member(&*v, "title")), 300),
            .description = clean(textOf(member(&*v, "extract")), 1000),
            .site = "Wikipedia",
            .image = asset(address, textOf(member(member(&*v, "thumbnail"), "source"))),
            .contentType = "text/html",
            .ttl = 600};
  // Only standard and disambiguation summaries with a title make a card.
  if (card.title.empty() || (type != "standard" && type != "disambiguation"))
    co_return std::nullopt;
  const std::string desktop =
      textOf(member(member(member(&*v, "content_urls"), "desktop"), "page"));
  // The API's desktop address replaces the shared one only when it stays on the same host under
  // /wiki/.
  if (auto t = Target(desktop); t && hostOf(*t) == host && t->path().starts_with("/wiki/")) {
    card.url = desktop;
  }
  co_return card;
}

Task<std::optional<Card>> Service::instagram(const core::Scope& scope, const urls::url& address) {
  // Only post, reel and tv paths qualify; the card comes from page with the site set and a shorter
  // ttl.
  static const RE2 post("^/(?:reel|reels|p|tv)/[a-zA-Z0-9_-]{5,20}/?$");
  if (!RE2::FullMatch(address.path(), post)) co_return std::nullopt;
  auto card = co_await page(scope, address);
  if (!card) co_return std::nullopt;
  card->site = "Instagram";
  card->ttl = 300;
  co_return std::move(*card);
}

Task<std::optional<Card>> Service::imgur(const core::Scope& scope, const urls::url& address) {
  // image captures the bare id with an optional media extension; album covers /a, /gallery and /g
  // paths.
  static const RE2 image("^/([a-zA-Z0-9]{5,9})(?:\\.(?:gif|gifv|jpe?g|png|webp|mp4))?/?$");
  static const RE2 album("^/(?:a|gallery|g)/[a-zA-Z0-9_-]{5,100}/?$");
  static const RE2 generic("(?i)^(imgur|the magic of the internet|content not available)");
  const std::string path = address.path();
  std::string id;
  const bool isImage = RE2::FullMatch(path, image, &id);
  if (!isImage && !RE2::FullMatch(path, album)) co_return std::nullopt;
  // Single-segment paths equal to these words are not treated as image ids.
  if (isImage && in(lowerText(id), {"blog", "about", "rules", "search", "signin", "topics",
                                    "contact", "privacy", "uploads", "register"})) {
    co_return std::nullopt;
  }
  const bool direct = hostOf(address) == "i.imgur.com";
  if (auto card = co_await page(scope, address)) {
    card->site = "Imgur";
    // A direct i.imgur.com link whose fetch returned image content uses its own address as the
    // picture.
    if (isImage && direct && card->image.empty() && card->contentType.starts_with("image/")) {
      card->image = std::string(address.buffer());
    }
    // A page card is kept only if its title is non-empty and does not begin with one of the
    // phrases in generic, in any case.
    if (!card->title.empty() && !RE2::PartialMatch(card->title, generic))
      co_return std::move(*card);
  }
  // Albums get no fallback; single images get a minimal card.
  if (!isImage) co_return std::nullopt;
  static const RE2 imageFile("(?i).*\\.(gif|jpg|jpeg|png|webp)$");
  // Direct links to still-image files are used as they are; .gifv, .mp4 and page links point at
  // ImgurImageURL/<id>.png instead.
  const std::string img = direct && RE2::FullMatch(path, imageFile)
                              ? asset(address, address.buffer())
                              : asset(address, cfg_.ImgurImageURL + "/" + id + ".png");
  co_return Card{.url = std::string(address.buffer()),
                 .title = "Imgur image " + id,
                 .site = "Imgur",
                 .image = img,
                 .contentType = "text/html",
                 .ttl = 600};
}

}  // namespace murlow::preview
