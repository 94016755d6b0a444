// X/Twitter status posts, read through the fxtwitter API: the text, its media and a quote.
#include <fmt/core.h>
#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "core/json_reader.hpp"
#include "preview/internal.hpp"
#include "preview/service.hpp"

namespace murlow::preview {

namespace urls = boost::urls;

namespace {

constexpr std::size_t kMaxSocialBytes = 128 * 1024;
constexpr std::size_t kMaxMedia = 4;
constexpr std::string_view kImageHost = "pbs.twimg.com";
constexpr std::string_view kVideoHost = "video.twimg.com";

const core::Error ErrSocialUnavailable{"social preview unavailable"};
const core::Error ErrSocialTooLarge{"social preview too large"};
const core::Error ErrSocialInvalid{"invalid social preview"};
const core::Error ErrSocialEmpty{"empty social preview"};

// An https address on exactly `host`, without user information or port.
bool mediaAt(std::string_view address, std::string_view host) {
  // Overlong text is refused before parsing. The host must equal the given one exactly as encoded,
  // so subdomains, IP hosts, ports and user information all fail.
  if (address.size() > kMaxURLBytes) return false;
  auto u = urls::parse_uri(address);
  return u && u->scheme() == "https" && u->has_authority() && !u->has_userinfo() &&
         !u->has_port() && u->host_type() == urls::host_type::name && u->encoded_host() == host;
}

// Appends up to kMaxMedia photos and kMaxMedia videos. When called again for a quote, the caps
// apply to the combined lists, so quote media only fill the room that is left.
void collectMedia(const boost::json::value* tweet, Social& social) {
  const auto* media = member(tweet, "media");
  if (const auto* photos = member(media, "photos"); photos != nullptr && photos->is_array()) {
    for (const auto& p : photos->as_array()) {
      if (social.photos.size() >= kMaxMedia) break;
      const std::string url = textOf(member(&p, "url"));
      if (mediaAt(url, kImageHost))
        social.photos.push_back({url, clean(textOf(member(&p, "altText")), 300)});
    }
  }
  if (const auto* videos = member(media, "videos"); videos != nullptr && videos->is_array()) {
    for (const auto& v : videos->as_array()) {
      if (social.videos.size() >= kMaxMedia) break;
      const std::string url = textOf(member(&v, "url"));
      const std::string kind = textOf(member(&v, "type"));
      const auto width = intOf(member(&v, "width"));
      const auto height = intOf(member(&v, "height"));
      // A video needs type video or gif and both dimensions present and within 0..8192. A bad
      // thumbnail only clears the thumbnail and keeps the video.
      if (!mediaAt(url, kVideoHost) || (kind != "video" && kind != "gif") || !width || !height ||
          *width < 0 || *width > 8192 || *height < 0 || *height > 8192) {
        continue;
      }
      std::string thumb = textOf(member(&v, "thumbnail_url"));
      if (!mediaAt(thumb, kImageHost)) thumb.clear();
      social.videos.push_back(
          {url, thumb, kind, static_cast<int>(*width), static_cast<int>(*height)});
    }
  }
}

// IDs may arrive as strings or integers and are compared as text. Anything else yields empty, so
// the ID check that follows fails.
std::string idText(const boost::json::value* v) {
  if (v != nullptr && v->is_string()) return textOf(v);
  if (auto n = intOf(v)) return std::to_string(*n);
  return {};
}

}  // namespace

Task<core::Result<Card>> Service::twitter(const core::Scope& scope, const urls::url& address,
                                          std::string id) {
  static const RE2 handle("^[A-Za-z0-9_]{1,15}$");
  net::ClientRequest request;
  request.url = cfg_.FxTwitterURL + "/status/" + id;
  request.headers.Set("User-Agent", fmt::format("tavvik/1.0 (+{})", cfg_.SourceURL));
  request.headers.Set("Accept", "application/json");
  // A larger response fails with ErrResponseTooLarge, which is reported as ErrSocialTooLarge.
  request.body_limit = kMaxSocialBytes;
  auto resp = co_await client_.Do(scope, std::move(request));
  if (!resp) {
    if (resp.error().Is(net::ErrResponseTooLarge)) co_return ErrSocialTooLarge;
    // A transport failure after the scope ended returns the scope's error, which LoadFor treats as
    // cancellation and leaves uncached.
    if (scope.Done()) co_return *scope.Err();
    co_return ErrSocialUnavailable;
  }
  if (resp->status != 200) co_return ErrSocialUnavailable;
  auto v = core::ParseJson(resp->body, {.max_bytes = kMaxSocialBytes, .max_depth = 12});
  if (!v) co_return ErrSocialInvalid;
  const auto* tweet = member(&*v, "tweet");
  const std::string screen = textOf(member(member(tweet, "author"), "screen_name"));
  // The body's code must be 200, the echoed status ID must match, and the author handle must fit
  // the pattern; otherwise ErrSocialInvalid.
  if (intOf(member(&*v, "code")) != 200 || idText(member(tweet, "id")) != id ||
      !RE2::FullMatch(screen, handle)) {
    co_return ErrSocialInvalid;
  }
  Social social;
  social.avatar = asset(address, textOf(member(member(tweet, "author"), "avatar_url")));
  collectMedia(tweet, social);
  const auto* quote = member(tweet, "quote");
  if (quote != nullptr && quote->is_object()) {
    collectMedia(quote, social);
    social.quote = clean(textOf(member(quote, "text")), 1000);
  }
  const std::string text = textOf(member(tweet, "text"));
  // A post with neither text nor media fails with ErrSocialEmpty instead of yielding a blank card.
  if (clean(text, 4000).empty() && social.photos.empty() && social.videos.empty())
    co_return ErrSocialEmpty;
  Card card{.url = std::string(address.buffer()),
            .title = "@" + screen,
            .description = clean(text, 4000),
            .site = "X / Twitter",
            .author = screen,
            .contentType = "text/html",
            .ttl = 600};
  // The first photo is preferred; otherwise the first video's thumbnail is used, which may be
  // empty.
  if (!social.photos.empty()) {
    card.image = social.photos.front().url;
  } else if (!social.videos.empty()) {
    card.image = social.videos.front().thumb;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // A creation time is kept only above a fixed lower bound and at most 300 seconds past the
  // service clock.
  if (auto t = intOf(member(tweet, "created_timestamp")); t && *t > 1139999999 && *t <= now + 300) {
    card.published = formatTime(std::chrono::sys_seconds(std::chrono::seconds(*t)));
  }
  card.social = std::move(social);
  co_return card;
}

}  // namespace murlow::preview
