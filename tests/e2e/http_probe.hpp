// A blocking HTTP/1.1 probe for whole-process tests: one request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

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

// One request with extra header lines ("Name: value\r\n" each) and a body, Connection: close;
// the whole answer, or nothing when the exchange failed.
inline std::optional<ProbeAnswer> Send(const std::string& address, const std::string& method,
                                       const std::string& target, const std::string& headers,
                                       const std::string& body = "") {
  int fd = Connect(address);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + address +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n" + headers + "\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, std::size_t(n));
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return std::nullopt;
  ProbeAnswer out;
  out.status = std::stoi(raw.substr(9, 3));
  for (std::size_t line = raw.find("\r\n") + 2; line < end;) {
    std::size_t next = raw.find("\r\n", line);
    std::string field = raw.substr(line, next - line);
    auto colon = field.find(':');
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out.header.Add(field.substr(0, colon), value);
    line = next + 2;
  }
  out.body = raw.substr(end + 4);
  return out;
}

// Sends `method target` without a body.
inline std::optional<ProbeAnswer> Probe(const std::string& address, const std::string& method,
                                        const std::string& target) {
  return Send(address, method, target, "");
}

}  // namespace murlow::testing
