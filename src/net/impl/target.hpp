// Where a client request goes: the parts of an http(s) or ws(s) address that dialling and the
// request line need. Shared by the HTTP and WebSocket clients.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/dialer.hpp"

namespace murlow::net::impl {

struct Target {
  bool tls = false;
  std::string host;  // without brackets, lower case
  std::uint16_t port = 0;
  std::string authority;  // the Host header: the port only when not the default
  std::string resource;   // path and query
  std::string path;

  // The idle-pool key.
  std::string Key() const { return (tls ? "tls:" : "tcp:") + JoinHostPort(host, port); }
  // For errors: without the query, which may carry secrets.
  std::string Redacted(std::string_view scheme) const {
    return fmt::format("{}://{}{}", scheme, authority, path);
  }
};

// `plain` and `secure` are the schemes accepted (http and https, or ws and wss).
inline core::Result<Target> ParseTarget(std::string_view text, boost::urls::scheme plain,
                                        boost::urls::scheme secure) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return core::Error("invalid request URL");
  Target t;
  if (u->scheme_id() == secure) {
    t.tls = true;
  } else if (u->scheme_id() != plain) {
    return core::Error("unsupported URL scheme");
  }
  if (u->has_userinfo()) return core::Error("URL with user information");
  t.host = u->host_address();
  if (t.host.empty()) return core::Error("URL without host");
  std::transform(t.host.begin(), t.host.end(), t.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = default_port;
  if (u->has_port() && !u->port().empty()) {
    if (u->port_number() == 0) return core::Error("invalid URL port");
    t.port = u->port_number();
  }
  t.authority = std::string(u->encoded_host());
  if (t.port != default_port) t.authority += fmt::format(":{}", t.port);
  t.resource = std::string(u->encoded_target());
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  t.path = std::string(u->encoded_path());
  return t;
}

// A header name (RFC 9110 token) or method.
inline bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Nothing that could end a header line early.
inline bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace murlow::net::impl
