#pragma once
// Waiting with a deadline on a real desktop: the desktop tests turn the GLib main loop of their
// own thread until a condition holds, so window-system work and web-view replies keep flowing.
//
// Thread affinity: the thread that runs the toolkit's main context (the test's main thread).

#include <chrono>
#include <functional>

namespace wexlor::desktop {

// Turns the main loop until pred() holds; false once the timeout has passed without it.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Turns the main loop for this long.
void pump_for(std::chrono::milliseconds span);

// One turn: handles what is pending, or sleeps 2 ms when nothing is.
void pump_once();

}  // namespace wexlor::desktop
