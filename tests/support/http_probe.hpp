// A blocking HTTP/1.1 probe for whole-process tests and load drivers: one request per
// connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/headers.hpp"

namespace murlow::testing {

struct ProbeAnswer {
  int status = 0;
  net::Headers header;
  std::string body;
};

// A connected socket to "127.0.0.1:port" with 5-second send and receive limits, or -1.
inline int Connect(const std::string& address) {
  auto colon = address.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An answer's status line and header lines; the body is what follows them. Nothing when
// `raw` holds no whole head.
inline std::optional<ProbeAnswer> ParseAnswer(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (raw.substr(0, 9) != "HTTP/1.1 " || end == std::string::npos) return std::nullopt;
  ProbeAnswer out;
  out.status = std::stoi(std::string(raw.substr(9, 3)));
  for (std::size_t line = raw.find("\r\n") + 2; line < end;) {
    std::size_t next = raw.find("\r\n", line);
    std::string_view field = raw.substr(line, next - line);
    auto colon = field.find(':');
    std::string_view value = field.substr(colon + 1);
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(' ')));
    out.header.Add(field.substr(0, colon), value);
    line = next + 2;
  }
  out.body = raw.substr(end + 4);
  return out;
}

// The text of one request with extra header lines ("Name: value\r\n" each) and a body.
inline std::string RequestText(const std::string& address, const std::string& method,
                               const std::string& target, std::string_view connection,
                               const std::string& headers, const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: " + address +
         "\r\nConnection: " + std::string(connection) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

inline bool SendAll(int fd, std::string_view data) {
  for (std::size_t sent = 0; sent < data.size();) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One request with extra header lines ("Name: value\r\n" each) and a body, Connection: close;
// the whole answer, or nothing when the exchange failed.
inline std::optional<ProbeAnswer> Send(const std::string& address, const std::string& method,
                                       const std::string& target, const std::string& headers,
                                       const std::string& body = "") {
  int fd = Connect(address);
  if (fd < 0) return std::nullopt;
  if (!SendAll(fd, RequestText(address, method, target, "close", headers, body))) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, std::size_t(n));
  ::close(fd);
  return ParseAnswer(raw);
}

// One connection that carries request after request, as a browser keeps it open. Answers
// must state their length.
class KeptAlive {
 public:
  explicit KeptAlive(std::string address) : address_(std::move(address)) {}
  ~KeptAlive() { drop(); }
  KeptAlive(KeptAlive&& other) noexcept
      : address_(std::move(other.address_)), fd_(std::exchange(other.fd_, -1)) {}
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;
  KeptAlive& operator=(KeptAlive&&) = delete;

  // Sends on the open connection, opening one first when there is none; nothing when the
  // exchange failed, and then the connection is closed.
  std::optional<ProbeAnswer> Send(const std::string& method, const std::string& target,
                                  const std::string& headers, const std::string& body = "") {
    if (fd_ < 0) fd_ = Connect(address_);
    if (fd_ < 0) return std::nullopt;
    if (!SendAll(fd_, RequestText(address_, method, target, "keep-alive", headers, body))) {
      return drop();
    }
    std::string raw;
    char buf[16384];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      if (!receive(raw, buf, sizeof buf)) return drop();
    }
    auto answer = ParseAnswer(raw);
    const std::string length(answer ? answer->header.Get("Content-Length") : "");
    if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
      return drop();
    }
    for (const std::size_t want = std::stoul(length); answer->body.size() < want;) {
      if (!receive(answer->body, buf, sizeof buf)) return drop();
    }
    if (answer->header.Get("Connection") == "close") drop();
    return answer;
  }

 private:
  bool receive(std::string& into, char* buf, std::size_t size) const {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  }
  std::nullopt_t drop() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return std::nullopt;
  }

  std::string address_;
  int fd_ = -1;
};

// Sends `method target` without a body.
inline std::optional<ProbeAnswer> Probe(const std::string& address, const std::string& method,
                                        const std::string& target) {
  return Send(address, method, target, "");
}

}  // namespace murlow::testing
