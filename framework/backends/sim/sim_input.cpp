/*
 * Keeps shortcuts, clipboard, keyboard and notifications as in-memory state that a caller can both
 * drive and inspect. Each service has operations that change or read the state, setters that
 * prepare failures for those operations, and readers that return copies of what was recorded. An
 * operation looks at its prepared failures before it touches the state, so a failed call leaves
 * the stored content as it was, though some attempts are still logged or counted. Shortcut events
 * run the other way: a simulated press or release finds the registered entry and then calls the
 * handler. Methods lock their object's mutex, and the handler is called after it is released.
 */
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "framework/sim_input.hpp"

namespace framework::sim {

// ---- global shortcuts -----------------------------------------------------------------------

Result<Shortcut> SimGlobalShortcuts::parse(std::string_view text) const {
  {
    // Prepared parse errors match the exact text, so two spellings of one shortcut need an entry
    // each. The lock covers only this lookup, not the real parsing below.
    std::lock_guard lock(mutex_);
    auto it = fail_parse_.find(std::string(text));
    if (it != fail_parse_.end()) return err(it->second);
  }
  return parse_shortcut(text);
}

// A null error removes the prepared failure for this text, and a second error for the same text
// replaces the first.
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
  // Logged before any failure check, so calls() also lists attempts that threw or were refused.
  calls_.push_back("register " + shortcut.to_string());
  if (panic_register_) {
    // The outer optional says whether to throw at all, the inner one whether the exception carries
    // text. The setting is not cleared here, so each registration throws until
    // panic_on_registration resets it.
    if (*panic_register_) throw std::runtime_error(**panic_register_);
    throw 101;  // a payload without text, like a foreign exception
  }
  if (fail_all_) return err(*fail_all_);
  // Reached only when no general failure is set, so fail_all_ hides the failures prepared for
  // single shortcuts.
  for (const auto& [only, text] : fail_only_) {
    if (only == shortcut) return err(text);
  }
  // Refusing duplicates keeps at most one entry per shortcut, which lets unregister_shortcut and
  // deliver stop at the first match.
  for (const auto& entry : entries_) {
    if (entry.shortcut == shortcut) return err("shortcut " + shortcut.to_string() + " is already registered");
  }
  // The false is the held flag: a new entry starts released, so its first accepted event has to be
  // a press.
  entries_.push_back({shortcut, false});
  return ok();
}

Result<void> SimGlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + shortcut.to_string());
  // The exchange empties the setting before the throw, so only one call throws. The shortcut is
  // still registered afterwards and a retry can remove it.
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

// Moves a registered shortcut between held and released and passes the change to the handler.
// Returns true only if a handler was called.
bool SimGlobalShortcuts::deliver(const Shortcut& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
    if (it == entries_.end()) return false;
    const bool pressing = state == ShortcutState::Pressed;
    // Drops events that change nothing. With held true, a second Pressed gives pressing true, the
    // two are equal and false is returned; likewise a Released without a press before it.
    if (it->held == pressing) return false;
    it->held = pressing;
    // Copied so that it can be called after the lock is released; a handler may then register or
    // unregister shortcuts without blocking on this mutex.
    handler = handler_;
  }
  if (handler) handler(ShortcutEvent{shortcut, state});
  // Without a handler the result is false, yet the held flag has already changed, so a repeat of
  // the same event is dropped above.
  return static_cast<bool>(handler);
}

bool SimGlobalShortcuts::press(const Shortcut& shortcut) { return deliver(shortcut, ShortcutState::Pressed); }
bool SimGlobalShortcuts::release(const Shortcut& shortcut) { return deliver(shortcut, ShortcutState::Released); }

bool SimGlobalShortcuts::press(std::string_view text) {
  // Goes through the member parse, so an error prepared with fail_parse makes this return false as
  // well.
  auto parsed = parse(text);
  return parsed && press(*parsed);
}

bool SimGlobalShortcuts::release(std::string_view text) {
  auto parsed = parse(text);
  return parsed && release(*parsed);
}

