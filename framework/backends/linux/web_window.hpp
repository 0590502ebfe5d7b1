#pragma once
// Windows with web views on GTK 3 + WebKitGTK 4.1. Private to the linux backend; other linux
// services (the command bridge, panels) reach the toolkit objects through the accessors here.
//
// Thread affinity: main thread only, like the interfaces they implement; debug builds end the
// process when one of their calls comes from another thread (expect_main_thread). A window's
// last reference may be dropped on any thread: its toolkit objects are then released on the main
// thread's loop.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/event_loop.hpp"
#include "framework/window.hpp"
#include "gobject.hpp"

namespace framework::linux_backend {

class GtkWindowSystem;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkWindowSystem& system, WindowDescription description);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  const std::string& label() const override { return description_.label; }

  Result<void> show() override;
  Result<void> hide() override;
  Result<void> center() override;
  Result<void> set_focus() override;
  Result<void> unminimize() override;
  Result<void> set_always_on_top(bool on_top) override;
  Result<void> set_content_protected(bool is_protected) override;
  Result<void> close() override;
  Result<void> destroy() override;

  Result<bool> is_visible() const override;
  Result<LogicalPosition> outer_position() const override;
  Result<LogicalSize> inner_size() const override;
  Result<void> set_position(LogicalPosition position) override;
  Result<void> set_size(LogicalSize size) override;
  Result<std::optional<Monitor>> current_monitor() const override;

  std::string url() const override;
  Result<void> eval(const std::string& script) override;
  Result<void> emit_to_page(const std::string& event, const JsonValue& payload) override;
  bool is_alive() const override { return alive_.load(); }

  // The toolkit objects, for the backend's other services. Valid while is_alive().
  GtkWindow* gtk_window() const { return window_.get(); }
  WebKitWebView* web_view() const { return view_.get(); }
  WebKitUserContentManager* content_manager() const { return content_manager_.get(); }
  const WindowDescription& description() const { return description_; }

 private:
  friend class GtkWindowSystem;

  // Builds the widgets and starts loading the page; the window is shown only if the description
  // asks for it, otherwise it is realized but stays unmapped.
  void build(WebKitWebContext* context);
  void apply_size_hints(LogicalSize size);
  void apply_window_functions();
  void move_to_centre_of(GdkMonitor* monitor);
  GdkMonitor* monitor_now() const;
  Result<void> require_alive() const;

  // The close button and close() both end here.
  void request_close();
  void disconnect_signals();

  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_focus_change(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_loading_changed(WebKitWebView* view, GParamSpec* property, gpointer self);
  // Loads the page again when its last load failed; the load passes the navigation filter.
  void reload_if_failed();

  GtkWindowSystem& system_;
  const WindowDescription description_;
  // Our own references: the pointers stay valid (if inert) after GTK destroyed the widgets.
  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  // Written on the main thread only; read from any thread (is_alive).
  std::atomic<bool> alive_{false};
  std::string url_after_destroy_;
  // Where the window was built, the only thread its toolkit objects may be released on.
  const std::thread::id main_thread_;
  LogicalPosition last_position_;
  LogicalSize last_size_;
  // The address whose load failed last (an unreachable host, a refused certificate, a refused
  // redirect), until a load starts again; the engine's error page that follows a failure is its
  // own load.
  std::optional<std::string> failed_uri_;
  bool error_page_next_ = false;
  // The address the load under way started with, while it has neither shown a page nor failed:
  // a load that ends in that state (the engine refuses a redirect to a local file without a
  // word) failed too.
  std::string loading_uri_;
  bool load_open_ = false;
};

struct WebDataFolders {
  std::filesystem::path data;   // cookies, local storage, ...
  std::filesystem::path cache;  // the engine's disk cache
};

class GtkWindowSystem final : public WindowSystem {
 public:
  // Without folders, the engine's own defaults apply. The loop tells the main thread apart, for
  // the affinity checks of debug builds.
  GtkWindowSystem(const EventLoop& loop, std::optional<WebDataFolders> folders);
  ~GtkWindowSystem() override;
  GtkWindowSystem(const GtkWindowSystem&) = delete;
  GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

  void attach(WebviewHost host) override;
  Result<std::shared_ptr<Window>> create(const WindowDescription& description) override;
  std::shared_ptr<Window> find(const std::string& label) override;
  std::vector<std::shared_ptr<Window>> all() override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;

  // The live window showing this web view, if any.
  std::shared_ptr<GtkWebWindow> window_of(WebKitWebView* view) const;
  WebKitWebContext* web_context() const { return context_.get(); }
  // The view of a live window showing a local page, if any: new local pages join its process.
  WebKitWebView* local_page_view() const;
  const EventLoop& loop() const { return loop_; }

 private:
  friend class GtkWebWindow;
  void deliver(WindowEvent& event);
  void forget(const GtkWebWindow* window);
  // Hands the heap's free pages back once the page loads under way have finished.
  void trim_heap_soon();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_network_changed(GNetworkMonitor* monitor, gboolean available, gpointer self);
  void answer(WebKitURISchemeRequest* request);

  const EventLoop& loop_;
  WebviewHost host_;
  GObjectPtr<GdkPixbuf> default_icon_;  // from host_.default_icon; null when it is empty
  GObjectPtr<WebKitWebContext> context_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;  // live windows, in creation order
  guint trim_source_ = 0;                               // the pending trim of trim_heap_soon, if any
};

// The command bridge of one web view (bridge.cpp): the isolated-world relay, the page's transport,
// then the framework's scripts and the window's own, all at document start; and the handler.
void install_page_bridge(WebKitUserContentManager* manager, const std::vector<std::string>& framework_scripts,
                         const std::vector<std::string>& initialization_scripts);
// The content manager's signal that carries the relay's messages.
const char* page_bridge_signal();
// The call a relay message stands for; none (the message already answered) when malformed.
std::optional<CommandCall> read_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply,
                                               const std::string& label);
// The script that hands an event to the page interface's listeners.
std::string page_event_script(const std::string& event, const JsonValue& payload);

// The address a web view loads for a window's page.
std::string page_address(const WebviewUrl& url);

// Monitors of a display in the framework's terms (logical pixels).
Monitor describe_monitor(GdkDisplay* display, GdkMonitor* monitor);

}  // namespace framework::linux_backend
