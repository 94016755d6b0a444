// Workers: a small thread pool for what must not run on the event loop (codecs, fsync,
// hashing or validating megabytes).
//
// A coroutine hands over a self-contained job and resumes on its own executor with the
// result. Jobs touch no service state; once started a job runs to its end, so keep each one
// bounded. Stop() (or the destructor) waits for running jobs; destroy the pool before the
// event loop that awaits it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <optional>
#include <type_traits>

#include "core/asio.hpp"

namespace murlow::core {

class Workers {
 public:
  explicit Workers(std::size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  template <class F>
  Task<std::invoke_result_t<F&>> Run(F job) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      co_await run([&job] {
        job();
        return true;
      });
    } else {
      co_return co_await run(std::move(job));
    }
  }

  void Stop();

 private:
  template <class F, class R = std::invoke_result_t<F&>>
  Task<R> run(F job) {
    std::optional<R> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &job, &out](auto handler) {
          // Keeps the loop running while the job is away from it.
          auto back = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
          asio::post(pool_,
                     [&job, &out, back = std::move(back), handler = std::move(handler)]() mutable {
                       out.emplace(job());
                       asio::post(back, std::move(handler));
                     });
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }

  asio::thread_pool pool_;
};

}  // namespace murlow::core
