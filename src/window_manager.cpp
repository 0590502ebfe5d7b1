/*
 * Places, shows, hides and closes the pill window, and delivers events to the app's windows. The
 * manager keeps the main and pill handles in two slots, each with its own mutex. Showing and
 * hiding are coroutines that repeat a main-thread attempt a few times before giving up. Events
 * enter through the free emit_to_window functions, which check the payload and label, take the
 * manager from the app state and pass the event on; events that must not get lost fall back to an
 * app-wide broadcast.
 */
#include "window_manager.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "config/windows.hpp"
#include "framework/main_thread.hpp"
#include "framework/panels.hpp"
#include "framework/platform.hpp"
#include "state/app_state.hpp"
#include "state_machine.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::window_manager {

namespace {

constexpr std::string_view kTarget = "wexlor_app_lib::window_manager";

// Used when no monitor can be found: the first by the manager's own placement, the second by the
// free calculate_default_pill_position.
constexpr framework::LogicalPosition kManagerFallback{100.0, 400.0};
constexpr framework::LogicalPosition kStartupFallback{660.0, 830.0};

using utils::plain_number;

// "({x}, {y}) on {width}x{height} screen"
std::string placement_text(const framework::LogicalPosition& at, const framework::Monitor& screen) {
  return "(" + plain_number(at.x) + ", " + plain_number(at.y) + ") on " + plain_number(screen.size.width) + "x" +
         plain_number(screen.size.height) + " screen";
}

// For these events a failed or impossible delivery leads to an app-wide broadcast; for others it
// is only logged at debug level.
bool is_critical(std::string_view event) {
  namespace events = vocabulary::events;
  return event == events::kTranscriptionError || event == events::kTranscriptionComplete ||
         event == events::kRecordingStateChanged;
}

// Blocks the caller until the main thread has answered. It is also reached from jobs already
// running there, through show_live_pill and build_pill, so it relies on dispatch_and_wait
// accepting calls from that thread.
std::optional<framework::Monitor> primary_screen(framework::App& app) {
  return app.dispatch_and_wait([&app] { return app.platform().windows().primary_monitor(); });
}

}  // namespace

framework::LogicalPosition pill_position_on(const framework::Monitor& screen) {
  // Monitor sizes are already logical (pixels divided by the scale factor); the origin is left out
  // on purpose, so the pair is that of a screen at (0, 0).
  namespace windows = config::windows;
  // Centres the pill horizontally and keeps the margin below it. For instance, a pill 120 wide and
  // 40 high with a margin of 60 would land at x = (1920 - 120) * 0.5 = 900 and y = 1080 - 40 - 60
  // = 980 on a 1920x1080 screen.
  return {(screen.size.width - windows::kPillWidth) * 0.5,
          screen.size.height - windows::kPillHeight - windows::kPillBottomMargin};
}

// Needs no WindowManager, so it asks for the primary monitor alone and never looks at the main
// window's screen or a saved position.
framework::LogicalPosition calculate_default_pill_position(framework::App& app) {
  if (auto screen = primary_screen(app)) {
    const auto at = pill_position_on(*screen);
    log_info(kTargetApp, "Calculated default pill position: " + placement_text(at, *screen));
    return at;
  }
  log_warn(kTargetApp, "Could not get monitor info, using fallback position");
  return kStartupFallback;
}

// Keeps a plain pointer to the app, which must therefore outlive the manager. The pill slot starts
// empty and is filled by the first successful show or by set_pill_window.
WindowManager::WindowManager(framework::App& app, std::shared_ptr<framework::Window> main,
                             SavedPillPosition saved_position)
    : app_(&app),
      saved_position_(std::move(saved_position)),
      main_window_(std::make_shared<WindowSlot>()),
      pill_window_(std::make_shared<WindowSlot>()) {
  main_window_->window = std::move(main);
}

WindowManager WindowManager::create(framework::App& app, SavedPillPosition saved_position) {
  using framework::log::Level;
  utils::logger::log_with_context(Level::Info, "Window manager initialization",
                                  {{"operation", "WINDOW_MANAGER_INIT"}, {"stage", "startup"}});
  // The window is looked up on the main thread. A null result is accepted: placement then uses the
  // primary monitor until set_main_window supplies a handle.
  auto main = app.dispatch_and_wait([&app] { return app.get_window(config::windows::kMain); });
  utils::logger::log_with_context(
      Level::Debug, "Window manager setup",
      {{"main_window_available", main ? "true" : "false"}, {"pill_window_created", "false"}});
  WindowManager manager(app, std::move(main), std::move(saved_position));
  utils::logger::log_with_context(Level::Info, "Window manager ready",
                                  {{"operation", "WINDOW_MANAGER_INIT"}, {"result", "success"}});
  return manager;
}

