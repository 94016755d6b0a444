/*
 * Backs AsyncMutex with a shared State: a locked flag and a first-in, first-out queue of waiters.
 * Each waiter parks on a timer that never fires by itself and is woken only by cancel(). Guards
 * and suspended lockers each hold the State.
 */
#include "core/async_mutex.hpp"

namespace murlow::core {

struct AsyncMutex::State {
  struct Waiter {
    asio::steady_timer timer;
    bool granted = false;
  };
  bool locked = false;
  std::list<Waiter*> queue;

  void Release() {
    if (queue.empty()) {
      locked = false;
      return;
    }
    // Ownership passes straight to the first waiter; `locked` stays set.
    Waiter* next = queue.front();
    queue.pop_front();
    next->granted = true;
    next->timer.cancel();
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::Unlock() {
  if (state_) std::exchange(state_, nullptr)->Release();
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::Locked() const {
  return state_->locked;
}

Task<Result<AsyncMutex::Guard>> AsyncMutex::Lock(const Scope& scope) {
  return lock(state_, scope);
}

// Taking state and scope by value lets the coroutine frame own them while it is suspended.
Task<Result<AsyncMutex::Guard>> AsyncMutex::lock(std::shared_ptr<State> state, Scope scope) {
  if (auto err = scope.Err()) co_return *err;
  if (!state->locked) {
    state->locked = true;
    co_return Guard(state);
  }
  State::Waiter waiter{
      asio::steady_timer(scope.GetExecutor(), asio::steady_timer::time_point::max())};
  auto entry = state->queue.insert(state->queue.end(), &waiter);
  // Keeps the queue sound if this frame is destroyed before it resumes (the loop stopping).
  struct Leave {
    State* state;
    State::Waiter* waiter;
    std::list<State::Waiter*>::iterator entry;
    bool resumed = false;
    // This runs only when the frame is destroyed without resuming. A grant already made is passed
    // on to the next waiter.
    ~Leave() {
      if (resumed) return;
      if (waiter->granted) {
        state->Release();
      } else {
        state->queue.erase(entry);
      }
    }
  } leave{state.get(), &waiter, entry};
  {
    auto binding = scope.Bind();
    co_await waiter.timer.async_wait(binding.Token());
  }
  leave.resumed = true;
  if (waiter.granted) co_return Guard(state);
  // Not granted means the scope ended, and the entry is still queued.
  state->queue.erase(entry);
  co_return scope.Err().value_or(ErrCanceled);
}

}  // namespace murlow::core
