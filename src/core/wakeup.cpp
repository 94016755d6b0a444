#include "core/wakeup.hpp"

#include <boost/asio/post.hpp>

namespace murlow::core {

Task<bool> Wakeup::Wait(const Scope& scope) {
  if (scope.Done()) {
    // Lets the tasks that end it run before the waiter looks again.
    co_await asio::post(timer_.get_executor(), asio::use_awaitable);
    co_return false;
  }
  auto binding = scope.Bind();
  co_await timer_.async_wait(binding.Token());
  co_return !scope.Done();
}

}  // namespace murlow::core