void WindowManager::set_main_window(std::shared_ptr<framework::Window> window) const {
  std::shared_ptr<framework::Window> released;
  {
    std::lock_guard lock(main_window_->mutex);
    // The old handle moves into a variable declared outside the locked block, so if this was its
    // last reference the window object is destroyed after the mutex is released.
    released = std::exchange(main_window_->window, std::move(window));
  }
  log_debug(kTarget, "Stored main window reference");
}

void WindowManager::set_pill_window(std::shared_ptr<framework::Window> window) const {
  std::shared_ptr<framework::Window> released;
  {
    std::lock_guard lock(pill_window_->mutex);
    // As in set_main_window, the old handle is let go only once the lock is free. Passing null
    // empties the slot.
    released = std::exchange(pill_window_->window, std::move(window));
  }
  log_debug(kTarget, "Stored pill window reference");
}

// Returns the handle as stored, possibly null and without the liveness test that get_pill_window
// makes.
std::shared_ptr<framework::Window> WindowManager::get_main_window() const {
  std::lock_guard lock(main_window_->mutex);
  return main_window_->window;
}

// Copies the handle under the lock and tests it outside, so callers see a dead pill as null. Takes
// the pill slot's mutex, so it must not be called while that lock is held.
std::shared_ptr<framework::Window> WindowManager::get_pill_window() const {
  std::shared_ptr<framework::Window> window;
  {
    std::lock_guard lock(pill_window_->mutex);
    window = pill_window_->window;
  }
  if (!window) return nullptr;
  // Liveness is readable from any thread, so the level forwarder never waits for a busy main
  // thread here; the slot is cleared only if nobody stored another handle meanwhile.
  if (window->is_alive()) return window;
  log_debug(kTarget, "Pill window reference is stale, clearing");
  std::lock_guard lock(pill_window_->mutex);
  if (pill_window_->window == window) pill_window_->window.reset();
  return nullptr;
}

// Reads the slot directly, so unlike get_pill_window it leaves a dead handle in place. A failed
// visibility query counts as not visible.
bool WindowManager::is_pill_visible() const {
  std::shared_ptr<framework::Window> window;
  {
    std::lock_guard lock(pill_window_->mutex);
    window = pill_window_->window;
  }
  if (!window || !window->is_alive()) return false;
  auto visible = window->is_visible();
  return visible.ok() && *visible;
}

// Tries the main window's monitor, then the primary monitor, then the fixed fallback, so it always
// yields a position. It must not touch the pill slot, because show_pill_attempt runs it with that
// slot's lock held.
framework::LogicalPosition WindowManager::calculate_center_position() const {
  auto main = get_main_window();
  if (main) {
    auto screen = app_->dispatch_and_wait([&main]() -> std::optional<framework::Monitor> {
      auto current = main->current_monitor();
      // A failed query and a window that is on no monitor both become none and lead to the primary
      // monitor.
      return current.ok() ? *current : std::nullopt;
    });
    if (screen) {
      const auto at = pill_position_on(*screen);
      log_info(kTarget, "Calculated pill position: " + placement_text(at, *screen));
      return at;
    }
    log_warn(kTarget, "Could not get monitor from main window, trying primary monitor");
    if (auto primary = primary_screen(*app_)) {
      const auto at = pill_position_on(*primary);
      log_info(kTarget, "Using primary monitor: " + placement_text(at, *primary));
      return at;
    }
    log_error(kTarget, "Could not get any monitor, using safe defaults");
    return kManagerFallback;
  }
  log_warn(kTarget, "Main window not available, using app handle to get primary monitor");
  if (auto primary = primary_screen(*app_)) {
    const auto at = pill_position_on(*primary);
    log_info(kTarget, "Using primary monitor (no main window): " + placement_text(at, *primary));
    return at;
  }
  log_error(kTarget, "Could not get any monitor info, using safe defaults");
  return kManagerFallback;
}

framework::LogicalPosition WindowManager::get_saved_or_default_position() const {
  // An empty callback is treated like one that returns nothing. build_pill gets here with the pill
  // slot locked, so the callback must not call back into methods that take that lock.
  if (const auto at = saved_position_ ? saved_position_() : std::nullopt) {
    log_info(kTarget, "Using saved pill position: (" + plain_number(at->x) + ", " + plain_number(at->y) + ")");
    return *at;
  }
  log_info(kTarget, "No saved position, using default center-bottom");
  return calculate_center_position();
}

