// The yardstick for the application's footprint: a bare GTK program with five web views at the
// application's window sizes (dashboard, onboarding, main, pill, toast), each on an empty page,
// hidden like the application's windows at rest except `main`.
//
// Usage: bench_panels_bare_views [--related | --app-layout] [--local-gl=never]
//   (no layout option)  each view in its own web process
//   --related           the views after the first share its web process
//   --app-layout        the application's own layout: the four local pages (dashboard,
//                       onboarding, pill, toast) share one web process, `main` has its own
//   --local-gl=never    the local pages never use hardware-accelerated compositing (the views
//                       sharing the first one's process, or all but `main` without a layout)
// Prints "views created" on standard output once every view is made and its page asked for.
// Ends on SIGTERM or SIGINT. Whether compositing is on at all is the environment's choice
// (WEBKIT_DISABLE_COMPOSITING_MODE).

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

struct View {
  int width;
  int height;
  bool shown;
  bool local;  // one of the application's own pages; `main` shows a remote one
};

constexpr View kViews[] = {{900, 700, false, true},
                           {900, 700, false, true},
                           {1200, 800, true, false},
                           {120, 50, false, true},
                           {400, 48, false, true}};

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool related = false;
  bool app_layout = false;
  bool local_gl_never = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    related = related || arg == "--related";
    app_layout = app_layout || arg == "--app-layout";
    local_gl_never = local_gl_never || arg == "--local-gl=never";
  }
  WebKitWebView* first = nullptr;
  for (const View& v : kViews) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), v.width, v.height);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    if (local_gl_never && v.local) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    WebKitWebView* joins = nullptr;
    if (related) joins = first;
    if (app_layout && v.local) joins = first;
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager",
                                              manager, "related-view", joins, nullptr));
    g_object_unref(manager);
    g_object_unref(settings);
    if (first == nullptr) first = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_html(view, "<!doctype html><title>empty</title>", "about:blank");
    if (v.shown) {
      gtk_widget_show(window);
    } else {
      gtk_widget_realize(window);
    }
  }
  std::puts("views created");
  std::fflush(stdout);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  return 0;
}
