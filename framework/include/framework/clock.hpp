#pragma once
// The framework clock: a steady clock that the sim backend can switch to virtual time, so timers,
// debounces and elapsed-time measurements run deterministically in tests.
//
// Thread affinity: any thread.

#include <chrono>

namespace framework {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;

  // Virtual time (sim). While enabled, now() answers the virtual instant and only advance()
  // moves it.
  static void use_virtual_time(time_point start = time_point(std::chrono::hours(1)));
  static void use_real_time();
  static bool is_virtual();
  static void advance(duration delta);
  static void set(time_point at);
};

// Wait traits for asio timers on the framework clock: under virtual time the reactor never
// sleeps for a timer, since only advance() can make one due.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d) {
    if (Clock::is_virtual()) return Clock::duration::zero();
    return d;
  }
  static Clock::duration to_wait_duration(const Clock::time_point& t) { return to_wait_duration(t - Clock::now()); }
};

// Whole milliseconds between two instants, rounded down.
inline long long elapsed_ms(Clock::time_point since, Clock::time_point until = Clock::now()) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(until - since).count();
}

}  // namespace framework
