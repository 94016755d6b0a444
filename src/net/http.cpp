/*
 * Turns a raw request target into method, host, escaped and decoded path and parsed query, and
 * supplies the percent-coding helpers it needs. New validates the target bytes, takes the host
 * from an absolute URL or the Host header, decodes the path with Unescape, and builds QueryValues
 * through Parse, which decodes each key and value with '+' as space. Cookie and path-value lookups
 * scan small vectors; ReadBody hands the stored read deadline to the Body.
 */
#include "net/http.hpp"

#include <algorithm>
#include <cctype>

#include "net/token.hpp"

namespace murlow::net {

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Codes not listed, such as 418, yield an empty text that callers must handle.
      return "";
  }
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must exist and be valid, so "%4" or "%zz" fails the whole decode rather
      // than keeping the '%'; "%41" gives 4*16+1 = 65, 'A'.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // Any byte can come out, so "%2F" in a path decodes to a '/' that the escaped path does not
      // have.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters pass through; any other byte is written as '%' and two uppercase hex
    // digits, e.g. '/' as "%2F".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

QueryValues QueryValues::Parse(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs from "&&" are skipped, and so is any pair holding ';': "a=1;b=2" adds nothing.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // A pair without '=' gets an empty value: "flag" becomes key "flag" with value "".
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    q.Add(*key, *value);
  }
  return q;
}

std::string_view QueryValues::Get(std::string_view key) const {
  const auto& values = Values(key);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

const std::vector<std::string>& QueryValues::Values(std::string_view key) const {
  // The result is returned by reference, so absent keys need an empty vector that outlives the
  // call.
  static const std::vector<std::string> kNone;
  for (const auto& e : entries_) {
    if (e.key == key) return e.values;
  }
  return kNone;
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.key == key; });
}

void QueryValues::Add(std::string_view key, std::string_view value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.values.emplace_back(value);
      return;
    }
  }
  // A new key goes to the end, which keeps keys in order of first appearance.
  entries_.push_back(Entry{std::string(key), {std::string(value)}});
}

void QueryValues::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void QueryValues::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

std::string QueryValues::Encode() const {
  std::vector<const Entry*> sorted;
  for (const auto& e : entries_) sorted.push_back(&e);
  // Keys are unique because Add merges repeats, so the unstable sort cannot reorder equal keys;
  // each key's values keep insertion order: b=2, a=1, b=3 encodes as "a=1&b=2&b=3".
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  std::string out;
  for (const Entry* e : sorted) {
    for (const auto& v : e->values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(e->key);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

core::Result<Request> Request::New(core::Scope scope, std::string method, std::string target,
                                   Headers header, std::unique_ptr<Body> body) {
  Request r(std::move(scope));
  // Control bytes, space, DEL and every byte above it fail the target before any parsing.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return core::Error("malformed request target");
    }
  }
  std::string_view rest = target;
  std::string host(header.Get("Host"));
  if (startsWithFold(rest, "http://") || startsWithFold(rest, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    std::size_t end = rest.find_first_of("/?");
    host = std::string(rest.substr(0, end));
    // With neither '/' nor '?' after the host the rest is empty, and the path below defaults to
    // "/".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (host.empty() || host.find('@') != std::string::npos) {
      return core::Error("malformed request target");
    }
  } else if (rest.empty() || rest.front() != '/') {
    return core::Error("malformed request target");
  }
  std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (path.empty()) path = "/";
  // A '+' in the path stays literal, unlike in the query.
  auto decoded = Unescape(path, false);
  if (!decoded) return core::Error("invalid URL escape in request path");
  r.method_ = std::move(method);
  r.escaped_path_ = std::string(path);
  r.path_ = std::move(*decoded);
  // The query keeps its escapes here; parsing an empty raw query yields no entries.
  if (q != std::string_view::npos) r.raw_query_ = std::string(rest.substr(q + 1));
  r.query_ = QueryValues::Parse(r.raw_query_);
  r.target_ = std::move(target);
  r.host_ = std::move(host);
  r.header_ = std::move(header);
  r.body_ = std::move(body);
  return r;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : header_.Values("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = TrimSpace(part.substr(0, eq));
      // Names compare case-sensitively; a matching cookie whose value has a disallowed byte is
      // skipped, and the search goes on through later pairs and Cookie lines.
      if (key != name || !IsToken(key)) continue;
      std::string_view value = part.substr(eq + 1);
      // Strips one pair of surrounding quotes; a lone '"' is left for the byte check.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (std::all_of(value.begin(), value.end(), IsCookieValueByte)) return std::string(value);
    }
  }
  return std::nullopt;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::string(value));
}

Task<core::Result<std::string>> Request::ReadBody(std::size_t limit) {
  // A request without a body reads as an empty string, whatever the limit.
  if (!body_) co_return std::string();
  co_return co_await body_->ReadAll(limit, read_deadline_);
}

Task<core::Result<std::shared_ptr<Hijacked>>> ResponseWriter::Hijack() {
  // This base version always fails with ErrNotHijackable.
  co_return ErrNotHijackable;
}

}  // namespace murlow::net
