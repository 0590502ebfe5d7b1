#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gdk/gdkkeysyms.h>
#include <libsoup/soup.h>

#include "backend.hpp"
#include "framework/logging.hpp"
#include "framework/main_thread.hpp"
#include "web_window.hpp"

namespace framework::linux_backend {

namespace {

constexpr const char* kWindowLog = "framework::linux::window";
// How long after the last finished page load the heap is trimmed.
constexpr guint kTrimDelayMs = 2000;
constexpr std::string_view kContentProtectionUnsupported =
    "content protection is not supported on X11: the window stays visible to screen capture";

// Engine features that would let a hidden window's page fall asleep: hidden pages get their
// timers throttled to about one per second and their web process suspended, but our hidden
// windows (the pill, the toast, the remote app) must react to events at once.
constexpr std::string_view kFeaturesTurnedOff[] = {
    "HiddenPageDOMTimerThrottling",
    "PageVisibilityBasedProcessSuppression",
};

int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

void turn_off_features(WebKitSettings* settings) {
  const OwnedPtr<WebKitFeatureList, webkit_feature_list_unref> all(webkit_settings_get_all_features());
  WebKitFeatureList* features = all.get();
  for (std::string_view wanted : kFeaturesTurnedOff) {
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (wanted == webkit_feature_get_identifier(feature)) {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
        found = true;
        break;
      }
    }
    if (!found) {
      log::write(log::Level::Warn, kWindowLog,
                 "web engine feature " + std::string(wanted) + " not found; hidden pages may be throttled");
    }
  }
}

}  // namespace

std::string page_address(const WebviewUrl& url) {
  if (url.kind == WebviewUrl::Kind::External) return url.value;
  std::string_view path = url.value;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(path);
}

Monitor describe_monitor(GdkDisplay* display, GdkMonitor* monitor) {
  Monitor result;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  result.position = {static_cast<double>(geometry.x), static_cast<double>(geometry.y)};
  result.size = {static_cast<double>(geometry.width), static_cast<double>(geometry.height)};
  result.scale_factor = gdk_monitor_get_scale_factor(monitor);
  if (const char* model = gdk_monitor_get_model(monitor); model != nullptr && *model != '\0') {
    result.name = model;
  } else {
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) result.name = "monitor-" + std::to_string(i);
    }
  }
  return result;
}

// ---- GtkWebWindow ---------------------------------------------------------------------------

GtkWebWindow::GtkWebWindow(GtkWindowSystem& system, WindowDescription description)
    : system_(system), description_(std::move(description)), main_thread_(std::this_thread::get_id()) {}

GtkWebWindow::~GtkWebWindow() {
  // A destroyed window let go of its signals in on_destroy; a live one is only let go of when the
  // whole window system goes away, and it reports no events then.
  disconnect_signals();
  if (std::this_thread::get_id() == main_thread_) {
    if (alive_ && window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
    return;
  }
  // The last holder of a window may be a worker: a command that looked the window up while the
  // main thread destroyed it. The toolkit objects still go on the main thread, since the web
  // engine ends the process when a web view is finalized on any other one. An idle source of the
  // default context runs on the thread that turns the loop (g_main_context_invoke could run it
  // here, whenever the loop is between iterations).
  struct Leftovers {
    GObjectPtr<GtkWindow> window;
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<WebKitUserContentManager> content_manager;
    bool alive;
  };
  auto* leftovers = new Leftovers{std::move(window_), std::move(view_), std::move(content_manager_), alive_.load()};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* left = static_cast<Leftovers*>(data);
        if (left->alive && left->window) gtk_widget_destroy(GTK_WIDGET(left->window.get()));
        return G_SOURCE_REMOVE;
      },
      leftovers, [](gpointer data) { delete static_cast<Leftovers*>(data); });
}

void GtkWebWindow::disconnect_signals() {
  if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (content_manager_) g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
}

