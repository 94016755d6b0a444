// AsyncMutex: a lock held across awaits (a session's Twitch calls, a store's disk work).
//
// Waiters are served in arrival order. A waiter whose scope ends leaves the queue with the
// scope's error; ownership handed to it just before is kept, never lost.
#pragma once

#include <list>
#include <memory>
#include <optional>

#include "core/scope.hpp"

namespace murlow::core {

class AsyncMutex {
  struct State;

 public:
  AsyncMutex();

  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { Unlock(); }
    // Releases early; harmless twice.
    void Unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // Waits for the lock, or fails with the scope's error when it ends first.
  Task<Result<Guard>> Lock(const Scope& scope);
  std::optional<Guard> TryLock();
  bool Locked() const;

 private:
  static Task<Result<Guard>> lock(std::shared_ptr<State> state, Scope scope);
  std::shared_ptr<State> state_;
};

}  // namespace murlow::core
