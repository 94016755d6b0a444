/*
 * Exercises the asynchronous building blocks: Scope trees that end by cancellation or deadline,
 * TaskGroup shutdown, AsyncMutex queuing, TokenPool capacity and Workers that run jobs on other
 * threads. Most tests run as a coroutine under RunLoop, which supplies the executor and drives the
 * awaits. The first Scope test only builds scopes on an io_context that is never run, since
 * Cancel, Done and Err are checked synchronously. The TokenPool test needs no loop at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/token_pool.hpp"
#include "core/workers.hpp"
#include "support/loop.hpp"

namespace murlow::core {
namespace {

using namespace std::chrono_literals;
using testing::RunLoop;

// Cancel spreads downward only: child and grandchild end with ErrCanceled, while sibling and root
// stay live until root.Cancel ends every descendant.
TEST(ScopeTest, CancelEndsTheTreeBelowOnly) {
  asio::io_context ctx;
  Scope root(ctx.get_executor());
  Scope child = root.Child();
  Scope grandchild = child.Child();
  Scope sibling = root.Child();
  child.Cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled));
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(root.Done());
  // A scope made from an ended one is born ended.
  EXPECT_TRUE(child.Child().Done());
  root.Cancel();
  EXPECT_TRUE(sibling.Done());
}

TEST(ScopeTest, DeadlineEndsScopeAndAbortsBoundWork) {
  RunLoop([](Executor ex) -> Task<void> {
    Scope root(ex);
    Scope limited = root.WithTimeout(5ms);
    // A child cannot outlive its parent's deadline.
    EXPECT_EQ(limited.WithTimeout(1h).Deadline(), limited.Deadline());

    // The timer would wait an hour, so only the binding's cancellation can finish it;
    // operation_aborted proves the 5ms deadline reached the wait through Bind.
    asio::steady_timer never(ex, 1h);
    auto binding = limited.Bind();
    // The bound token hands the outcome back as a one-element result, so the abort arrives as a
    // value to compare rather than as an exception.
    auto [ec] = co_await never.async_wait(binding.Token());
    EXPECT_EQ(ec, asio::error::operation_aborted);
    CO_ASSERT(limited.Err());
    EXPECT_TRUE(limited.Err()->Is(ErrDeadlineExceeded));
    // Once limited has expired, Cause reports the scope's own ending, ErrDeadlineExceeded, instead
    // of the low-level code; on the live root it just prefixes the code's text with the context.
    EXPECT_TRUE(limited.Cause("read", ec).Is(ErrDeadlineExceeded));
    EXPECT_FALSE(root.Done());
    EXPECT_EQ(root.Cause("read", asio::error::eof).Text(), "read: End of file");
  });
}

TEST(ScopeTest, SleepAndWaitEndWithTheScope) {
  RunLoop([](Executor ex) -> Task<void> {
    Scope root(ex);
    Scope s = root.Child();
    // Sleep yields a truthy result when the full delay elapses and an error when the scope ends
    // first.
    EXPECT_TRUE(co_await s.Sleep(1ms));

    // The spawned coroutine is queued on the executor and runs once this one suspends in Sleep, so
    // the cancel lands mid-sleep and wakes it early.
    asio::co_spawn(
        ex,
        [s]() -> Task<void> {
          s.Cancel();
          co_return;
        },
        asio::detached);
    auto slept = co_await s.Sleep(1h);
    CO_ASSERT(!slept);
    EXPECT_TRUE(slept.error().Is(ErrCanceled));
    co_await s.Wait();  // already ended: returns at once
  });
}

// Count covers spawned tasks and tokens from Add alike, 2 + 1 = 3 here; Close cancels only the
// group's own scope, not root, and returns after all of them are gone.
TEST(TaskGroupTest, CloseCancelsAndWaitsForEveryTaskAndToken) {
  RunLoop([](Executor ex) -> Task<void> {
    Scope root(ex);
    TaskGroup group(root);
    std::vector<std::string> ended;
    for (std::string name : {"reader", "writer"}) {
      group.Spawn([](Scope scope, std::string n, std::vector<std::string>& out) -> Task<void> {
        co_await scope.Wait();
        out.push_back(n);
      }(group.GetScope(), name, ended));
    }
    auto token = group.Add();
    EXPECT_EQ(group.Count(), 3u);
    asio::co_spawn(
        ex,
        [](TaskGroup::Token t, Scope scope) -> Task<void> {
          co_await scope.Wait();
          (void)t;  // released after the tasks saw the cancellation
        }(std::move(token), group.GetScope()),
        asio::detached);
    // Close must also outlast the detached coroutine, because it keeps the token until it has seen
    // the cancellation.
    co_await group.Close();
    EXPECT_EQ(group.Count(), 0u);
    EXPECT_EQ(ended.size(), 2u);
    EXPECT_TRUE(group.GetScope().Done());
    EXPECT_FALSE(root.Done());
    co_await group.Close();  // harmless twice
  });
}

// Lock queues waiters in arrival order; a waiter whose scope is cancelled while queued gets a
// failed result and leaves the queue, so the unlock hands the mutex to 1, then 3.
TEST(AsyncMutexTest, WaitersAreServedInOrderAndCancelledOnesLeave) {
  RunLoop([](Executor ex) -> Task<void> {
    Scope root(ex);
    AsyncMutex mu;
    std::vector<int> order;
    auto first = co_await mu.Lock(root);
    CO_ASSERT(first);
    EXPECT_FALSE(mu.TryLock());

    Scope quitter = root.Child();
    auto waiter = [](AsyncMutex& m, Scope scope, int id, std::vector<int>& out) -> Task<void> {
      auto g = co_await m.Lock(scope);
      if (!g) {
        out.push_back(-id);
        co_return;
      }
      out.push_back(id);
      co_await testing::Yield();  // hold it across awaits
    };
    TaskGroup waiters(root);
    waiters.Spawn(waiter(mu, root, 1, order));
    waiters.Spawn(waiter(mu, quitter, 2, order));
    waiters.Spawn(waiter(mu, root, 3, order));
    // This yield lets all three waiters reach Lock and queue behind the holder before the quitter
    // is cancelled.
    co_await testing::Yield();
    quitter.Cancel();
    // The second yield lets the cancelled waiter record -2 before the unlock, which is why -2
    // comes first.
    co_await testing::Yield();
    first->Unlock();
    co_await waiters.Wait();
    EXPECT_EQ(order, (std::vector<int>{-2, 1, 3}));
    EXPECT_FALSE(mu.Locked());
  });
}

TEST(TokenPoolTest, FullPoolRefusesUntilATokenReturns) {
  TokenPool pool(2);
  auto a = pool.TryTake();
  auto b = pool.TryTake();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.TryTake());
  a.reset();
  EXPECT_EQ(pool.Available(), 1u);
  // moved keeps the slot that b held, so only the slot given back by a is free when TryTake runs.
  auto moved = std::move(*b);
  b.reset();
  EXPECT_EQ(pool.Available(), 1u);  // a moved-from token returns nothing
  EXPECT_TRUE(pool.TryTake());
}

// Run hands the job to a worker thread, returns its value to the caller and resumes the caller on
// the loop thread; a job returning void still completes the await.
TEST(WorkersTest, JobsRunOffTheLoopAndResumeOnIt) {
  Workers workers(2);
  RunLoop([&workers](Executor) -> Task<void> {
    auto loop = std::this_thread::get_id();
    std::thread::id jobThread;
    int answer = co_await workers.Run([&jobThread] {
      jobThread = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_NE(jobThread, loop);
    EXPECT_EQ(std::this_thread::get_id(), loop);
    bool ran = false;
    co_await workers.Run([&ran] { ran = true; });
    EXPECT_TRUE(ran);
  });
}

}  // namespace
}  // namespace murlow::core
