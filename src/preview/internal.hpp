// Package-internal pieces of the preview service that tests, fuzzers and benchmarks reach
// directly: the HTML head reader, the text and address helpers and the site matchers.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "preview/card.hpp"

namespace murlow::preview {

inline constexpr std::size_t kMaxPageBytes = 128 * 1024;
inline constexpr int kDefaultTTL = 86400;

// What a page's head says: the title text, each meta key's first non-empty value (keys
// lower-cased) and the first usable icon.
struct head {
  std::string title;
  std::map<std::string, std::string> meta;
  std::string icon;
};

// Reads the head of an HTML document (the first kMaxPageBytes at most); `base` resolves
// relative addresses.
head readHead(std::string_view html, const boost::urls::url_view& base);

// The card of a page at `final` (after redirects) with media type `contentType`; `html`, when
// given, is its head.
Card pageCard(const boost::urls::url_view& final, std::string contentType, const head* html);

// White-space runs become one space, both ends trimmed, cut to `max` code points.
std::string clean(std::string_view text, std::size_t max);

// `text` resolved against `base` when the result is a public address (fragment kept); else
// empty.
std::string asset(const boost::urls::url_view& base, std::string_view text);

// The media type of a Content-Type value, lower-cased; "application/octet-stream" when it
// has none.
std::string mediaType(std::string_view contentType);

// 1234567 as "1,234,567".
std::string countText(std::int64_t n);

std::string youtubeID(const boost::urls::url_view& address);
bool youtubeHost(std::string_view host);
// The ID of an X/Twitter status post, or empty.
std::string twitterID(const boost::urls::url_view& address);

}  // namespace murlow::preview
