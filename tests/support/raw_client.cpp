/*
 * Implements RawClient over a plain asio TCP socket, held with its scope and a read buffer in a
 * heap Impl so the class can be moved. Dial parses the address and connects, and Send writes raw
 * bytes. ReadResponse parses one HTTP response with Beast, which may read past it into the shared
 * buffer. ReadSome and ReadUntilClosed therefore return that buffered surplus first, so no byte is
 * lost between the parsed and raw readers. Each awaited operation uses a scope binding taken just
 * before it.
 */
#include "support/raw_client.hpp"

#include <fmt/core.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace murlow::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct RawClient::Impl {
  Impl(core::Scope scope, tcp::socket sock) : scope(std::move(scope)), socket(std::move(sock)) {}
  core::Scope scope;
  tcp::socket socket;
  // Holds bytes the HTTP parser read beyond one response. ReadSome and ReadUntilClosed empty it
  // before touching the socket.
  beast::flat_buffer buffer;
};

RawClient::RawClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawClient::RawClient(RawClient&&) noexcept = default;
RawClient& RawClient::operator=(RawClient&&) noexcept = default;
RawClient::~RawClient() = default;

Task<core::Result<RawClient>> RawClient::Dial(const core::Scope& scope, std::string_view address) {
  // Splitting at the last colon keeps an IPv6 literal's inner colons. For example, [::1]:8080
  // gives the host "[::1]", and stripping its brackets leaves ::1.
  std::size_t colon = address.rfind(':');
  std::string host(address.substr(0, colon));
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  // Only numeric addresses parse here; there is no resolver step.
  auto ip = asio::ip::make_address(host, ec);
  if (ec) co_return core::Errorf("dial {}: {}", address, ec.message());
  // std::stoi throws on a non-numeric port rather than returning an error result.
  auto port = static_cast<unsigned short>(std::stoi(std::string(address.substr(colon + 1))));
  tcp::socket socket(scope.GetExecutor());
  auto binding = scope.Bind();
  // A failed connect comes back as an error result naming the address, not as an exception.
  auto [cec] = co_await socket.async_connect(tcp::endpoint(ip, port), binding.Token());
  if (cec) co_return core::Errorf("dial {}: {}", address, cec.message());
  co_return RawClient(std::make_unique<Impl>(scope, std::move(socket)));
}

Task<core::Result<void>> RawClient::Send(std::string_view bytes) {
  auto binding = impl_->scope.Bind();
  // async_write sends all of bytes or stops at the first error.
  auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(bytes), binding.Token());
  if (ec) co_return impl_->scope.Cause("send", ec);
  co_return core::Ok();
}

Task<core::Result<RawResponse>> RawClient::ReadResponse(bool head) {
  http::response_parser<http::string_body> parser;
  // A response body over 64 MiB fails the read.
  parser.body_limit(64 << 20);
  // With skip(true) the parser expects no body, even when the HEAD response declares a
  // Content-Length.
  parser.skip(head);
  auto binding = impl_->scope.Bind();
  auto [ec, n] = co_await http::async_read(impl_->socket, impl_->buffer, parser, binding.Token());
  if (ec) co_return impl_->scope.Cause("read response", ec);
  RawResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) out.header.Add(field.name_string(), field.value());
  out.body = std::move(parser.get().body());
  co_return out;
}

Task<std::string> RawClient::ReadUntilClosed() {
  // Bytes the HTTP parser read ahead come first.
  std::string out = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  char chunk[4096];
  while (true) {
    auto binding = impl_->scope.Bind();
    auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(chunk), binding.Token());
    // The bytes of the last read are kept even when it also reported an error. End of file and
    // reset both end the loop, so this call never fails.
    out.append(chunk, n);
    if (ec) co_return out;
  }
}

Task<core::Result<std::string>> RawClient::ReadSome() {
  // Leftover parser bytes are returned on their own, without a socket read, however few they are.
  if (impl_->buffer.size() != 0) {
    std::string out = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    co_return out;
  }
  char chunk[4096];
  auto binding = impl_->scope.Bind();
  auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(chunk), binding.Token());
  // End of file counts as an error, so a closed server shows as a failed result.
  if (ec) co_return impl_->scope.Cause("read", ec);
  co_return std::string(chunk, n);
}

void RawClient::CloseWrite() {
  boost::system::error_code ignored;
  // Errors are ignored, so calling this on an already closed or reset socket does nothing harmful.
  impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void RawClient::Close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

// Content-Length is added only for a non-empty body. extra_headers go in verbatim, so a test can
// send malformed or duplicate header lines.
std::string RawRequest(std::string_view method, std::string_view target,
                       std::string_view extra_headers, std::string_view body) {
  std::string out =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, target, extra_headers);
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

// The caller's headers come first, and the key and version are fixed, so two upgrades from this
// helper differ only in target and headers.
std::string BrowserUpgrade(std::string_view target, std::string_view headers) {
  return fmt::format(
      "GET {} HTTP/1.1\r\n{}Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n",
      target, headers);
}

}  // namespace murlow::testing
