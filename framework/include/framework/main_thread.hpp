#pragma once
// The one way to wait for the main thread, for services whose toolkit calls are main thread only
// (windows, shortcut grabs, the clipboard).
//
// await_on_main() suspends the calling task, not its thread, so a runtime worker stays free while
// the main thread works: tasks use it. wait_on_main() (and App::dispatch_and_wait, the same wait)
// blocks the calling thread and is meant for the blocking pool and threads of one's own; called on
// a runtime worker it ends the process with a line naming the caller, because a blocked worker is
// one fewer for every task and can deadlock the pool. Work that needs no answer is posted
// (App::dispatch). Both waits run fn at once when called on the main thread. A job the loop drops
// unrun (the loop has ended) raises MainThreadGone in the waiter, on either wait, instead of
// leaving it waiting for ever.
//
// Never wait from work the main thread is itself waiting for.
//
// expect_main_thread() is the affinity check of implementations whose calls are main thread only
// (the toolkit's windows, tray items and panels).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "framework/event_loop.hpp"
#include "framework/runtime.hpp"

namespace framework {

// A call from any thread but the main one ends the process at once with a line on standard error
// naming the function and its place, so a stray call from a worker fails where it is made instead
// of corrupting the toolkit's state now and then. Every build checks: the check is one comparison
// of thread ids.
inline void expect_main_thread(const EventLoop& loop, std::source_location where = std::source_location::current()) {
  if (loop.is_main_thread()) return;
  std::fprintf(stderr, "%s:%u: %s called off the main thread\n", where.file_name(), static_cast<unsigned>(where.line()),
               where.function_name());
  std::fflush(stderr);
  std::abort();
}

// The check of the blocking wait: on a runtime worker it ends the process like expect_main_thread.
inline void expect_not_runtime_worker(std::source_location where) {
  if (!Runtime::on_worker()) return;
  std::fprintf(stderr, "%s:%u: %s waits for the main thread on a runtime worker (await it instead)\n",
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

class MainThreadGone : public std::runtime_error {
 public:
  MainThreadGone() : std::runtime_error("the main thread stopped before it ran the job") {}
};

namespace detail {

// Holds the job's outcome; the job's destructor settles it when the loop drops the job unrun.
template <typename R>
struct MainSlot {
  std::mutex mutex;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::shared_ptr<Timer> wake;  // await_on_main
  std::promise<void> settled;   // wait_on_main
  bool use_promise = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    if (use_promise) {
      settled.set_value();
    } else {
      detail::wake(wake);
    }
  }
};

template <typename Fn>
struct MainJob {
  using R = std::invoke_result_t<Fn&>;
  Fn fn;
  std::shared_ptr<MainSlot<R>> slot;
  bool ran = false;

  void operator()() {
    ran = true;
    const WorkerScope main_work(false);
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
    slot->finish();
  }
  ~MainJob() {
    if (ran || !slot) return;
    slot->error = std::make_exception_ptr(MainThreadGone());
    slot->finish();
  }
  MainJob(Fn f, std::shared_ptr<MainSlot<R>> s) : fn(std::move(f)), slot(std::move(s)) {}
  MainJob(MainJob&&) = delete;
};

}  // namespace detail

template <typename Fn>
Task<std::invoke_result_t<Fn&>> await_on_main(EventLoop& loop, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if (loop.is_main_thread()) {
    // The manual driver runs tasks on the main thread: fn is main-thread work all the same.
    const detail::WorkerScope main_work(false);
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  }
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<detail::MainSlot<R>>();
  slot->wake = detail::make_wake_timer(executor);
  auto job = std::make_shared<detail::MainJob<Fn>>(std::move(fn), slot);
  loop.post([job]() mutable {
    (*job)();
    job.reset();
  });
  job.reset();
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->done) break;
    }
    boost::system::error_code ec;
    co_await slot->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await Runtime::check_aborted();
  }
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

template <typename Fn>
std::invoke_result_t<Fn&> wait_on_main(EventLoop& loop, Fn fn,
                                       std::source_location where = std::source_location::current()) {
  using R = std::invoke_result_t<Fn&>;
  expect_not_runtime_worker(where);
  if (loop.is_main_thread()) return fn();
  auto slot = std::make_shared<detail::MainSlot<R>>();
  slot->use_promise = true;
  auto settled = slot->settled.get_future();
  auto job = std::make_shared<detail::MainJob<Fn>>(std::move(fn), slot);
  loop.post([job]() mutable {
    (*job)();
    job.reset();
  });
  job.reset();
  settled.wait();
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) return std::move(*slot->value);
}

}  // namespace framework
