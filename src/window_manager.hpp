#pragma once
// The handles of the `main` and `pill` windows, the pill's placement, and event delivery "to" a
// named window.
//
// Every event reaches the listeners of every window, whichever way it is sent; naming a window
// only decides whether it is sent at all. An event for a window that does not exist is dropped,
// except the critical ones (recording-state-changed, transcription-error, transcription-complete),
// which are then sent application-wide.
//
// Thread affinity: any thread. Window and screen queries are carried out on the main thread (the
// calling thread waits for them), so none of this may be called from work the main thread is
// itself waiting for. A slot's mutex is held only to copy, store or clear its handle, never while
// waiting for the main thread or while sending an event. Lock order: the pill slot before the
// main slot, never the other way round.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/level_meter.hpp"
#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "framework/window.hpp"

namespace wexlor::window_manager {

// A shared slot holding one window handle. `window` is read and written only with `mutex` held.
struct WindowSlot {
  std::mutex mutex;
  std::shared_ptr<framework::Window> window;
};

// The pill's top-left corner on a screen placed at (0, 0): centred horizontally, 20 points above
// the lower edge of the screen's logical size. The pill's description is config::windows::pill_window.
framework::LogicalPosition pill_position_on(const framework::Monitor& screen);

// The start-up pill position on the primary screen; (660, 830) without one.
framework::LogicalPosition calculate_default_pill_position(framework::App& app);

// A small value: copies share the two slots, so a handle stored through one copy is seen by all.
// The application owns the state that keeps the manager and outlives every copy.
// Where the user last left the pill, if anywhere. The settings record owns that value; the
// manager is given a way to read it so it never reaches up into the settings commands.
using SavedPillPosition = std::function<std::optional<framework::LogicalPosition>()>;

class WindowManager {
 public:
  // Logs its initialisation records; the main slot holds `main` if that window exists now.
  static WindowManager create(framework::App& app, SavedPillPosition saved_position);

  void set_main_window(std::shared_ptr<framework::Window> window) const;
  void set_pill_window(std::shared_ptr<framework::Window> window) const;
  // No liveness check: `main` is only ever hidden, never closed.
  std::shared_ptr<framework::Window> get_main_window() const;
  // A stale handle (its window was closed) is cleared from the slot and answers none. Never waits
  // for the main thread (the level forwarder calls it through emit_to_window at 100 Hz).
  std::shared_ptr<framework::Window> get_pill_window() const;
  // Main thread. Whether the slot holds a live pill that is visible; a stale handle is not cleared
  // here.
  bool is_pill_visible() const;

  // The placement on the screen of `main`, else on the primary screen, else (100, 400).
  framework::LogicalPosition calculate_center_position() const;
  // The stored `pill_position` (read through the settings record), else calculate_center_position().
  framework::LogicalPosition get_saved_or_default_position() const;

  // Sends the event through the window with this label (`main`, `pill` or `dashboard`). A missing
  // window drops the event and answers success, except for the critical events, which go
  // application-wide. A failed send answers the framework's error text.
  framework::Result<void> emit_to_window(std::string_view label, std::string_view event,
                                         const framework::JsonValue& payload) const;

  // Runtime task. Shows the pill, in up to 3 attempts 100 ms apart: a live pill (cached, or known
  // to the framework by its label) is shown and moved to calculate_center_position(); otherwise a
  // new pill is built at get_saved_or_default_position(), made a floating panel, shown, kept on
  // top and sent the current recording state. Each attempt runs as one main-thread job holding
  // the pill slot's lock throughout (taking the main slot's briefly), so a concurrent hide or
  // close waits for it; the pause between attempts is taken without the lock.
  // Error: "Failed to show pill window after 3 attempts: {last error}".
  framework::Task<framework::Result<void>> show_pill_window() const;
  // Runtime task. Hides the pill in up to 3 attempts 50 ms apart. No pill, a stale handle or a
  // window that went away during the attempt counts as hidden (a dead handle is cleared); only a
  // failed hide of a window that still exists is retried.
  // Error: "Failed to hide pill window after 3 attempts: {last error}".
  framework::Task<framework::Result<void>> hide_pill_window() const;
  // Main thread. Takes the pill out of the slot, hides it and asks it to close. Without a pill
  // nothing happens. Error: the close request's own text (the slot stays empty).
  framework::Result<void> close_pill_window() const;

  framework::App& app() const { return *app_; }
  // For operations that hold the pill slot's lock for a whole attempt (showing the pill).
  const std::shared_ptr<WindowSlot>& pill_slot() const { return pill_window_; }
  const std::shared_ptr<WindowSlot>& main_slot() const { return main_window_; }

 private:
  WindowManager(framework::App& app, std::shared_ptr<framework::Window> main, SavedPillPosition saved_position);

  framework::App* app_;
  SavedPillPosition saved_position_;
  std::shared_ptr<WindowSlot> main_window_;
  std::shared_ptr<WindowSlot> pill_window_;
};

// The entry the rest of the system uses: reaches the manager through the application state and
// sends to `dashboard`, `main` or `pill` (case-sensitive). Errors: "WindowManager not initialized"
// (no manager stored yet), "Failed to serialize payload: {error}", "Unknown window: {label}", or
// the send's own error text. Logs nothing itself.
//
// A level: a value that is not finite reaches the pages as null.
framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event,
                                       double level);
framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event,
                                       const framework::JsonValue& payload);
// No payload: the pages receive null.
framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event);
framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event,
                                       const std::string& text);
inline framework::Result<void> emit_to_window(framework::App& app, std::string_view label, std::string_view event,
                                              const char* text) {
  return emit_to_window(app, label, event, std::string(text));
}

// The level forwarder's sink (audio/level_meter.hpp): each level goes to `pill` as `audio-level`;
// a missing pill or a refused send only costs that update. Holds the application until the
// forwarder drops the sink.
audio::level_meter::LevelSink audio_level_sink(std::shared_ptr<framework::App> app);

}  // namespace wexlor::window_manager
