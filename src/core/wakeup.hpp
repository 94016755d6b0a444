// A change signal for tasks on one event loop.
#pragma once

#include "core/asio.hpp"
#include "core/scope.hpp"

namespace murlow::core {

// Wakes every task waiting for a change. A waiter checks its condition and then waits, with no
// await in between, so no change goes unnoticed.
class Wakeup {
 public:
  explicit Wakeup(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Notify() { timer_.cancel(); }
  // Until Notify or the end of `scope`; false once `scope` has ended.
  Task<bool> Wait(const Scope& scope);

 private:
  asio::steady_timer timer_;
};

}  // namespace murlow::core
