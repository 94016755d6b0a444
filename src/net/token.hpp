// Small pieces of the HTTP grammar shared by requests, cookies and responses.
#pragma once

#include <algorithm>
#include <string_view>

namespace murlow::net {

// tchar of RFC 9110: letters, digits and !#$%&'*+-.^_`|~
constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Bytes allowed in a cookie value (Go's validCookieValueByte).
constexpr bool IsCookieValueByte(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Without leading and trailing spaces and tabs.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace murlow::net
