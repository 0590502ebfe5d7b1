/*
 * Stands in for the system's autostart setting with a flag in memory. Each of the three service
 * calls is logged before its injected failure is checked, so failed attempts show up in calls() as
 * well. A failure stays in force until it is cleared with nullopt, and the mutex guards flag, log
 * and failures together.
 */
#include <utility>

#include "framework/sim_services.hpp"

namespace framework::sim {

Result<bool> SimAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("is_enabled");
  if (fail_is_enabled_) return err(*fail_is_enabled_);
  return enabled_;
}

Result<void> SimAutostart::enable() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("enable");
  // A failing call leaves the flag as it was.
  if (fail_enable_) return err(*fail_enable_);
  enabled_ = true;
  return ok();
}

Result<void> SimAutostart::disable() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("disable");
  if (fail_disable_) return err(*fail_disable_);
  enabled_ = false;
  return ok();
}

// Changes the flag as if from outside: no log entry and no injected failure.
void SimAutostart::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool SimAutostart::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void SimAutostart::fail_is_enabled(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_is_enabled_ = std::move(text);
}

void SimAutostart::fail_enable(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_enable_ = std::move(text);
}

void SimAutostart::fail_disable(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_disable_ = std::move(text);
}

std::vector<std::string> SimAutostart::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace framework::sim
