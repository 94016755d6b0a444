// Cancellation scopes: a tree of lifetimes with optional deadlines.
//
// A Scope ends when it is cancelled, when its deadline passes or when its parent ends; Err()
// then says why. Every await on the network, a timer or a lock is bound to a scope so that
// ending the scope aborts it promptly: check Done() first, then pass Bind().Token() (or a slot)
// as the operation's completion token. Scopes live on the event loop's thread only.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>

#include "core/asio.hpp"
#include "core/error.hpp"

namespace murlow::core {

inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

class Scope {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // A root scope: it ends only by Cancel().
  explicit Scope(Executor executor);

  Scope Child() const;
  // A child that also ends at `deadline` (or earlier, with its parent).
  Scope WithDeadline(Clock::time_point deadline) const;
  Scope WithTimeout(Clock::duration timeout) const;

  // Ends this scope and its children with ErrCanceled; harmless once ended.
  void Cancel() const;
  bool Done() const;
  // Why the scope ended: ErrCanceled or ErrDeadlineExceeded; nothing while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline of this scope and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  const Executor& GetExecutor() const;

  // A cancellation slot that receives a terminal cancellation when the scope ends.
  // One binding per operation in flight; it must outlive the operation.
  class Binding {
   public:
    explicit Binding(std::shared_ptr<State> state);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    asio::cancellation_slot Slot() { return signal_.slot(); }
    // use_awaitable with errors as values, cancelled when the scope ends.
    auto Token() { return asio::bind_cancellation_slot(Slot(), kAwaitTuple); }

   private:
    friend struct State;
    std::shared_ptr<State> state_;
    asio::cancellation_signal signal_;
    std::list<Binding*>::iterator entry_;
  };
  Binding Bind() const { return Binding(state_); }

  // Completes when the scope ends.
  Task<void> Wait() const;
  // Sleeps for `d`; fails with Err() when the scope ends first.
  Task<Result<void>> Sleep(Clock::duration d) const;
  // The error for an operation that failed: Err() when the scope ended (the operation was
  // aborted by it), else "context: <system message>".
  Error Cause(std::string_view context, const boost::system::error_code& ec) const;

 private:
  explicit Scope(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static Task<void> wait(std::shared_ptr<State> state);
  static Task<Result<void>> sleep(std::shared_ptr<State> state, Clock::duration d);

  std::shared_ptr<State> state_;
};

}  // namespace murlow::core