void SimGlobalShortcuts::fail_registration(std::optional<std::string> text, std::optional<Shortcut> only) {
  std::lock_guard lock(mutex_);
  if (only) {
    // The old entry is removed first, so a shortcut has at most one prepared failure and a null
    // text simply clears it.
    std::erase_if(fail_only_, [&](const auto& pair) { return pair.first == *only; });
    if (text) fail_only_.emplace_back(*only, *text);
  } else {
    fail_all_ = std::move(text);
    // Clearing the general failure also drops the ones for single shortcuts. Setting a general
    // failure keeps them, and they apply again only if they are not cleared this way.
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

// ---- clipboard ------------------------------------------------------------------------------

Result<void> SimClipboard::open() {
  std::lock_guard lock(mutex_);
  if (fail_open_) return err(*fail_open_);
  return ok();
}

Result<void> SimClipboard::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // A failed write leaves the content and the write count unchanged, so set_count() counts
  // successful writes only.
  if (fail_set_) return err(*fail_set_);
  content_ = text;
  ++sets_;
  return ok();
}

Result<std::string> SimClipboard::text() {
  std::lock_guard lock(mutex_);
  if (fail_read_) return err(*fail_read_);
  // No content is an error, while an empty string that was stored is returned as a normal value.
  if (!content_) return err("the clipboard holds no text");
  return *content_;
}

Result<void> SimClipboard::set_primary_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Shares the prepared failure with set_text but does not raise the write count.
  if (fail_set_) return err(*fail_set_);
  primary_ = text;
  return ok();
}

std::optional<std::string> SimClipboard::primary() const {
  std::lock_guard lock(mutex_);
  return primary_;
}

std::optional<std::string> SimClipboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void SimClipboard::put(std::string text) {
  std::lock_guard lock(mutex_);
  // Bypasses the prepared write failure and the count, so content can be placed without looking
  // like a set_text call.
  content_ = std::move(text);
}

void SimClipboard::fail_open(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_open_ = std::move(text);
}

void SimClipboard::fail_set(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_set_ = std::move(text);
}

void SimClipboard::fail_read(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_read_ = std::move(text);
}

std::size_t SimClipboard::set_count() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

// ---- key synthesis --------------------------------------------------------------------------

PasteChord SimKeyboard::paste_chord() const { return PasteChord{"ShiftLeft", "Shift", "Insert"}; }

// The key list is ignored: one held flag answers for whatever keys are asked about.
Result<bool> SimKeyboard::any_key_held(const std::vector<std::string>&) {
  std::lock_guard lock(mutex_);
  ++held_queries_;
  // Expiry is noticed only when someone asks. Without an end time the keys stay held until
  // release_keys.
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
  // The index counts send calls from zero, failed ones included. The last field tells whether
  // events are also diverted while the keys are held.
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
  // Each watch starts empty, so codes left from an earlier watch that was never ended are not
  // reported.
  watch_taken_.clear();
  return ok();
}

Result<std::vector<std::string>> SimKeyboard::end_grab_watch() {
  std::lock_guard lock(mutex_);
  // Ending a watch that is not running is no error and gives an empty list.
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
  // Ends only the held state; a diversion started by press_shortcut_at_send runs on to its own end
  // time.
  held_ = false;
  held_until_.reset();
}

std::size_t SimKeyboard::held_queries() const {
  std::lock_guard lock(mutex_);
  return held_queries_;
}

Result<void> SimKeyboard::send(const KeyEvent& event) {
  std::lock_guard lock(mutex_);
  // Counted before any failure, so a failed send uses up its index. If the second send fails, a
  // retry has index 2, not 1.
  const std::size_t index = attempts_++;
  // Planned presses take effect before this event is handled, and even if it then fails. With a
  // grabbing press planned at index 2, the third send is itself diverted while the end time lies
  // ahead.
  for (const auto& press : presses_) {
    if (press.index != index) continue;
    held_ = true;
    held_until_ = press.until;
    if (press.grabbed) grab_until_ = press.until;
  }
  if (fail_all_) return err(*fail_all_);
  auto it = failing_.find(index);
  if (it != failing_.end()) return err(it->second);
  if (grab_until_ && Clock::now() < *grab_until_) {
    // A diverted event still reports success; it shows up in taken() instead of events(). The
    // watch notes key presses only, so a press and release pair adds one code.
    taken_.push_back(event);
    if (watching_ && event.action == KeyAction::Press) watch_taken_.push_back(event.code);
  } else {
    events_.push_back(event);
  }
  return ok();
}

PasteFallbackResult SimKeyboard::run_paste_fallback() {
  std::lock_guard lock(mutex_);
  // Counted before the possible throw, so fallback_runs() includes runs that threw.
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

// ---- notifications --------------------------------------------------------------------------

Result<void> SimNotifications::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  // The exception takes precedence over the prepared error, and neither path adds to the shown
  // list.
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
