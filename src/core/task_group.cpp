/*
 * Counts a group's outstanding work in a shared State: each live Token adds one, and each spawned
 * task carries one until its coroutine finishes. When the count reaches zero, every parked Wait
 * timer is cancelled. Wait then checks the count again, because new work may have been added.
 */
#include "core/task_group.hpp"

#include <exception>

namespace murlow::core {

struct TaskGroup::State {
  std::size_t count = 0;
  std::list<asio::steady_timer*> waiters;

  void Done() {
    if (--count != 0) return;
    for (asio::steady_timer* t : waiters) t->cancel();
  }
};

TaskGroup::TaskGroup(const Scope& parent)
    : scope_(parent.Child()), state_(std::make_shared<State>()) {}

TaskGroup::Token::Token(std::shared_ptr<State> state) : state_(std::move(state)) {
  ++state_->count;
}

TaskGroup::Token& TaskGroup::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TaskGroup::Token::release() {
  // The exchange makes release idempotent, and a moved-from token holds null and releases nothing.
  if (state_) std::exchange(state_, nullptr)->Done();
}

TaskGroup::Token TaskGroup::Add() {
  return Token(state_);
}

std::size_t TaskGroup::Count() const {
  return state_->count;
}

Task<void> TaskGroup::run(Token token, Task<void> task) {
  // The token lives in the coroutine frame, so the count drops only after the task has finished.
  co_await std::move(task);
  (void)token;
}

void TaskGroup::Spawn(Task<void> task) {
  asio::co_spawn(scope_.GetExecutor(), run(Add(), std::move(task)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

Task<void> TaskGroup::Wait() {
  auto state = state_;
  while (state->count != 0) {
    asio::steady_timer timer(scope_.GetExecutor(), asio::steady_timer::time_point::max());
    auto entry = state->waiters.insert(state->waiters.end(), &timer);
    co_await timer.async_wait(kAwaitTuple);
    state->waiters.erase(entry);
  }
}

Task<void> TaskGroup::Close() {
  scope_.Cancel();
  co_await Wait();
}

}  // namespace murlow::core
