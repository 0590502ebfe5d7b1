/*
 * Records notifications in order instead of displaying them. show() can be scripted to throw or to
 * return an error; the throw is checked first and wins when both are set, and in neither case is
 * the notification recorded.
 */
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "framework/sim_input.hpp"

namespace framework::sim {

Result<void> SimNotifications::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (throw_) throw std::runtime_error(*throw_);
  if (fail_) return err(*fail_);
  shown_.push_back({title, body});
  return ok();
}

std::vector<ShownNotification> SimNotifications::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void SimNotifications::fail(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(text);
}

void SimNotifications::throw_on_show(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  throw_ = std::move(text);
}

}  // namespace framework::sim
