#include "net/websocket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>

#include "net/websocket_stream.hpp"

namespace murlow::net {

namespace websocket = beast::websocket;

// The close reason travels in a control frame of at most 125 bytes.
constexpr std::size_t kMaxCloseReason = 123;

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->CloseNow();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocket::~WebSocket() {
  if (impl_) impl_->CloseNow();
}

Task<core::Result<std::string>> WebSocket::Read() {
  return impl_->Read(impl_->ReadLimit());
}
Task<core::Result<std::string>> WebSocket::Read(std::size_t limit) {
  return impl_->Read(limit);
}
Task<core::Result<void>> WebSocket::Write(std::string text) {
  return impl_->Write(std::move(text));
}
Task<core::Result<void>> WebSocket::Close(CloseCode code, std::string_view reason) {
  return impl_->Close(code, std::string(reason.substr(0, kMaxCloseReason)));
}
void WebSocket::CloseNow() {
  impl_->CloseNow();
}
Task<void> WebSocket::ReadDiscard() {
  return impl_->ReadDiscard();
}
std::optional<CloseStatus> WebSocket::PeerClose() const {
  return impl_->PeerClose();
}

// One queued message or close frame, and the wake-up of the task that queued it.
template <class Stream>
struct WebSocketStream<Stream>::Outgoing {
  explicit Outgoing(const Executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  bool close = false;
  std::string data;  // the text, or the close reason
  CloseCode code = CloseCode::kNormal;
  bool finished = false;
  core::Result<void> result;
  asio::steady_timer done;
};

template <class Stream>
WebSocketStream<Stream>::WebSocketStream(core::Scope scope, websocket::stream<Stream> ws,
                                         WebSocketOptions options)
    : scope_(std::move(scope)), ws_(std::move(ws)), options_(options) {
  // Beast's own timer bounds the closing handshake; the socket layer must not time out too.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = options_.write_timeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws_.set_option(timeout);
  ws_.auto_fragment(false);
}

template <class Stream>
Task<core::Result<std::string>> WebSocketStream<Stream>::Read(std::size_t limit) {
  auto keep = this->shared_from_this();
  if (scope_.Done()) co_return *scope_.Err();
  ws_.read_message_max(limit);
  std::string out;
  auto buffer = asio::dynamic_buffer(out);
  auto binding = scope_.Bind();
  auto [ec, n] = co_await ws_.async_read(buffer, binding.Token());
  if (ec) co_return readError(ec);
  co_return out;
}

template <class Stream>
core::Error WebSocketStream<Stream>::readError(boost::system::error_code ec) {
  if (ec == websocket::error::closed) {
    const auto& reason = ws_.reason();
    peer_close_ =
        CloseStatus{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
    return ErrWebSocketClosed;
  }
  if (ec == websocket::error::message_too_big) return ErrMessageTooBig;
  if (scope_.Done()) {
    // An aborted Beast operation leaves the stream unusable.
    closeSocket();
    return *scope_.Err();
  }
  if (closing_ && ec == asio::error::operation_aborted) return ErrWebSocketClosed;
  return scope_.Cause("websocket read", ec);
}

template <class Stream>
Task<core::Result<void>> WebSocketStream<Stream>::Write(std::string text) {
  auto item = std::make_shared<Outgoing>(scope_.GetExecutor());
  item->data = std::move(text);
  return enqueue(std::move(item));
}

template <class Stream>
Task<core::Result<void>> WebSocketStream<Stream>::Close(CloseCode code, std::string reason) {
  auto item = std::make_shared<Outgoing>(scope_.GetExecutor());
  item->close = true;
  item->code = code;
  item->data = std::move(reason);
  return enqueue(std::move(item));
}

template <class Stream>
Task<core::Result<void>> WebSocketStream<Stream>::enqueue(std::shared_ptr<Outgoing> item) {
  auto keep = this->shared_from_this();
  if (write_err_) co_return *write_err_;
  if (closing_) co_return ErrWebSocketClosed;
  if (scope_.Done()) co_return *scope_.Err();
  if (item->close) closing_ = true;
  queue_.push_back(item);
  if (!writing_) {
    writing_ = true;
    auto self = std::static_pointer_cast<WebSocketStream>(keep);
    asio::co_spawn(scope_.GetExecutor(), writer(std::move(self)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  co_await item->done.async_wait(kAwaitTuple);
  if (!item->finished) co_return core::ErrCanceled;  // this task itself was cancelled
  co_return item->result;
}

// Lives while the queue has entries: started by the first queued message, ends when the queue
// is empty, and keeps the stream alive meanwhile.
template <class Stream>
Task<void> WebSocketStream<Stream>::writer(std::shared_ptr<WebSocketStream> self) {
  while (!self->queue_.empty()) {
    std::shared_ptr<Outgoing> item = std::move(self->queue_.front());
    self->queue_.pop_front();
    if (self->write_err_) {
      item->result = *self->write_err_;
    } else if (self->scope_.Done()) {
      self->closeSocket();
      item->result = *self->scope_.Err();
    } else {
      core::Scope limit = self->scope_.WithTimeout(self->options_.write_timeout);
      auto binding = limit.Bind();
      boost::system::error_code ec;
      if (item->close) {
        websocket::close_reason reason(static_cast<websocket::close_code>(item->code), item->data);
        auto [e] = co_await self->ws_.async_close(reason, binding.Token());
        ec = e;
      } else {
        self->ws_.text(true);
        auto [e, n] = co_await self->ws_.async_write(asio::buffer(item->data), binding.Token());
        ec = e;
      }
      item->result = self->settle(*item, ec, limit);
    }
    item->finished = true;
    item->done.cancel();
  }
  self->writing_ = false;
}

template <class Stream>
core::Result<void> WebSocketStream<Stream>::settle(Outgoing& item, boost::system::error_code ec,
                                                   const core::Scope& limit) {
  if (item.close) {
    write_err_ = ErrWebSocketClosed;
    const auto& reason = ws_.reason();
    if (reason.code != websocket::close_code::none) {
      peer_close_ =
          CloseStatus{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
    }
    if (!ec) return core::Ok();
  }
  if (!ec) return core::Ok();
  core::Error err = scope_.Cause("websocket write", ec);
  if (ec == websocket::error::closed || (closing_ && ec == asio::error::operation_aborted)) {
    err = ErrWebSocketClosed;
  } else if (limit.Done() && !scope_.Done()) {
    err = ErrWriteTimeout;
  }
  if (!write_err_ || write_err_->Is(ErrWebSocketClosed)) write_err_ = err;
  closeSocket();
  return err;
}

template <class Stream>
Task<void> WebSocketStream<Stream>::ReadDiscard() {
  auto keep = this->shared_from_this();
  // Any data frame ends this mode, whatever length it announces.
  ws_.read_message_max(0);
  char sink[256];
  if (scope_.Done()) co_return;
  auto binding = scope_.Bind();
  auto [ec, n] = co_await ws_.async_read_some(asio::buffer(sink), binding.Token());
  if (ec) {
    (void)readError(ec);
    co_return;
  }
  // The closing handshake reads and drops what else arrives until the peer answers.
  (void)co_await Close(CloseCode::kPolicyViolation, {});
}

template <class Stream>
void WebSocketStream<Stream>::CloseNow() {
  closing_ = true;
  closeSocket();
}

template <class Stream>
void WebSocketStream<Stream>::closeSocket() {
  closing_ = true;
  if (!write_err_) write_err_ = ErrWebSocketClosed;
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

template class WebSocketStream<beast::tcp_stream>;
template class WebSocketStream<beast::ssl_stream<beast::tcp_stream>>;

WebSocket MakeWebSocket(core::Scope scope, PlainWebSocketStream ws, WebSocketOptions options) {
  return WebSocket(std::make_shared<WebSocketStream<beast::tcp_stream>>(std::move(scope),
                                                                        std::move(ws), options));
}

WebSocket MakeWebSocket(core::Scope scope, TlsWebSocketStream ws, WebSocketOptions options) {
  return WebSocket(std::make_shared<WebSocketStream<beast::ssl_stream<beast::tcp_stream>>>(
      std::move(scope), std::move(ws), options));
}

}  // namespace murlow::net