framework::Result<void> WindowManager::emit_to_window(std::string_view label, std::string_view event,
                                                      const framework::JsonValue& payload) const {
  // Decides below both how loudly a failure is logged and whether the event is broadcast.
  const bool critical = is_critical(event);
  const std::string label_text(label);
  const std::string event_text(event);
  if (critical) log_debug(kTarget, "emit_to_window: window='" + label_text + "', event='" + event_text + "'");

  // The label of the window the event goes through; empty when there is none.
  std::string via;
  // A label that matches none of the three leaves `via` empty and is handled like a window that is
  // not there.
  if (label == config::windows::kMain) {
    if (auto window = get_main_window()) via = window->label();
  } else if (label == config::windows::kPill) {
    if (auto window = get_pill_window()) via = window->label();
  } else if (label == config::windows::kDashboard) {
    // The dashboard has no slot in the manager, so the app is asked whether such a window is
    // alive.
    if (app_->has_live_window(config::windows::kDashboard)) via = config::windows::kDashboard;
  }

  if (!via.empty()) {
    auto sent = app_->emit_via(via, event_text, payload);
    if (sent) return sent;
    if (!critical) {
      log_debug(kTarget,
                "Failed to emit '" + event_text + "' event to " + label_text + " window: " + sent.error_text());
      return sent;
    }
    log_error(kTarget, "[FLOW] Failed to emit critical event '" + event_text + "' to " + label_text +
                           " window: " + sent.error_text());
    // The broadcast is a second chance for the listeners, not for the result: the caller still
    // receives the error of the direct delivery, even when the broadcast succeeds.
    if (auto wide = app_->emit(event_text, payload); !wide) {
      log_error(kTarget, "Also failed app-wide emission: " + wide.error_text());
    }
    return sent;
  }

  log_debug(kTarget, "Cannot emit '" + event_text + "' event - " + label_text + " window not found");
  // With no target window a critical event is still broadcast for whoever listens. The call
  // returns success either way, so success does not prove that the target received the event.
  if (critical) {
    if (auto wide = app_->emit(event_text, payload); !wide) {
      log_error(kTarget, "App-wide emission also failed: " + wide.error_text());
    }
  }
  return {};
}

// ---- showing, hiding and closing the pill ----

