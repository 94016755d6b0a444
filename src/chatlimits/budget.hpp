// How many Twitch chat joins the process holds and how fast it logs in and joins.
//
// A Budget has a ceiling of joins held at once, shared among accounts by key (the public relay
// uses the one key "public"; signed-in features use the Twitch user ID). A Lease is one chat
// view's share, taken without waiting and returned exactly once. The same Budget paces logins
// and joins per account, 20 of each per sliding 10 seconds, where callers wait their turn.
//
// Budgets live on the event loop: a stretch without co_await is atomic, so the state has no
// mutex. Time comes from an injected Timing so the window rules can be driven by tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"

namespace murlow::chatlimits {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

inline const core::Error ErrCapacity{
    "chat subscription capacity reached; close another chat view and retry"};

inline constexpr int kMaxChannelsPerLease = 24;
inline constexpr int kMaxJoinsPerAccount = 96;
inline constexpr int kMaxTotal = 96;
inline constexpr std::size_t kMaxKeyBytes = 100;
inline constexpr Duration kWindow = std::chrono::seconds(10);
inline constexpr int kEventsPerWindow = 20;
inline constexpr Duration kShortestDelay = std::chrono::milliseconds(1);

// A configured subscription count as budgets take it: 0 means 96, others clamped to 1..96.
int Capacity(int configured);

// A pacing delay as browsers are told it: whole seconds, rounded up.
long long WholeSecondsUp(Duration d);

enum class Kind { Login, Join };

// Where a budget reads the time and how it pauses. The default is the steady clock and
// Scope::Sleep; tests substitute virtual time.
struct Timing {
  std::function<Time()> now = [] { return Clock::now(); };
  // Fails with the scope's error when the scope ends first.
  std::function<Task<core::Result<void>>(core::Scope, Duration)> sleep =
      [](core::Scope scope, Duration d) { return scope.Sleep(d); };
};

class Budget;

// One holder's joins. Returned by Release or, at the latest, by the destructor.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { Release(); }

  // Returns the joins on the first call; later calls do nothing.
  void Release();

  const std::string& Key() const { return key_; }
  int Count() const { return count_; }

 private:
  friend class Budget;
  struct State;
  Lease(std::shared_ptr<State> budget, std::string key, int count)
      : budget_(std::move(budget)), key_(std::move(key)), count_(count) {}

  std::shared_ptr<State> budget_;  // null once released: the release-once guard
  std::string key_;
  int count_ = 0;
};

class Budget {
 public:
  // Called once per Wait, with the first delay met; an error ends the wait with it.
  using Blocked = std::function<Task<core::Result<void>>(Duration delay)>;

  // `max_total` is clamped to 1..96; `max_accounts` is used as given.
  Budget(int max_total, int max_accounts, Timing timing = {});
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // `count` joins for `key`, or ErrCapacity; never waits. Also forgets accounts that have
  // held nothing for 10 seconds.
  core::Result<Lease> Acquire(std::string_view key, int count);
  // Whether `count` joins would fit under the ceiling now; reserves nothing.
  bool Available(int count) const;

  // Returns once one event of `kind` for `key` may happen now (and has been recorded), or with
  // the scope's or the callback's error.
  Task<core::Result<void>> Wait(core::Scope scope, std::string key, Kind kind,
                                Blocked blocked = {});

  // One pacing step at `now`: records the event and answers 0, or answers how long to wait.
  Duration take(std::string_view key, Kind kind, Time now);

 private:
  using State = Lease::State;
  static Task<core::Result<void>> wait(std::shared_ptr<State> state, core::Scope scope,
                                       std::string key, Kind kind, Blocked blocked);

  std::shared_ptr<State> state_;
};

}  // namespace murlow::chatlimits
