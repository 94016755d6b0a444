#include "chatlimits/budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <string>
#include <vector>

#include "support/loop.hpp"

namespace murlow::chatlimits {
namespace {

using namespace std::chrono_literals;
using testing::RunLoop;

// Virtual time: the budget reads `now`, and a sleep moves `now` to its end after one turn of
// the loop (so concurrent sleepers interleave) instead of waiting.
struct VirtualTime {
  Time now = Time() + 1h;
  std::vector<Duration> sleeps;
  std::size_t cancelAfter = 0;  // when set, the sleep with this number ends its scope

  Timing timing() {
    return {.now = [this] { return now; },
            .sleep = [this](core::Scope scope, Duration d) { return sleep(std::move(scope), d); }};
  }

  Task<core::Result<void>> sleep(core::Scope scope, Duration d) {
    sleeps.push_back(d);
    if (sleeps.size() == cancelAfter) scope.Cancel();
    const Time wake = now + d;
    core::Result<void> slept = co_await scope.Sleep(Duration::zero());
    if (slept) now = std::max(now, wake);
    co_return slept;
  }
};

// Records the blocked callback's delays.
struct Blocks {
  std::vector<Duration> delays;
  Budget::Blocked callback() {
    return [this](Duration d) -> Task<core::Result<void>> {
      delays.push_back(d);
      co_return core::Ok();
    };
  }
};

// The server's budget on virtual time, its one account "public" holding a join.
struct PublicBudget {
  VirtualTime clock;
  Budget budget{96, 1, clock.timing()};
  Lease lease = *budget.Acquire("public", 1);
};

void expectCapacity(const core::Result<Lease>& got) {
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCapacity));
  EXPECT_EQ(got.error().Text(),
            "chat subscription capacity reached; close another chat view and retry");
}

TEST(CapacityTest, NormalisesTheSetting) {
  const std::pair<int, int> cases[] = {{0, 96},  {-5, 1},  {1, 1},    {50, 50},
                                       {96, 96}, {97, 96}, {1000, 96}};
  for (auto [configured, want] : cases) EXPECT_EQ(Capacity(configured), want) << configured;
}

TEST(BudgetTest, CeilingIsClampedToOneThrough96) {
  Budget low(0, 1), high(500, 1);
  EXPECT_TRUE(low.Available(1));
  EXPECT_FALSE(low.Available(2));
  EXPECT_TRUE(high.Available(96));
  EXPECT_FALSE(high.Available(97));
}

TEST(BudgetTest, AcquireRefusesImpossibleRequests) {
  struct Case {
    int ceiling;
    std::string key;
    int count;
    bool ok;
  };
  const Case cases[] = {
      {96, "public", 24, true},
      {96, "public", 25, false},
      {96, "public", 0, false},
      {96, "public", -1, false},
      {20, "public", 24, false},
      {20, "public", 20, true},
      {96, "", 1, false},
      {96, std::string(100, 'k'), 1, true},
      {96, std::string(101, 'k'), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ceiling << " " << c.key.size() << " " << c.count);
    Budget budget(c.ceiling, 1);
    auto got = budget.Acquire(c.key, c.count);
    if (c.ok) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Count(), c.count);
      EXPECT_EQ(got->Key(), c.key);
    } else {
      expectCapacity(got);
      EXPECT_TRUE(budget.Available(1));  // a refusal holds nothing
    }
  }
}

TEST(BudgetTest, LeasesShareTheCeilingAndReturnTheirJoinsOnce) {
  VirtualTime clock;
  auto budget = std::make_unique<Budget>(20, 1, clock.timing());
  auto a = budget->Acquire("public", 10);
  auto b = budget->Acquire("public", 10);
  ASSERT_TRUE(a && b);
  expectCapacity(budget->Acquire("public", 1));
  EXPECT_FALSE(budget->Available(1));
  EXPECT_FALSE(budget->Available(0));

  a->Release();
  a->Release();  // the second call returns nothing more
  EXPECT_TRUE(budget->Available(10));
  EXPECT_FALSE(budget->Available(11));
  expectCapacity(budget->Acquire("public", 11));

  {
    auto c = budget->Acquire("public", 10);
    ASSERT_TRUE(c);
    Lease moved = std::move(*c);
    c->Release();  // moved from: holds nothing
    EXPECT_FALSE(budget->Available(1));
  }  // the destructor returns what Release was not called for
  EXPECT_TRUE(budget->Available(10));

  Lease held = *budget->Acquire("public", 5);
  held = *budget->Acquire("public", 3);  // assignment returns the old lease
  EXPECT_TRUE(budget->Available(7));
  EXPECT_FALSE(budget->Available(8));

  budget.reset();  // leases may outlive their budget
  held.Release();
  b->Release();
}

