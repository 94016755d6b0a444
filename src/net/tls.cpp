/*
 * Sets up TLS for client connections. NewClientContext builds contexts that require TLS 1.2 or
 * later and verify the peer against the system store, supplied PEM roots, or both; the
 * system-store-only context is built once and shared. SetServerName sends SNI only for names, not
 * address literals. ClientHandshake sets up peer verification for the host, then performs the
 * handshake.
 */
#include "net/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "net/impl/close_on_end.hpp"

namespace murlow::net {

namespace {
core::Error sslFailure(std::string_view what, const boost::system::error_code& ec) {
  return core::Errorf("{}: {}", what, ec.message());
}
}  // namespace

core::Result<std::shared_ptr<ssl::context>> NewClientContext(const TlsOptions& options) {
  // Loading the system store takes a while: contexts trusting it alone are made once.
  static std::shared_ptr<ssl::context> system_only;
  // plain means trusting the system store alone; every such caller receives the same context
  // object.
  const bool plain = options.roots_pem.empty() && options.system_roots == SystemRoots::kTrust;
  if (plain && system_only) return system_only;

  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    // The one Asio TLS call that only reports by throwing.
    return sslFailure("TLS context", e.code());
  }
  // Anything older than TLS 1.2 is refused in the handshake.
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return core::Error("TLS context: cannot require TLS 1.2");
  }
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  // Each step runs only if the previous one left ec clear, so one check reports whichever failed
  // first.
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return sslFailure("TLS context", ec);
  if (options.system_roots == SystemRoots::kTrust) {
    ctx->set_default_verify_paths(ec);
    if (ec) return sslFailure("TLS system roots", ec);
  }
  if (!options.roots_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(options.roots_pem), ec);
    if (ec) return sslFailure("TLS roots", ec);
  }
  if (plain) system_only = ctx;
  return ctx;
}

std::string_view BareHost(std::string_view host) {
  // "[::1]" becomes "::1"; an unbracketed host or a lone "[" is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

core::Result<void> SetServerName(SSL* ssl, std::string_view host) {
  const std::string bare(BareHost(host));
  boost::system::error_code ec;
  (void)asio::ip::make_address(bare, ec);
  // An IPv4 or bracketed IPv6 literal parses as an address and gets no server name.
  if (!ec) return core::Ok();  // SNI carries names only
  if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) {
    return core::Error("TLS: cannot set server name");
  }
  return core::Ok();
}

Task<core::Result<void>> ClientHandshake(const core::Scope& scope, TlsSocket& stream,
                                         std::string_view host) {
  // Verification is set up before the handshake so that it applies during it.
  if (auto ok = VerifyPeer(stream, host); !ok) co_return ok.error();
  impl::CloseOnEnd guard(scope, stream.next_layer());
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwaitTuple);
  // Handshake failures are reported through the scope, labelled "TLS handshake".
  if (ec) co_return scope.Cause("TLS handshake", ec);
  co_return core::Ok();
}

}  // namespace murlow::net
