// A wake-up signal on the event loop, shared by the hubs that fan EventSub frames out to views.
#pragma once

#include "core/asio.hpp"
#include "core/scope.hpp"

namespace murlow::auth {

// Wakes every task waiting for a change. A waiter checks its condition and waits with no
// await in between, so no change goes unnoticed.
class wakeup {
 public:
  explicit wakeup(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Notify() { timer_.cancel(); }
  // Until Notify or the end of `scope`.
  Task<void> Wait(const core::Scope& scope) {
    if (scope.Done()) {
      // Lets the tasks that end it run before the waiter looks again.
      co_await asio::post(timer_.get_executor(), asio::use_awaitable);
      co_return;
    }
    auto binding = scope.Bind();
    co_await timer_.async_wait(binding.Token());
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace murlow::auth
