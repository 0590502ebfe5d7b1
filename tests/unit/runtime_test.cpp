/*
 * Exercises the coroutine runtime and its read-write lock, first on virtual time and then on real
 * worker threads. The manual tests share a fixture that switches the clock and collects panic
 * messages; their tasks are spawned first and then driven by pump, advance, run_until_idle or
 * block_on, which makes the order of events exact. The threaded tests cannot rely on such an
 * order, so they wait on every handle and check counters and final values instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "framework/panic.hpp"
#include "framework/runtime.hpp"

namespace runtime_test {

// Coroutine lambdas here are named objects that outlive their tasks: a coroutine made from a
// temporary closure would read its captures from a destroyed object.

using namespace std::chrono_literals;
using framework::AsyncRwLock;
using framework::Clock;
using framework::Runtime;
using framework::Task;

// A manual runtime on virtual time; panics are recorded instead of printed.
class ManualRuntime : public ::testing::Test {
 protected:
  // Runs after the members are built, so the runtime already exists when the clock turns virtual.
  void SetUp() override {
    Clock::use_virtual_time();
    framework::set_panic_hook([this](const framework::PanicInfo& info) {
      std::lock_guard lock(mutex);
      // A panic without a message is recorded as "?", so it still counts when a test compares the
      // list.
      panics.push_back(info.message.value_or("?"));
    });
  }
  void TearDown() override {
    // The hook captures this fixture, so it has to be removed before the fixture is destroyed.
    framework::set_panic_hook(nullptr);
    Clock::use_real_time();
  }

  std::mutex mutex;
  std::vector<std::string> panics;
  // Declared last and therefore destroyed first, while the mutex and the list are still alive.
  Runtime rt{{Runtime::Driver::Manual, 0, 4, std::chrono::milliseconds(200)}};
};

// Task a starts its second sleep only on waking at 100, so a2 is due at 200. Had the clock jumped
// straight to 250 before waking anyone, a2 would be due at 350 and a1 would be noted at 250.
TEST_F(ManualRuntime, ChainedSleepsFireAtTheirOwnDeadlinesWhenTimeJumps) {
  std::vector<std::pair<std::string, long long>> seen;
  const auto start = Clock::now();
  auto note = [&](std::string what) { seen.emplace_back(std::move(what), framework::elapsed_ms(start)); };
  auto a = [&]() -> Task<void> {
    co_await rt.sleep(100ms);
    note("a1");
    co_await rt.sleep(100ms);
    note("a2");
  };
  auto b = [&]() -> Task<void> {
    co_await rt.sleep(150ms);
    note("b");
  };
  rt.spawn(a());
  rt.spawn(b());
  rt.advance(250ms);
  const std::vector<std::pair<std::string, long long>> expected{{"a1", 100}, {"b", 150}, {"a2", 200}};
  EXPECT_EQ(seen, expected);
  // The clock ends at the full 250 although the last deadline was 200.
  EXPECT_EQ(framework::elapsed_ms(start), 250);
}

TEST_F(ManualRuntime, AbortEndsASleepingTaskAndItsJoinSeesIt) {
  std::atomic<bool> after_sleep{false};
  auto body = [&]() -> Task<void> {
    co_await rt.sleep(10s);
    after_sleep = true;
  };
  auto handle = rt.spawn(body());
  rt.advance(1s);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  // The task is still asleep when the abort is requested; the pump gives the runtime a turn to end
  // it.
  rt.pump();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(after_sleep);
  auto result = handle.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error_text(), "task aborted");
  // The sleep was due at 10 s and the clock stands at 1 s, so an empty result shows that the abort
  // also removed the timer.
  EXPECT_FALSE(rt.next_deadline().has_value());
  EXPECT_TRUE(panics.empty());
}

TEST_F(ManualRuntime, APanicEndsOnlyItsTaskAndIsReportedOnce) {
  // An unnamed closure is enough here because it captures nothing. The co_await makes the body a
  // coroutine; without it the lambda would be a plain function and would panic while the argument
  // of spawn is still being built.
  auto failing = rt.spawn([]() -> Task<void> {
    co_await Runtime::check_aborted();
    framework::panic("boom");
  }());
  auto throwing = rt.spawn([]() -> Task<void> {
    co_await Runtime::check_aborted();
    throw std::runtime_error("escaped");
  }());
  std::atomic<bool> other_ran{false};
  auto other = rt.spawn([&] { other_ran = true; });
  rt.pump();
  ASSERT_FALSE(failing.wait().ok());
  // The handle is waited on a second time, so the result must stay readable after the first wait.
  EXPECT_EQ(failing.wait().error_text(), "boom");
  EXPECT_EQ(throwing.wait().error_text(), "escaped");
  EXPECT_TRUE(other.wait().ok());
  EXPECT_TRUE(other_ran);
  // A panic and an escaped exception both reach the hook, once each and in spawn order.
  EXPECT_EQ(panics, (std::vector<std::string>{"boom", "escaped"}));
}

// Nobody calls advance, so block_on itself has to move the clock to the worker's deadline. The
// worker and the joiner both begin before time moves, hence exactly 300.
TEST_F(ManualRuntime, JoinWaitsForAnotherTaskAndBlockOnDrivesVirtualTime) {
  auto work = [&]() -> Task<void> { co_await rt.sleep(300ms); };
  auto worker = rt.spawn(work());
  auto joiner = [&]() -> Task<long long> {
    const auto start = Clock::now();
    auto joined = co_await worker.join();
    EXPECT_TRUE(joined.ok());
    co_return framework::elapsed_ms(start);
  };
  auto elapsed = rt.block_on(joiner());
  EXPECT_EQ(elapsed, 300);
}

TEST_F(ManualRuntime, SpawnBlockingReturnsValuesAndRethrows) {
  auto compute = [&]() -> Task<int> {
    auto job = [] { return 41 + 1; };
    co_return co_await rt.spawn_blocking(std::move(job));
  };
  EXPECT_EQ(rt.block_on(compute()), 42);
  auto fail = [&]() -> Task<std::string> {
    // The exception leaves the job, is carried back and is thrown again at the co_await, where the
    // coroutine can catch it.
    auto job = []() -> int { throw std::runtime_error("disk on fire"); };
    try {
      co_await rt.spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  };
  auto message = rt.block_on(fail());
  EXPECT_EQ(message, "disk on fire");
}

// The write guard is held until the end of the test and no timer or other task is pending, so
// nothing could wake the reader.
TEST_F(ManualRuntime, BlockOnAWaitThatCanNeverEndIsAPanicNotAHang) {
  auto lock = std::make_shared<AsyncRwLock>();
  auto held = lock->try_write();
  ASSERT_TRUE(held.has_value());
  auto read = [&]() -> Task<void> { auto guard = co_await lock->read(); };
  EXPECT_THROW(rt.block_on(read()), framework::Panic);
}

// By virtual time: r1 and r2 share the lock from 0 to 50, w holds it from 50 to 60, r3 from 60 to
// 65. A guard is released when its coroutine ends, after the "-" entry, so the next holder's "+"
// comes later.
TEST_F(ManualRuntime, RwLockSharesReadersAndQueuedWriterGoesBeforeLaterReaders) {
  AsyncRwLock lock;
  std::vector<std::string> order;
  auto reader = [&](std::string name, std::chrono::milliseconds hold) -> Task<void> {
    auto guard = co_await lock.read();
    order.push_back(name + "+");
    co_await rt.sleep(hold);
    order.push_back(name + "-");
  };
  auto writer = [&](std::string name) -> Task<void> {
    auto guard = co_await lock.write();
    order.push_back(name + "+");
    co_await rt.sleep(10ms);
    order.push_back(name + "-");
  };
  rt.spawn(reader("r1", 50ms));
  rt.spawn(reader("r2", 50ms));
  // Lets both readers take the lock before the writer asks; the next pump likewise queues the
  // writer before r3 exists.
  rt.pump();
  rt.spawn(writer("w"));
  rt.pump();
  rt.spawn(reader("r3", 5ms));  // queued behind the writer
  rt.run_until_idle();
  const std::vector<std::string> expected{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-"};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST_F(ManualRuntime, AbortedLockWaiterLeavesTheQueue) {
  AsyncRwLock lock;
  auto held = lock.try_write();
  auto write = [&]() -> Task<void> { auto guard = co_await lock.write(); };
  auto waiter = rt.spawn(write());
  rt.pump();
  waiter.abort();
  rt.pump();
  EXPECT_EQ(waiter.wait().error_text(), "task aborted");
  // Frees the lock with the aborted writer gone. If it still stood in the queue, it would go
  // before later readers and try_read would fail.
  held.reset();
  EXPECT_TRUE(lock.try_read().has_value());
}

TEST(ThreadedRuntime, TasksRunOnWorkersAndAbortIsPrompt) {
  Runtime rt({Runtime::Driver::Threaded, 4, 2});
  std::atomic<int> count{0};
  std::vector<framework::TaskHandle> handles;
  for (int i = 0; i < 100; ++i) handles.push_back(rt.spawn([&] { count.fetch_add(1); }));
  for (auto& h : handles) EXPECT_TRUE(h.wait().ok());
  EXPECT_EQ(count.load(), 100);

  const auto start = std::chrono::steady_clock::now();
  auto sleep = [&]() -> Task<void> { co_await rt.sleep(std::chrono::hours(1)); };
  auto sleeper = rt.spawn(sleep());
  sleeper.abort();
  EXPECT_EQ(sleeper.wait().error_text(), "task aborted");
  // Measured on the real clock: the bound is generous for a slow machine, yet far below the hour
  // the task asked to sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ThreadedRuntime, WritersExcludeEachOtherAndReaders) {
  Runtime rt({Runtime::Driver::Threaded, 4, 2});
  AsyncRwLock lock;
  int shared_value = 0;  // guarded by lock only: TSan reports any unguarded access
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  std::vector<framework::TaskHandle> handles;
  auto write = [&]() -> Task<void> {
    auto guard = co_await lock.write();
    // A writer that sees a reader counted inside has met an overlap. The readers change the
    // counter only while they hold their guard.
    if (readers_inside.load() != 0) overlap = true;
    ++shared_value;
  };
  auto read = [&]() -> Task<void> {
    auto guard = co_await lock.read();
    readers_inside.fetch_add(1);
    // The volatile target keeps the otherwise unused read from being optimised away.
    [[maybe_unused]] volatile int seen = shared_value;
    readers_inside.fetch_sub(1);
  };
  for (int i = 0; i < 50; ++i) {
    handles.push_back(rt.spawn(write()));
    handles.push_back(rt.spawn(read()));
  }
  // The tasks refer to locals of this test, so each one must have ended before the values are read
  // and the scope closes.
  for (auto& h : handles) EXPECT_TRUE(h.wait().ok());
  EXPECT_FALSE(overlap);
  EXPECT_EQ(shared_value, 50);
}

}  // namespace runtime_test
