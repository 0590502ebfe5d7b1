/*
 * Keeps a registry of shortcuts in memory and lets a test play the user pressing them. Registering
 * adds an entry, and press and release go through deliver, which tracks whether the key is held
 * and calls the handler. Failures can be injected as error results or as exceptions, and attempts
 * are logged before either takes effect. The mutex guards all of it but is released before the
 * handler runs.
 */
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "framework/sim_input.hpp"

namespace framework::sim {

Result<Shortcut> SimGlobalShortcuts::parse(std::string_view text) const {
  {
    std::lock_guard lock(mutex_);
    // Matched by the exact text, so another spelling of the same shortcut still parses.
    auto it = fail_parse_.find(std::string(text));
    if (it != fail_parse_.end()) return err(it->second);
  }
  return parse_shortcut(text);
}

void SimGlobalShortcuts::fail_parse(std::string text, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    fail_parse_[std::move(text)] = std::move(*error);
  } else {
    fail_parse_.erase(text);
  }
}

Result<void> SimGlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  calls_.push_back("register " + shortcut.to_string());
  // Two layers: the outer optional says whether to throw, the inner one whether the exception
  // carries a message. It stays set, so each registration throws until it is reset.
  if (panic_register_) {
    if (*panic_register_) throw std::runtime_error(**panic_register_);
    throw 101;  // a payload without text, like a foreign exception
  }
  // The general failure comes before those for single shortcuts, and both come before the
  // duplicate check.
  if (fail_all_) return err(*fail_all_);
  for (const auto& [only, text] : fail_only_) {
    if (only == shortcut) return err(text);
  }
  for (const auto& entry : entries_) {
    if (entry.shortcut == shortcut) return err("shortcut " + shortcut.to_string() + " is already registered");
  }
  entries_.push_back({shortcut, false});
  return ok();
}

Result<void> SimGlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + shortcut.to_string());
  // Cleared before the throw, so only one call throws and the next proceeds normally.
  if (panic_unregister_) throw std::runtime_error(*std::exchange(panic_unregister_, std::nullopt));
  if (fail_unregister_) return err(*fail_unregister_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
  if (it == entries_.end()) return err("shortcut " + shortcut.to_string() + " is not registered");
  entries_.erase(it);
  return ok();
}

bool SimGlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
}

void SimGlobalShortcuts::set_handler(ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Passes on changes of state only: a first press flips held to true and is delivered, a second
// press before the release answers false, and so does a release without a press.
bool SimGlobalShortcuts::deliver(const Shortcut& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
    if (it == entries_.end()) return false;
    const bool pressing = state == ShortcutState::Pressed;
    if (it->held == pressing) return false;
    it->held = pressing;
    // Copied so the call happens unlocked; the handler can then register or unregister shortcuts
    // without deadlock.
    handler = handler_;
  }
  if (handler) handler(ShortcutEvent{shortcut, state});
  // Without a handler the answer is false, yet held has already changed.
  return static_cast<bool>(handler);
}

bool SimGlobalShortcuts::press(const Shortcut& shortcut) { return deliver(shortcut, ShortcutState::Pressed); }
bool SimGlobalShortcuts::release(const Shortcut& shortcut) { return deliver(shortcut, ShortcutState::Released); }

bool SimGlobalShortcuts::press(std::string_view text) {
  auto parsed = parse(text);
  // Goes through parse, so an injected parse failure makes this answer false as well.
  return parsed && press(*parsed);
}

bool SimGlobalShortcuts::release(std::string_view text) {
  auto parsed = parse(text);
  return parsed && release(*parsed);
}

// With only, sets or clears the failure of that one shortcut. Without it, sets the general
// failure, and clearing that one also drops the failures of single shortcuts.
void SimGlobalShortcuts::fail_registration(std::optional<std::string> text, std::optional<Shortcut> only) {
  std::lock_guard lock(mutex_);
  if (only) {
    // The old entry is removed first, so a shortcut has at most one failure text.
    std::erase_if(fail_only_, [&](const auto& pair) { return pair.first == *only; });
    if (text) fail_only_.emplace_back(*only, *text);
  } else {
    fail_all_ = std::move(text);
    if (!fail_all_) fail_only_.clear();
  }
}

void SimGlobalShortcuts::panic_on_registration(std::optional<std::optional<std::string>> message) {
  std::lock_guard lock(mutex_);
  panic_register_ = std::move(message);
}

void SimGlobalShortcuts::fail_unregistration(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_unregister_ = std::move(text);
}

void SimGlobalShortcuts::panic_on_next_unregistration(std::string text) {
  std::lock_guard lock(mutex_);
  panic_unregister_ = std::move(text);
}

// Lists shortcuts in the order they were registered, as entries are appended.
std::vector<Shortcut> SimGlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<Shortcut> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.shortcut);
  return out;
}

std::vector<std::string> SimGlobalShortcuts::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace framework::sim
