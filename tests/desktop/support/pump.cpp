/*
 * Both waits are built on pump_once, which never blocks inside GLib, so the predicate and the
 * clock are looked at between turns on the calling thread.
 */
#include "support/pump.hpp"

#include <glib.h>

#include <thread>

namespace wexlor::desktop {

void pump_once() {
  if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The clock comes after the predicate, so even a zero timeout tests the condition once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump_once();
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

}  // namespace wexlor::desktop