namespace {

// Counts all tries including the first, so there are at most two pauses: 2 x 100 ms when showing
// and 2 x 50 ms when hiding, besides the time the attempts take.
constexpr int kPillAttempts = 3;
constexpr auto kShowPause = std::chrono::milliseconds(100);
constexpr auto kHidePause = std::chrono::milliseconds(50);

// Main thread, pill slot locked: shows a live pill and moves it to the centre position (a pill
// that was dragged away comes back to where the placement rule puts it).
framework::Result<void> show_live_pill(const WindowManager& manager, framework::Window& pill,
                                       std::string_view found_line) {
  if (auto shown = pill.show(); !shown) return shown;
  // Computed at every show, so the pill follows the main window to another monitor. The result of
  // the move is dropped: a pill that is visible but could not be moved still counts as shown.
  const auto at = manager.calculate_center_position();
  (void)pill.set_position(at);
  log_debug(kTarget, found_line);
  return {};
}

// Main thread, pill slot locked.
framework::Result<void> build_pill(const WindowManager& manager, WindowSlot& slot) {
  auto& app = manager.app();
  log_info(kTarget, "Creating new pill window");
  // Only a newly created pill uses the saved position; show_live_pill goes straight to the centre
  // position.
  const auto at = manager.get_saved_or_default_position();
  auto built = app.create_window(config::windows::pill_window(at));
  if (!built) return built.error();
  auto pill = *built;
  // A pill that fails from here on stays registered and is found by its label next attempt.
  if (auto converted = app.platform().panels().convert(*pill); !converted) {
    return framework::err("Failed to convert to NSPanel: " + converted.error_text());
  }
  log_info(kTarget, std::string("Converted pill window to ") + app.platform().panels().kind());
  // Kept out of screen capture where the display server can; where it cannot, the backend says so
  // once and the pill works all the same.
  (void)pill->set_content_protected(true);
  if (auto shown = pill->show(); !shown) return shown;
  // Asked again once mapped: a window manager may drop the stacking hint of a window mapped as a
  // panel.
  if (auto on_top = pill->set_always_on_top(true); !on_top) return on_top;

  // A fresh page has missed every earlier broadcast; the event reaches every window's listeners.
  state_machine::RecordingState current = state_machine::RecordingState::Idle;
  // Without an app state the page is told Idle. The event below goes through the app itself
  // because the manager's emit_to_window would lock the pill slot again, and this job already
  // holds it.
  if (auto state = app.try_state<state::AppState>()) current = state->recording_state->current();
  (void)app.emit_via(pill->label(), vocabulary::events::kRecordingStateChanged,
                     state_machine::recording_state_payload(current, {}));

  // Stored last, so a failing return above leaves the slot empty and the next attempt has to look
  // the window up through the app.
  slot.window = pill;
  log_info(kTarget, "Pill window created and shown at (" + plain_number(at.x) + ", " + plain_number(at.y) + ")");
  return {};
}

// One attempt, as a single main-thread job holding the pill slot's lock from start to end.
framework::Task<framework::Result<void>> show_pill_attempt(const WindowManager& manager) {
  auto attempt = [&manager]() -> framework::Result<void> {
    auto& slot = *manager.pill_slot();
    // Keeps set_pill_window and close_pill_window on other threads from changing the handle
    // between the lookup and the creation. Nothing called from this job may take the same mutex.
    std::lock_guard lock(slot.mutex);
    if (slot.window) {
      if (slot.window->is_alive()) {
        return show_live_pill(manager, *slot.window, "Showing existing pill window from cache");
      }
      log_debug(kTarget, "Cached pill window reference is stale, clearing");
      slot.window.reset();
    }
    // Looks for a pill the slot does not know, such as one left by an attempt that failed halfway,
    // before a second window with the same label would be created.
    if (auto known = manager.app().get_window(config::windows::kPill); known && known->is_alive()) {
      // Stored before the show, so if that fails the next attempt finds the pill in the slot.
      slot.window = known;
      return show_live_pill(manager, *known, "Found existing pill window via app handle, showing it");
    }
    return build_pill(manager, slot);
  };
  co_return co_await framework::await_on_main(manager.app().platform().loop(), std::move(attempt));
}

// Empties the slot unless someone stored a different handle meanwhile.
void clear_pill_slot(WindowSlot& slot, const std::shared_ptr<framework::Window>& expected) {
  std::lock_guard lock(slot.mutex);
  if (slot.window == expected) slot.window.reset();
}

// One attempt; the slot's lock is held only to copy or clear the handle.
framework::Task<framework::Result<void>> hide_pill_attempt(const WindowManager& manager) {
  auto& slot = *manager.pill_slot();
  std::shared_ptr<framework::Window> pill;
  {
    std::lock_guard lock(slot.mutex);
    pill = slot.window;
  }
  // Nothing to hide is success, so no retry follows.
  if (!pill) co_return framework::ok();
  auto& loop = manager.app().platform().loop();
  // Captures the local handle by reference, which holds because the coroutine frame keeps it
  // across the awaits. It is passed without a move since it is needed again after a failed hide.
  auto alive = [&pill] { return pill->is_alive(); };
  if (!co_await framework::await_on_main(loop, alive)) {
    clear_pill_slot(slot, pill);
    log_debug(kTarget, "Pill window reference is stale during hide, cleared");
    co_return framework::ok();
  }
  auto hide = [&pill] { return pill->hide(); };
  auto hidden = co_await framework::await_on_main(loop, std::move(hide));
  if (hidden) {
    log_info(kTarget, "Pill window hidden");
    co_return framework::ok();
  }
  // A failed hide is checked against the window's state: if the window has died meanwhile, the
  // goal is reached anyway. Only a failure on a live window is returned and so retried.
  if (!co_await framework::await_on_main(loop, alive)) {
    clear_pill_slot(slot, pill);
    log_debug(kTarget, "Pill window was closed during hide attempt");
    co_return framework::ok();
  }
  co_return hidden;
}

// All arguments are trivially destructible values: see the coroutine note in runtime.hpp.
framework::Task<framework::Result<void>> with_retries(
    const WindowManager& manager, framework::Task<framework::Result<void>> (*attempt)(const WindowManager&),
    const char* verb, framework::Clock::duration pause) {
  // Leaves only through the returns inside. If every attempt fails, n = 1 and n = 2 each log a
  // warning and pause, and n = 3 returns the last error with "after 3 attempts".
  for (int n = 1;; ++n) {
    auto done = co_await attempt(manager);
    if (done) co_return done;
    // Tested before the pause, so the final failure is returned without another wait.
    if (n == kPillAttempts) {
      co_return framework::err(std::string("Failed to ") + verb + " pill window after " + std::to_string(n) +
                               " attempts: " + done.error_text());
    }
    log_warn(kTarget, std::string("Failed to ") + verb + " pill window (attempt " + std::to_string(n) +
                          "): " + done.error_text() + ". Retrying...");
    // Suspends the coroutine with no slot lock held, since each attempt has released its own by
    // the time it returns.
    co_await manager.app().runtime().sleep(pause);
  }
}

}  // namespace