void GtkWebWindow::build(WebKitWebContext* context) {
  const WindowDescription& d = description_;
  const int width = to_pixels(d.size.width);
  const int height = to_pixels(d.size.height);

  auto settings = adopt(webkit_settings_new());
  turn_off_features(settings.get());

  // One content manager per view: script messages then tell which window sent them.
  content_manager_ = adopt(webkit_user_content_manager_new());
  install_page_bridge(content_manager_.get(), system_.host_.framework_scripts, d.initialization_scripts);
  g_signal_connect(content_manager_.get(), page_bridge_signal(), G_CALLBACK(&GtkWebWindow::on_bridge_message), this);

  // The local pages share one web process, which saves most of a process's memory for each
  // page after the first; the content manager given here keeps each view's scripts and relay its
  // own. A remote page (`main`) never joins: it must not run in the local pages' process.
  WebKitWebView* related = d.url.kind == WebviewUrl::Kind::App ? system_.local_page_view() : nullptr;
  // The engine's processes start with this process's environment as it is: library threads read
  // the environment without a lock, so nothing here changes it to hand them a setting.
  // A related view takes its web context from the view it joins (ours too); naming one as well
  // is refused with a critical warning.
  GObject* made = related != nullptr
                      ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings.get(), "user-content-manager",
                                              content_manager_.get(), "related-view", related, nullptr))
                      : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                                              "user-content-manager", content_manager_.get(), nullptr));
  view_ = GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(made)));
  GtkWidget* view = GTK_WIDGET(view_.get());

  // gtk_window_new hands back a reference GTK keeps in its toplevel list; this one is ours.
  window_ = retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = window_.get();
  GtkWidget* widget = GTK_WIDGET(window);
  alive_ = true;

  gtk_window_set_title(window, d.title.c_str());
  // WM_WINDOW_ROLE: tells windows of one title apart for session managers and desktop tests.
  gtk_window_set_role(window, d.label.c_str());
  gtk_window_set_default_size(window, width, height);
  // A fixed window is pinned by its size hints, not by GTK's own fixed mode: that one sizes the
  // window from its content, and a web view asks for nothing before its page loads (GTK then
  // makes the window 200 x 200) and for its current size after (the window never shrinks).
  gtk_window_set_resizable(window, TRUE);
  apply_size_hints(d.size);
  gtk_window_set_decorated(window, d.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, d.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(window, d.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, d.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, d.focus ? TRUE : FALSE);
  if (system_.default_icon_) gtk_window_set_icon(window, system_.default_icon_.get());

  if (d.transparent) {
    // Needs a compositing manager to show through; without one the background renders black.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_.get(), &clear);
  }
  if (!d.drag_drop) gtk_drag_dest_unset(view);

  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkWebWindow::on_focus_change), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkWebWindow::on_focus_change), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkWebWindow::on_web_process_terminated), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(&GtkWebWindow::on_load_failed), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
  g_signal_connect(view, "notify::is-loading", G_CALLBACK(&GtkWebWindow::on_loading_changed), this);
  if (d.zoom_hotkeys) g_signal_connect(view, "key-press-event", G_CALLBACK(&GtkWebWindow::on_key_press), this);

  // A hidden window still gets its X window, so its size and title exist before it is shown.
  gtk_widget_realize(widget);
  apply_window_functions();

  if (d.position) {
    gtk_window_move(window, to_pixels(d.position->x), to_pixels(d.position->y));
  } else if (d.center) {
    move_to_centre_of(monitor_now());
  }
  // The starting geometry, so configure events report only real moves and resizes.
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  last_position_ = {static_cast<double>(x), static_cast<double>(y)};
  last_size_ = {static_cast<double>(width), static_cast<double>(height)};

  webkit_web_view_load_uri(view_.get(), page_address(d.url).c_str());

  if (d.visible) (void)show();
}

