/*
 * Implements the WebSocket handle over a shared WebSocketStream that holds the Beast stream, the
 * connection's scope and a write queue. Reads go straight to Beast under the scope. Writes and the
 * close become Outgoing items that enqueue appends to queue_; one writer task per stream drains
 * them, corking the layer below so consecutive messages share a socket write, then wakes each
 * caller through its item's timer. closing_, write_err_ and peer_close_ are shared by both paths,
 * and closeSocket is where every teardown ends.
 */
#include "net/websocket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <tuple>

#include "net/websocket_stream.hpp"

namespace murlow::net {

namespace websocket = beast::websocket;

// The close reason travels in a control frame of at most 125 bytes.
constexpr std::size_t kMaxCloseReason = 123;

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The connection this handle held is closed before the other's is taken, so overwriting a handle
// ends its socket even while running tasks still keep the stream object alive.
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->CloseNow();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// A moved-from handle has no impl_ and closes nothing.
WebSocket::~WebSocket() {
  if (impl_) impl_->CloseNow();
}

Task<core::Result<std::string>> WebSocket::Read() {
  return impl_->Read(impl_->ReadLimit());
}
Task<core::Result<std::string>> WebSocket::Read(std::size_t limit) {
  return impl_->Read(limit);
}
// One message becomes a one-element batch, so Write and WriteAll share the writer's path and
// ordering.
Task<core::Result<void>> WebSocket::Write(std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  return impl_->Write(std::move(one));
}
Task<core::Result<void>> WebSocket::WriteAll(std::vector<std::string> texts) {
  return impl_->Write(std::move(texts));
}
Task<core::Result<void>> WebSocket::Close(CloseCode code, std::string_view reason) {
  // The two-byte status code shares the 125-byte payload, leaving 123 bytes; a 200-byte reason is
  // sent as its first 123.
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

// Messages queued by one call, or a close frame, and the wake-up of the task that queued them.
template <class Stream>
struct WebSocketStream<Stream>::Outgoing {
  // An expiry of time_point::max means the wait ends only through cancel, which finish does, or
  // through cancellation of the waiting task.
  explicit Outgoing(const Executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  bool close = false;
  std::vector<std::string> texts;
  std::string reason;  // of a close frame
  CloseCode code = CloseCode::kNormal;
  // Set by finish before the timer is cancelled, so enqueue can tell a settled item from its own
  // cancellation.
  bool finished = false;
  core::Result<void> result;
  asio::steady_timer done;
};

template <class Stream>
WebSocketStream<Stream>::WebSocketStream(core::Scope scope, BeastWebSocket<Stream> ws,
                                         WebSocketOptions options,
                                         std::optional<FrameWriter> frames)
    : scope_(std::move(scope)), ws_(std::move(ws)), options_(options), frames_(std::move(frames)) {
  // Beast's own timer bounds the closing handshake; the socket layer must not time out too.
  beast::get_lowest_layer(ws_).expires_never();
  // Beast's handshake_timeout also bounds the closing handshake. With no idle timeout and no
  // pings, a quiet connection stays open until a read or write fails.
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = options_.write_timeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws_.set_option(timeout);
  // Each message leaves as a single frame, and every write is a text message.
  ws_.auto_fragment(false);
  ws_.text(true);
}

template <class Stream>
Task<core::Result<std::string>> WebSocketStream<Stream>::Read(std::size_t limit) {
  // Holds the stream alive across the co_await even if the WebSocket handle is destroyed
  // meanwhile.
  auto keep = this->shared_from_this();
  if (scope_.Done()) co_return *scope_.Err();
  // Set on each call, so Read() and Read(limit) may alternate.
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
  // After Close or CloseNow, an aborted read is this side's doing and is reported as a closed
  // connection rather than a network error.
  if (closing_ && ec == asio::error::operation_aborted) return ErrWebSocketClosed;
  return scope_.Cause("websocket read", ec);
}

template <class Stream>
Task<core::Result<void>> WebSocketStream<Stream>::Write(std::vector<std::string> texts) {
  auto item = std::make_shared<Outgoing>(scope_.GetExecutor());
  item->texts = std::move(texts);
  return enqueue(std::move(item));
}

template <class Stream>
Task<core::Result<void>> WebSocketStream<Stream>::Close(CloseCode code, std::string reason) {
  auto item = std::make_shared<Outgoing>(scope_.GetExecutor());
  item->close = true;
  item->code = code;
  item->reason = std::move(reason);
  return enqueue(std::move(item));
}

template <class Stream>
Task<core::Result<void>> WebSocketStream<Stream>::enqueue(std::shared_ptr<Outgoing> item) {
  auto keep = this->shared_from_this();
  // A stored error is checked before closing_, so after a write timeout later writes still see
  // ErrWriteTimeout.
  if (write_err_) co_return *write_err_;
  if (closing_) co_return ErrWebSocketClosed;
  if (scope_.Done()) co_return *scope_.Err();
  // A queued close turns later writes away at once, before the close frame has left.
  if (item->close) closing_ = true;
  queue_.push_back(item);
  // One writer per stream; an item queued while it runs is picked up by its loop.
  if (!writing_) {
    writing_ = true;
    auto self = std::static_pointer_cast<WebSocketStream>(keep);
    asio::co_spawn(scope_.GetExecutor(), writer(std::move(self)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  co_await item->done.async_wait(kAwaitTuple);
  // The item stays queued; the writer still sends it later, and the shared_ptr keeps it alive for
  // that.
  if (!item->finished) co_return core::ErrCanceled;  // this task itself was cancelled
  co_return item->result;
}

// Lives while the queue has entries: started by the first queued message, ends when the queue
// is empty, and keeps the stream alive meanwhile. Messages are corked while more wait behind
// them, so a burst leaves in one socket write; an item whose messages are all held is done
// when that write is.
template <class Stream>
Task<void> WebSocketStream<Stream>::writer(std::shared_ptr<WebSocketStream> self) {
  auto& corked = self->ws_.next_layer();
  std::vector<std::shared_ptr<Outgoing>> held;  // written into the cork, not yet sent
  std::size_t held_bytes = 0;
  // Created by the first message of a batch and reset by settled, so the time limit runs from that
  // message until the write that carries the batch.
  std::optional<core::Scope> limit;  // one time limit per socket write
  // Held items shared one socket write, so they all succeed or fail with its result.
  const auto settled = [&](const core::Result<void>& result) {
    for (const auto& h : held) finish(*h, result);
    held.clear();
    held_bytes = 0;
    limit.reset();
  };

  while (!self->queue_.empty()) {
    std::shared_ptr<Outgoing> item = std::move(self->queue_.front());
    self->queue_.pop_front();
    // A stored error or an ended scope refuses this item and fails everything held, whose bytes
    // will now never be flushed.
    std::optional<core::Error> refused = self->write_err_;
    if (!refused && self->scope_.Done()) {
      self->closeSocket();
      refused = self->scope_.Err();
    }
    if (refused) {
      settled(*refused);
      finish(*item, *refused);
      continue;
    }
    if (item->close) {
      // Never held back: the peer waits for it. Anything held leaves with it.
      corked.Cork(false);
      if (!limit) limit = self->scope_.WithTimeout(self->options_.write_timeout);
      auto binding = limit->Bind();
      websocket::close_reason reason(static_cast<websocket::close_code>(item->code), item->reason);
      auto [ec] = co_await self->ws_.async_close(reason, binding.Token());
      if (self->frames_) self->frames_->Release();
      // Held items receive the close's result, since the close carried them out.
      const core::Result<void> result = self->settle(*item, ec, *limit);
      settled(result);
      finish(*item, result);
      continue;
    }
    core::Result<void> result = core::Ok();
    for (std::size_t i = 0; i < item->texts.size() && result; ++i) {
      const std::string& text = item->texts[i];
      const bool more =
          i + 1 < item->texts.size() || (!self->queue_.empty() && !self->queue_.front()->close);
      // Example: three one-text Write calls queued together. The first two are corked; the third
      // has nothing behind it, so its write sends all three and settled(Ok) finishes the first
      // two. A text that would bring the held bytes to kWriteBatchBytes is not corked, which cuts
      // the batch.
      const bool cork = more && held_bytes + text.size() < kWriteBatchBytes;
      if (!limit) limit = self->scope_.WithTimeout(self->options_.write_timeout);
      boost::system::error_code ec;
      if (self->frames_) {
        // Once Beast has queued a close frame nothing may follow it.
        if (!self->ws_.is_open()) {
          ec = websocket::error::closed;
        } else {
          // The frame writer encodes the frame itself into the cork buffer; only an uncorked
          // message flushes it with everything held.
          self->frames_->AppendText(corked.Pending(), text);
          if (!cork) {
            auto binding = limit->Bind();
            std::tie(ec, std::ignore) = co_await corked.AsyncFlush(binding.Token());
          }
        }
      } else {
        // Without a frame writer, Beast frames the text and Cork decides whether its write is held
        // or sent.
        corked.Cork(cork);
        auto binding = limit->Bind();
        std::tie(ec, std::ignore) =
            co_await self->ws_.async_write(asio::buffer(text), binding.Token());
      }
      // A failure fails every held item with it and ends this item's loop through result.
      if (ec) {
        result = self->settle(*item, ec, *limit);
        settled(result);
      } else if (cork) {
        held_bytes += text.size();
      } else {
        settled(core::Ok());
      }
    }
    // An item whose last text was corked waits in held for a later write; an item with no texts
    // joins held when others are held.
    if (result && held_bytes > 0) {
      held.push_back(std::move(item));
    } else {
      finish(*item, result);
    }
  }
  if (!held.empty()) {
    // Only when the last item queued had no message to carry the held ones out.
    corked.Cork(false);
    if (!limit) limit = self->scope_.WithTimeout(self->options_.write_timeout);
    auto binding = limit->Bind();
    auto [ec, n] = co_await corked.AsyncFlush(binding.Token());
    // The last held item is a data item, so settle classifies the error as a plain write failure.
    settled(ec ? self->settle(*held.back(), ec, *limit) : core::Ok());
  }
  self->writing_ = false;
}

// result and finished are set before the cancel, so the task woken in enqueue reads them.
template <class Stream>
void WebSocketStream<Stream>::finish(Outgoing& item, const core::Result<void>& result) {
  item.result = result;
  item.finished = true;
  item.done.cancel();
}

// A close, failed or not, sets write_err_ to ErrWebSocketClosed and records the peer's status when
// Beast got one. A timeout is recognized by the per-write scope having ended while the
// connection's scope has not.
template <class Stream>
core::Result<void> WebSocketStream<Stream>::settle(const Outgoing& item,
                                                   boost::system::error_code ec,
                                                   const core::Scope& scope) {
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
  } else if (scope.Done() && !scope_.Done()) {
    err = ErrWriteTimeout;
  }
  // Only an empty slot or a plain closed is overwritten, so the first real failure is what later
  // writes report.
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
  // Beast answers control frames during the read, so it ends only with data or an error.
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
  if (frames_) frames_->Release();
  if (!write_err_) write_err_ = ErrWebSocketClosed;
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// The member definitions live in this file, so each stream type MakeWebSocket builds is
// instantiated here.
template class WebSocketStream<beast::tcp_stream>;
template class WebSocketStream<beast::ssl_stream<beast::tcp_stream>>;

WebSocket MakeWebSocket(core::Scope scope, PlainWebSocketStream ws, WebSocketOptions options,
                        std::optional<FrameWriter> frames) {
  return WebSocket(std::make_shared<WebSocketStream<beast::tcp_stream>>(
      std::move(scope), std::move(ws), options, std::move(frames)));
}

// The TLS overload passes no FrameWriter, so its messages go through Beast's async_write.
WebSocket MakeWebSocket(core::Scope scope, TlsWebSocketStream ws, WebSocketOptions options) {
  return WebSocket(std::make_shared<WebSocketStream<beast::ssl_stream<beast::tcp_stream>>>(
      std::move(scope), std::move(ws), options, std::nullopt));
}

}  // namespace murlow::net