// The task refers to the manager without owning it, so the manager must stay alive until the task
// has finished.
framework::Task<framework::Result<void>> WindowManager::show_pill_window() const {
  co_return co_await with_retries(*this, show_pill_attempt, "show", kShowPause);
}

// The same lifetime rule as for show_pill_window applies. Success also covers a pill that was
// never there or was closed along the way.
framework::Task<framework::Result<void>> WindowManager::hide_pill_window() const {
  co_return co_await with_retries(*this, hide_pill_attempt, "hide", kHidePause);
}

framework::Result<void> WindowManager::close_pill_window() const {
  std::shared_ptr<framework::Window> pill;
  {
    std::lock_guard lock(pill_window_->mutex);
    // The slot is emptied first, so other callers stop seeing the pill before it is hidden and
    // closed, and the window calls run without the lock. The slot stays empty even when the close
    // fails.
    pill = std::exchange(pill_window_->window, nullptr);
  }
  if (!pill) return {};
  (void)pill->hide();
  // Only the close decides the result; the outcome of the hide before it is ignored.
  if (auto closed = pill->close(); !closed) return closed;
  log_info(kTarget, "Pill window closed");
  return {};
}

// ---- the free entry ----

namespace {

framework::Result<void> deliver(framework::App& app, std::string_view label, std::string_view event,
                                const framework::Result<framework::JsonValue>& payload) {
  auto state = app.try_state<state::AppState>();
  // A missing app state and a state without a manager end in the same error.
  auto manager = state ? state->get_window_manager() : nullptr;
  if (!manager) return framework::err("WindowManager not initialized");
  // Checked after the manager, so with both a missing manager and a bad payload the caller hears
  // about the manager.
  if (!payload) return framework::err("Failed to serialize payload: " + payload.error_text());
  // Unknown labels are refused here because the manager's emit_to_window would take them for an
  // absent window and report success.
  if (label != config::windows::kDashboard && label != config::windows::kMain && label != config::windows::kPill) {
    return framework::err("Unknown window: " + std::string(label));
  }
  return manager->emit_to_window(label, event, *payload);
}

// A value whose text form cannot be written (a string that is not UTF-8) fails here rather than
// somewhere inside the delivery.
framework::Result<framework::JsonValue> checked(framework::JsonValue value) {
  // The text is thrown away; the dump runs only because the strict handler throws on invalid
  // UTF-8, which turns a bad string into an error result.
  try {
    (void)value.dump(-1, ' ', false, framework::JsonValue::error_handler_t::strict);
  } catch (const framework::JsonValue::exception& e) {
    return framework::err(e.what());
  }
  return value;
}

}  // namespace

framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event,
                                       double level) {
  // JSON has no NaN or infinity, so such a level is sent as null, while 0.5 is sent as the number
  // 0.5. Neither can fail the text check, so `checked` is not needed.
  return deliver(app, label, event, std::isfinite(level) ? framework::JsonValue(level) : framework::JsonValue());
}

framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event,
                                       const framework::JsonValue& payload) {
  // A caller's value may hold strings at any depth, so the whole of it is checked before delivery.
  return deliver(app, label, event, checked(payload));
}

framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event) {
  // An event without data carries a null payload.
  return deliver(app, label, event, framework::JsonValue());
}

framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event,
                                       const std::string& text) {
  // The text is sent as a JSON string and is not parsed, so "5" arrives as text and not as a
  // number.
  return deliver(app, label, event, checked(framework::JsonValue(text)));
}

audio::level_meter::LevelSink audio_level_sink(std::shared_ptr<framework::App> app) {
  // The sink shares ownership of the app, which therefore lives at least as long as the sink.
  // Delivery errors are dropped, so a level sent before the manager exists is simply lost.
  return [app = std::move(app)](double level) {
    (void)emit_to_window(*app, config::windows::kPill, vocabulary::events::kAudioLevel, level);
  };
}

}  // namespace wexlor::window_manager
