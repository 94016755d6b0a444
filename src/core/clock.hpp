// The one clock every service reads wall-clock time from. Services take a Clock in their
// configuration and never call the system clock themselves, so tests set the time instead of
// sleeping. A default-built Clock reads the system clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace murlow::core {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Source = std::function<TimePoint()>;

  Clock() = default;
  explicit Clock(Source source) : source_(std::move(source)) {}

  TimePoint Now() const { return source_ ? source_() : std::chrono::system_clock::now(); }
  // Unix milliseconds, the system's own JSON time.
  std::int64_t NowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }

 private:
  Source source_;
};

}  // namespace murlow::core
