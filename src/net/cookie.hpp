// Response cookies (Set-Cookie), written as Go's http.Cookie writes them. Request cookies are
// read with Request::Cookie.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/http.hpp"

namespace murlow::net {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  std::optional<std::chrono::system_clock::time_point> expires{};
  // 0: no Max-Age attribute; below 0: "Max-Age=0" (delete now); above 0: that many seconds.
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;
};

// The Set-Cookie value; "" when the name is no valid token. Bytes a cookie value cannot hold
// are dropped; a value with a space or comma is quoted.
std::string CookieString(const Cookie& c);
// Adds a Set-Cookie header (nothing for an invalid name).
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace murlow::net