TEST(BudgetTest, AnAccountHoldsAtMost96) {
  Budget budget(96, 2);
  std::vector<Lease> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(*budget.Acquire("u1", 24));
  expectCapacity(budget.Acquire("u1", 1));
  expectCapacity(budget.Acquire("u2", 1));
}

// The server's budget has room for one account: a second key waits for the first to have held
// nothing for 10 seconds, counted from its last release or pacing request.
TEST(BudgetTest, IdleAccountsAreSweptAfterTenSeconds) {
  VirtualTime clock;
  Budget budget(96, 1, clock.timing());
  const Time t0 = clock.now;
  auto first = budget.Acquire("public", 1);
  ASSERT_TRUE(first);
  expectCapacity(budget.Acquire("other", 1));
  clock.now = t0 + 1h;  // a held lease keeps its account however old
  expectCapacity(budget.Acquire("other", 1));

  first->Release();
  const Time released = clock.now;
  clock.now = released + 10s - 1ns;
  expectCapacity(budget.Acquire("other", 1));
  EXPECT_EQ(budget.take("public", Kind::Join, clock.now), Duration::zero());  // touches `last`
  const Time touched = clock.now;
  clock.now = touched + 10s - 1ns;
  expectCapacity(budget.Acquire("other", 1));
  clock.now = touched + 10s;
  auto other = budget.Acquire("other", 1);
  ASSERT_TRUE(other);
  // The old account and its pacing history are gone.
  EXPECT_EQ(budget.take("public", Kind::Join, clock.now), 10s);
}

TEST(BudgetTest, PacingWindowEdges) {
  Budget budget(96, 4);
  auto lease = budget.Acquire("k", 1);
  ASSERT_TRUE(lease);
  const Time t0 = Time() + 1h;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(budget.take("k", Kind::Join, t0 + i * 100ms), Duration::zero()) << i;
  }
  struct Case {
    Duration at;  // after t0
    Duration want;
  };
  const Case refused[] = {
      {1900ms, 10s - 1900ms},  // measured from the oldest of the 20
      {5s, 5s},
      {10s - 2ms, 2ms},
      {10s - 1ns, 1ms},  // never less than a millisecond
  };
  for (const Case& c : refused) EXPECT_EQ(budget.take("k", Kind::Join, t0 + c.at), c.want);
  // Refusals recorded nothing: at exactly 10 s the oldest leaves and one more fits.
  EXPECT_EQ(budget.take("k", Kind::Join, t0 + 10s), Duration::zero());
  EXPECT_EQ(budget.take("k", Kind::Join, t0 + 10s), 100ms);
  EXPECT_EQ(budget.take("k", Kind::Join, t0 + 10s + 100ms), Duration::zero());

  // Logins have their own window, and so does every other key.
  EXPECT_EQ(budget.take("k", Kind::Login, t0 + 10s), Duration::zero());
  auto second = budget.Acquire("k2", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(budget.take("k2", Kind::Join, t0 + 10s), Duration::zero());
  // A key without an account waits a whole window and records nothing.
  EXPECT_EQ(budget.take("none", Kind::Login, t0), 10s);
}

