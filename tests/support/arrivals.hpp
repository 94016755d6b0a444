// What a fake server accepted and a test has not taken yet: tests wait for the next one
// instead of sleeping.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "core/asio.hpp"
#include "core/scope.hpp"
#include "core/wakeup.hpp"

namespace murlow::testing {

template <class T>
class Arrivals {
 public:
  // `changed` is the fake's signal; its sessions may share it.
  explicit Arrivals(std::shared_ptr<core::Wakeup> changed) : changed_(std::move(changed)) {}

  void Push(std::shared_ptr<T> item) {
    waiting_.push_back(std::move(item));
    changed_->Notify();
  }

  // The oldest not taken yet, once there is one; null when the scope ends first. The caller
  // keeps this object alive until the task is done.
  Task<std::shared_ptr<T>> Next(const core::Scope& scope) {
    while (waiting_.empty()) {
      if (!co_await changed_->Wait(scope)) co_return nullptr;
    }
    auto item = std::move(waiting_.front());
    waiting_.pop_front();
    co_return item;
  }

 private:
  std::shared_ptr<core::Wakeup> changed_;
  std::deque<std::shared_ptr<T>> waiting_;
};

}  // namespace murlow::testing
