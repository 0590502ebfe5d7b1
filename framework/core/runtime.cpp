/*
 * Runs coroutine tasks on Boost.Asio, either on worker threads or, with the manual driver, on the
 * caller's thread under a clock moved by hand. spawn() gives each task a strand and a shared
 * state; finish_task() stores the outcome there and wakes those in join() or wait(). Suspended
 * waits use a timer that never expires by itself: the waker first makes the condition true, then
 * cancels the timer. sleep() registers its deadline so that the manual driver knows how far to
 * move the clock. AsyncRwLock builds on the same wake timers and serves its waiters in order of
 * arrival.
 */
#include "framework/runtime.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "framework/panic.hpp"

namespace framework {
namespace {

thread_local bool t_on_worker = false;

// An abort arrives in two forms: TaskAborted from the waits here, or Asio's own operation_aborted
// from other awaits in a cancelled task.
bool is_abort_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskAborted&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string failure_text(const std::exception_ptr& error) {
  auto info = panic_info_from(error);
  return info.message.value_or("Unknown panic payload");
}

void finish_task(const std::shared_ptr<detail::TaskShared>& shared, const std::exception_ptr& error) {
  std::optional<Error> failure;
  if (error) {
    if (is_abort_error(error)) {
      // The task stopped at an await point because it was aborted: not a panic.
      failure = Error("task aborted");
    } else {
      if (!detail::is_reported(error)) report_panic(panic_info_from(error));
      failure = Error(failure_text(error));
    }
  }
  std::vector<std::function<void()>> callbacks;
  {
    // done and failure change under one lock, so whoever sees done also sees the outcome. The
    // callbacks are taken out here and run after unlocking, so they may lock this state
    // themselves.
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->failure = std::move(failure);
    callbacks.swap(shared->on_done);
  }
  shared->done_cv.notify_all();
  for (auto& callback : callbacks) callback();
}

// Suspends the calling task until ready() holds; wake_timer is cancelled by whoever makes it
// hold. Raises TaskAborted when the calling task is aborted meanwhile.
// Both arguments are taken by reference and must be named objects of the caller: g++ 12 destroys
// a temporary argument of a coroutine called inside co_await twice.
template <typename Ready>
Task<void> wait_for_wake(const std::shared_ptr<Timer>& wake_timer, const Ready& ready) {
  for (;;) {
    // Checked before each wait: a condition that already holds needs no wake, and a wake without
    // it leads to another wait.
    if (ready()) co_return;
    boost::system::error_code ec;
    try {
      // A cancelled timer lands in ec and is the normal wake. An exception here comes from the
      // task's own cancellation instead.
      co_await wake_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const boost::system::system_error&) {
      throw TaskAborted();
    }
    auto state = co_await asio::this_coro::cancellation_state;
    // If the condition came true together with the abort, it wins: the loop goes round and returns
    // normally, so a lock already granted is not lost.
    if (state.cancelled() != asio::cancellation_type::none && !ready()) throw TaskAborted();
    // Re-arm: the timer stays pending at "never" until the next wake.
    wake_timer->expires_at(Clock::time_point::max());
  }
}

}  // namespace

namespace detail {

std::shared_ptr<Timer> make_wake_timer(const asio::any_io_executor& executor) {
  auto timer = std::make_shared<Timer>(executor);
  timer->expires_at(Clock::time_point::max());
  return timer;
}

void wake(const std::shared_ptr<Timer>& timer) {
  // Timers are not thread-safe, so the cancel runs on the timer's executor. For a spawned task
  // that is its strand, where the cancel cannot slip in between the ready() check and the
  // suspension. The captured pointer keeps the timer alive until then.
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace detail

// ---- TaskHandle ---------------------------------------------------------------------------------

void TaskHandle::abort() const {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->done) return;
    shared_->aborted = true;
  }
  auto shared = shared_;
  // The signal is not thread-safe either and is emitted on the strand. The abort is therefore a
  // request that takes effect when the task awaits; one that never awaits runs to its end.
  asio::post(*shared->strand, [shared] { shared->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_finished() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

Task<Result<void>> TaskHandle::join() const {
  if (!shared_) co_return Result<void>();
  auto executor = co_await asio::this_coro::executor;
  auto timer = detail::make_wake_timer(executor);
  {
    std::lock_guard lock(shared_->mutex);
    // finish_task() sets done and takes the callbacks under this same lock, so the callback is
    // either registered in time or not needed.
    if (!shared_->done) shared_->on_done.push_back([timer] { detail::wake(timer); });
  }
  // The coroutine holds the state itself, so the wait below does not depend on the handle.
  auto shared = shared_;
  const auto finished = [shared] {
    std::lock_guard lock(shared->mutex);
    return shared->done;
  };
  co_await wait_for_wake(timer, finished);
  std::lock_guard lock(shared->mutex);
  if (shared->failure) co_return *shared->failure;
  co_return Result<void>();
}

Result<void> TaskHandle::wait() const {
  if (!shared_) return {};
  // With the manual driver no other thread would run the task, so the waiting thread pumps the
  // runtime itself.
  if (shared_->runtime->driver() == Runtime::Driver::Manual) {
    auto shared = shared_;
    shared_->runtime->wait_manual([shared] {
      std::lock_guard lock(shared->mutex);
      return shared->done;
    });
  } else {
    std::unique_lock lock(shared_->mutex);
    shared_->done_cv.wait(lock, [&] { return shared_->done; });
  }
  std::lock_guard lock(shared_->mutex);
  if (shared_->failure) return *shared_->failure;
  return {};
}

// ---- Runtime ------------------------------------------------------------------------------------

detail::WorkerScope::WorkerScope(bool on_worker) noexcept : saved_(std::exchange(t_on_worker, on_worker)) {}

// Puts back the earlier value instead of false, so a nested scope does not end the outer one.
detail::WorkerScope::~WorkerScope() { t_on_worker = saved_; }

bool Runtime::on_worker() noexcept { return t_on_worker; }

Runtime::Runtime(Options options) : options_(options) {
  if (options_.driver == Driver::Threaded) {
    // The guards keep run() from returning while there is no work yet.
    workers_guard_.emplace(workers_.get_executor());
    blocking_guard_.emplace(blocking_.get_executor());
    std::size_t workers = options_.worker_threads;
    // hardware_concurrency() may return 0 when unknown, so at least two workers start: 0 or 1
    // gives 2, and 8 gives 8.
    if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < workers; ++i)
      threads_.emplace_back([this] {
        const detail::WorkerScope worker(true);
        workers_.run();
      });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.blocking_threads); ++i) {
      threads_.emplace_back([this] { blocking_.run(); });
    }
  }
}

Runtime::~Runtime() { stop(); }

// Handlers still queued are not run. A second call, such as the destructor's, finds nothing left
// to join. It must come from outside these threads, as a thread cannot join itself.
void Runtime::stop() {
  workers_guard_.reset();
  blocking_guard_.reset();
  workers_.stop();
  blocking_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

TaskHandle Runtime::spawn(Task<void> task) {
  auto shared = std::make_shared<detail::TaskShared>();
  shared->runtime = this;
  shared->strand.emplace(asio::make_strand(workers_));
  // The completion handler owns the shared state, which keeps the cancellation signal alive as
  // long as the task can use its slot.
  asio::co_spawn(*shared->strand, std::move(task),
                 asio::bind_cancellation_slot(shared->signal.slot(),
                                              [shared](std::exception_ptr error) { finish_task(shared, error); }));
  return TaskHandle(shared);
}

TaskHandle Runtime::spawn(std::function<void()> job) {
  // The job is passed as a parameter, which is moved into the coroutine frame. A capture would die
  // with the temporary lambda before the task runs.
  return spawn([](std::function<void()> body) -> Task<void> {
    body();
    co_return;
  }(std::move(job)));
}

Task<void> Runtime::sleep(Clock::duration delay) {
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  const auto at = Clock::now() + delay;
  timer.expires_at(at);
  register_deadline(at);
  // Takes the deadline out on every way out, aborts included; one left behind would keep the
  // manual driver from becoming idle.
  struct Unregister {
    Runtime* runtime = nullptr;
    Clock::time_point at;
    ~Unregister() { runtime->unregister_deadline(at); }
  } unregister{this, at};
  boost::system::error_code ec;
  try {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (const boost::system::system_error&) {
    throw TaskAborted();
  }
  if (ec == asio::error::operation_aborted) throw TaskAborted();
}

// Sees an abort only after its signal has run on the task's strand, so not one requested since the
// task last suspended.
Task<void> Runtime::check_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw TaskAborted();
}

void Runtime::register_deadline(Clock::time_point at) {
  std::lock_guard lock(deadlines_mutex_);
  deadlines_.insert(at);
}

void Runtime::unregister_deadline(Clock::time_point at) {
  std::lock_guard lock(deadlines_mutex_);
  auto it = deadlines_.find(at);
  if (it != deadlines_.end()) deadlines_.erase(it);
}

std::optional<Clock::time_point> Runtime::next_deadline() const {
  std::lock_guard lock(deadlines_mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return *deadlines_.begin();
}

std::size_t Runtime::pump() {
  std::size_t total = 0;
  for (;;) {
    // A context that ran out of work counts as stopped, and poll() would then do nothing until it
    // is restarted.
    workers_.restart();
    std::size_t ran = 0;
    {
      const detail::WorkerScope worker(true);
      ran = workers_.poll();
    }
    blocking_.restart();
    ran += blocking_.poll();
    total += ran;
    // Work in one context may post to the other, so only a round that ran nothing ends the loop.
    // Rounds of 3, 1 and 0 handlers return 4.
    if (ran == 0) return total;
  }
}

void Runtime::advance(Clock::duration delay) {
  const auto target = Clock::now() + delay;
  // Lets newly spawned tasks reach their sleeps first, so their deadlines are known to the loop.
  pump();
  for (;;) {
    auto next = next_deadline();
    if (!next || *next > target) break;
    // The clock stops at each deadline instead of jumping to the target. Advancing 10 s with
    // sleeps due at 3 s and 7 s sets it to 3, 7 and then 10, so a task woken at 3 can sleep 2 s
    // more and wake at 5.
    if (*next > Clock::now()) Clock::set(*next);
    if (pump() == 0 && next_deadline() == next) break;  // a deadline that never fires: give up on it
  }
  if (Clock::now() < target) Clock::set(target);
  pump();
}

// Idle means that no sleep is registered. The limit is fixed at the start: with 5 s allowed and
// sleeps due at 4 s and 6 s, it advances to 4 s and returns false.
bool Runtime::run_until_idle(Clock::duration max_delay) {
  const auto limit = Clock::now() + max_delay;
  for (;;) {
    pump();
    auto next = next_deadline();
    if (!next) return true;
    if (*next > limit) return false;
    advance(std::max(Clock::duration::zero(), *next - Clock::now()));
  }
}

void Runtime::wait_manual(const std::function<bool()>& done) {
  // Work from outside the runtime (a network thread answering a request) arrives as a posted job
  // while a task waits on a timer that is not a sleep; give it real time before giving up.
  auto outside_since = std::chrono::steady_clock::now();
  for (;;) {
    if (pump() > 0) outside_since = std::chrono::steady_clock::now();
    if (done()) return;
    if (auto next = next_deadline()) {
      advance(std::max(Clock::duration::zero(), *next - Clock::now()));
      outside_since = std::chrono::steady_clock::now();
      continue;
    }
    workers_.restart();
    bool ran = false;
    {
      const detail::WorkerScope worker(true);
      // Waits in real time, in short slices, for a job posted by another thread.
      ran = workers_.run_one_for(std::chrono::milliseconds(50)) > 0;
    }
    if (ran) {
      outside_since = std::chrono::steady_clock::now();
    } else if (workers_.stopped() || std::chrono::steady_clock::now() - outside_since > options_.outside_work_limit) {
      // Reached when the workers have no work left, not even a pending timer, or when nothing has
      // run for longer than outside_work_limit in real time.
      panic("a blocking wait can never finish: the awaited work needs something that is not running");
    }
  }
}

// ---- AsyncRwLock --------------------------------------------------------------------------------

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await acquire(false);
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await acquire(true);
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  // A non-empty queue also refuses, so a new reader cannot overtake a writer that waits for the
  // present readers.
  if (writer_ || !queue_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !queue_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

Task<void> AsyncRwLock::acquire(bool writer) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    const bool free_now = queue_.empty() && !writer_ && (!writer || readers_ == 0);
    if (free_now) {
      if (writer) {
        writer_ = true;
      } else {
        ++readers_;
      }
    } else {
      waiter = std::make_shared<Waiter>();
      waiter->writer = writer;
      waiter->wake = detail::make_wake_timer(executor);
      // Queued under the same lock as the check, so a release in between cannot miss this waiter.
      queue_.push_back(waiter);
    }
  }
  if (!waiter) co_return;
  const auto granted = [this, waiter] {
    std::lock_guard lock(mutex_);
    return waiter->granted;
  };
  try {
    co_await wait_for_wake(waiter->wake, granted);
  } catch (const TaskAborted&) {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      // Granted while we were being aborted: hand it back.
      if (waiter->writer) {
        writer_ = false;
      } else {
        --readers_;
      }
    } else {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
    }
    // Leaving may unblock others: with a reader inside and a writer then a reader queued, aborting
    // the writer lets the second reader in at once.
    grant_locked();
    throw;
  }
}

void AsyncRwLock::release_read() {
  std::lock_guard lock(mutex_);
  --readers_;
  grant_locked();
}

void AsyncRwLock::release_write() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked();
}

// Call with mutex_ held. The lock is taken on the waiter's behalf before it is woken, so nobody
// can take it in between. With the lock free and the queue reader, reader, writer, reader, the
// first two enter and the writer stops the loop, keeping the last reader behind it.
void AsyncRwLock::grant_locked() {
  while (!queue_.empty()) {
    auto& front = queue_.front();
    if (front->writer) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
    } else {
      if (writer_) return;
      ++readers_;
    }
    front->granted = true;
    detail::wake(front->wake);
    // Copied before the erase, since front refers to the queue's own element.
    const bool was_writer = front->writer;
    queue_.erase(queue_.begin());
    if (was_writer) return;
  }
}

}  // namespace framework
