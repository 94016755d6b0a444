/*
 * Builds a Set-Cookie value from a Cookie in a fixed order: name=value, Path, Domain, Expires,
 * Max-Age, HttpOnly, Secure and SameSite, each attribute only when set. SetCookie adds that value
 * as a header.
 */
#include "net/cookie.hpp"

#include "net/http_date.hpp"
#include "net/token.hpp"

namespace murlow::net {

namespace {

// After one leading dot is dropped, the domain must be 1 to 255 letters, digits, '-' or '.'.
bool validDomain(std::string_view d) {
  if (d.starts_with('.')) d.remove_prefix(1);
  if (d.empty() || d.size() > 255) return false;
  for (char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string CookieString(const Cookie& c) {
  if (!IsToken(c.name)) return {};
  std::string value;
  for (char ch : c.value) {
    if (IsCookieValueByte(ch)) value += ch;
  }
  if (value.find_first_of(" ,") != std::string::npos) value = '"' + value + '"';
  std::string out = c.name + "=" + value;
  if (!c.path.empty()) {
    out += "; Path=";
    for (char ch : c.path) {
      // Path keeps printable ASCII except ';', which would end the attribute.
      if (ch >= 0x20 && ch < 0x7f && ch != ';') out += ch;
    }
  }
  // An invalid domain drops only the attribute, not the cookie, and is written without its leading
  // dot.
  if (!c.domain.empty() && validDomain(c.domain)) {
    out += "; Domain=";
    out += c.domain.starts_with('.') ? c.domain.substr(1) : c.domain;
  }
  if (c.expires) out += "; Expires=" + FormatHTTPDate(*c.expires);
  // max_age -1 writes Max-Age=0; 0 writes nothing.
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = CookieString(c);
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

}  // namespace murlow::net
