// A byte stream to one IRC network and how the relay opens one: resolve the host, refuse the
// whole destination when any answer is not public, then try TCP and verified TLS on the first
// three answers in order. The resolver and the connector are seams for tests; nothing here
// can let a non-public address through.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "net/tls.hpp"

namespace murlow::ircrelay {

struct Network;

class Connection {
 public:
  virtual ~Connection() = default;
  // Some bytes, at most out.size(); an error at end of stream.
  virtual Task<core::Result<std::size_t>> ReadSome(const core::Scope& scope,
                                                   std::span<char> out) = 0;
  // All of `bytes`, or an error.
  virtual Task<core::Result<void>> Write(const core::Scope& scope, std::string_view bytes) = 0;
  // Aborts reads and writes in flight; harmless twice.
  virtual void Close() = 0;
};

using Resolver = std::function<Task<core::Result<std::vector<boost::asio::ip::address>>>(
    const core::Scope&, std::string host)>;
using Connector = std::function<Task<core::Result<boost::asio::ip::tcp::socket>>(
    const core::Scope&, boost::asio::ip::tcp::endpoint, std::chrono::steady_clock::duration)>;
using Dial = std::function<Task<core::Result<std::unique_ptr<Connection>>>(const core::Scope&,
                                                                           const Network&)>;

inline const core::Error ErrDNSUnavailable{"IRC DNS resolution unavailable"};
inline const core::Error ErrDNSNotPublic{"IRC DNS returned a non-public address"};
inline const core::Error ErrTLSUnavailable{"IRC TLS connection unavailable"};

struct DialSeams {
  Resolver Resolve{};   // empty: the system resolver
  Connector Connect{};  // empty: a plain TCP connect
  net::TlsOptions TLS{};
};

// The production dial with the given seams; fails when the TLS roots cannot be loaded.
core::Result<Dial> tlsDialer(DialSeams seams);

}  // namespace murlow::ircrelay
