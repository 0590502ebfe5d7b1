/*
 * Implements the main-thread queue in two modes. Without a thread, jobs wait until pump runs them
 * on the caller's thread; after start_thread, serve runs them on the loop's own thread. Jobs run
 * with the mutex free, so they may post or quit themselves.
 */
#include <future>
#include <utility>

#include "backend.hpp"

namespace framework::sim {

SimLoop::SimLoop() : main_thread_(std::this_thread::get_id()) {}
SimLoop::~SimLoop() { stop_thread(); }

void SimLoop::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!dropping()) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // The threaded loop has ended: the job is dropped unrun (outside the lock: dropping settles
  // whoever waits for it).
  job = nullptr;
}

bool SimLoop::is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

std::optional<int> SimLoop::run(std::function<void()> on_ready) {
  {
    std::lock_guard lock(mutex_);
    // Goes to the front so that it runs before jobs posted earlier.
    jobs_.push_front(std::move(on_ready));
    wake_.notify_one();
  }
  if (threaded_) return std::nullopt;  // the loop's own thread turns it
  pump();
  return quit_status();
}

void SimLoop::quit(int status) {
  // Declared outside the locked block, so the dropped jobs are destroyed after the mutex is free;
  // their destructors may run foreign code.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    // The first status wins; later calls don't replace it.
    if (!quit_status_) quit_status_ = status;
    if (threaded_) dropped.swap(jobs_);
    wake_.notify_one();
  }
}

std::size_t SimLoop::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      // Checked before each job, so a job that quits is the last to run and the rest stay queued.
      if (quit_status_ || jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

std::optional<int> SimLoop::quit_status() const {
  std::lock_guard lock(mutex_);
  return quit_status_;
}

void SimLoop::start_thread() {
  std::promise<void> started;
  auto ready = started.get_future();
  {
    std::lock_guard lock(mutex_);
    threaded_ = true;
  }
  thread_ = std::thread([this, &started] {
    main_thread_.store(std::this_thread::get_id());
    started.set_value();
    serve();
  });
  // Waits until main_thread_ is set, so is_main_thread is already right for the new thread on
  // return.
  ready.wait();
}

void SimLoop::stop_thread() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_one();
  }
  // Joined without the mutex, which serve needs to see stopping_. A job in progress finishes
  // first, and the loop's own thread must not call this.
  thread_.join();
  std::lock_guard lock(mutex_);
  dropped.swap(jobs_);
}

// Applies to threaded mode only; in the other mode a post after quit is still queued.
bool SimLoop::dropping() const { return threaded_ && (stopping_ || quit_status_); }

void SimLoop::serve() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // After a quit the thread sleeps on without running jobs until stop_thread ends it.
      wake_.wait(lock, [this] { return stopping_ || (!quit_status_ && !jobs_.empty()); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace framework::sim
