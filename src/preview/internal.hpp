// Package-internal pieces of the preview service that tests, fuzzers and benchmarks reach
// directly: the HTML head reader, the text and address helpers and the site matchers.
#pragma once

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ASCII letters lower-cased.
std::string lowerText(std::string_view text);
// The path's segments between slashes, leading and trailing slashes ignored.
std::vector<std::string> pathSegments(std::string_view path);
// Appends `part` to a " · "-joined list, when it is not empty.
void joinPart(std::string& out, std::string_view part);

// The host of an address without port, lower-cased (IPv6 in brackets).
std::string hostOf(const boost::urls::url_view& address);

// Unreserved characters as they are, everything else percent-encoded: safe in a path segment
// and in a query value alike.
std::string escape(std::string_view text);

// RFC 3339 times of outside answers, and the forms cards show.
std::optional<std::chrono::sys_seconds> parseTime(std::string_view text);
std::string formatTime(std::chrono::sys_seconds t);  // 2006-01-02T15:04:05Z
std::string formatDate(std::chrono::sys_seconds t);  // 2006-01-02

// Character references of HTML text (named basics and numeric) decoded.
std::string htmlUnescape(std::string_view text);

// The mirrors (https and host) of a Nitter status page's healthy rows, fastest first.
std::vector<std::string> nitterMirrors(std::string_view html);

// Members of decoded outside answers: null, empty or nothing when absent or of another type.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
std::string textOf(const boost::json::value* v);
std::optional<std::int64_t> intOf(const boost::json::value* v);
std::optional<double> numberOf(const boost::json::value* v);

}  // namespace murlow::preview
