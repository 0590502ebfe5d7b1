#pragma once
// The pieces of the linux backend, private to it: the GTK event loop, the XDG folders, the
// process, and the guard every GTK callback runs its C++ work through.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <glib.h>

#include "gobject.hpp"

#include "framework/browser.hpp"
#include "framework/event_loop.hpp"
#include "framework/keychain.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"
#include "framework/process.hpp"
#include "framework/programs.hpp"

namespace framework::linux_backend {

// Ends the process the way a main-thread panic does: the hook has run, the log is flushed, the
// status is 101. Exceptions must never unwind through GLib's C frames.
[[noreturn]] void die_after_main_thread_panic() noexcept;

// Runs fn from a GTK/GLib callback. An escaping exception is reported as a panic and ends the
// process (main thread rules).
template <typename Fn>
void guarded(Fn&& fn) noexcept;

// The GTK main loop. Thread affinity: post(), quit() and is_main_thread() from any thread;
// run() on the thread that created the loop (the one that initialised GTK).
class GtkEventLoop final : public EventLoop {
 public:
  GtkEventLoop();
  ~GtkEventLoop() override;
  GtkEventLoop(const GtkEventLoop&) = delete;
  GtkEventLoop& operator=(const GtkEventLoop&) = delete;

  void post(std::function<void()> job) override;
  bool is_main_thread() const override;
  std::optional<int> run(std::function<void()> on_ready) override;
  void quit(int status) override;

 private:
  static gboolean on_drain(gpointer self);
  static gboolean on_quit(gpointer self);
  static gboolean on_terminate_signal(gpointer self);
  void schedule_drain_locked();
  void drain();

  const std::thread::id main_thread_;

  // Guards queue_, on_ready_ and drain_source_. Never held while a job runs.
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> on_ready_;
  SourceId drain_source_;  // the pending idle that empties the queue, empty when none

  // Guards status_ and quit_source_. Independent of mutex_; never taken while holding it.
  std::mutex status_mutex_;
  std::optional<int> status_;
  SourceId quit_source_;

  SourceId sigterm_source_;
  SourceId sigint_source_;
};

// The process environment is shared state of libc: every read and change the backend makes goes
// through this lock, so a set_env() on one thread cannot tear a lookup on another.
std::mutex& environment_mutex();

// The allocator set for a process of mostly waiting threads, whose large blocks give their pages
// back to the system when freed; before any thread starts.
void configure_allocator();
// Hands the allocator's free pages (in the heap and in every arena) back to the system.
void release_free_heap();

// Bus connections whose queued messages must leave before the process ends (bus_replies.cpp).
// A method a peer called over the bus can end the process (the tray menu's Quit): its reply is
// queued when the handler runs and written by the bus's own thread, so an exit that does not wait
// for it leaves the caller without an answer. flush_at_exit keeps a reference to the connection;
// flush_kept_connections writes what is queued on each and is run right before the process ends.
void flush_at_exit(GDBusConnection* connection);
void flush_kept_connections();

// Real child processes for Programs (programs.cpp).
std::unique_ptr<Programs> make_child_programs();

// The desktop's default browser (browser.cpp). Main thread.
std::unique_ptr<Browser> make_desktop_browser();

// The per-user folders after the XDG base directory rules, named after the identifier.
// shared_temp: the folder every local user may write to, where the runtime folder's stand-in
// lives when the session has none.
std::unique_ptr<Paths> make_xdg_paths(std::string identifier, std::filesystem::path shared_temp = "/tmp");

// Makes dir an owner-only folder of ours: missing folders on the way are created 0700 (existing
// ones keep their mode), and dir itself is narrowed to 0700 when it is wider. Fails when dir is
// not a folder or belongs to another user.
Result<void> make_private_folder(const std::filesystem::path& dir);

// The real process (environment, standard streams, exit).
std::unique_ptr<Process> make_linux_process();

// The keychain on the session's Secret Service, its items under a schema named after the
// identifier.
std::unique_ptr<Keychain> make_secret_service_keychain(const std::string& identifier);

// ---------------------------------------------------------------------------------------------

template <typename Fn>
void guarded(Fn&& fn) noexcept {
  try {
    run_reporting_panics(std::forward<Fn>(fn));
  } catch (...) {
    die_after_main_thread_panic();
  }
}

}  // namespace framework::linux_backend
