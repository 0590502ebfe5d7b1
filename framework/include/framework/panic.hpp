#pragma once
// Fatal errors ("panics").
//
// In this program a panic is either
//   * an explicit call to framework::panic(), which carries the caller's std::source_location, or
//   * any exception that escapes a unit of work the framework runs: a main-thread job (setup step,
//     handlers, the commands answered at once), a runtime task, or a thread started with
//     framework::spawn_thread(). An escaped exception carries no location ("unknown location").
//
// What a panic ends depends on where it happens:
//   * main thread: the hook runs, then the process ends with status 101;
//   * runtime task: the hook runs, only that task ends, and whoever awaits it sees a failure;
//   * a framework-spawned thread: the hook runs and only that thread ends.
//
// The hook is process-wide. Before one is installed, panics are reported by a default handler that
// writes one line to standard error ("panic at <file:line:column | unknown location>: <message>").
//
// The first set_panic_hook() call also routes std::terminate through the panic report: an exception
// that reaches terminate (a noexcept boundary, a std::thread not started by spawn_thread) is
// reported with can_unwind = false unless it was reported already, the logs are flushed, and the
// process aborts. Before that call the runtime's own terminate handler applies.
//
// Thread affinity: everything here may be called from any thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/result.hpp"

namespace framework {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// What the hook is told about one panic.
struct PanicInfo {
  std::optional<PanicLocation> location;
  // Absent when the payload carries no text (an exception not derived from std::exception).
  std::optional<std::string> message;
  bool can_unwind = true;          // false when the panic happens where it cannot be caught (terminate)
  bool escaped_exception = false;  // true when it came from an exception rather than panic()
};

// The exception that framework::panic() throws. Catching it is allowed (a caller may survive a
// panic); the hook has already run by then.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where);
  const PanicLocation& location() const { return location_; }

 private:
  PanicLocation location_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook; an empty function restores the default report.
void set_panic_hook(PanicHook hook);

// Records a panic through the current hook (or the default report) without ending anything.
void report_panic(const PanicInfo& info);

// Builds the PanicInfo for an exception caught at a unit-of-work boundary.
PanicInfo panic_info_from(const std::exception_ptr& error);

// Raises a panic: runs the hook, then throws Panic so the enclosing unit of work ends.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Runs fn as the body of a unit of work: an escaping exception is reported as a panic (unless it
// is a Panic, which was reported when raised) and then rethrown.
template <typename Fn>
decltype(auto) run_reporting_panics(Fn&& fn);

// Starts a thread whose panics are reported and end only that thread.
std::thread spawn_thread(std::function<void()> body);

// Runs body on a new thread with the given stack size (bytes) and waits for it. Fails with the
// system's error text when the thread cannot be created; a panic in body is reported and gives
// the error text "thread panicked" of kind ErrorKind::Panicked.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

namespace detail {
// Whether the exception was already reported: a Panic (reported when raised), or an exception a
// boundary marked on its way up. Lets nested boundaries report each panic once.
bool is_reported(const std::exception_ptr& error);
void mark_reported(const std::exception_ptr& error);
}  // namespace detail

template <typename Fn>
decltype(auto) run_reporting_panics(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    auto error = std::current_exception();
    if (!detail::is_reported(error)) {
      detail::mark_reported(error);
      report_panic(panic_info_from(error));
    }
    throw;
  }
}

}  // namespace framework