// A fixed window: minimum and maximum are its size. A resizable one: its own limits, if any.
void GtkWebWindow::apply_size_hints(LogicalSize size) {
  const WindowDescription& d = description_;
  GdkGeometry geometry{};
  if (!d.resizable) {
    geometry.min_width = geometry.max_width = to_pixels(size.width);
    geometry.min_height = geometry.max_height = to_pixels(size.height);
    gtk_window_set_geometry_hints(window_.get(), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    return;
  }
  if (!d.min_size && !d.max_size) return;
  int hints = 0;
  if (d.min_size) {
    geometry.min_width = to_pixels(d.min_size->width);
    geometry.min_height = to_pixels(d.min_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (d.max_size) {
    geometry.max_width = to_pixels(d.max_size->width);
    geometry.max_height = to_pixels(d.max_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window_.get(), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// The frame's buttons: X11 window managers read these from the Motif hints GDK sets here.
void GtkWebWindow::apply_window_functions() {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  if (gdk_window == nullptr) return;
  const WindowDescription& d = description_;
  int functions = GDK_FUNC_MOVE;
  if (d.resizable) functions |= GDK_FUNC_RESIZE;
  if (d.resizable && d.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (d.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (d.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

GdkMonitor* GtkWebWindow::monitor_now() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get()));
  if (display == nullptr) return nullptr;
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()))) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) return monitor;
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void GtkWebWindow::move_to_centre_of(GdkMonitor* monitor) {
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_.get(), &width, &height);
  gtk_window_move(window_.get(), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

Result<void> GtkWebWindow::require_alive() const {
  if (!alive_) return err("window \"" + description_.label + "\" was destroyed");
  return ok();
}

Result<void> GtkWebWindow::show() {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  GtkWindow* window = window_.get();
  // Showing is not focusing: a window takes the keyboard only through set_focus(). The window
  // manager is told so for this map (focus-on-map is what it reads); a window shown again is
  // raised, as a newly mapped one is, without focus.
  const gboolean focus_on_map = gtk_window_get_focus_on_map(window);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_set_focus_on_map(window, focus_on_map);
  if (GdkWindow* mapped = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(mapped);
  // The user opens it again: a page that could not be reached gets another try.
  reload_if_failed();
  return ok();
}

Result<void> GtkWebWindow::hide() {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  gtk_widget_hide(GTK_WIDGET(window_.get()));
  return ok();
}

Result<void> GtkWebWindow::center() {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  GdkMonitor* monitor = monitor_now();
  if (monitor == nullptr) return err("no monitor to centre the window on");
  move_to_centre_of(monitor);
  return ok();
}

Result<void> GtkWebWindow::set_focus() {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  gtk_window_present(window_.get());
  return ok();
}

Result<void> GtkWebWindow::unminimize() {
  if (auto alive = require_alive(); !alive) return alive;
  gtk_window_deiconify(window_.get());
  return ok();
}

Result<void> GtkWebWindow::set_always_on_top(bool on_top) {
  if (auto alive = require_alive(); !alive) return alive;
  gtk_window_set_keep_above(window_.get(), on_top ? TRUE : FALSE);
  return ok();
}

Result<void> GtkWebWindow::set_content_protected(bool) {
  if (auto alive = require_alive(); !alive) return alive;
  // X11 lets every client read every window's pixels; there is nothing to switch on. Said once per
  // process, since each new pill asks again.
  static std::once_flag told;
  std::call_once(told, [] { log::write(log::Level::Warn, kWindowLog, std::string(kContentProtectionUnsupported)); });
  return err(std::string(kContentProtectionUnsupported));
}

Result<void> GtkWebWindow::close() {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  request_close();
  return ok();
}

Result<void> GtkWebWindow::destroy() {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  gtk_widget_destroy(GTK_WIDGET(window_.get()));
  return ok();
}

Result<bool> GtkWebWindow::is_visible() const {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive.error();
  return gtk_widget_get_visible(GTK_WIDGET(window_.get())) != FALSE;
}

Result<LogicalPosition> GtkWebWindow::outer_position() const {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive.error();
  int x = 0;
  int y = 0;
  gtk_window_get_position(window_.get(), &x, &y);
  return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
}

Result<LogicalSize> GtkWebWindow::inner_size() const {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive.error();
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_.get(), &width, &height);
  return LogicalSize{static_cast<double>(width), static_cast<double>(height)};
}

Result<void> GtkWebWindow::set_position(LogicalPosition position) {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  gtk_window_move(window_.get(), to_pixels(position.x), to_pixels(position.y));
  return ok();
}

Result<void> GtkWebWindow::set_size(LogicalSize size) {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  if (size.width < 1 || size.height < 1) return err("window size must be positive");
  const int width = to_pixels(size.width);
  const int height = to_pixels(size.height);
  if (!description_.resizable) apply_size_hints(size);
  gtk_window_resize(window_.get(), width, height);
  return ok();
}

Result<std::optional<Monitor>> GtkWebWindow::current_monitor() const {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive.error();
  GdkMonitor* monitor = monitor_now();
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(describe_monitor(gtk_widget_get_display(GTK_WIDGET(window_.get())), monitor));
}

std::string GtkWebWindow::url() const {
  expect_main_thread(system_.loop());
  if (!alive_) return url_after_destroy_;
  const char* uri = webkit_web_view_get_uri(view_.get());
  return uri != nullptr ? uri : std::string();
}

Result<void> GtkWebWindow::eval(const std::string& script) {
  expect_main_thread(system_.loop());
  if (auto alive = require_alive(); !alive) return alive;
  webkit_web_view_evaluate_javascript(view_.get(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return ok();
}

Result<void> GtkWebWindow::emit_to_page(const std::string& event, const JsonValue& payload) {
  expect_main_thread(system_.loop());
  return eval(page_event_script(event, payload));
}

gboolean GtkWebWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer self) {
  guarded([&] {
    auto* window = static_cast<GtkWebWindow*>(self);
    auto keep = window->shared_from_this();
    auto call = read_bridge_message(value, reply, window->description_.label);
    if (!call) return;
    if (window->system_.host_.on_call) {
      window->system_.host_.on_call(std::move(*call));
    } else {
      call->responder->reject(command_not_found_text(call->command));
    }
  });
  // The reply is ours now: the responder answers it, later if the command runs as a task.
  return TRUE;
}

void GtkWebWindow::request_close() {
  auto keep = shared_from_this();
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  event.label = description_.label;
  system_.deliver(event);
  if (!event.prevent_close && alive_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

gboolean GtkWebWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  guarded([&] { static_cast<GtkWebWindow*>(self)->request_close(); });
  // Destruction, if any, already happened in request_close.
  return TRUE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  guarded([&] {
    auto* window = static_cast<GtkWebWindow*>(self);
    if (!window->alive_) return;
    auto keep = window->shared_from_this();
    const char* uri = webkit_web_view_get_uri(window->view_.get());
    window->url_after_destroy_ = uri != nullptr ? uri : "";
    window->alive_ = false;
    // Nothing of a destroyed window calls back into it any more, so the object may end on any
    // thread without a signal arriving meanwhile.
    window->disconnect_signals();
    window->system_.forget(window);
    WindowEvent event;
    event.kind = WindowEventKind::Destroyed;
    event.label = window->description_.label;
    window->system_.deliver(event);
  });
}

gboolean GtkWebWindow::on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer self) {
  guarded([&] {
    auto* window = static_cast<GtkWebWindow*>(self);
    WindowEvent event;
    event.focused = focus->in != 0;
    event.kind = event.focused ? WindowEventKind::Focused : WindowEventKind::Unfocused;
    event.label = window->description_.label;
    window->system_.deliver(event);
  });
  return FALSE;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer self) {
  guarded([&] {
    auto* window = static_cast<GtkWebWindow*>(self);
    const LogicalPosition position{static_cast<double>(configure->x), static_cast<double>(configure->y)};
    const LogicalSize size{static_cast<double>(configure->width), static_cast<double>(configure->height)};
    const bool moved = position.x != window->last_position_.x || position.y != window->last_position_.y;
    const bool resized = size.width != window->last_size_.width || size.height != window->last_size_.height;
    window->last_position_ = position;
    window->last_size_ = size;
    for (auto [changed, kind] :
         {std::pair{moved, WindowEventKind::Moved}, std::pair{resized, WindowEventKind::Resized}}) {
      if (!changed) continue;
      WindowEvent event;
      event.kind = kind;
      event.label = window->description_.label;
      window->system_.deliver(event);
    }
  });
  return FALSE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->description_.navigation_filter) return FALSE;
  bool admitted = true;
  guarded([&] {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    admitted = window->description_.navigation_filter(uri != nullptr ? uri : "");
    if (!admitted) {
      log::write(log::Level::Debug, kWindowLog,
                 "navigation of \"" + window->description_.label + "\" to " + (uri ? uri : "") + " refused");
    }
  });
  if (admitted) return FALSE;
  // The page stays where it is (a refused redirect ends its load without a page, which the end
  // of that load tells).
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkWebWindow::on_key_press(GtkWidget*, GdkEventKey* key, gpointer self) {
  if ((key->state & GDK_CONTROL_MASK) == 0) return FALSE;
  auto* view = static_cast<GtkWebWindow*>(self)->view_.get();
  const double zoom = webkit_web_view_get_zoom_level(view);
  switch (key->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(view, std::min(zoom + 0.1, 5.0));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(view, std::max(zoom - 0.1, 0.2));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was terminated";
  log::write(log::Level::Error, kWindowLog, "the web process of window \"" + window->description_.label + "\" " + why);
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // A navigation the filter refused leaves the page as it was; a load it ended midway (a refused
  // redirect) has its end tell.
  if (error && error->domain == WEBKIT_POLICY_ERROR) return FALSE;
  window->load_open_ = false;
  // A load replaced by another did not fail.
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  window->failed_uri_ = uri ? uri : "";
  window->error_page_next_ = true;
  log::write(log::Level::Warn, kWindowLog,
             "the page of window \"" + window->description_.label +
                 "\" failed to load: " + (error ? std::string(error->message) : std::string("unknown error")));
  return FALSE;  // the engine shows its error page
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED) window->system_.trim_heap_soon();
  if (event == WEBKIT_LOAD_COMMITTED) window->load_open_ = false;
  if (event != WEBKIT_LOAD_STARTED) return;
  if (window->error_page_next_) {
    window->error_page_next_ = false;  // the error page: the failure stands
    return;
  }
  window->failed_uri_.reset();
  const char* uri = webkit_web_view_get_uri(view);
  window->loading_uri_ = uri != nullptr ? uri : "";
  window->load_open_ = true;
}

void GtkWebWindow::on_loading_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (webkit_web_view_is_loading(view) || !window->load_open_) return;
  // A failure of its own, when the load has one, is told right after (a refused certificate
  // ends the load first): the end is judged once that is through.
  auto* later = new std::weak_ptr<GtkWebWindow>(window->shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto held = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
        if (!held || !held->alive_ || !held->load_open_ || webkit_web_view_is_loading(held->view_.get())) {
          return G_SOURCE_REMOVE;
        }
        // Ended without a page and without a failure: the engine dropped the load (it does so
        // with a redirect to a local file), and the window shows nothing.
        held->load_open_ = false;
        held->failed_uri_ = held->loading_uri_;
        log::write(log::Level::Warn, kWindowLog,
                   "the page of window \"" + held->description_.label + "\" failed to load: " + held->loading_uri_ +
                       " ended without a page");
        return G_SOURCE_REMOVE;
      },
      later, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); });
}

void GtkWebWindow::reload_if_failed() {
  if (!failed_uri_ || !alive_.load()) return;
  const std::string uri = *failed_uri_;
  failed_uri_.reset();
  error_page_next_ = false;
  log::write(log::Level::Info, kWindowLog, "loading the page of window \"" + description_.label + "\" again");
  webkit_web_view_load_uri(view_.get(), uri.c_str());
}

void GtkWindowSystem::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
  if (!available) return;
  auto* system = static_cast<GtkWindowSystem*>(self);
  const auto windows = system->windows_;  // a reload may run script that creates windows
  for (const auto& window : windows) window->reload_if_failed();
}

// ---- GtkWindowSystem ------------------------------------------------------------------------

GtkWindowSystem::GtkWindowSystem(const EventLoop& loop, std::optional<WebDataFolders> folders) : loop_(loop) {
  if (folders) {
    auto manager = adopt(webkit_website_data_manager_new("base-data-directory", folders->data.c_str(),
                                                         "base-cache-directory", folders->cache.c_str(), nullptr));
    context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  } else {
    context_ = adopt(webkit_web_context_new());
  }
  webkit_web_context_register_uri_scheme(context_.get(), kPageScheme, &GtkWindowSystem::on_scheme_request, this,
                                         nullptr);
  // Secure: pages on it count as a secure context (clipboard, media devices). CORS-enabled: their
  // fetches to each other and to the remote services follow the ordinary rules.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  // The network coming back gives a page that could not be reached another try.
  g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(&GtkWindowSystem::on_network_changed),
                   this);
}

