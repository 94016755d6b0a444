#include "ircrelay/connection.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "ircrelay/relay.hpp"
#include "net/address.hpp"
#include "net/dialer.hpp"

namespace murlow::ircrelay {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr auto kDialWindow = 8s;
constexpr auto kConnectTimeout = 3s;
constexpr std::size_t kMaxAddresses = 16;
constexpr std::size_t kMaxAttempts = 3;

class tlsConnection final : public Connection {
 public:
  explicit tlsConnection(std::unique_ptr<net::TlsSocket> stream) : stream_(std::move(stream)) {}
  ~tlsConnection() override { Close(); }

  Task<core::Result<std::size_t>> ReadSome(const core::Scope& scope, std::span<char> out) override {
    if (scope.Done()) co_return *scope.Err();
    if (const std::size_t ready = buffered(out); ready > 0) co_return ready;
    auto binding = scope.Bind();
    auto [ec, n] =
        co_await stream_->async_read_some(asio::buffer(out.data(), out.size()), binding.Token());
    if (ec) co_return scope.Cause("IRC read", ec);
    co_return n + buffered(out.subspan(n));
  }

  Task<core::Result<void>> Write(const core::Scope& scope, std::string_view bytes) override {
    if (scope.Done()) co_return *scope.Err();
    auto binding = scope.Bind();
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                                              binding.Token());
    if (ec) co_return scope.Cause("IRC write", ec);
    co_return core::Ok();
  }

  void Close() override {
    boost::system::error_code ignored;
    stream_->lowest_layer().close(ignored);
  }

 private:
  // Whole records already received, decrypted at once: a network sends a record per line, and
  // an asynchronous read each would cost a trip through the event loop per line. Anything
  // else (a partial record, an alert, the end) is left to the next asynchronous read, which
  // meets it again and reports it. Only TLS 1.3: there a client's read never has to send
  // (no renegotiation; a requested key update goes out with the next write), so nothing can
  // be left unsent behind the stream's back.
  std::size_t buffered(std::span<char> out) {
    SSL* ssl = stream_->native_handle();
    if (::SSL_version(ssl) != TLS1_3_VERSION) return 0;
    std::size_t got = 0;
    while (got < out.size()) {
      const std::size_t room = std::min<std::size_t>(out.size() - got, INT_MAX);
      ::ERR_clear_error();
      const int n = ::SSL_read(ssl, out.data() + got, static_cast<int>(room));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::ERR_clear_error();
    return got;
  }

  std::unique_ptr<net::TlsSocket> stream_;
};

Task<core::Result<tcp::socket>> plainConnect(const core::Scope& scope, tcp::endpoint endpoint,
                                             std::chrono::steady_clock::duration timeout) {
  std::vector<tcp::endpoint> one;
  one.push_back(endpoint);
  co_return co_await net::ConnectFirst(scope, std::move(one), timeout);
}

struct dialer {
  Resolver resolve;
  Connector connect;
  std::shared_ptr<net::ssl::context> tls;

  Task<core::Result<std::unique_ptr<Connection>>> operator()(const core::Scope& parent,
                                                             const Network& network) const {
    const core::Scope scope = parent.WithTimeout(kDialWindow);
    const std::string host = network.host;
    const auto port = static_cast<std::uint16_t>(network.port);
    auto addresses = co_await resolve(scope, host);
    if (!addresses || addresses->empty() || addresses->size() > kMaxAddresses) {
      co_return ErrDNSUnavailable;
    }
    for (const auto& a : *addresses) {
      if (!net::PublicAddress(a)) co_return ErrDNSNotPublic;
    }
    const std::size_t tries = std::min(addresses->size(), kMaxAttempts);
    for (std::size_t i = 0; i < tries && !scope.Done(); ++i) {
      auto socket = co_await connect(scope, tcp::endpoint((*addresses)[i], port), kConnectTimeout);
      if (!socket) continue;
      auto stream = std::make_unique<net::TlsSocket>(std::move(*socket), *tls);
      if (auto shaken = co_await net::ClientHandshake(scope, *stream, host); !shaken) {
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
        continue;
      }
      co_return std::unique_ptr<Connection>(new tlsConnection(std::move(stream)));
    }
    co_return ErrTLSUnavailable;
  }
};

}  // namespace

core::Result<Dial> tlsDialer(DialSeams seams) {
  auto context = net::NewClientContext(seams.TLS);
  if (!context) return context.error();
  dialer d{
      .resolve = seams.Resolve ? std::move(seams.Resolve) : Resolver(&net::Resolve),
      .connect = seams.Connect ? std::move(seams.Connect) : Connector(&plainConnect),
      .tls = std::move(*context),
  };
  return Dial(std::move(d));
}

}  // namespace murlow::ircrelay
