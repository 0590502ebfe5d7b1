/*
 * Simulates a keyboard that records key events instead of sending them, with failures, held keys
 * and the outcome of a paste fallback scripted beforehand. send() numbers its attempts from zero,
 * and that number selects the scripted presses and failures. An event that passes lands in events_
 * or, while a scripted shortcut grabs the keyboard, in taken_. Deadlines are compared with Clock,
 * so under virtual time a hold ends only when the clock is moved.
 */
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "framework/sim_input.hpp"

namespace framework::sim {

PasteChord SimKeyboard::paste_chord() const { return PasteChord{"ShiftLeft", "Shift", "Insert"}; }

Result<bool> SimKeyboard::any_key_held(const std::vector<std::string>&) {
  std::lock_guard lock(mutex_);
  ++held_queries_;
  // The hold expires here, on the query, since nothing clears held_ at the deadline itself.
  // Without a deadline it lasts until release_keys() or a later hold that has one.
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
  presses_.push_back({index, until, false});
}

void SimKeyboard::press_shortcut_at_send(std::size_t index, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  presses_.push_back({index, until, true});
}

void SimKeyboard::fail_grab_watch(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_watch_ = std::move(text);
}

Result<void> SimKeyboard::begin_grab_watch() {
  std::lock_guard lock(mutex_);
  if (fail_watch_) return err(*fail_watch_);
  watching_ = true;
  watch_taken_.clear();
  return ok();
}

Result<std::vector<std::string>> SimKeyboard::end_grab_watch() {
  std::lock_guard lock(mutex_);
  if (!watching_) return std::vector<std::string>{};
  watching_ = false;
  return std::exchange(watch_taken_, {});
}

std::vector<KeyEvent> SimKeyboard::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void SimKeyboard::release_keys() {
  std::lock_guard lock(mutex_);
  held_ = false;
  // Only the hold ends here; a grab begun by a scripted shortcut runs on to its own time.
  held_until_.reset();
}

std::size_t SimKeyboard::held_queries() const {
  std::lock_guard lock(mutex_);
  return held_queries_;
}

Result<void> SimKeyboard::send(const KeyEvent& event) {
  std::lock_guard lock(mutex_);
  // Counted before the checks, so a failed attempt uses up its number: if attempt 0 fails, the
  // retry is attempt 1 and a failure set for 0 does not hit it.
  const std::size_t index = attempts_++;
  for (const auto& press : presses_) {
    if (press.index != index) continue;
    // A scripted press takes effect even if this send then fails, because the failures are checked
    // afterwards.
    held_ = true;
    held_until_ = press.until;
    if (press.grabbed) grab_until_ = press.until;
  }
  if (fail_all_) return err(*fail_all_);
  auto it = failing_.find(index);
  if (it != failing_.end()) return err(it->second);
  // A grab already covers the send that started it. The caller still gets success and learns of
  // the loss from the watch, which keeps the codes of presses but not of releases.
  if (grab_until_ && Clock::now() < *grab_until_) {
    taken_.push_back(event);
    if (watching_ && event.action == KeyAction::Press) watch_taken_.push_back(event.code);
  } else {
    events_.push_back(event);
  }
  return ok();
}

Result<PasteTarget> SimKeyboard::paste_target() {
  std::lock_guard lock(mutex_);
  if (fail_target_) return err(*fail_target_);
  return target_;
}

void SimKeyboard::set_paste_target(PasteTarget target) {
  std::lock_guard lock(mutex_);
  target_ = target;
}

void SimKeyboard::fail_paste_target(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_target_ = std::move(text);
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
