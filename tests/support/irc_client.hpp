// A plain-text IRC client connected directly to a real server on loopback, for tests and
// benchmarks that watch what the relay does from the other side. Blocking calls, each bounded
// by a timeout; PINGs are answered while reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murlow::testing {

class IrcClient {
 public:
  // Connected to 127.0.0.1:`port` and welcomed as `nick`, or nothing.
  static std::unique_ptr<IrcClient> Register(std::uint16_t port, const std::string& nick,
                                             const std::string& password,
                                             std::chrono::milliseconds timeout);
  ~IrcClient();
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;

  // `line` and CR LF; false when the server has gone.
  bool Send(std::string_view line);
  // The next line other than a PING, without its CR LF; nothing on timeout or close.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Lines until one contains `needle`: that line, or nothing.
  std::optional<std::string> WaitFor(std::string_view needle, std::chrono::milliseconds timeout);
  // In `channel` once the server has listed its members.
  bool Join(const std::string& channel, std::chrono::milliseconds timeout);

 private:
  explicit IrcClient(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
};

}  // namespace murlow::testing
