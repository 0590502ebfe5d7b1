#pragma once
// Windows with web views.
//
// Thread affinity: WindowSystem and Window methods are main thread only; a task awaits
// framework::await_on_main (main_thread.hpp) for them, work that needs no answer is posted
// (App::dispatch). The one exception is Window::is_alive(), which any thread may ask without
// waiting for the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"

namespace framework {

// An uncompressed picture: width x height pixels of four bytes (red, green, blue, alpha).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct Monitor {
  std::string name;
  LogicalPosition position;  // top-left, logical pixels
  LogicalSize size;          // logical pixels
  double scale_factor = 1.0;
};

// Where a window's web view points: a page of the embedded asset table, or an outside address.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;  // asset path ("index.html") or absolute URL

  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// Decides whether the web view may navigate to an address (called on the main thread).
using NavigationFilter = std::function<bool(const std::string& url)>;

struct WindowDescription {
  std::string label;
  WebviewUrl url;
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  std::vector<std::string> initialization_scripts;  // run before the page's own scripts
  NavigationFilter navigation_filter;               // empty admits everything
};

// A window whose page failed to load (an unreachable host, a refused certificate) would show the
// engine's error for the rest of the run: it loads the page again when it is shown and when the
// network comes back. That load passes the navigation filter like any other.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> center() = 0;
  virtual Result<void> set_focus() = 0;
  // Brings a minimised (iconified) window back; a window that is not minimised stays as it is.
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_always_on_top(bool on_top) = 0;
  // Keeps the window's content out of screen capture and screen sharing. A backend whose display
  // server has no such control answers an error saying so.
  virtual Result<void> set_content_protected(bool is_protected) = 0;
  // Asks the window to close; the close request goes through the window-event handler, which may
  // veto it.
  virtual Result<void> close() = 0;
  // Destroys the window without asking.
  virtual Result<void> destroy() = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<LogicalPosition> outer_position() const = 0;
  virtual Result<LogicalSize> inner_size() const = 0;
  virtual Result<void> set_position(LogicalPosition position) = 0;
  virtual Result<void> set_size(LogicalSize size) = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;

  // The address the web view shows now.
  virtual std::string url() const = 0;
  // Runs a script in the page's main world.
  virtual Result<void> eval(const std::string& script) = 0;
  // Hands an event to the listeners of the page the window shows (its top frame).
  virtual Result<void> emit_to_page(const std::string& event, const JsonValue& payload) = 0;
  // Whether the window still exists (false after it was closed or destroyed). Any thread: the
  // answer turns false when the window's destruction is processed, and asking never waits for
  // the main thread.
  virtual bool is_alive() const = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;
  bool focused = false;
  // For CloseRequested: set by the handler to keep the window open.
  bool prevent_close = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// What the platform needs from the application to host web views.
struct WebviewHost {
  // Serves a page-scheme request; installed by the App.
  std::function<AssetResponse(const std::string& uri, const std::string& window_label)> serve_asset;
  // Receives every window event; installed by the App.
  WindowEventHandler on_window_event;
  // Receives every command call a page makes, with the caller as the backend established it;
  // installed by the App. Main thread.
  std::function<void(CommandCall)> on_call;
  // Run first in every page of every window, before the window's own initialization scripts and
  // the page's scripts (the global page interface when the configuration turns it on).
  std::vector<std::string> framework_scripts;
  // The icon every window carries (title bar, task switcher); empty leaves the toolkit's.
  Icon default_icon;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual void attach(WebviewHost host) = 0;
  virtual Result<std::shared_ptr<Window>> create(const WindowDescription& description) = 0;
  virtual std::shared_ptr<Window> find(const std::string& label) = 0;
  virtual std::vector<std::shared_ptr<Window>> all() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
};

}  // namespace framework
