// A clock that stands still until a test moves it.
#pragma once

#include <chrono>

#include "core/clock.hpp"

namespace murlow::testing {

class ManualClock {
 public:
  // 2026-01-01T00:00:00Z: far from the epoch, so no computed time goes negative.
  ManualClock() : now_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

  core::Clock::TimePoint Now() const { return now_; }
  void Set(core::Clock::TimePoint t) { now_ = t; }
  void Advance(std::chrono::system_clock::duration d) { now_ += d; }

  // A Clock reading this one; the ManualClock must outlive it.
  core::Clock clock() const {
    return core::Clock([this] { return now_; });
  }

 private:
  core::Clock::TimePoint now_;
};

}  // namespace murlow::testing
