// Site providers: cards from the sites' own APIs and feeds where their pages say little.
#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "preview/internal.hpp"
#include "preview/service.hpp"

namespace murlow::preview {

namespace urls = boost::urls;

namespace {

std::string lowerHost(const urls::url_view& u) {
  std::string h = u.host_type() == urls::host_type::name ? u.host() : "";
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return h;
}

std::string_view stripPrefix(std::string_view host, std::string_view prefix) {
  return host.starts_with(prefix) ? host.substr(prefix.size()) : host;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool youtubeHost(std::string_view host) {
  host = stripPrefix(stripPrefix(stripPrefix(host, "www."), "m."), "music.");
  return host == "youtube.com" || host == "youtu.be" || host == "youtube-nocookie.com";
}

std::string youtubeID(const urls::url_view& address) {
  static const RE2 videoPath("^/(?:shorts|live|embed|v)/([A-Za-z0-9_-]{11})/?$");
  static const RE2 videoID("^[A-Za-z0-9_-]{11}$");
  const std::string lowered = lowerHost(address);
  const std::string_view host =
      stripPrefix(stripPrefix(stripPrefix(lowered, "www."), "m."), "music.");
  std::string id;
  const std::string path = address.path();
  if (host == "youtu.be") {
    id = std::string(trimSlashes(path));
  } else if (host == "youtube.com" || host == "youtube-nocookie.com") {
    if (path == "/watch") {
      auto v = address.params().find("v");
      if (v != address.params().end()) id = (*v).value;
    } else {
      RE2::FullMatch(path, videoPath, &id);
    }
  }
  return RE2::FullMatch(id, videoID) ? id : std::string();
}

std::string twitterID(const urls::url_view& address) {
  static const RE2 statusPost(
      "^/[A-Za-z0-9_]{1,15}/status/([0-9]{1,20})(?:/(?:photo|video)/[1-4])?/?$");
  const std::string host = lowerHost(address);
  if (host != "x.com" && host != "www.x.com" && host != "mobile.x.com" && host != "twitter.com" &&
      host != "www.twitter.com" && host != "mobile.twitter.com") {
    return {};
  }
  std::string id;
  if (!RE2::FullMatch(address.path(), statusPost, &id)) return {};
  return id;
}

Task<std::optional<Card>> Service::provider(const core::Scope&, const urls::url&) {
  co_return std::nullopt;
}

Task<core::Result<Card>> Service::twitter(const core::Scope&, const urls::url&, std::string) {
  co_return core::Error("social preview unavailable");
}

Task<std::string> Service::Nitter(const core::Scope&) {
  co_return nitterHost_;
}

}  // namespace murlow::preview
