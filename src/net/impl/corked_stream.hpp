// The layer under every WebSocket: while corked, writes are held in memory and reported done
// at once; the next uncorked write sends what is held together with its own bytes. A burst of
// small messages (one chat line each) then costs one socket write instead of one per message,
// which on loopback and on real links is most of the cost of a message.
//
// Beast issues one write at a time on its next layer (its control frames included), so held
// bytes always leave in the order they were written. Whoever corks must uncork on its last
// write; a teardown sends what is still held first, so a close frame written while corked
// still reaches the peer.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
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
      : next_(std::forward<First>(first), std::forward<Rest>(rest)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Holds the following writes until one is made uncorked.
  void Cork(bool on) { corked_ = on; }
  std::size_t Held() const { return held_.size(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (!corked_ && held_.empty())
      return next_.async_write_some(buffers, std::forward<Token>(token));
    const std::size_t n = asio::buffer_size(buffers);
    hold(buffers);
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        writeOp{*this, n, corked_}, token, next_);
  }

  // Sends what is held; completes at once when nothing is.
  template <class Token>
  auto AsyncFlush(Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        writeOp{*this, 0, false}, token, next_);
  }

 private:
  // Reports `n` bytes written: after a turn of the event loop when they are only held (a
  // completion must not run inside its initiation), else once everything held is sent.
  struct writeOp {
    CorkedStream& s;
    std::size_t n;
    bool hold;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (!started) {
        started = true;
        if (hold || s.held_.empty()) {
          asio::post(s.next_.get_executor(), std::move(self));
          return;
        }
        asio::async_write(s.next_, asio::buffer(s.held_), std::move(self));
        return;
      }
      if (!hold) s.held_ = std::string();  // sent or broken; idle sockets keep no buffer
      self.complete(ec, ec ? 0 : n);
    }
  };

  template <class Buffers>
  void hold(const Buffers& buffers) {
    held_.reserve(held_.size() + asio::buffer_size(buffers));
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::const_buffer b(*it);
      held_.append(static_cast<const char*>(b.data()), b.size());
    }
  }

  Next next_;
  std::string held_;
  bool corked_ = false;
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
