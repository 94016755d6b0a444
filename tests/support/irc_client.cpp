/*
 * Speaks plain-text IRC to a server on loopback with blocking sockets. Register connects, sends
 * PASS (when given), NICK and USER, and waits for the 001 welcome. ReadLine buffers received
 * bytes, hands out one LF-terminated line at a time and answers PINGs on its own. WaitFor and Join
 * are built on ReadLine under a single deadline.
 */
#include "support/irc_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace murlow::testing {

using Clock = std::chrono::steady_clock;

std::unique_ptr<IrcClient> IrcClient::Register(std::uint16_t port, const std::string& nick,
                                               const std::string& password,
                                               std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<IrcClient> c(new IrcClient(fd));
  // PASS goes first, before NICK and USER; every failed step returns and drops `c`, whose
  // destructor closes the socket.
  if (!password.empty() && !c->Send("PASS :" + password)) return nullptr;
  if (!c->Send("NICK " + nick) || !c->Send("USER " + nick + " 0 * :direct client")) return nullptr;
  // The spaces around the numeric match the command field of ":server 001 nick :Welcome", not
  // digits elsewhere in the text.
  if (!c->WaitFor(" 001 ", timeout)) return nullptr;
  return c;
}

IrcClient::~IrcClient() {
  ::close(fd_);
}

bool IrcClient::Send(std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  for (std::size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> IrcClient::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Lines already buffered are handed out before polling, since one recv can bring several
    // lines.
    if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("PING ")) {
        // The token is echoed: "PING :abc" is answered with "PONG :abc", and the PING is not
        // returned.
        if (!Send("PONG " + line.substr(5))) return std::nullopt;
        continue;
      }
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The remaining time is recomputed on every round, so the whole call stays within `timeout`;
    // bytes of a partial line stay in buffer_.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char chunk[8192];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A zero-byte recv means the server closed the connection.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> IrcClient::WaitFor(std::string_view needle,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Each read gets only what is left of the shared deadline; lines that do not match are
    // discarded.
    auto line = ReadLine(left);
    if (!line || line->find(needle) != std::string::npos) return line;
  }
}

bool IrcClient::Join(const std::string& channel, std::chrono::milliseconds timeout) {
  // 366 ends the server's member list for the channel.
  return Send("JOIN " + channel) && WaitFor(" 366 ", timeout).has_value();
}

}  // namespace murlow::testing
