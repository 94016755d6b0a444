// HTTP dates (Date, Last-Modified, If-Modified-Since, cookie Expires): always UTC, whole seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murlow::net {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// The three forms HTTP allows: IMF-fixdate, RFC 850 and asctime.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace murlow::net
