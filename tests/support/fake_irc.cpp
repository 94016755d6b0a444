#include "support/fake_irc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "support/test_ca.hpp"

namespace murlow::testing {

namespace ip = asio::ip;
using tcp = ip::tcp;

FakeIrcConn::FakeIrcConn(core::Scope scope, std::unique_ptr<asio::ssl::stream<tcp::socket>> stream,
                         bool plain)
    : scope_(std::move(scope)), stream_(std::move(stream)), plain_(plain) {}

FakeIrcConn::~FakeIrcConn() {
  Close();
}

void FakeIrcConn::Close() {
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

Task<std::optional<std::string>> FakeIrcConn::ReadLine() {
  for (;;) {
    // Lines already in the buffer are returned before any new read, so one read that carried
    // several lines serves several calls.
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      // A bare LF also ends a line; only one trailing CR is removed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    char chunk[4096];
    // Same reason as in Accept: a binding made after the scope ended would never fire.
    if (scope_.Done()) co_return std::nullopt;
    auto binding = scope_.Bind();
    boost::system::error_code ec;
    std::size_t n = 0;
    if (plain_) {
      std::tie(ec, n) =
          co_await stream_->next_layer().async_read_some(asio::buffer(chunk), binding.Token());
    } else {
      std::tie(ec, n) = co_await stream_->async_read_some(asio::buffer(chunk), binding.Token());
    }
    // Any error, end of stream or cancellation counts as closed; an unfinished line left in the
    // buffer is never returned.
    if (ec || n == 0) co_return std::nullopt;
    buffer_.append(chunk, n);
  }
}

Task<std::optional<std::string>> FakeIrcConn::ReadUntil(std::string_view prefix) {
  for (;;) {
    auto line = co_await ReadLine();
    // A nullopt from ReadLine ends the search, so ReadUntil returns nothing once the connection
    // ends.
    if (!line || line->starts_with(prefix)) co_return line;
  }
}

Task<bool> FakeIrcConn::Write(std::string_view bytes) {
  if (scope_.Done()) co_return false;
  auto binding = scope_.Bind();
  boost::system::error_code ec;
  if (plain_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        stream_->next_layer(), asio::buffer(bytes.data(), bytes.size()), binding.Token());
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        *stream_, asio::buffer(bytes.data(), bytes.size()), binding.Token());
  }
  co_return !ec;
}

Task<bool> FakeIrcConn::Ends() {
  auto line = co_await ReadLine();
  // ADD_FAILURE records a non-fatal failure and the test goes on, with false as the result.
  if (line) ADD_FAILURE() << "relay sent " << *line << " instead of closing";
  co_return !line;
}

FakeIrc::FakeIrc(const core::Scope& scope, std::vector<std::string> names, IrcTls tls)
    : scope_(scope), acceptor_(scope.GetExecutor()), plain_(tls == IrcTls::kPlain) {
  // kUntrusted and kPlain both take the stranger CA: the stream is always built with a context,
  // even when no handshake is made.
  if (tls == IrcTls::kTrusted) {
    tls_ = SharedCa().ServerContext(names);
  } else {
    // A CA of its own that no client was told to trust.
    static const TestCa stranger("stranger CA");
    tls_ = stranger.ServerContext(names);
  }
  // Port 0 lets the system choose a free port, read back below for Port().
  const tcp::endpoint at(ip::make_address("127.0.0.1"), 0);
  acceptor_.open(at.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

FakeIrc::~FakeIrc() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

Task<std::shared_ptr<FakeIrcConn>> FakeIrc::Accept() {
  // A binding made after its scope ended would never fire: check before every await.
  for (;;) {
    if (scope_.Done()) co_return nullptr;
    tcp::socket socket(scope_.GetExecutor());
    {
      auto binding = scope_.Bind();
      auto [ec] = co_await acceptor_.async_accept(socket, binding.Token());
      // A failed accept ends Accept, unlike a failed handshake, which only skips that client.
      if (ec) co_return nullptr;
    }
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_);
    if (!plain_) {
      if (scope_.Done()) co_return nullptr;
      auto binding = scope_.Bind();
      auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, binding.Token());
      // A client that refused our certificate: wait for the next one.
      if (ec) continue;
    }
    // The connection gets its own copy of the scope, so it stops when the same scope ends.
    co_return std::make_shared<FakeIrcConn>(scope_, std::move(stream), plain_);
  }
}

}  // namespace murlow::testing