GtkWindowSystem::~GtkWindowSystem() {
  if (trim_source_ != 0) g_source_remove(trim_source_);
  g_signal_handlers_disconnect_by_data(g_network_monitor_get_default(), this);
  // Windows first: their views hold the context.
  windows_.clear();
}

void GtkWindowSystem::attach(WebviewHost host) {
  host_ = std::move(host);
  default_icon_.reset();
  const Icon& icon = host_.default_icon;
  const std::size_t stride = static_cast<std::size_t>(icon.width) * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != stride * icon.height) return;
  // The picture owns a copy of the pixels: windows keep it after another attach replaced host_.
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  default_icon_ = adopt(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(stride)));
  g_bytes_unref(pixels);
}

Result<std::shared_ptr<Window>> GtkWindowSystem::create(const WindowDescription& description) {
  expect_main_thread(loop_);
  if (description.label.empty()) return err("a window needs a label");
  if (find(description.label)) return err("a window with the label \"" + description.label + "\" already exists");
  if (description.size.width < 1 || description.size.height < 1) return err("window size must be positive");
  auto window = std::make_shared<GtkWebWindow>(*this, description);
  windows_.push_back(window);
  window->build(context_.get());
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> GtkWindowSystem::find(const std::string& label) {
  expect_main_thread(loop_);
  for (const auto& window : windows_) {
    if (window->label() == label && window->is_alive()) return window;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkWindowSystem::all() {
  expect_main_thread(loop_);
  return {windows_.begin(), windows_.end()};
}

std::vector<Monitor> GtkWindowSystem::monitors() {
  expect_main_thread(loop_);
  std::vector<Monitor> result;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return result;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) result.push_back(describe_monitor(display, gdk_display_get_monitor(display, i)));
  return result;
}

std::optional<Monitor> GtkWindowSystem::primary_monitor() {
  expect_main_thread(loop_);
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // X servers without a RandR primary (Xvfb among them) leave it unset; the first one stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  return describe_monitor(display, monitor);
}

WebKitWebView* GtkWindowSystem::local_page_view() const {
  for (const auto& window : windows_) {
    if (window->is_alive() && window->description().url.kind == WebviewUrl::Kind::App) return window->web_view();
  }
  return nullptr;
}

std::shared_ptr<GtkWebWindow> GtkWindowSystem::window_of(WebKitWebView* view) const {
  for (const auto& window : windows_) {
    if (window->web_view() == view && window->is_alive()) return window;
  }
  return nullptr;
}

void GtkWindowSystem::trim_heap_soon() {
  // Serving a page decompresses and copies its assets, and the toolkit and the engine allocate
  // while it loads; after the burst of loads at start (every local page, then the workspace) the
  // pages that freed leaves inside the heap stay resident until they are handed back. One trim
  // after the last load of a burst covers them all.
  if (trim_source_ != 0) g_source_remove(trim_source_);
  trim_source_ = g_timeout_add(
      kTrimDelayMs,
      [](gpointer self) -> gboolean {
        static_cast<GtkWindowSystem*>(self)->trim_source_ = 0;
        release_free_heap();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWindowSystem::deliver(WindowEvent& event) {
  if (host_.on_window_event) host_.on_window_event(event);
}

void GtkWindowSystem::forget(const GtkWebWindow* window) {
  std::erase_if(windows_, [&](const auto& entry) { return entry.get() == window; });
}

void GtkWindowSystem::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  guarded([&] { static_cast<GtkWindowSystem*>(self)->answer(request); });
}

void GtkWindowSystem::answer(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto window = window_of(webkit_uri_scheme_request_get_web_view(request));
  AssetResponse response;
  if (host_.serve_asset) {
    response = host_.serve_asset(uri != nullptr ? uri : "", window ? window->label() : std::string());
  } else {
    response.status = 500;
    response.mime_type = "text/plain";
    response.body = "asset not found";
  }

  GBytesPtr bytes(g_bytes_new(response.body.data(), response.body.size()));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto reply = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply.get(), response.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

}  // namespace framework::linux_backend
