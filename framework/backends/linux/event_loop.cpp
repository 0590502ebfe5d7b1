#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "backend.hpp"
#include "framework/logging.hpp"

namespace framework::linux_backend {

namespace {
constexpr const char* kEventLoopLog = "framework::linux::event_loop";
}

void die_after_main_thread_panic() noexcept {
  log::flush();
  std::fflush(nullptr);
  // Not std::exit: static destructors would race the web engine's and the runtime's threads.
  std::_Exit(101);
}

GtkEventLoop::GtkEventLoop() : main_thread_(std::this_thread::get_id()) {
  // A termination request from outside (session end, service manager, test harness) ends the
  // application the same way its own quit does, so the process exits cleanly with status 0.
  sigterm_source_ = SourceId(g_unix_signal_add(SIGTERM, &GtkEventLoop::on_terminate_signal, this));
  sigint_source_ = SourceId(g_unix_signal_add(SIGINT, &GtkEventLoop::on_terminate_signal, this));
}

GtkEventLoop::~GtkEventLoop() {
  sigterm_source_.reset();
  sigint_source_.reset();
  {
    std::lock_guard lock(mutex_);
    drain_source_.reset();
  }
  std::lock_guard lock(status_mutex_);
  quit_source_.reset();
}

void GtkEventLoop::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  schedule_drain_locked();
}

bool GtkEventLoop::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::optional<int> GtkEventLoop::run(std::function<void()> on_ready) {
  {
    std::lock_guard lock(mutex_);
    on_ready_ = std::move(on_ready);
    schedule_drain_locked();
  }
  gtk_main();
  // Taken, not kept: a later run() of the same loop waits for a quit of its own.
  std::lock_guard lock(status_mutex_);
  return std::exchange(status_, std::nullopt);
}

void GtkEventLoop::quit(int status) {
  std::lock_guard lock(status_mutex_);
  // The first request decides the status; later ones only repeat the ask.
  if (!status_) status_ = status;
  if (!quit_source_) {
    quit_source_ = SourceId(g_idle_add_full(G_PRIORITY_HIGH, &GtkEventLoop::on_quit, this, nullptr));
  }
}

// One idle source empties the whole queue, so jobs keep their posting order and a burst of posts
// wakes the loop once.
void GtkEventLoop::schedule_drain_locked() {
  if (!drain_source_) {
    drain_source_ = SourceId(g_idle_add_full(G_PRIORITY_DEFAULT, &GtkEventLoop::on_drain, this, nullptr));
  }
}

gboolean GtkEventLoop::on_drain(gpointer self) {
  static_cast<GtkEventLoop*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void GtkEventLoop::drain() {
  std::function<void()> ready;
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    drain_source_.forget();  // this callback ends the source
    ready = std::exchange(on_ready_, nullptr);
    batch.swap(queue_);
  }
  if (ready) guarded(ready);
  for (auto& job : batch) {
    if (job) guarded(job);
  }
}

gboolean GtkEventLoop::on_quit(gpointer self) {
  auto* loop = static_cast<GtkEventLoop*>(self);
  {
    std::lock_guard lock(loop->status_mutex_);
    loop->quit_source_.forget();  // this callback ends the source
  }
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean GtkEventLoop::on_terminate_signal(gpointer self) {
  log::write(log::Level::Debug, kEventLoopLog, "termination signal received; quitting");
  static_cast<GtkEventLoop*>(self)->quit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace framework::linux_backend
