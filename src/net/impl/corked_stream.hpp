// The layer under every WebSocket: one funnel for every byte a socket sends. Writes append
// whole to what waits to be sent, and one flush at a time sends all of it; a write that finds a
// flush under way waits for the next. Beast's frames (its control frames too) and whole frames
// appended by this package's frame writer (Pending) thus never interleave on the wire.
//
// While corked, writes are held and reported done at once; the next uncorked write or flush
// sends what is held together with its own bytes. A burst of small messages (one chat line
// each) then costs one socket write instead of one per message, which on loopback and on real
// links is most of the cost of a message. Whoever corks must uncork on its last write; a
// teardown sends what is still held first, so a close frame written while corked still reaches
// the peer.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "core/asio.hpp"

namespace murlow::net::impl {

template <class Next>
class CorkedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class First, class... Rest>
  requires(!std::is_same_v<std::remove_cvref_t<First>, CorkedStream>) explicit CorkedStream(
      First&& first, Rest&&... rest)
      : next_(std::forward<First>(first), std::forward<Rest>(rest)...),
        flushed_(next_.get_executor(), asio::steady_timer::time_point::max()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Holds the following writes until one is made uncorked.
  void Cork(bool on) { corked_ = on; }
  std::size_t Held() const { return pending_.size(); }
  // What the next flush sends; only whole frames may be appended.
  std::string& Pending() { return pending_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const std::size_t n = asio::buffer_size(buffers);
    hold(buffers);
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        flushOp{*this, mark(), n, corked_}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Completes once everything written or appended so far has been sent (at once when it has).
  template <class Token>
  auto AsyncFlush(Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        flushOp{*this, mark(), 0, false}, token, next_);
  }

 private:
  // Bytes counted from the start of the connection.
  std::uint64_t mark() const { return sent_ + sending_.size() + pending_.size(); }

  // Reports `n` bytes written: after a turn of the event loop when they are only held (a
  // completion must not run inside its initiation), else once the bytes up to `until` are
  // sent, by this operation's own socket write or by the one under way.
  struct flushOp {
    CorkedStream& s;
    std::uint64_t until;
    std::size_t n;
    bool hold;
    enum { kStart, kPosted, kWriting, kWaiting } state = kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (state) {
        case kStart:
          if (hold || s.sent_ >= until || s.error_) {
            state = kPosted;
            asio::post(s.next_.get_executor(), std::move(self));
            return;
          }
          break;
        case kPosted:
          if (hold) return self.complete({}, n);
          break;
        case kWriting:
          s.flushing_ = false;
          if (ec) {
            s.error_ = ec;
          } else {
            s.sent_ += s.sending_.size();
          }
          s.sending_ = std::string();  // idle sockets keep no buffer
          s.flushed_.cancel();
          break;
        case kWaiting:
          if (s.sent_ < until && !s.error_ &&
              self.get_cancellation_state().cancelled() != asio::cancellation_type::none) {
            return self.complete(asio::error::operation_aborted, 0);
          }
          break;
      }
      if (s.sent_ >= until) return self.complete({}, n);
      if (s.error_) return self.complete(s.error_, 0);
      if (!s.flushing_) {
        s.flushing_ = true;
        s.sending_.swap(s.pending_);
        state = kWriting;
        asio::async_write(s.next_, asio::buffer(s.sending_), std::move(self));
        return;
      }
      state = kWaiting;
      s.flushed_.async_wait(std::move(self));
    }
  };

  template <class Buffers>
  void hold(const Buffers& buffers) {
    pending_.reserve(pending_.size() + asio::buffer_size(buffers));
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::const_buffer b(*it);
      pending_.append(static_cast<const char*>(b.data()), b.size());
    }
  }

  Next next_;
  std::string pending_;  // appended, not yet being sent
  std::string sending_;  // the socket write under way
  std::uint64_t sent_ = 0;
  bool flushing_ = false;
  bool corked_ = false;
  boost::system::error_code error_;  // the first failed socket write; every later one fails
  asio::steady_timer flushed_;       // cancelled when a socket write ends, to wake the waiting
};

// Beast's closing handshake ends with a teardown of the next layer.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CorkedStream<Next>& stream, Handler&& handler) {
  stream.Cork(false);
  stream.AsyncFlush([&stream, role, handler = std::forward<Handler>(handler)](
                        boost::system::error_code, std::size_t) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

}  // namespace murlow::net::impl
