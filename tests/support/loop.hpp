// Runs a coroutine to completion on a fresh event loop: the shape of most async tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>

#include "core/asio.hpp"

// ASSERT_* returns from the function, which a coroutine cannot: this co_returns instead.
#define CO_ASSERT(cond)                               \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)

namespace murlow::testing {

// Runs `make(executor)` until the loop has no more work; rethrows what escaped it.
template <class Make>
void RunLoop(Make&& make) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, make(ctx.get_executor()), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

// Lets every task that is ready run before the caller goes on (no timers involved).
inline Task<void> Yield(int rounds = 4) {
  for (int i = 0; i < rounds; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace murlow::testing
