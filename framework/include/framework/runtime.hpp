#pragma once
// The asynchronous runtime: a worker pool for tasks (C++20 coroutines on Boost.Asio), a separate
// blocking pool for blocking calls, timers on the framework clock, task handles that can be
// aborted, and an asynchronous read-write lock.
//
// Two drivers:
//   * Threaded: worker and blocking threads run the queues (the linux backend).
//   * Manual: nothing runs until the owner pumps the queues; timers follow the virtual clock and
//     advance() steps from deadline to deadline, so a test sees the same order every time (sim).
//
// Thread affinity: every member may be called from any thread unless it says otherwise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/clock.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace framework {

using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Raised inside a task at an await point after its handle was aborted.
class TaskAborted : public std::exception {
 public:
  const char* what() const noexcept override { return "task aborted"; }
};

class Runtime;

namespace detail {

// Marks the calling thread as running worker jobs (true) or main-thread work (false) until the
// scope ends, then restores the mark it found.
class WorkerScope {
 public:
  explicit WorkerScope(bool on_worker) noexcept;
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  bool saved_;
};

struct TaskShared {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool aborted = false;
  std::optional<Error> failure;
  std::vector<std::function<void()>> on_done;  // run once, after done is set
  asio::cancellation_signal signal;            // used only on the task's strand
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  Runtime* runtime = nullptr;
};

}  // namespace detail

// A running task. Copies refer to the same task. Dropping every copy does not stop the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: its next await point raises TaskAborted. A finished task is unaffected.
  void abort() const;
  bool is_finished() const;
  bool valid() const { return static_cast<bool>(shared_); }

  // Waits for the task to end. Fails with "task aborted" or the panic's message.
  Task<Result<void>> join() const;

  // Blocks the calling thread until the task ends (never from a runtime worker; on the manual
  // driver this pumps the runtime).
  Result<void> wait() const;

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::TaskShared> shared_;
};

class Runtime {
 public:
  enum class Driver { Threaded, Manual };
  struct Options {
    Driver driver = Driver::Threaded;
    std::size_t worker_threads = 0;    // 0: number of cores, at least 2
    std::size_t blocking_threads = 4;  // blocking pool size for the threaded driver
    // Manual driver: how long a blocking wait with no timer pending waits in real time for work
    // posted from outside (a network thread) before it calls the wait hopeless.
    std::chrono::milliseconds outside_work_limit{30'000};
  };

  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Driver driver() const { return options_.driver; }

  // Threaded driver: ends the worker and blocking threads and waits for them; work not run yet
  // stays queued, unrun, until the runtime is destroyed, so what it refers to can be released
  // first. The destructor does it too. Not from a runtime thread.
  void stop();

  // Starts a task on the worker pool. A panic inside it is reported and fails only this task.
  TaskHandle spawn(Task<void> task);
  TaskHandle spawn(std::function<void()> job);

  // Runs fn on the blocking pool and resumes the calling task with its result. An exception from
  // fn is rethrown in the task.
  // g++ 12 destroys a temporary argument of a coroutine call twice when the call is the operand of
  // co_await, so name the callable first when it owns anything:
  //   auto job = [owner] { ... };  co_await runtime.spawn_blocking(std::move(job));
  template <typename Fn>
  Task<std::invoke_result_t<Fn>> spawn_blocking(Fn fn);

  // Suspends the calling task for the given time on the framework clock. Raises TaskAborted when
  // the task is aborted meanwhile.
  Task<void> sleep(Clock::duration delay);

  // Raises TaskAborted when the calling task was aborted.
  static Task<void> check_aborted();

  // Whether the calling thread is running a job of a runtime's worker pool (on the manual driver,
  // the thread that pumps it, while it pumps), outside main-thread work run inline there. A blocking
  // wait for the main thread refuses to run there (main_thread.hpp).
  static bool on_worker() noexcept;

  // Runs a task to its end from outside the runtime (the main thread's blocking waits). A panic
  // inside it is reported and rethrown here as the original exception.
  template <typename T>
  T block_on(Task<T> task);

  // ---- manual driver only (sim) ----
  // Runs every ready job until none is left; returns how many ran.
  std::size_t pump();
  // Moves the virtual clock forward by delay, stopping at each timer deadline on the way and
  // pumping there.
  void advance(Clock::duration delay);
  // Runs ready jobs and fires due timers until nothing is left to do within max_delay of virtual
  // time. Returns false when work is still pending after that.
  bool run_until_idle(Clock::duration max_delay = std::chrono::hours(24));
  // The earliest pending timer deadline, if any.
  std::optional<Clock::time_point> next_deadline() const;

  asio::io_context& worker_context() { return workers_; }

 private:
  friend class TaskHandle;
  template <typename T>
  friend struct BlockOnState;

  void register_deadline(Clock::time_point at);
  void unregister_deadline(Clock::time_point at);
  void wait_manual(const std::function<bool()>& done);

  Options options_;
  // Declared before the queues: a sleeping task's frame, destroyed with the queues, unregisters
  // its deadline here.
  mutable std::mutex deadlines_mutex_;
  std::multiset<Clock::time_point> deadlines_;
  asio::io_context workers_;
  asio::io_context blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workers_guard_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard_;
  std::vector<std::thread> threads_;
};

// An asynchronous read-write lock: many readers or one writer; waiting suspends the task, not the
// thread. Writers are preferred once queued, so readers cannot starve a writer.
class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->release_read();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_) lock_->release_write();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

 private:
  struct Waiter {
    bool writer = false;
    bool granted = false;
    std::shared_ptr<Timer> wake;
  };

  Task<void> acquire(bool writer);
  void release_read();
  void release_write();
  void grant_locked();  // wakes whoever may run now; mutex_ held

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::vector<std::shared_ptr<Waiter>> queue_;
};

// ---------------------------------------------------------------------------------------------

namespace detail {
std::shared_ptr<Timer> make_wake_timer(const asio::any_io_executor& executor);
void wake(const std::shared_ptr<Timer>& timer);
}  // namespace detail

template <typename Fn>
Task<std::invoke_result_t<Fn>> Runtime::spawn_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto executor = co_await asio::this_coro::executor;
  auto wake = detail::make_wake_timer(executor);
  struct Slot {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  };
  auto slot = std::make_shared<Slot>();
  asio::post(blocking_, [fn = std::move(fn), slot, wake]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        slot->value.emplace(true);
      } else {
        slot->value.emplace(fn());
      }
    } catch (...) {
      slot->error = std::current_exception();
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->done = true;
    }
    detail::wake(wake);
  });
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->done) break;
    }
    boost::system::error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

template <typename T>
T Runtime::block_on(Task<T> task) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto state = std::make_shared<State>();
  auto body = [](Task<T> inner, std::shared_ptr<State> st) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        st->value.emplace(true);
      } else {
        st->value.emplace(co_await std::move(inner));
      }
    } catch (...) {
      st->error = std::current_exception();
    }
    std::lock_guard lock(st->mutex);
    st->done = true;
    st->cv.notify_all();
  };
  auto handle = spawn(body(std::move(task), state));
  if (options_.driver == Driver::Manual) {
    wait_manual([&] {
      std::lock_guard lock(state->mutex);
      return state->done;
    });
  } else {
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->done; });
  }
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace framework
