// TaskGroup: the owner of a service's long-lived tasks and tracked requests.
//
// Every task a service starts is spawned here, and every request that must finish before the
// service closes holds a Token; Close() ends the group's scope (aborting what is bound to it)
// and waits until no task and no token is left. Nothing runs detached without an owner.
#pragma once

#include <cstddef>
#include <list>
#include <memory>

#include "core/scope.hpp"

namespace murlow::core {

class TaskGroup {
  struct State;

 public:
  // The group's scope is a child of `parent`.
  explicit TaskGroup(const Scope& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Counts one unit of work while alive.
  class Token {
   public:
    Token(Token&& other) noexcept : state_(std::move(other.state_)) {}
    Token& operator=(Token&& other) noexcept;
    ~Token() { release(); }

   private:
    friend class TaskGroup;
    explicit Token(std::shared_ptr<State> state);
    void release();
    std::shared_ptr<State> state_;
  };

  const Scope& GetScope() const { return scope_; }
  Token Add();
  // Runs `task` on the scope's executor, counted until it returns. An exception escaping a
  // task is a bug and is rethrown out of the event loop.
  void Spawn(Task<void> task);
  std::size_t Count() const;
  // Completes once the count is zero.
  Task<void> Wait();
  // Ends the scope, then waits; a second call only waits.
  Task<void> Close();

 private:
  static Task<void> run(Token token, Task<void> task);
  Scope scope_;
  std::shared_ptr<State> state_;
};

}  // namespace murlow::core
