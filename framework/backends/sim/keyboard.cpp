#include <algorithm>
#include <stdexcept>
#include <utility>

#include "framework/sim_input.hpp"

namespace framework::sim {

PasteChord SimKeyboard::paste_chord() const { return PasteChord{"ShiftLeft", "Shift", "Insert"}; }

Result<bool> SimKeyboard::any_key_held(const std::vector<std::string>&) {
  std::lock_guard lock(mutex_);
  ++held_queries_;
  if (held_ && held_until_ && Clock::now() >= *held_until_) held_ = false;
  return held_;
}

void SimKeyboard::hold_keys(std::optional<Clock::time_point> until) {
  std::lock_guard lock(mutex_);
  held_ = true;
  held_until_ = until;
}

void SimKeyboard::hold_keys_at_send(std::size_t index, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  hold_at_send_.emplace(index, until);
}

void SimKeyboard::release_keys() {
  std::lock_guard lock(mutex_);
  held_ = false;
  held_until_.reset();
}

std::size_t SimKeyboard::held_queries() const {
  std::lock_guard lock(mutex_);
  return held_queries_;
}

Result<void> SimKeyboard::send(const KeyEvent& event) {
  std::lock_guard lock(mutex_);
  const std::size_t index = attempts_++;
  if (hold_at_send_ && hold_at_send_->first == index) {
    held_ = true;
    held_until_ = hold_at_send_->second;
  }
  if (fail_all_) return err(*fail_all_);
  auto it = failing_.find(index);
  if (it != failing_.end()) return err(it->second);
  events_.push_back(event);
  return ok();
}

PasteFallbackResult SimKeyboard::run_paste_fallback() {
  std::lock_guard lock(mutex_);
  ++fallback_runs_;
  if (fallback_throws_) throw std::runtime_error(*fallback_throws_);
  return fallback_;
}

std::vector<KeyEvent> SimKeyboard::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void SimKeyboard::fail_event(std::size_t index, std::string text) {
  std::lock_guard lock(mutex_);
  failing_[index] = std::move(text);
}

void SimKeyboard::fail_events(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_all_ = std::move(text);
}

std::size_t SimKeyboard::send_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void SimKeyboard::set_fallback_result(PasteFallbackResult result) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(result);
}

void SimKeyboard::fallback_throws(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fallback_throws_ = std::move(text);
}

std::size_t SimKeyboard::fallback_runs() const {
  std::lock_guard lock(mutex_);
  return fallback_runs_;
}

}  // namespace framework::sim
