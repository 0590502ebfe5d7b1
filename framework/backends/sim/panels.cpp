/*
 * Turns a live window into a panel through the supplied mark function, unless a failure is
 * scripted for its label.
 */
#include <utility>

#include "framework/sim_services.hpp"

namespace framework::sim {

SimPanels::SimPanels(std::function<Result<void>(const std::string& label)> mark) : mark_(std::move(mark)) {}

Result<void> SimPanels::convert(Window& window) {
  {
    // Released before mark_ runs, so the callback is free to take locks of its own.
    std::lock_guard lock(mutex_);
    auto it = failures_.find(window.label());
    if (it != failures_.end()) return err(it->second);
  }
  if (!window.is_alive()) return err("window `" + window.label() + "` no longer exists");
  return mark_(window.label());
}

void SimPanels::fail_for(const std::string& label, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[label] = std::move(text);
}

}  // namespace framework::sim
