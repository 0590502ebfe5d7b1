/*
 * Supplies the program's time from the steady clock, or from a settable tick counter while virtual
 * time is on. The flag and the counter are process-wide atomics.
 */
#include "framework/clock.hpp"

#include <atomic>

namespace framework {
namespace {

std::atomic<bool> g_virtual{false};
std::atomic<Clock::rep> g_virtual_ticks{0};

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (g_virtual.load(std::memory_order_acquire)) {
    return time_point(duration(g_virtual_ticks.load(std::memory_order_acquire)));
  }
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void Clock::use_virtual_time(time_point start) {
  // The counter is stored before the flag, so a reader that sees the flag set also sees this start
  // time.
  g_virtual_ticks.store(start.time_since_epoch().count(), std::memory_order_release);
  g_virtual.store(true, std::memory_order_release);
}

void Clock::use_real_time() { g_virtual.store(false, std::memory_order_release); }

bool Clock::is_virtual() { return g_virtual.load(std::memory_order_acquire); }

void Clock::advance(duration delta) { g_virtual_ticks.fetch_add(delta.count(), std::memory_order_acq_rel); }

void Clock::set(time_point at) { g_virtual_ticks.store(at.time_since_epoch().count(), std::memory_order_release); }

}  // namespace framework
