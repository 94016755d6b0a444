// The stream side of WebSocket, for code of src/net that owns a Beast WebSocket stream: the
// server's Accept and the WebSocket client. Finish the handshake on the Beast stream, then
// hand it to MakeWebSocket; the result reads, writes and closes as net/websocket.hpp says.
//
// The implementation is a template over the stream type, compiled once for plain TCP and once
// for TLS in websocket.cpp, so nothing else instantiates Beast's WebSocket code.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <optional>
#include <vector>

#include "net/frame_writer.hpp"
#include "net/impl/corked_stream.hpp"
#include "net/websocket.hpp"

namespace murlow::net {

namespace beast = boost::beast;

// A Beast WebSocket over `Stream`, with the write batching of impl::CorkedStream between.
template <class Stream>
using BeastWebSocket = beast::websocket::stream<impl::CorkedStream<Stream>>;
using PlainWebSocketStream = BeastWebSocket<beast::tcp_stream>;
using TlsWebSocketStream = BeastWebSocket<beast::ssl_stream<beast::tcp_stream>>;

// `ws` must have completed its handshake. Its lifetime is bound to `scope`. With `frames`
// (server sockets only), data frames are written by it rather than by Beast.
WebSocket MakeWebSocket(core::Scope scope, PlainWebSocketStream ws, WebSocketOptions options = {},
                        std::optional<FrameWriter> frames = std::nullopt);
WebSocket MakeWebSocket(core::Scope scope, TlsWebSocketStream ws, WebSocketOptions options = {});

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  virtual ~Impl() = default;
  virtual Task<core::Result<std::string>> Read(std::size_t limit) = 0;
  virtual Task<core::Result<void>> Write(std::vector<std::string> texts) = 0;
  virtual Task<core::Result<void>> Close(CloseCode code, std::string reason) = 0;
  virtual void CloseNow() = 0;
  virtual Task<void> ReadDiscard() = 0;
  virtual std::optional<CloseStatus> PeerClose() const = 0;
  virtual std::size_t ReadLimit() const = 0;
};

template <class Stream>
class WebSocketStream final : public WebSocket::Impl {
 public:
  WebSocketStream(core::Scope scope, BeastWebSocket<Stream> ws, WebSocketOptions options,
                  std::optional<FrameWriter> frames);

  Task<core::Result<std::string>> Read(std::size_t limit) override;
  Task<core::Result<void>> Write(std::vector<std::string> texts) override;
  Task<core::Result<void>> Close(CloseCode code, std::string reason) override;
  void CloseNow() override;
  Task<void> ReadDiscard() override;
  std::optional<CloseStatus> PeerClose() const override { return peer_close_; }
  std::size_t ReadLimit() const override { return options_.read_limit; }

 private:
  struct Outgoing;
  // The most held back for one socket write.
  static constexpr std::size_t kWriteBatchBytes = 64 * 1024;
  Task<core::Result<void>> enqueue(std::shared_ptr<Outgoing> item);
  static Task<void> writer(std::shared_ptr<WebSocketStream> self);
  static void finish(Outgoing& item, const core::Result<void>& result);
  core::Result<void> settle(const Outgoing& item, boost::system::error_code ec,
                            const core::Scope& scope);
  core::Error readError(boost::system::error_code ec);
  void closeSocket();

  core::Scope scope_;
  BeastWebSocket<Stream> ws_;
  WebSocketOptions options_;
  std::optional<FrameWriter> frames_;
  std::deque<std::shared_ptr<Outgoing>> queue_;
  bool writing_ = false;  // the writer task runs
  bool closing_ = false;  // Close or CloseNow was called: no more messages
  std::optional<core::Error> write_err_;
  std::optional<CloseStatus> peer_close_;
};

extern template class WebSocketStream<beast::tcp_stream>;
extern template class WebSocketStream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace murlow::net