// Twenty-one joins within one second: 20 at once, the 21st told once and let through when
// the oldest is 10 seconds old.
TEST(WaitTest, TheTwentyFirstJoinWaitsForTheWindow) {
  RunLoop([](Executor ex) -> Task<void> {
    PublicBudget fixture;
    VirtualTime& clock = fixture.clock;
    Budget& budget = fixture.budget;
    core::Scope scope(ex);
    Blocks blocks;
    const Time t0 = clock.now;
    for (int i = 0; i < 20; ++i) {
      clock.now = t0 + i * 50ms;
      auto blocked = blocks.callback();
      CO_ASSERT(co_await budget.Wait(scope, "public", Kind::Join, blocked));
    }
    EXPECT_TRUE(clock.sleeps.empty());
    // Logins are paced apart from joins.
    CO_ASSERT(co_await budget.Wait(scope, "public", Kind::Login));

    clock.now = t0 + 1s;
    auto blocked = blocks.callback();
    CO_ASSERT(co_await budget.Wait(scope, "public", Kind::Join, blocked));
    EXPECT_EQ(blocks.delays, std::vector<Duration>{9s});
    EXPECT_EQ(clock.sleeps, std::vector<Duration>{9s});
    EXPECT_EQ(clock.now, t0 + 10s);
  });
}

// Waiters of one key on one loop: each records its own event, each is told once however
// often it has to wait again.
TEST(WaitTest, ConcurrentWaitersTakeTurns) {
  RunLoop([](Executor ex) -> Task<void> {
    PublicBudget fixture;
    VirtualTime& clock = fixture.clock;
    Budget& budget = fixture.budget;
    core::Scope scope(ex);
    Blocks blocks;
    const Time t0 = clock.now;
    std::vector<Time> done;
    auto waiter = [&]() -> Task<void> {
      auto blocked = blocks.callback();
      auto got = co_await budget.Wait(scope, "public", Kind::Join, blocked);
      EXPECT_TRUE(got);
      done.push_back(clock.now);
    };
    for (int i = 0; i < 41; ++i) asio::co_spawn(ex, waiter(), asio::detached);
    for (int round = 0; round < 1000 && done.size() < 41; ++round) co_await testing::Yield(1);

    CO_ASSERT(done.size() == 41u);
    EXPECT_EQ(std::count(done.begin(), done.end(), t0), 20);
    EXPECT_EQ(std::count(done.begin(), done.end(), t0 + 10s), 20);
    EXPECT_EQ(std::count(done.begin(), done.end(), t0 + 20s), 1);
    EXPECT_EQ(blocks.delays, std::vector<Duration>(21, 10s));
  });
}

TEST(WaitTest, EndsWithTheScopeOrTheCallback) {
  RunLoop([](Executor ex) -> Task<void> {
    PublicBudget fixture;
    VirtualTime& clock = fixture.clock;
    Budget& budget = fixture.budget;
    core::Scope root(ex);

    // An ended scope: nothing is recorded.
    core::Scope ended = root.Child();
    ended.Cancel();
    auto got = co_await budget.Wait(ended, "public", Kind::Login);
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().Is(core::ErrCanceled));
    for (int i = 0; i < 20; ++i) {
      CO_ASSERT(budget.take("public", Kind::Login, clock.now) == Duration::zero());
    }

    // The callback's error ends the wait before any sleep.
    const core::Error gone("browser gone");
    Budget::Blocked refuse = [&](Duration) -> Task<core::Result<void>> { co_return gone; };
    got = co_await budget.Wait(root, "public", Kind::Login, refuse);
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().Is(gone));
    EXPECT_TRUE(clock.sleeps.empty());

    // A key without an account sleeps whole windows until the scope ends.
    core::Scope viewer = root.Child();
    clock.cancelAfter = 3;
    Blocks blocks;
    auto blocked = blocks.callback();
    got = co_await budget.Wait(viewer, "nobody", Kind::Join, blocked);
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().Is(core::ErrCanceled));
    EXPECT_EQ(clock.sleeps, std::vector<Duration>(3, 10s));
    EXPECT_EQ(blocks.delays, std::vector<Duration>{10s});
  });
}

// With the real clock, the pause is a Scope sleep: ending the scope ends the wait at once.
TEST(WaitTest, ScopeEndAbortsTheRealPause) {
  RunLoop([](Executor ex) -> Task<void> {
    Budget budget(96, 1);
    core::Scope scope(ex);
    asio::co_spawn(
        ex,
        [scope]() -> Task<void> {
          co_await testing::Yield();
          scope.Cancel();
        },
        asio::detached);
    const auto started = Clock::now();
    auto got = co_await budget.Wait(scope, "nobody", Kind::Login);
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().Is(core::ErrCanceled));
    EXPECT_LT(Clock::now() - started, 5s);
  });
}

}  // namespace
}  // namespace murlow::chatlimits
