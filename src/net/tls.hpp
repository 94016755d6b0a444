// Client TLS: which roots a client trusts and how each client stream checks its peer.
//
// A client stream speaks TLS 1.2 or later, verifies the peer's chain against the context's
// roots and the leaf certificate against the host it meant to reach: a name against the
// certificate's DNS names (and sent as SNI), an IP literal against its IP addresses only.
// Contexts are shared by every stream of a client; streams must each get VerifyPeer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"

namespace murlow::net {

namespace ssl = asio::ssl;

enum class SystemRoots { kTrust, kIgnore };

struct TlsOptions {
  // Extra trusted root certificates, PEM, one or more.
  std::string roots_pem{};
  // kIgnore trusts roots_pem alone (tests trust only their own CA).
  SystemRoots system_roots = SystemRoots::kTrust;
};

// Contexts are not changed once made; those trusting the system store alone are one, shared.
core::Result<std::shared_ptr<ssl::context>> NewClientContext(const TlsOptions& options);

// "[::1]" → "::1"; other hosts unchanged.
std::string_view BareHost(std::string_view host);

// Sets SNI on `ssl` when `host` is a name; an IP literal sends none.
core::Result<void> SetServerName(SSL* ssl, std::string_view host);

// Prepares a client stream (asio or Beast TLS stream) before its handshake.
template <class Stream>
core::Result<void> VerifyPeer(Stream& stream, std::string_view host) {
  const std::string bare(BareHost(host));
  boost::system::error_code ec;
  stream.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) stream.set_verify_callback(ssl::host_name_verification(bare), ec);
  if (ec) return core::Errorf("TLS verification setup: {}", ec.message());
  return SetServerName(stream.native_handle(), bare);
}

using TlsSocket = ssl::stream<asio::ip::tcp::socket>;

// VerifyPeer, then the client handshake; the socket is closed when `scope` ends first.
Task<core::Result<void>> ClientHandshake(const core::Scope& scope, TlsSocket& stream,
                                         std::string_view host);

}  // namespace murlow::net
