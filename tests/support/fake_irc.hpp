// FakeIrc: a scripted IRC server over TLS on 127.0.0.1, port 0.
//
// A test accepts the relay's connection, reads the lines it sends and writes whatever it
// wants back: welcomes for the wrong nick, refusals, PINGs with any token, CTCP requests,
// late echoes. The server presents a certificate of the shared test CA for the names it is
// given (a wrong name makes a wrong-name server), or of a CA no client trusts, or speaks
// plain text.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/scope.hpp"

namespace murlow::testing {

enum class IrcTls { kTrusted, kUntrusted, kPlain };

class FakeIrcConn {
 public:
  FakeIrcConn(core::Scope scope, std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream,
              bool plain);
  ~FakeIrcConn();

  // The next line without its CR LF; nothing once the relay has closed the connection.
  Task<std::optional<std::string>> ReadLine();
  // Lines up to and including the first that starts with `prefix`; nothing when the
  // connection ends before it.
  Task<std::optional<std::string>> ReadUntil(std::string_view prefix);
  // `bytes` as they are (add "\r\n" yourself); false when the relay has gone.
  Task<bool> Write(std::string_view bytes);
  // True when the relay closes the connection before sending another line.
  Task<bool> Ends();
  void Close();

 private:
  core::Scope scope_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
  bool plain_;
  std::string buffer_;
};

class FakeIrc {
 public:
  explicit FakeIrc(const core::Scope& scope, std::vector<std::string> names = {"irc.test"},
                   IrcTls tls = IrcTls::kTrusted);
  ~FakeIrc();

  std::uint16_t Port() const { return port_; }
  // The next connection, its TLS handshake done; nothing when the scope ends first.
  Task<std::shared_ptr<FakeIrcConn>> Accept();

 private:
  core::Scope scope_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  bool plain_;
  std::uint16_t port_ = 0;
};

}  // namespace murlow::testing
