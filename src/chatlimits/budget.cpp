/*
 * Tracks how many chat joins are held, per key and in total, and paces logins and joins per key
 * over a sliding 10-second window. The Budget and each Lease it hands out point to one shared
 * State. Acquire adds a count to the total and to the key's Account, and the Lease it returns
 * takes the same count back on Release or destruction, even after the Budget itself is gone. The
 * pacing side works on the same Account: take either records an event or answers how long to wait,
 * and wait loops take and sleep until the answer is zero. Acquire forgets an Account only once it
 * holds no joins and has been quiet for a full window.
 */
#include "chatlimits/budget.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace murlow::chatlimits {
namespace {

// One key's record. It stays in the map while `active` is above zero, because Acquire prunes only
// accounts that hold nothing and whose `last` is at least a window old.
struct Account {
  int active = 0;           // joins held by this key's live leases
  Time last;                // last acquire, release or pacing request
  std::vector<Time> joins;  // recent joins, oldest first
  std::vector<Time> auth;   // recent logins, oldest first
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

// Shared by the budget and its leases, so a lease may outlive the budget object.
struct Lease::State {
  int total = 0;
  int maxTotal = 0;
  int maxAccounts = 0;
  std::unordered_map<std::string, Account, StringHash, std::equal_to<>> accounts;
  Timing timing;

  // A key with no Account (never acquired, or already pruned) gets a full window's wait and is not
  // added to the map, so pacing needs a live Account made by Acquire.
  Duration take(std::string_view key, Kind kind, Time now) {
    auto it = accounts.find(key);
    if (it == accounts.end()) return kWindow;
    Account& account = it->second;
    account.last = now;
    std::vector<Time>& window = kind == Kind::Login ? account.auth : account.joins;
    // Drops events 10 s or older, so the vector holds only the current window, oldest first,
    // because events are appended in time order.
    std::erase_if(window, [&](Time t) { return now - t >= kWindow; });
    if (std::ssize(window) >= kEventsPerWindow) {
      // Example: 20 joins recorded, the oldest at t=0 s and the check at t=3 s, give 10 − 3 = 7 s.
      // The 1 ms floor keeps a full window from ever answering zero, which callers read as
      // permission.
      return std::max(kWindow - (now - window.front()), kShortestDelay);
    }
    window.push_back(now);
    return Duration::zero();
  }
};

// Example: 1.2 s casts down to 1 s, which is less than 1.2 s, so the result is 2. An exact 3 s
// stays 3.
long long WholeSecondsUp(Duration d) {
  using std::chrono::seconds;
  auto s = std::chrono::duration_cast<seconds>(d);
  if (s < d) s += seconds(1);
  return s.count();
}

int Capacity(int configured) {
  // Zero means unset and gets the ceiling. Negative values clamp to 1.
  if (configured == 0) return kMaxTotal;
  return std::clamp(configured, 1, kMaxTotal);
}

// A moved-from shared_ptr is null, so the source Lease's later Release or destructor returns
// nothing twice.
Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), key_(std::move(other.key_)), count_(other.count_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Any joins this Lease already holds go back before it takes over the other's, so none are
    // lost.
    Release();
    budget_ = std::move(other.budget_);
    key_ = std::move(other.key_);
    count_ = other.count_;
  }
  return *this;
}

void Lease::Release() {
  // Nulling `budget_` first is what makes a second call return early.
  std::shared_ptr<State> st = std::exchange(budget_, nullptr);
  if (!st) return;
  st->total -= count_;
  if (auto it = st->accounts.find(key_); it != st->accounts.end()) {
    it->second.active -= count_;
    it->second.last = st->timing.now();
  }
}

Budget::Budget(int max_total, int max_accounts, Timing timing) : state_(std::make_shared<State>()) {
  state_->maxTotal = std::clamp(max_total, 1, kMaxTotal);
  state_->maxAccounts = max_accounts;
  state_->timing = std::move(timing);
}

core::Result<Lease> Budget::Acquire(std::string_view key, int count) {
  State& st = *state_;
  const Time now = st.timing.now();
  // Prunes before the checks, so an idle key's slot is freed even when this call fails.
  std::erase_if(st.accounts, [&](const auto& entry) {
    return entry.second.active == 0 && now - entry.second.last >= kWindow;
  });

  // The total is checked before the per-key limits. A count of 0 or more than 24 fails even when
  // room remains.
  if (key.empty() || key.size() > kMaxKeyBytes || count < 1 || count > kMaxChannelsPerLease ||
      st.total + count > st.maxTotal) {
    return ErrCapacity;
  }
  auto it = st.accounts.find(key);
  if (it != st.accounts.end()) {
    if (it->second.active + count > kMaxJoinsPerAccount) return ErrCapacity;
  } else {
    // Only a key not yet in the map counts against `maxAccounts`, so existing keys can keep
    // growing up to 96 joins each.
    if (std::ssize(st.accounts) >= st.maxAccounts) return ErrCapacity;
    it = st.accounts.emplace(std::string(key), Account{}).first;
  }
  it->second.active += count;
  it->second.last = now;
  st.total += count;
  return Lease(state_, std::string(key), count);
}

bool Budget::Available(int count) const {
  return count >= 1 && state_->total + count <= state_->maxTotal;
}

Duration Budget::take(std::string_view key, Kind kind, Time now) {
  return state_->take(key, kind, now);
}

Task<core::Result<void>> Budget::Wait(core::Scope scope, std::string key, Kind kind,
                                      Blocked blocked) {
  return wait(state_, std::move(scope), std::move(key), kind, std::move(blocked));
}

Task<core::Result<void>> Budget::wait(std::shared_ptr<State> state, core::Scope scope,
                                      std::string key, Kind kind, Blocked blocked) {
  bool told = false;
  for (;;) {
    // Checked on every pass, so a scope that ended during the sleep stops the loop before another
    // take records an event.
    if (std::optional<core::Error> ended = scope.Err()) co_return *ended;
    const Duration delay = state->take(key, kind, state->timing.now());
    if (delay == Duration::zero()) co_return core::Ok();
    // `blocked` runs at most once, before the first sleep, so the caller can report the first
    // delay without repeating it on every retry.
    if (!told && blocked) {
      core::Result<void> go_on = co_await blocked(delay);
      if (!go_on) co_return go_on.error();
    }
    told = true;
    // After the sleep the loop calls take again, since other waiters may have filled the window in
    // the meantime.
    core::Result<void> slept = co_await state->timing.sleep(scope, delay);
    if (!slept) co_return slept.error();
  }
}

}  // namespace murlow::chatlimits
