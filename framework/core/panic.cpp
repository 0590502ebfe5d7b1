/*
 * Sends panics to an installed hook, or to stderr when there is none, and keeps one exception from
 * being reported twice on its way up. panic() reports before it throws, so a Panic in flight
 * counts as reported; other exceptions count once mark_reported() has put them in a ring. The
 * first set_panic_hook() call also installs the terminate handler, which reports an exception not
 * yet reported, flushes the log and aborts. The thread helpers stop exceptions at the thread's
 * entry, so a panic there does not reach that handler.
 */
#include "framework/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "framework/logging.hpp"
#include "framework/text.hpp"

namespace framework {
namespace {

// Guards only the g_hook pointer; the hook itself runs without it.
std::mutex g_hook_mutex;
std::shared_ptr<const PanicHook> g_hook;

// The exceptions already reported on their way up, so that a later boundary they pass through
// does not report them again. Holding the exception_ptr keeps each object alive, so an address can
// never be reused by a different exception while it is listed; the ring bounds that cost.
std::mutex g_reported_mutex;
std::array<std::exception_ptr, 32> g_reported;
// The slot to overwrite next, which holds the oldest entry once the ring is full: after slot 31 it
// returns to 0.
std::size_t g_reported_next = 0;

// Hands out a shared owner, so a hook replaced by another thread stays alive until the report
// using it has ended.
std::shared_ptr<const PanicHook> current_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

// A write may take only part of the text, so the loop sends the rest. An error or a zero result
// drops what remains.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The line is built whole before it is written, for example "panic at a.cpp:10:5: message", so it
// normally goes out in one write.
void default_report(const PanicInfo& info) {
  std::string line = "panic at ";
  if (info.location) {
    line +=
        info.location->file + ":" + std::to_string(info.location->line) + ":" + std::to_string(info.location->column);
  } else {
    line += "unknown location";
  }
  line += ": ";
  line += info.message ? *info.message : std::string("Unknown panic payload");
  line += "\n";
  write_stderr(line);
}

std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() {
  // A second terminate (the hook itself failing) must not loop.
  if (!g_terminating.exchange(true)) {
    const std::exception_ptr error = std::current_exception();
    if (!error || !detail::is_reported(error)) {
      // Terminate can also be called with no exception in flight; the report then has neither
      // location nor message.
      PanicInfo info = error ? panic_info_from(error) : PanicInfo{};
      info.can_unwind = false;
      info.escaped_exception = static_cast<bool>(error);
      report_panic(info);
    }
    log::flush();
  }
  // Abort runs no destructors or exit handlers, hence the explicit log flush before it.
  std::abort();
}

std::once_flag g_terminate_once;

struct ThreadStart {
  std::function<void()> body;
  bool panicked = false;
};

// No exception may leave a thread's entry function, so a failure is passed back through the flag,
// which the creator reads after the join.
void* run_thread_start(void* raw) {
  auto* start = static_cast<ThreadStart*>(raw);
  try {
    run_reporting_panics(start->body);
  } catch (...) {
    start->panicked = true;
  }
  return nullptr;
}

}  // namespace

Panic::Panic(std::string message, std::source_location where)
    : std::runtime_error(message),
      location_{where.file_name(), static_cast<std::uint32_t>(where.line()),
                static_cast<std::uint32_t>(where.column())} {}

void set_panic_hook(PanicHook hook) {
  std::shared_ptr<const PanicHook> next;
  // An empty hook leaves the pointer null, which brings back the default report.
  if (hook) next = std::make_shared<const PanicHook>(std::move(hook));
  {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(next);
  }
  std::call_once(g_terminate_once, [] { std::set_terminate(on_terminate); });
}

void report_panic(const PanicInfo& info) {
  const auto hook = current_hook();
  try {
    if (hook) {
      (*hook)(info);
      return;
    }
  } catch (...) {
    // A failing hook still leaves the panic visible.
  }
  default_report(info);
}

// Rethrows the exception to learn its type. Panic is caught before std::exception, its base, or
// its location would be lost. A type outside std::exception leaves the message empty.
PanicInfo panic_info_from(const std::exception_ptr& error) {
  PanicInfo info;
  info.escaped_exception = true;
  if (!error) return info;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& panic) {
    info.location = panic.location();
    info.message = panic.what();
    info.escaped_exception = false;
  } catch (const std::exception& exception) {
    info.message = exception.what();
  } catch (...) {
  }
  return info;
}

[[noreturn]] void panic(std::string message, std::source_location where) {
  Panic error(std::move(message), where);
  PanicInfo info;
  info.location = error.location();
  info.message = error.what();
  report_panic(info);
  throw error;
}

std::thread spawn_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)]() mutable {
    try {
      run_reporting_panics(body);
    } catch (...) {
      // Reported above; the panic ends only this thread.
    }
  });
}

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (const int rc = pthread_attr_init(&attributes); rc != 0) return err(errno_text(rc));
  struct AttrGuard {
    pthread_attr_t* attributes;
    ~AttrGuard() { pthread_attr_destroy(attributes); }
  } guard{&attributes};

  if (const int rc = pthread_attr_setstacksize(&attributes, stack_bytes); rc != 0) return err(errno_text(rc));

  // Lives on this stack frame and is used by the new thread through a pointer, so the join below
  // must come before the return.
  ThreadStart start{std::move(body)};
  pthread_t thread;
  if (const int rc = pthread_create(&thread, &attributes, &run_thread_start, &start); rc != 0) {
    return err(errno_text(rc));
  }
  if (const int rc = pthread_join(thread, nullptr); rc != 0) return err(errno_text(rc));
  if (start.panicked) return err(ErrorKind::Panicked, "thread panicked");
  return ok();
}

namespace detail {

bool is_reported(const std::exception_ptr& error) {
  if (!error) return false;
  {
    std::lock_guard lock(g_reported_mutex);
    for (const auto& reported : g_reported) {
      if (reported == error) return true;
    }
  }
  try {
    std::rethrow_exception(error);
  } catch (const Panic&) {
    return true;
  } catch (...) {
  }
  return false;
}

void mark_reported(const std::exception_ptr& error) {
  if (!error) return;
  std::exception_ptr evicted;  // released after the lock: its destructor may run arbitrary code
  std::lock_guard lock(g_reported_mutex);
  evicted = std::exchange(g_reported[g_reported_next], error);
  g_reported_next = (g_reported_next + 1) % g_reported.size();
}

}  // namespace detail

}  // namespace framework
